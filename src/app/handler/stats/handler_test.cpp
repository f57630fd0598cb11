// The statistics handler: the daily averages, the feed received by a WebSocket client, the SSO
// routes over HTTP (earn data against devdb) and the webhooks as a fake partner receives them.
#include "src/app/handler/stats/handler.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"
#include "lib/platform/ws/client.h"
#include "src/app/common/reply.h"
#include "src/app/stats/stats.h"
#include "src/app/store/subscriber_collection.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_log.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/http_test_server/http_test_server.h"
#include "tests/support/router_server/router_server.h"

namespace statsapi {
namespace {

namespace http = platform::http;
namespace ws = platform::ws;
using platform::ObjectId;

// Waits for a state other threads change without telling anyone (the registry's size, a log
// line); false when the deadline passes.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // The deadline is looked at only after the condition has failed, so a condition that already
    // holds succeeds whatever the deadline. The steady clock keeps changes of the system time out
    // of the wait.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Returns a recognisable value, 7, so that the test can follow it through GetStats into the JSON
// reply.
class FakeStats final : public interfaces::StatsProvider {
 public:
  stats::ServerStatistics GetServerStats() const override {
    stats::ServerStatistics s;
    s.credits_remaining = 7;
    return s;
  }
};

// Stands in for the sign-up service. It keeps the form before deciding whether to fail, so an
// empty seen proves that the handler refused the request by itself. The members are mutable
// because the interface method is const.
class FakeSignup final : public interfaces::SSOSignupCreator {
 public:
  platform::Result<brivkit_models::DBSubscriber> SignupFromSSO(
      const http::Request&,
      const brivkit_models::front::SubscriberSignUpFront& form) const override {
    seen = form;
    // The error is copied and stays set, so later sign-ups fail too until the test changes it.
    if (fail) return platform::Fail(*fail);
    brivkit_models::DBSubscriber s;
    s.id = id;
    // Echoes the address as received, which lets the reply show what the handler did to it.
    s.email = form.email;
    s.status = brivkit_models::StatusSubscriber::kActive;
    return s;
  }
  mutable std::optional<brivkit_models::front::SubscriberSignUpFront> seen;
  std::optional<platform::Error> fail;
  ObjectId id = ObjectId::Generate();
};

// Records the address and client IP it was asked for. The test reads them only after the reply has
// arrived, when the call on the server's side is over.
class FakeContent final : public interfaces::SSOContentProvider {
 public:
  platform::Result<platform::record::AnyJson> GetContentForSSO(
      platform::Deadline, std::string_view email,
      const std::optional<std::string>& ip) const override {
    seen_email = std::string(email);
    seen_ip = ip;
    // The one address that fails, to exercise the 404 answer.
    if (email == "nobody@example.com")
      return platform::Fail(platform::Error::Business("subscriber not found"));
    return platform::record::AnyJson(boost::json::value{{"streams", boost::json::array{}},
                                                        {"vods", boost::json::array{}},
                                                        {"serials", boost::json::array{}}});
  }
  mutable std::string seen_email;
  mutable std::optional<std::string> seen_ip;
};

// Leaves stats, signup and content null; the fixture's Start fills them in with its own fakes.
Handler::Deps D(const interfaces::BrandConfigProvider* brand,
                const interfaces::SubscriberHandlerRepository* subscribers = nullptr,
                std::string api_key = "") {
  Handler::Deps d;
  d.sso_brand = brand;
  d.subscribers = subscribers;
  d.api_key = std::move(api_key);
  return d;
}

// Derives the other fields from the two arguments: gpu is half of cpu, outgoing bytes are ten
// times the incoming. Each averaged field thus has its own expected value, and a mix-up between
// them would show.
quenkit::HttpMachine Machine(double cpu, std::uint64_t in) {
  quenkit::HttpMachine m;
  m.machine.cpu = cpu;
  m.machine.gpu = cpu / 2;
  m.machine.bandwidth_bytes_in = in;
  m.machine.bandwidth_bytes_out = in * 10;
  m.machine.memory_total_bytes = 99;
  return m;
}

TEST(Averages, NoSampleLeavesTheMachineAlone) {
  // Empty dependencies are enough here, as averaging touches none of them.
  Handler h({});
  auto m = Machine(12.5, 3);
  EXPECT_FALSE(h.ApplyAverages(m));
  EXPECT_EQ(m.machine.cpu, 12.5);
  EXPECT_EQ(m.machine.bandwidth_bytes_in, 3u);
}

// Samples with cpu 10, 20 and 60 give 90 / 3 = 30, and gpu 5, 10 and 30 give 45 / 3 = 15. Outgoing
// bytes are 10 + 20 + 20 = 50, and 50 / 3 is cut to 16.
TEST(Averages, MeansWithTheFractionCutOffAndTheListEmptied) {
  Handler h({});
  h.BroadcastStats(Machine(10, 1));  // no feed client: still recorded
  h.BroadcastStats(Machine(20, 2));
  h.BroadcastStats(Machine(60, 2));
  EXPECT_EQ(h.sample_count(), 3u);
  auto m = Machine(0, 0);
  // Differs from the 99 that Machine puts in each sample, so the check below shows that this field
  // comes from the machine passed in.
  m.machine.memory_total_bytes = 42;
  ASSERT_TRUE(h.ApplyAverages(m));
  EXPECT_DOUBLE_EQ(m.machine.cpu, 30);
  EXPECT_DOUBLE_EQ(m.machine.gpu, 15);
  EXPECT_EQ(m.machine.bandwidth_bytes_in, 1u);  // 5 / 3
  EXPECT_EQ(m.machine.bandwidth_bytes_out, 16u);
  EXPECT_EQ(m.machine.memory_total_bytes, 42u);  // the rest stays as sampled
  EXPECT_EQ(h.sample_count(), 0u);
  EXPECT_FALSE(h.ApplyAverages(m));
}

// The port belongs to the host and a missing scheme is accepted. Scheme and trailing slash make no
// difference to a match, while letter case does.
TEST(Origins, HostExtraction) {
  EXPECT_EQ(ExtractHost("https://partner.example.com:8443/path/x"), "partner.example.com:8443");
  EXPECT_EQ(ExtractHost("partner.example.com/x"), "partner.example.com");
  EXPECT_TRUE(HostsMatch("https://a.example.com/", "http://a.example.com"));
  EXPECT_FALSE(HostsMatch("https://A.example.com", "https://a.example.com"));
}

TEST(Webhooks, SignatureAndTargets) {
  // RFC 4231 test case 2.
  EXPECT_EQ(ComputeWebhookSignature("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  for (auto [url, ok] : std::vector<std::pair<std::string, bool>>{
           {"https://partner.example.com/api/webhooks/gobackend", true},
           {"http://127.0.0.1:8080/x", true},
           {"http://localhost/x", true},
           {"http://[::1]:9/x", true},
           {"http://partner.example.com/x", false},
           {"http://127.0.0.1.evil.example/x", false},
           {"http://user@10.0.0.1/x", false},
           {"ftp://127.0.0.1/x", false}}) {
    EXPECT_EQ(WebhookTargetAllowed(url), ok) << url;
  }
}

// Runs the handler behind a real HTTP server with the same gate in front of the partner routes, so
// the tests see complete replies. Start may be called repeatedly in a test to change the
// dependencies.
class StatsHandlerTest : public ::testing::Test {
 protected:
  // Some tests look for lines logged at debug level. The logger is shared by the whole process, so
  // TearDown sets the level back to info.
  void SetUp() override { platform::log::Default().SetLevel(platform::log::Level::kDebug); }
  void TearDown() override {
    // The server stops before the handler goes, because its routes hold a plain pointer to the
    // handler.
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    handler_.reset();
    platform::log::Default().SetLevel(platform::log::Level::kInfo);
  }
  // `sso_peers` false: the handler is built without the partner's sign-up and content.
  void Start(Handler::Deps deps, Handler::Options options = {}, bool sso_peers = true) {
    // Same order as in TearDown: the old server must be stopped before the handler its routes
    // point to is replaced below.
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    // Overwrites whatever the caller passed, so the statistics route always has a provider here.
    deps.stats = &stats_;
    if (sso_peers) {
      deps.signup = &signup_;
      deps.content = &content_;
    }
    handler_ = std::make_unique<Handler>(std::move(deps), std::move(options));
    auto router = std::make_shared<http::Router>();
    Handler* h = handler_.get();
    auto json = [h](auto op) { return common::Bind(*h, op); };
    // The SSO gate in front of the partner routes, as the route table's guard runs it.
    http::Middleware gate = [h](http::Request& r, http::ResponseWriter& w,
                                const http::Handler& next) {
      // A refused request is answered on the spot and next is not called, so the partner handler
      // never sees it.
      if (auto ok = h->CheckSSORequest(r); !ok) return common::ReplyError(w, ok.error());
      next(r, w);
    };
    // The gate covers this group alone; the statistics and feed routes are registered on the
    // router itself and need no SSO configuration.
    auto partner = router->Group("/panel_pro/api/internal", {gate});
    ASSERT_TRUE(partner.Post("/subscriber/signup", json(&Handler::HandleSSOSignup)));
    ASSERT_TRUE(partner.Get("/subscriber/content", json(&Handler::HandleSSOContent)));
    ASSERT_TRUE(partner.Get("/subscriber/earn-data", json(&Handler::SSOGetSubscriberEarnData)));
    ASSERT_TRUE(router->Get("/panel_pro/api/api/server/stats", json(&Handler::GetStats)));
    ASSERT_TRUE(
        router->Any("/panel_pro/api/api/server/updates", common::Bind(*h, &Handler::UpdatesWs)));
    auto s = testsupport::ServeRouter(router);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  // Adds the common prefix, so the tests pass "/internal/..." for partner routes and
  // "/api/server/..." for the others. The port is read on each call, as a restart may change it.
  std::string Url(const std::string& path, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api" + path;
  }
  http::test::Reply Do(const std::string& method, const std::string& path, std::string body = "",
                       std::vector<std::string> headers = {}) {
    return http::test::Get(Url(path), http::test::Opt(method, std::move(body), std::move(headers)));
  }

  // The fakes are declared ahead of the handler and server that point to them. Members are
  // destroyed in reverse order, so the fakes go last.
  testsupport::FakeBrand brand_;
  FakeStats stats_;
  FakeSignup signup_;
  FakeContent content_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(StatsHandlerTest, GetStatsAnswersTheServersStatistics) {
  Start({});
  auto r = Do("GET", "/api/server/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body);
  // The handler returns only the statistics; the reply wraps them in "data".
  EXPECT_EQ(v.at("data").at("credits_remaining"), 7);
}

TEST_F(StatsHandlerTest, FeedReachesAWebSocketClientAndCloseCodesAreLogged) {
  Start({});
  app::testing::CapturedLog log;
  auto a = ws::ClientConnection::Dial(Url("/api/server/updates", "ws"));
  ASSERT_TRUE(a) << a.error().message();
  auto b = ws::ClientConnection::Dial(Url("/api/server/updates", "ws"));
  ASSERT_TRUE(b) << b.error().message();
  // A client's Dial can return before the server has registered the connection. Without this wait
  // the broadcast could miss one of them.
  ASSERT_TRUE(Eventually([&] { return handler_->ws_manager().size() == 2; }));
  handler_->BroadcastStats(Machine(33.5, 5));
  // Both clients must get the frame. The machine's values sit directly under "data", without a
  // "machine" level in between.
  for (auto* c : {&*a, &*b}) {
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << m.error().message();
    auto v = boost::json::parse(m->data);
    EXPECT_EQ(v.at("type"), "statistics");
    EXPECT_EQ(v.at("data").at("cpu"), 33.5);
  }
  ASSERT_TRUE((*a)->WriteText("hello"));
  ASSERT_TRUE(
      Eventually([&] { return log.All().find("MessageProcess api: hello") != std::string::npos; }));

  ASSERT_TRUE((*a)->WriteClose(ws::kCloseGoingAway));
  (void)(*a)->Read();
  // The handler logs a close before it unregisters the connection. Once the size has dropped, an
  // error line would already be in the log, which makes the check for its absence conclusive.
  ASSERT_TRUE(Eventually([&] { return handler_->ws_manager().size() == 1; }));
  EXPECT_EQ(log.All().find("ws api update read error"), std::string::npos);

  // A normal close is logged as an error, unlike "going away": only that one code is exempt.
  ASSERT_TRUE((*b)->WriteClose(ws::kCloseNormal));
  (void)(*b)->Read();
  ASSERT_TRUE(Eventually([&] { return handler_->ws_manager().size() == 0; }));
  ASSERT_TRUE(Eventually([&] {
    return log.All().find("ws api update read error: websocket: close 1000") != std::string::npos;
  }));
}

TEST_F(StatsHandlerTest, CloseAllDropsClientsAndAForeignOriginIsRefused) {
  Start({});
  ws::DialOptions bad;
  // The origin is checked during the upgrade, so this client is never registered; the wait below
  // for a size of exactly 1 relies on that.
  bad.headers.Set("Origin", "https://evil.example.com");
  auto refused = ws::ClientConnection::Dial(Url("/api/server/updates", "ws"), bad);
  EXPECT_FALSE(refused);
  auto c = ws::ClientConnection::Dial(Url("/api/server/updates", "ws"));
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(Eventually([&] { return handler_->ws_manager().size() == 1; }));
  app::testing::CapturedLog log;
  handler_->CloseAll();
  // No waiting is needed: the registry is emptied before CloseAll returns, not by the later close
  // callbacks.
  EXPECT_EQ(handler_->ws_manager().size(), 0u);
  // The connection was dropped without a close handshake, so the client's read ends in an error.
  EXPECT_FALSE((*c)->Read());
  handler_->CloseAll();  // a second close finds nothing
  EXPECT_NE(log.All().find("All API WebSocket connections closed"), std::string::npos);
  handler_->BroadcastStats(Machine(1, 1));  // nobody left: only the sample
  EXPECT_EQ(handler_->sample_count(), 1u);
}

TEST_F(StatsHandlerTest, SSOGateRefusals) {
  Start({});  // no SSO dependencies
  // This request has valid input, so the 503 can come only from the gate, which runs before the
  // handler.
  auto r = Do("GET", "/internal/subscriber/content?email=a@b.cd");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            R"j({"error":{"code":-5001,"message":"server internal error (SSO not configured)"}})j");
  server_->Shutdown(std::chrono::seconds(1));
  server_.reset();

  Start(D(&brand_));
  const std::string refused =
      R"j({"error":{"code":-5004,"message":"authentificate failed (request origin not allowed)"}})j";
  // No sso section: even a server-to-server call is refused.
  r = Do("GET", "/internal/subscriber/content?email=a@b.cd");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refused);

  // Set with a port and a path: the comparison drops "/app" but keeps "8443". It takes effect on
  // the running server, since the gate reads the brand on each request.
  brand_.SetSSO("https://partner.example.com:8443/app");
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // Expects a pass with no headers and with an exact host and port. A missing port, another port
  // or a capital letter is refused. In the row with two headers the foreign Origin decides,
  // although its Referer would match.
  for (const auto& c : std::vector<Case>{
           {{}, 200},
           {{"Origin: https://partner.example.com:8443"}, 200},
           {{"Referer: https://partner.example.com:8443/page"}, 200},
           {{"Origin: https://partner.example.com"}, 403},
           {{"Origin: https://partner.example.com:9443"}, 403},
           {{"Origin: https://Partner.example.com:8443"}, 403},
           {{"Origin: https://evil.example.com", "Referer: https://partner.example.com:8443/"},
            403},
           {{"Referer: https://evil.example.com/"}, 403},
       }) {
    r = Do("GET", "/internal/subscriber/content?email=a@b.cd", "", c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "none" : c.headers[0]);
    if (c.status == 403) {
      EXPECT_EQ(r.body, refused);
    }
  }
  // The call without headers passed while the brand could be read, so the 403 now comes from the
  // brand failure alone.
  brand_.SetFail(true);
  EXPECT_EQ(Do("GET", "/internal/subscriber/content?email=a@b.cd").status, 403);
}

TEST_F(StatsHandlerTest, SignupAnswers) {
  brand_.SetSSO("https://partner.example.com");
  Start(D(&brand_));
  auto signup = [&](std::string body) {
    return Do("POST", "/internal/subscriber/signup", std::move(body));
  };
  const std::string bad_parse =
      R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Wrong value types fail in decoding, whereas missing keys decode to empty strings and get their
  // own message. The last body, 70 KiB of spaces, is over the default limit of 64 KiB and is
  // refused before decoding.
  for (const auto& c : std::vector<Case>{
           {"not json", 400, "invalid input (Failed to parse request)"},
           {R"({"email":5,"password":"x"})", 400, "invalid input (Failed to parse request)"},
           {R"({"email":"a@b.cd","password":["x"]})", 400,
            "invalid input (Failed to parse request)"},
           {R"({"password":"secret1"})", 400, "invalid input (email is required)"},
           {R"({"email":"a@b.cd"})", 400, "invalid input (password is required)"},
           {std::string(70 * 1024, ' '), 400, "invalid input (Failed to parse request)"},
       }) {
    auto r = signup(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    auto v = boost::json::parse(r.body);
    EXPECT_EQ(std::string(v.at("error").at("message").as_string()), c.message)
        << c.body.substr(0, 40);
  }
  EXPECT_FALSE(signup_.seen.has_value());  // nothing reached the creator

  auto ok = signup(
      R"({"email":"New.User@Example.COM","password":"secret1","first_name":"A","last_name":"B"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_TRUE(signup_.seen);
  // The capitals are gone by the time the creator is called, so the lowercase address is the one
  // it works with.
  EXPECT_EQ(signup_.seen->email, "new.user@example.com");
  EXPECT_EQ(signup_.seen->first_name, "A");
  auto v = boost::json::parse(ok.body);
  EXPECT_EQ(v.at("data").at("subscriber_id").as_string(), signup_.id.Hex());
  EXPECT_EQ(v.at("data").at("email").as_string(), "new.user@example.com");
  // The status goes out as the number behind the enum value; kActive is 1.
  EXPECT_EQ(v.at("data").at("status"), 1);

  struct Refusal {
    platform::Error error;
    int status;
    std::string body;
  };
  // The first two kinds pass their text on to the partner. The third error has no such kind, so
  // its text, which contains an address, must be replaced by the fixed one.
  for (
      auto& c : std::vector<Refusal>{
          {platform::Error("email already signed up", platform::ErrorKind::kDuplicateKey), 409,
           R"j({"error":{"code":-5000,"message":"invalid input (email already signed up)"}})j"},
          {platform::Error("password too short", platform::ErrorKind::kInvalidInput), 400,
           R"j({"error":{"code":-5000,"message":"invalid input (password too short)"}})j"},
          {platform::Error("mongo: connection refused with email a@b.cd"), 500,
           R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j"},
      }) {
    signup_.fail = c.error;
    auto r = signup(R"({"email":"a@b.cd","password":"x"})");
    EXPECT_EQ(r.status, c.status) << c.error.message();
    EXPECT_EQ(r.body, c.body);
  }
  // The body is valid because input is checked before the dependency: an empty password would give
  // 400 instead of the 503 wanted here. The error left in the fake does not matter, as the fake is
  // no longer connected.
  Start(D(&brand_), {}, /*sso_peers=*/false);
  auto none = signup(R"({"email":"a@b.cd","password":"x"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(
      none.body,
      R"j({"error":{"code":-5001,"message":"server internal error (SSO signup not configured)"}})j");
}

TEST_F(StatsHandlerTest, ContentAnswers) {
  brand_.SetSSO("https://partner.example.com");
  Start(D(&brand_));
  auto r = Do("GET", "/internal/subscriber/content");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"j({"error":{"code":-5000,"message":"invalid input (email is required)"}})j");
  // "%40" is decoded to "@" and the capitals are lowered before the provider sees the address.
  r = Do("GET", "/internal/subscriber/content?email=Some%40Example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(content_.seen_email, "some@example.com");
  // The test client connects over loopback, and that peer address is what the provider receives.
  EXPECT_EQ(content_.seen_ip.value_or(""), "127.0.0.1");
  // Parsing and serialising again drops any difference in spacing while keeping the order of the
  // keys.
  EXPECT_EQ(boost::json::serialize(boost::json::parse(r.body).at("data")),
            R"({"streams":[],"vods":[],"serials":[]})");
  // The provider's own error text appears inside the 404 reply.
  r = Do("GET", "/internal/subscriber/content?email=nobody@example.com");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"j({"error":{"code":-5006,"message":"not found (subscriber not found)"}})j");
  Start(D(&brand_), {}, /*sso_peers=*/false);
  r = Do("GET", "/internal/subscriber/content?email=a@b.cd");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(
      r.body,
      R"j({"error":{"code":-5001,"message":"server internal error (SSO content not configured)"}})j");
}

TEST_F(StatsHandlerTest, EarnDataFromTheStore) {
  std::shared_ptr<platform::mongo::ClientPool> pool;
  // A failed assertion inside the helper would only leave the helper; this wrapper ends the test
  // as well, before pool is used.
  ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool));
  // A generated name gives each run its own database, so records from earlier runs cannot affect
  // the sums.
  auto db = pool->database("stats_test_" + ObjectId::Generate().Hex());
  store::SubscriberCollection subscribers(db.collection("subscribers"));
  // Default-constructed, with no collection given to it; it serves for the failing lookup at the
  // end.
  store::SubscriberCollection broken;
  brivkit_models::DBSubscriberFields f;
  f.email = "earn@example.com";
  // Three devices, the middle one without a duration, so the sum has to skip an unset value
  // between two set ones.
  f.devices.resize(3);
  f.devices[0].id = ObjectId::Generate();
  f.devices[0].active_duration = 1500;
  f.devices[1].id = ObjectId::Generate();
  f.devices[2].id = ObjectId::Generate();
  f.devices[2].active_duration = 500;
  ASSERT_TRUE(subscribers.Create({}, f));
  f.email = "idle@example.com";
  // Keeps the devices but clears their durations: the expected 0 then comes from skipping them
  // all, not from an empty list.
  for (auto& d : f.devices) d.active_duration.reset();
  ASSERT_TRUE(subscribers.Create({}, f));

  brand_.SetSSO("https://partner.example.com");
  Start(D(&brand_, &subscribers));
  // The record is stored in lowercase and found with capitals in the query, because the handler
  // lowers the address first.
  auto r = Do("GET", "/internal/subscriber/earn-data?email=Earn@Example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(boost::json::parse(r.body).at("data")),
            R"({"email":"earn@example.com","online_duration":2000})");
  r = Do("GET", "/internal/subscriber/earn-data?email=idle@example.com");
  EXPECT_EQ(boost::json::parse(r.body).at("data").at("online_duration"), 0);
  r = Do("GET", "/internal/subscriber/earn-data");
  EXPECT_EQ(r.status, 400);
  // A missing address gives -5008 on this route, where the content route answers -5000.
  EXPECT_EQ(boost::json::parse(r.body).at("error").at("code"), -5008);
  r = Do("GET", "/internal/subscriber/earn-data?email=missing@example.com");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"j({"error":{"code":-5006,"message":"not found (subscriber not found)"}})j");

  server_->Shutdown(std::chrono::seconds(1));
  server_.reset();
  Start(D(&brand_, &broken));
  r = Do("GET", "/internal/subscriber/earn-data?email=earn@example.com");
  // This lookup fails for a reason other than a missing record, so the answer is 500 and not the
  // 404 seen above.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
}

// A partner that records what it received, raw.
class Partner {
 public:
  Partner() {
    auto s = http_test_server::Server::Start([this](const http_test_server::Request& r) {
      // One mutex guards received, answer and hang, which the server's threads and the test share.
      std::unique_lock lock(waiter.mu());
      // Recorded before any hanging, so WaitFor can report a request whose reply is still held
      // back.
      received.push_back(r);
      waiter_cv_.notify_all();
      // Copied while the mutex is held for certain: the wait below gives it up, and the test may
      // change answer meanwhile.
      int status = answer;
      // Waiting releases the mutex, so that WaitFor, Release and further requests can proceed
      // while this reply is held.
      if (hang) hang_cv_.wait(lock, [&] { return !hang; });
      return http_test_server::Response::Text(status, "ok");
    });
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  ~Partner() {
    // Held requests are let go before the server is stopped, so that stopping does not have to
    // wait for a reply that would never come.
    Release();
    server.reset();
  }
  void Release() {
    std::lock_guard lock(waiter.mu());
    hang = false;
    hang_cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(waiter.mu());
    return waiter_cv_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return received.size() >= n; });
  }
  http::test::Waiter waiter;
  std::vector<http_test_server::Request> received;
  int answer = 200;
  bool hang = false;
  std::unique_ptr<http_test_server::Server> server;

 private:
  // Declared after server, so they would be destroyed before it. The destructor therefore resets
  // the server explicitly, while request handlers can still use them.
  std::condition_variable waiter_cv_, hang_cv_;
};

TEST_F(StatsHandlerTest, WebhooksAreSignedOverTheBytesSent) {
  Partner partner;
  // The partner's address is plain http on loopback, one of the targets to which the key may be
  // sent.
  brand_.SetSSO(partner.server->base_url());
  Start(D(&brand_, nullptr, "install-key"));
  brivkit_models::DBSubscriber s;
  s.id = ObjectId::Generate();
  s.email = "w@example.com";
  // Both times are whole seconds, so an event sent within the same second is equal, and the check
  // below allows for that.
  const auto before = std::time(nullptr);
  handler_->NotifySubscriberCreated(s);
  handler_->NotifySubscriberUpdated(s);
  handler_->NotifySubscriberDeleted(s.id, "gone@example.com");
  ASSERT_TRUE(partner.WaitFor(3));
  // A set, because the three deliveries need not arrive in the order in which they were queued.
  std::set<std::string> events;
  std::lock_guard lock(partner.waiter.mu());
  for (const auto& r : partner.received) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/webhooks/gobackend");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("API-KEY"), "install-key");
    // Computed over the raw body received, not over JSON serialised again, whose bytes could
    // differ.
    EXPECT_EQ(r.Header("X-Webhook-Signature"),
              platform::crypto::HmacSha256Hex("install-key", r.body));
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(r.body.substr(0, 9), R"({"event":)");  // keys in order: event, timestamp, data
    EXPECT_GE(v.at("timestamp").as_int64(), before);
    EXPECT_EQ(v.at("data").at("subscriber_id").as_string(), s.id.Hex());
    events.insert(std::string(v.at("event").as_string()) + " " +
                  std::string(v.at("data").at("email").as_string()));
  }
  EXPECT_EQ(events, (std::set<std::string>{"subscriber.created w@example.com",
                                           "subscriber.updated w@example.com",
                                           "subscriber.deleted gone@example.com"}));
}

TEST_F(StatsHandlerTest, WebhookFailuresAreLoggedOnce) {
  Partner partner;
  partner.answer = 500;
  brand_.SetSSO(partner.server->base_url());
  Handler::Options o;
  // Short, so that the sender gives up on the hanging partner well within the ten seconds that
  // Eventually waits.
  o.webhooks.timeout = std::chrono::milliseconds(300);
  Start(D(&brand_, nullptr, "k"), o);
  app::testing::CapturedLog log;
  brivkit_models::DBSubscriber s;
  s.id = ObjectId::Generate();
  handler_->NotifySubscriberCreated(s);
  // Expects the full target in the warning, that is the configured address with the webhook path
  // added.
  const std::string warning =
      "webhook: received status 500 from " + partner.server->base_url() + "/api/webhooks/gobackend";
  ASSERT_TRUE(Eventually([&] { return log.All().find(warning) != std::string::npos; }));

  {
    // The server is already running, so the flag is changed under the mutex its handlers use.
    std::lock_guard lock(partner.waiter.mu());
    partner.hang = true;
  }
  handler_->NotifySubscriberUpdated(s);
  ASSERT_TRUE(Eventually(
      [&] { return log.All().find("webhook: failed to send request:") != std::string::npos; }));
  partner.Release();
  // One request for the event answered with 500 and one for the event that timed out: neither
  // failure is retried.
  EXPECT_EQ(partner.server->requests(), 2u);  // no second attempt of either
}

TEST_F(StatsHandlerTest, WebhooksOnlyOverASafeTransport) {
  app::testing::CapturedLog log;
  Start(D(&brand_, nullptr, "k"));
  brivkit_models::DBSubscriber s;
  handler_->NotifySubscriberCreated(s);  // no sso section: nothing, silently
  EXPECT_EQ(log.All().find("webhook"), std::string::npos);
  // Plain http to a host that is not loopback. The refusal is logged within the call itself, so
  // the log can be read at once without waiting.
  brand_.SetSSO("http://partner.example.com");
  handler_->NotifySubscriberCreated(s);
  EXPECT_NE(log.All().find("webhook: subscriber.created not sent to "
                           "http://partner.example.com/api/webhooks/gobackend"),
            std::string::npos);
}

TEST(WebhookQueue, AFullQueueDropsWithAWarning) {
  Partner partner;
  {
    std::lock_guard lock(partner.waiter.mu());
    partner.hang = true;
  }
  app::testing::CapturedLog log;
  WebhookSender::Options o;
  // With one sender and room for two, the first event is taken out and held by the partner, the
  // next two fill the queue, and the fourth is refused.
  o.queue_capacity = 2;
  o.senders = 1;
  WebhookSender sender("k", o);
  const std::string url = partner.server->base_url() + "/hook";
  // The wait that follows matters: if this event were still queued, the third one would already
  // find the queue full.
  EXPECT_TRUE(sender.Enqueue(url, "{}"));
  ASSERT_TRUE(partner.WaitFor(1));  // the one sender is now held by the partner
  EXPECT_TRUE(sender.Enqueue(url, "{}"));
  EXPECT_TRUE(sender.Enqueue(url, "{}"));
  EXPECT_FALSE(sender.Enqueue(url, "{}"));
  EXPECT_NE(log.All().find("webhook: queue full (2 events), event to " + url + " dropped"),
            std::string::npos);
  // The sender is declared after the partner and so destroyed first. Releasing here lets its held
  // request finish before that.
  partner.Release();
}

}  // namespace
}  // namespace statsapi
