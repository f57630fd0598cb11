// The client guard and the logins, over loopback HTTP into a router against devdb, with fakes for
// the brand gate and the CRM.
#include "src/app/handler/clientui/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "lib/platform/jwt/jwt.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/fake_instagram/fake_instagram.h"
#include "tests/support/router_server/router_server.h"
#include "tests/support/telegram/init_data.h"

namespace clientui {
namespace {

namespace http = platform::http;
namespace rec = platform::record;
using brivkit_models::StatusSubscriber;
using brivkit_models::front::DeviceStatus;
using platform::ObjectId;
using store::testing::devdb;

// The one signing key of auth_ and the default key of Signed(), so a hand-made token passes the
// handler's signature check unless a test names another key.
constexpr std::string_view kKey = "subscriber-key";
// Add() stores its digest as the account's password while the logins send it in plain text. The
// two-step test spells it out inside a JSON body, so a change here has to be made there too.
constexpr std::string_view kPassword = "secret";
// An hour in milliseconds (60 * 60 * 1000), the unit of stored expiry dates. Token lifetimes and
// the `exp` claim are in seconds, so the two must not be mixed.
constexpr std::int64_t kHour = 3'600'000;

// Answers the handler's questions to the brand services from fixed values. The two switches are
// atomics because the test thread sets them while the server's threads read them; a test flips one
// between requests to make the next one refused.
class FakeGate final : public BrandGate {
 public:
  Result<std::string> ServiceCanWorkForClient(const http::Request&) const override {
    // The kind gives the HTTP status and the attached reply gives the code, which is why this
    // refusal arrives as 403 with -5005 and not with the -5003 of the country refusal below.
    if (refuse_client)
      return platform::Fail(platform::Error::Business("getting ip from request error")
                                .WithKind(platform::ErrorKind::kForbidden)
                                .WithReply({.code = -5005}));
    return std::string("203.0.113.7");
  }
  Result<services::LocationInfo> CheckIsWhiteListIP(std::string_view ip) const override {
    // No reply code is attached here, so the answer takes the code that goes with the forbidden
    // kind: the tests expect 403 with -5003.
    if (refuse_country)
      return platform::Fail(platform::Error::Business("service is NOT available in your country")
                                .WithKind(platform::ErrorKind::kForbidden));
    // The city is read back from the stored login record, which shows that the location found by
    // the gate reaches the database.
    return services::LocationInfo{std::string(ip), std::chrono::system_clock::now(), "1.5,2.5",
                                  "Riga", "LV"};
  }
  quenkit::UtcTimeMsec AddHours(std::optional<services::Hours> hours) const override {
    // Without a strategy the period is 720 hours, 30 days. That is 2,592,000,000 ms, more than a
    // 32-bit integer holds, so the hours are widened before they are multiplied.
    return rec::DateTime::Now().UnixMillis() +
           static_cast<std::int64_t>(hours.value_or(720)) * kHour;
  }
  Result<std::string> GenerateSID() const override {
    // Counts 900000, 900001 and so on. The atomic step gives racing sign-ups different values, and
    // the range stays clear of the five-digit sids the tests choose by hand.
    return std::to_string(900000 + sids.fetch_add(1));
  }
  Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view, std::string_view, std::string_view) const override {
    // One payment provider link for each new account. The Telegram test expects it after the
    // social link, at index 1.
    return std::vector<brivkit_models::IntegrationLink>{
        {brivkit_models::PaymentProvider::kStripe, "cus_1", ""}};
  }
  mutable std::atomic<int> sids = 0;
  std::atomic<bool> refuse_client = false;
  std::atomic<bool> refuse_country = false;
};

// The landing address the generated social mail hosts come from.
brand::Brand WithLanding() {
  brand::Brand b;
  // The port and the path are there to be dropped: generated addresses must end in @tv.example.com
  // and nothing more.
  b.landing = "https://tv.example.com:8443/welcome";
  return b;
}

// Stands in for the sign-up preparation of a first social login. It validates nothing and fills in
// the values a sign-up strategy would give.
class FakeSignup final : public SignupPreparer {
 public:
  Result<brivkit_models::front::SubscriberAdd> PrepareAndValidateSignup(
      const brivkit_models::front::SubscriberSignUpFront& form) const override {
    brivkit_models::front::SubscriberAdd add;
    // Assigning through the base reference copies the form's fields into the base part of `add`;
    // the fields that the derived type adds are set one by one below.
    static_cast<brivkit_models::front::SubscriberSignUpFront&>(add) = form;
    add.exp_date = rec::DateTime::Now().UnixMillis() + 720 * kHour;
    add.status =
        StatusSubscriber::kNotActive;  // the strategy's proposal; social accounts override it
    add.max_devices_count = 2;
    return add;
  }
};

// Says no until a test sets `confirms`, so in the other tests a password has to pass the local
// comparison. The e-mail is ignored: once enabled, the one confirmed password fits every account.
class FakeCRM final : public CRMIntegration {
 public:
  Result<bool> Authenticate(std::string_view, std::string_view password) const override {
    return confirms && password == confirmed;
  }
  bool confirms = false;
  std::string confirmed;
};

// A received answer: the HTTP status and either the parsed JSON or, for a plain text route, the
// text as a JSON string. code() and message() throw when the body holds no error object, so they
// are for refusals.
struct Reply {
  int status = 0;
  boost::json::value body;
  std::int64_t code() const { return body.at("error").at("code").as_int64(); }
  std::string message() const { return std::string(body.at("error").at("message").as_string()); }
};

DBDevice Device(DeviceStatus status, std::string name) {
  // The factory fills in the device and the status is then forced, so a banned or active device
  // exists without going through a login.
  DBDevice d = brivkit_models::NewNotActiveDevice(std::move(name), rec::DateTime::Now());
  d.status = status;
  return d;
}

// Each test runs against a real database, a real router and a loopback server; the brand gate, the
// CRM, the sign-up and the brand are fakes. SetUp() wires them into deps_, builds the handler and
// serves it. Tests then change deps_ or the fakes, send requests with Serve() and compare both the
// reply and what Stored() reads back.
class ClientHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertions in SetUp() are fatal because the steps after them dereference what was just
    // checked.
    ASSERT_NE(devdb, nullptr) << "devdb did not start";
    auto opened = db_.InitializeMongoDataBase(devdb->uri());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    repo_ = &db_.collection().subscriber_collection;
    // The database outlives a single test and the tests reuse e-mails and sids such as 33333, so
    // leftovers of an earlier test would clash with the accounts added here.
    ASSERT_TRUE(repo_->handle()->DeleteMany({}, store::testing::Json("{}")).has_value());

    deps_.clientAuth = &auth_;
    deps_.brandService = &gate_;
    deps_.refreshTokenExp = 3600;
    deps_.crmIntegration = &crm_;
    deps_.subscriberRepo = repo_;
    // Keeps the device ids in call order. Tests compare the whole list, so it shows both that the
    // check point ran and that a refused request did not reach it.
    deps_.deviceCheckPoint = [this](const DBDevice& d) { checked_.push_back(d.id.Hex()); };
    brand_.Set(WithLanding());
    deps_.brandProvider = &brand_;
    deps_.signupPreparer = &signup_;
    // Called when a social login has created an account. The lock is needed because racing logins
    // can get here from several server threads at once.
    deps_.webhookNotifier = [this](const DBSubscriber& s) {
      std::lock_guard lock(mu_);
      created_.push_back(s.email);
    };
    deps_.httpClient = std::make_shared<platform::httpclient::Client>();

    Rebuild();
    // Each route calls the current handler, so a test may rebuild it from other Deps.
    auto op = [this](auto member) -> http::Handler {
      return [this, member](http::Request& r, http::ResponseWriter& w) {
        common::Bind(*handler_, member)(r, w);
      };
    };
    // The guard covers the paths under /client alone. The login routes further down are bound to
    // the router itself and have to prove the caller from the request's own header or body.
    auto group = router_->Group(
        "/client", {[this](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
          // The middleware is taken from the current handler at each request; building it once
          // here would tie the group to a handler that Rebuild() later destroys.
          handler_->Middleware()(r, w, next);
        }});
    ASSERT_TRUE(group
                    .Get("/me",
                         [](http::Request& r, http::ResponseWriter& w) {
                           // Writes out what the guard put into the request, with "-" for a
                           // missing part, so one text comparison covers both the subscriber and
                           // the device.
                           const DBSubscriber* s = getClientFromContext(r);
                           auto device = getDeviceIDFromContext(r);
                           std::string text = (s ? s->email : "-") + " " + device.value_or("-");
                           (void)w.Write(text);
                         })
                    .has_value());
    ASSERT_TRUE(router_->Post("/login", op(&Handler::Login)).has_value());
    ASSERT_TRUE(router_->Get("/devices", op(&Handler::GetDevices)).has_value());
    ASSERT_TRUE(router_->Post("/devices/add", op(&Handler::AddDevice)).has_value());
    ASSERT_TRUE(router_->Post("/refresh_token", op(&Handler::RefreshToken)).has_value());
    ASSERT_TRUE(router_->Post("/auth", op(&Handler::AuthCredentials)).has_value());
    ASSERT_TRUE(router_->Post("/auth/code", op(&Handler::AuthCode)).has_value());
    ASSERT_TRUE(router_->Get("/auth/devices", op(&Handler::DevicesAuth)).has_value());
    ASSERT_TRUE(router_->Post("/auth/devices/add", op(&Handler::AddDeviceAuth)).has_value());
    ASSERT_TRUE(router_->Post("/device/login", op(&Handler::DeviceLogin)).has_value());
    ASSERT_TRUE(router_->Post("/auth/telegram", op(&Handler::AuthTelegram)).has_value());
    ASSERT_TRUE(router_->Post("/auth/instagram", op(&Handler::AuthInstagram)).has_value());
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served.has_value()) << served.error().message();
    server_ = std::move(*served);

    active_ = Device(DeviceStatus::kActive, "tv");
    banned_ = Device(DeviceStatus::kBanned, "old");
    fresh_ = Device(DeviceStatus::kNotActive, "new");
    // Tests index the stored devices in this order: 0 active, 1 banned, 2 not active yet. With
    // three devices and Add()'s default limit of four, there is room for exactly one more.
    ann_ = Add("ann@example.com", "11111", {active_, banned_, fresh_});
  }

  // Call it after changing deps_: the handler works on its own copy, so a later change of deps_
  // alone has no effect. No request may be running, because the previous handler is destroyed
  // here.
  void Rebuild() { handler_ = std::make_unique<Handler>(deps_); }

  // Inserts an account straight through the repository, past every sign-up rule, so tests can
  // store states a sign-up would not give. By default the account is active, has room for four
  // devices and expires in an hour.
  DBSubscriber Add(std::string email, std::string sid, std::vector<DBDevice> devices,
                   std::int64_t exp_ms = 0, StatusSubscriber status = StatusSubscriber::kActive,
                   std::uint64_t max_devices = 4) {
    brivkit_models::DBSubscriberFields f;
    f.email = std::move(email);
    f.sid = std::move(sid);
    // The store keeps a digest, and the local password comparison works against it; the CRM test
    // checks its result with the same function.
    f.password = common::GetHashMD5(kPassword);
    f.status = status;
    // `exp_ms` is an absolute time in Unix milliseconds. 0 selects an hour from now, so a stored 0
    // cannot be asked for here, while 10 is stored as it is.
    f.exp_date =
        rec::DateTime::FromUnixMillis(exp_ms ? exp_ms : rec::DateTime::Now().UnixMillis() + kHour);
    f.max_devices_count = max_devices;
    f.devices = std::move(devices);
    auto created = repo_->Create({}, f);
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result.
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : DBSubscriber{};
  }

  // Reads the account again from the database. ann_ and the other values returned by Add() are
  // copies from the moment of creation and do not show what a request changed.
  DBSubscriber Stored(const ObjectId& id) {
    auto s = repo_->FindByID({}, id);
    EXPECT_TRUE(s.has_value());
    return s ? *s : DBSubscriber{};
  }

  // One request over loopback HTTP into the router.
  Reply Serve(std::string method, std::string target, std::string authorization = "",
              std::string body = "") {
    platform::httpclient::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    // An empty argument sends no Authorization header at all, which is what the "no header" rows
    // rely on, and not a header with an empty value.
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    r.body = std::move(body);
    auto answered = client_.Do(r);
    EXPECT_TRUE(answered.has_value()) << answered.error().message();
    // A transport failure leaves status 0, which no test expects. An HTTP refusal such as 401 is a
    // normal result and goes on to be parsed.
    if (!answered) return Reply{};
    Reply out{answered->status, nullptr};
    boost::system::error_code ec;
    out.body = boost::json::parse(answered->body, ec);
    // /client/me answers with bare text, which is not valid JSON, so the raw body is kept as a
    // string value for the comparison.
    if (ec) out.body = boost::json::string(answered->body);
    return out;
  }

  // The same POST from `n` threads released together.
  std::vector<Reply> ServeAtOnce(int n, const std::string& target, const std::string& authorization,
                                 const std::string& body) {
    // Sized before the threads start: each thread writes its own element and the vector never
    // grows, so the results need no lock.
    std::vector<Reply> replies(n);
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        // Each thread reports in and then spins until all `n` have done so. Without this the first
        // requests could be finished before the last thread exists, and the race under test would
        // not happen.
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        replies[i] = Serve("POST", target, authorization, body);
      });
    // The threads hold references to the locals and parameters of this call, so all of them must
    // end before it returns.
    for (auto& t : threads) t.join();
    return replies;
  }

  // An access token names the subscriber by e-mail and the device by its hex id. Tests put one
  // device under several subscribers, so the e-mail is what decides which account is meant.
  std::string Access(const DBSubscriber& s, const DBDevice& d) {
    return *auth_.NewClientAccessJWT(s.email, d.id.Hex(), 3600);
  }
  // Signs arbitrary claims, for tokens with a numeric device, an `exp` in the past or a foreign
  // key.
  std::string Signed(boost::json::object claims, std::string_view key = kKey,
                     platform::jwt::Algorithm alg = platform::jwt::Algorithm::kHS256) {
    return *platform::jwt::Sign(claims, key, alg);
  }
  // An `exp` claim one hour ahead. The clock gives milliseconds and the claim is in seconds, hence
  // the division.
  static std::int64_t Later() { return rec::DateTime::Now().UnixMillis() / 1000 + 3600; }

  store::MongoDataBase db_;
  // Points into db_, which is declared before it and so outlives it.
  const store::SubscriberCollection* repo_ = nullptr;
  ClientAuthManager auth_{std::string(kKey)};
  FakeGate gate_;
  FakeCRM crm_;
  testsupport::FakeBrand brand_;
  FakeSignup signup_;
  std::mutex mu_;
  std::vector<std::string> created_;
  // Holds raw pointers to the members above, as does the handler built from it. Members are
  // destroyed in reverse order, so those targets have to stay declared before deps_ and handler_.
  Handler::Deps deps_;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
  std::vector<std::string> checked_;
  DBDevice active_, banned_, fresh_;
  DBSubscriber ann_;
  platform::httpclient::Client client_;
  std::unique_ptr<http::Server> server_;  // first to go: no request outlives the handler
};

// "%s" marks the place of the device id. LoginBody() replaces it as text; this string is not
// passed to a printf-style function.
const std::string kLoginBody =
    R"({"id":"%s","os":{"name":"android","version":"14","arch":"arm64","ram_total":8,"ram_free":2},)"
    R"("project":{"project":"player","version":"1.2.3.4 Revision: ab"},"cpu_brand":"Snap"})";

// The id goes in without JSON escaping, which suits hex ids and the empty string. An empty id is
// refused by /login, while /device/login takes it as matching no device and creates one.
std::string LoginBody(std::string_view id) {
  std::string b = kLoginBody;
  b.replace(b.find("%s"), 2, id);
  return b;
}

// ---- The guard

TEST_F(ClientHandlerTest, GuardHandsTheSubscriberAndDeviceOnAndRunsTheCheckPoint) {
  Reply r = Serve("GET", "/client/me", "Bearer " + Access(ann_, active_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.as_string(), "ann@example.com " + active_.id.Hex());
  // Compared before the second request, whose own check point would add the same id again.
  EXPECT_EQ(checked_, std::vector<std::string>{active_.id.Hex()});
  // Any first word will do.
  EXPECT_EQ(Serve("GET", "/client/me", "Token " + Access(ann_, active_)).status, 200);
}

// Each row is wrong in one respect, apart from the one that combines two to show which is tested
// first. The guard answers 401 for all of them, even where the code is that of invalid input, not
// found or a forbidden action.
TEST_F(ClientHandlerTest, GuardRefusalsInTheirOrder) {
  // Both banned and expired. The expected text is "device is banned", so the ban has to be tested
  // before the expiry.
  DBSubscriber expired_banned =
      Add("old@example.com", "22222", {banned_}, rec::DateTime::Now().UnixMillis() - kHour);
  // The 0 stands for an hour ahead, so the status is the only thing wrong with this account.
  DBSubscriber inactive =
      Add("off@example.com", "33333", {active_}, 0, StatusSubscriber::kNotActive);
  DBSubscriber expired =
      Add("late@example.com", "44444", {active_}, rec::DateTime::Now().UnixMillis() - kHour);
  // The claims are those of a working token; the key alone differs, so the refusal can come from
  // nothing but the signature.
  std::string bad_signature =
      Signed({{"email", "ann@example.com"}, {"device", active_.id.Hex()}, {"exp", Later()}},
             "another-key");
  struct Row {
    std::string name, header;
    int status;
    std::int64_t code;
    std::string message;
  };
  const std::string auth_failed = "authentificate failed (";
  // "Validation failed" goes with a wrong signature, algorithm or `exp`. "not valid Token" goes
  // with a token that verifies but is not an access token: a refresh token, an auth token, or one
  // whose device is a number. An e-mail of the wrong type is handled differently and ends as an
  // unknown subscriber.
  std::vector<Row> rows = {
      {"no header", "", 401, -5004, auth_failed + "missing authorization header)"},
      {"bare token", Access(ann_, active_), 401, -5004,
       auth_failed + "invalid authorization format)"},
      {"two spaces", "Bearer  " + Access(ann_, active_), 401, -5004,
       auth_failed + "invalid authorization format)"},
      {"foreign key", "Bearer " + bad_signature, 401, -5004, auth_failed + "Validation failed)"},
      {"none algorithm", "Bearer eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJlbWFpbCI6ImEifQ.", 401,
       -5004, auth_failed + "Validation failed)"},
      {"expired token",
       "Bearer " + Signed({{"email", "ann@example.com"}, {"device", active_.id.Hex()}, {"exp", 1}}),
       401, -5004, auth_failed + "Validation failed)"},
      {"refresh token", "Bearer " + *auth_.NewRefreshToken("ann@example.com", active_.id.Hex()),
       401, -5004, auth_failed + "not valid Token)"},
      {"auth token", "Bearer " + *auth_.NewAuthJWT(ann_.id.Hex(), "ann@example.com"), 401, -5004,
       auth_failed + "not valid Token)"},
      {"device not a string",
       "Bearer " + Signed({{"email", "ann@example.com"}, {"device", 7}, {"exp", Later()}}), 401,
       -5004, auth_failed + "not valid Token)"},
      {"unknown e-mail",
       "Bearer " +
           Signed({{"email", "x@example.com"}, {"device", active_.id.Hex()}, {"exp", Later()}}),
       401, -5006, "not found (subscriber not found)"},
      {"e-mail not a string",
       "Bearer " + Signed({{"email", 5}, {"device", active_.id.Hex()}, {"exp", Later()}}), 401,
       -5006, "not found (subscriber not found)"},
      {"device id not hex",
       "Bearer " + Signed({{"email", "ann@example.com"}, {"device", "zz"}, {"exp", Later()}}), 401,
       -5000, "invalid input (invalid device id format)"},
      {"deleted device",
       "Bearer " + Signed({{"email", "ann@example.com"},
                           {"device", ObjectId::Generate().Hex()},
                           {"exp", Later()}}),
       401, -5006, "not found (device not found)"},
      {"banned device", "Bearer " + Access(ann_, banned_), 401, -5003,
       "forbidden action (device is banned)"},
      {"banned before expired", "Bearer " + Access(expired_banned, banned_), 401, -5003,
       "forbidden action (device is banned)"},
      {"inactive", "Bearer " + Access(inactive, active_), 401, -5003,
       "forbidden action (subscriber is not active)"},
      {"expired", "Bearer " + Access(expired, active_), 401, -5003,
       "forbidden action (subscription expired)"},
  };
  for (const Row& row : rows) {
    Reply r = Serve("GET", "/client/me", row.header);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.code(), row.code) << row.name;
    EXPECT_EQ(r.message(), row.message) << row.name;
  }
  // None of the refused requests reached the check point, so a refused device is not marked active
  // for the panel.
  EXPECT_TRUE(checked_.empty());
}

TEST_F(ClientHandlerTest, GuardFindsBySubFirstAndPassesStartMarkers) {
  // Read as a date, 10 is ten milliseconds into 1970 and long expired. The 200 below shows that
  // the guard takes it as a marker for a period not started yet and lets the request through.
  DBSubscriber marker = Add("m@example.com", "55555", {active_}, 10);
  // A `sub` naming the subscriber wins over a stale e-mail.
  std::string by_sub = Signed({{"sub", marker.id.Hex()},
                               {"email", "gone@example.com"},
                               {"device", active_.id.Hex()},
                               {"exp", Later()}});
  Reply r = Serve("GET", "/client/me", "Bearer " + by_sub);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.as_string(), "m@example.com " + active_.id.Hex());
}

// The request carries no token either. The answer is the gate's 403 and not the 401 for a missing
// header, which proves the order of the two checks.
TEST_F(ClientHandlerTest, GateRefusesBeforeTheTokenIsRead) {
  gate_.refuse_client = true;
  Reply r = Serve("GET", "/client/me");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), -5005);
  EXPECT_EQ(r.message(), "bad request data (getting ip from request error)");
}

// The WebSocket's entry keeps the token, device and ban tests but not the status and expiry
// ones: an inactive or expired app stays reachable for the panel.
TEST_F(ClientHandlerTest, QueryTokenEntryTestsTheTokenAndDeviceOnly) {
  DBSubscriber inactive =
      Add("off@example.com", "33333", {active_}, 0, StatusSubscriber::kNotActive);
  DBSubscriber expired =
      Add("late@example.com", "44444", {active_}, rec::DateTime::Now().UnixMillis() - kHour);
  DBSubscriber expired_banned =
      Add("old@example.com", "22222", {banned_}, rec::DateTime::Now().UnixMillis() - kHour);
  // Calls the handler directly and not through the router, so a refusal comes back as an error
  // value; AnswerFor() below turns it into the status, code and message to compare.
  auto q = [&](std::string token) {
    return handler_->currentSubscriberAndDeviceByRequestByQueryParams(
        http::MakeRequest("GET", "/clients/updates?token=" + token));
  };
  // The same inactive and expired states that the guard refuses with 401 are accepted here.
  for (const DBSubscriber* s : {&ann_, &inactive, &expired}) {
    auto ok = q(Access(*s, active_));
    ASSERT_TRUE(ok.has_value()) << s->email;
    EXPECT_EQ(ok->subscriber.id, s->id);
    EXPECT_EQ(ok->device.id, active_.id);
  }
  EXPECT_EQ(checked_.size(), 3u) << "each accepted token runs the check point";
  // Emptied so that the last expectation of this test speaks for the refused tokens alone.
  checked_.clear();
  struct Row {
    std::string token;
    int status;
    std::int64_t code;
    std::string message;
  };
  // The codes differ from the guard's for the same faults: a banned device is -5022 here and -5003
  // there, and a device id that is not hex answers 400 here and 401 there.
  for (const Row& row : std::vector<Row>{
           {"", 401, -5004, "authentificate failed (Validation failed)"},
           {"garbage", 401, -5004, "authentificate failed (Internal server error)"},
           {*auth_.NewRefreshToken("ann@example.com", active_.id.Hex()), 401, -5004,
            "authentificate failed (Internal server error)"},
           {Access(ann_, banned_), 401, -5022, "banned device"},
           {Access(expired_banned, banned_), 401, -5022, "banned device"},
           {*auth_.NewClientAccessJWT("nobody@example.com", active_.id.Hex(), 60), 401, -5020,
            "wrong login or password"},
           {*auth_.NewClientAccessJWT("ann@example.com", "xyz", 60), 400, -5005,
            "bad request data (Validation failed)"},
           {*auth_.NewClientAccessJWT("ann@example.com", ObjectId::Generate().Hex(), 60), 401,
            -5026, "device not found"},
       }) {
    auto r = q(row.token);
    ASSERT_FALSE(r.has_value()) << row.token;
    auto answer = common::AnswerFor(r.error());
    EXPECT_EQ(answer.status, row.status) << row.token;
    EXPECT_EQ(answer.body.code, row.code) << row.token;
    EXPECT_EQ(answer.body.message, row.message) << row.token;
  }
  EXPECT_TRUE(checked_.empty());
}

// ---- Bodies

TEST(LoginInfoDecode, PresenceInOrderAfterTheNestedDecoders) {
  struct Row {
    std::string body, error;
  };
  const std::string os =
      R"("os":{"name":"android","version":"1","arch":"x","ram_total":1,"ram_free":1})";
  const std::string project = R"("project":{"project":"p","version":"1"})";
  // Each row supplies one more field and the error names the first one still missing: id, os,
  // project, cpu_brand. A null counts as missing, while an empty string counts as present, so
  // `"id":""` moves the complaint on to os.
  for (const Row& row : std::vector<Row>{
           {R"({"cpu_brand":""})", "id can't be empty"},
           {R"({"id":null,"os":null})", "id can't be empty"},
           {R"({"id":""})", "os can't be empty"},
           {R"({"id":"",)" + os + "}", "project can't be empty"},
           {R"({"id":"",)" + os + "," + project + "}", "cpu_brand can't be empty"},
           {R"({"id":"",)" + os + "," + project + R"(,"cpu_brand":null})",
            "cpu_brand can't be empty"},
       }) {
    auto r = LoginInfo::Decode(row.body);
    ASSERT_FALSE(r.has_value()) << row.body;
    EXPECT_EQ(r.error().message(), row.error) << row.body;
  }
  // Both the top-level id and ram_free are missing. The error names ram_free, because a nested
  // object is checked while it is being decoded, before the presence of the outer fields.
  auto nested = LoginInfo::Decode(R"({"os":{"name":"a","version":"1","arch":"x","ram_total":1}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().message().find("ram_free field required in OperationSystem"),
            std::string::npos)
      << nested.error().message();
  // Presence is all that the decoder asks of the strings. Whether an empty id is acceptable is
  // left to each login.
  auto empty = LoginInfo::Decode(R"({"id":"",)" + os + "," + project + R"(,"cpu_brand":""})");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->IDDevice, "");

  // The same rule for the refresh body: null is missing, an empty string is a value.
  EXPECT_EQ(GettingAccessToken::Decode(R"({"refresh_token":null})").error().message(),
            "refresh_token can't be empty");
  EXPECT_EQ(GettingAccessToken::Decode(R"({"refresh_token":""})")->RefreshToken, "");
}

TEST(RequestContext, PublicRoutesHaveNoClient) {
  // A request that did not pass the guard gives a null pointer and an empty optional, so code
  // shared with public routes has to test for both.
  http::Request r = http::MakeRequest("GET", "/vods");
  EXPECT_EQ(getClientFromContext(r), nullptr);
  EXPECT_FALSE(getDeviceIDFromContext(r).has_value());
  DBDevice d;
  // The id starts with zeros so that the comparison below also shows that the hex text keeps them.
  d.id = *ObjectId::FromHex("00ab00000000000000000001");
  DBSubscriber s;
  s.email = "a@b.c";
  http::Request stored = storeClientInContext(r, s, d);
  EXPECT_EQ(getClientFromContext(r), nullptr);  // the given request stays unchanged
  EXPECT_EQ(getClientFromContext(stored)->email, "a@b.c");
  EXPECT_EQ(getDeviceIDFromContext(stored), "00ab00000000000000000001");
}

// ---- One-step login

TEST_F(ClientHandlerTest, LoginActivatesTheDeviceOnceAndAppendsALoginEachTime) {
  // The account was stored with a lower-case e-mail; the capitals here show that the login ignores
  // case.
  std::string basic = http::BasicAuthHeader("ANN@Example.com", kPassword);
  Reply r = Serve("POST", "/login", basic, LoginBody(fresh_.id.Hex()));
  ASSERT_EQ(r.status, 200) << boost::json::serialize(r.body);
  auto access = auth_.ParseAccessToken(r.body.at("data").at("access_token").as_string());
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->device, fresh_.id.Hex());
  DBSubscriber stored = Stored(ann_.id);
  // Index 2 is fresh_, the device that was not active before this login.
  const DBDevice& d = stored.devices[2];
  EXPECT_EQ(d.status, DeviceStatus::kActive);
  ASSERT_TRUE(d.cpu_brand.has_value());
  EXPECT_EQ(*d.cpu_brand, "Snap");
  ASSERT_EQ(d.logins.size(), 1u);
  EXPECT_EQ(d.logins[0].city, "Riga");

  // The second login keeps the description and appends a login record.
  std::string other = LoginBody(fresh_.id.Hex());
  // A different cpu_brand in the second body would show up in the database if the description were
  // written again.
  other.replace(other.find("Snap"), 4, "Other");
  // This time the proof is the code form, matched against the subscriber's sid 11111. Both kinds
  // of proof lead to the same account and device.
  ASSERT_EQ(Serve("POST", "/login", "Code 11111", other).status, 200);
  stored = Stored(ann_.id);
  EXPECT_EQ(*stored.devices[2].cpu_brand, "Snap");
  EXPECT_EQ(stored.devices[2].logins.size(), 2u);
}

// Malformed input answers 400, while a proof or device that does not qualify answers 401. A wrong
// password and an unknown e-mail give the same answer.
TEST_F(ClientHandlerTest, LoginRefusals) {
  DBSubscriber inactive =
      Add("off@example.com", "33333", {active_}, 0, StatusSubscriber::kNotActive);
  struct Row {
    std::string name, header, body;
    int status;
    std::int64_t code;
    std::string message;
  };
  std::string basic = http::BasicAuthHeader("ann@example.com", kPassword);
  // A Basic value that does not decode to "user:password" is taken as a code: "annsecret" has no
  // colon and "!!!" is not Base64, so both end in "wrong code". With a colon but an empty user or
  // password it stays a password attempt and ends in "wrong login or password".
  std::vector<Row> rows = {
      {"three words", "a b c", LoginBody(active_.id.Hex()), 400, -5004,
       "authentificate failed (nil)"},
      {"no header", "", LoginBody(active_.id.Hex()), 400, -5004, "authentificate failed (nil)"},
      {"bad body", basic, R"({"id":""})", 400, -5000, "invalid input (Failed to parse request)"},
      {"wrong password", http::BasicAuthHeader("ann@example.com", "nope"),
       LoginBody(active_.id.Hex()), 401, -5020, "wrong login or password"},
      {"unknown user", http::BasicAuthHeader("x@example.com", kPassword),
       LoginBody(active_.id.Hex()), 401, -5020, "wrong login or password"},
      {"Basic without a colon is a code", "Basic " + platform::crypto::Base64Encode("annsecret"),
       LoginBody(active_.id.Hex()), 401, -5021, "wrong code"},
      {"Basic with an empty user", http::BasicAuthHeader("", kPassword),
       LoginBody(active_.id.Hex()), 401, -5020, "wrong login or password"},
      {"Basic with an empty password", http::BasicAuthHeader("ann@example.com", ""),
       LoginBody(active_.id.Hex()), 401, -5020, "wrong login or password"},
      {"Basic not Base64 is a code", "Basic !!!", LoginBody(active_.id.Hex()), 401, -5021,
       "wrong code"},
      {"code with letters", "Code 11a11", LoginBody(active_.id.Hex()), 401, -5021, "wrong code"},
      {"empty id", basic, LoginBody(""), 400, -5005, "bad request data (invalid device ID format)"},
      {"unknown device", basic, LoginBody(ObjectId::Generate().Hex()), 401, -5026,
       "device not found"},
      {"banned device", basic, LoginBody(banned_.id.Hex()), 401, -5022, "banned device"},
      {"inactive", http::BasicAuthHeader("off@example.com", kPassword), LoginBody(active_.id.Hex()),
       401, -5025, "client not active"},
  };
  for (const Row& row : rows) {
    Reply r = Serve("POST", "/login", row.header, row.body);
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(r.code(), row.code) << row.name;
    EXPECT_EQ(r.message(), row.message) << row.name;
  }
  // Set after the loop, since it refuses every login from here on. The request uses the right
  // password and the device not yet active, so an activation done ahead of the location check
  // would be visible in the store.
  gate_.refuse_country = true;
  Reply r = Serve("POST", "/login", basic, LoginBody(fresh_.id.Hex()));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.code(), -5003);
  EXPECT_EQ(r.message(), "forbidden action (service is NOT available in your country)");
  // Nothing of the device changed.
  EXPECT_EQ(Stored(ann_.id).devices[2].status, DeviceStatus::kNotActive);
  EXPECT_TRUE(Stored(ann_.id).devices[2].logins.empty());
}

TEST_F(ClientHandlerTest, StartMarkersAreReplacedAtTheFirstCheck) {
  // Add() takes 0 as "an hour ahead"; the markers are stored directly.
  DBSubscriber day = Add("day@example.com", "60000", {fresh_});
  // The marker 0 stands for a period of one day and the marker 10 for one of 720 hours, both
  // counted from the first successful check of the credentials.
  ASSERT_TRUE(repo_->UpdateExpTimeSubscriber({}, day.id, rec::DateTime::FromUnixMillis(0)));
  DBSubscriber month = Add("month@example.com", "60001", {fresh_});
  ASSERT_TRUE(repo_->UpdateExpTimeSubscriber({}, month.id, rec::DateTime::FromUnixMillis(10)));
  // The new expiry is computed from the clock during the request, so its exact value is unknown.
  // Reading the clock before and after gives bounds: for the day marker, between before +
  // 86,400,000 ms and after + 86,400,000 ms.
  std::int64_t before = rec::DateTime::Now().UnixMillis();
  ASSERT_EQ(Serve("GET", "/devices", http::BasicAuthHeader("day@example.com", kPassword)).status,
            200);
  // The month account proves itself with its code and the day account with its password, so both
  // ways in are shown to start the period.
  ASSERT_EQ(Serve("GET", "/devices", "Code 60001").status, 200);
  std::int64_t after = rec::DateTime::Now().UnixMillis();
  std::int64_t day_exp = Stored(day.id).exp_date.UnixMillis();
  std::int64_t month_exp = Stored(month.id).exp_date.UnixMillis();
  EXPECT_GE(day_exp, before + 24 * kHour);
  EXPECT_LE(day_exp, after + 24 * kHour);
  EXPECT_GE(month_exp, before + 720 * kHour);
  EXPECT_LE(month_exp, after + 720 * kHour);
}

TEST_F(ClientHandlerTest, CrmConfirmationStoresTheDigest) {
  // The stored digest is that of kPassword, so "from-crm" can be accepted through the CRM alone.
  crm_.confirms = true;
  crm_.confirmed = "from-crm";
  ASSERT_EQ(Serve("GET", "/devices", http::BasicAuthHeader("ann@example.com", "from-crm")).status,
            200);
  // The digest of the confirmed password has replaced the old one in the store.
  EXPECT_EQ(Stored(ann_.id).password, common::GetHashMD5("from-crm"));
}

TEST_F(ClientHandlerTest, DevicesListsNotActiveOnesAndAddDeviceStopsAtTheLimit) {
  std::string basic = http::BasicAuthHeader("ann@example.com", kPassword);
  Reply list = Serve("GET", "/devices", basic);
  ASSERT_EQ(list.status, 200);
  // Of the three devices only fresh_ is listed; the active and the banned one are left out.
  ASSERT_EQ(list.body.at("data").at("devices").as_array().size(), 1u);
  EXPECT_EQ(list.body.at("data").at("devices").at(0).at("id").as_string(), fresh_.id.Hex());

  Reply added = Serve("POST", "/devices/add", basic, R"({"name":"box"})");  // 4th of 4
  ASSERT_EQ(added.status, 200) << boost::json::serialize(added.body);
  EXPECT_EQ(added.body.at("data").at("device").at("name").as_string(), "box");
  // The limit counts every stored device, whatever its status: active, banned, not active and the
  // new "box" make four, so a fifth is refused.
  Reply full = Serve("POST", "/devices/add", basic, R"({"name":"more"})");
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.code(), -5024);
  EXPECT_EQ(full.message(), "max count devices");
  EXPECT_EQ(Stored(ann_.id).devices.size(), 4u);
}

// The device list and the device addition answer an address outside the service or its white
// list before they look at the credentials: right, wrong or missing, the refusal is the same,
// and nothing is added.
TEST_F(ClientHandlerTest, DevicesRefuseAnAddressOutsideTheWhiteListBeforeTheCredentials) {
  // One way for the address to be refused and the answer expected for it, whatever the credentials
  // are.
  struct Gate {
    const char* what;
    bool refuse_client, refuse_country;
    std::int64_t code;
    std::string message;
  };
  const Gate gates[] = {
      {"address not served", true, false, -5005,
       "bad request data (getting ip from request error)"},
      {"address not white-listed", false, true, -5003,
       "forbidden action (service is NOT available in your country)"},
  };
  const std::pair<const char*, std::string> proofs[] = {
      {"right password", http::BasicAuthHeader("ann@example.com", kPassword)},
      {"wrong password", http::BasicAuthHeader("ann@example.com", "nope")},
      {"unknown user", http::BasicAuthHeader("x@example.com", kPassword)},
      {"wrong code", "Code 99999"},
      {"no header", ""},
  };
  // Two refusals, five proofs and two routes make twenty requests. Had the credentials been looked
  // at first, the wrong ones would answer 400 or 401 in place of 403.
  for (const Gate& g : gates) {
    gate_.refuse_client = g.refuse_client;
    gate_.refuse_country = g.refuse_country;
    for (const auto& [proof, header] : proofs) {
      for (const auto& [method, target] : {std::pair<std::string, std::string>{"GET", "/devices"},
                                           {"POST", "/devices/add"}}) {
        Reply r = Serve(method, target, header, R"({"name":"box"})");
        EXPECT_EQ(r.status, 403) << g.what << ", " << proof << ", " << target;
        EXPECT_EQ(r.code(), g.code) << g.what << ", " << proof << ", " << target;
        EXPECT_EQ(r.message(), g.message) << g.what << ", " << proof << ", " << target;
      }
    }
  }
  // The right password with an addition was among the requests and there was room for a fourth
  // device, so the unchanged count shows that the refusal came before the write.
  EXPECT_EQ(Stored(ann_.id).devices.size(), 3u);
}

// Guards the device limit against a race. If counting the devices and adding one were separate
// steps, several requests could see the same count and all go on to add.
TEST_F(ClientHandlerTest, ConcurrentDeviceAdditionsDoNotPassTheLimit) {
  // No devices and a limit of three. The empty id in each request matches nothing, so all twelve
  // want a new device: three must succeed and nine be refused.
  DBSubscriber s = Add("many@example.com", "70000", {}, 0, StatusSubscriber::kActive, 3);
  std::string token = *auth_.NewAuthJWT(s.id.Hex(), s.email);
  constexpr int kRequests = 12;
  std::vector<int> statuses;
  for (const Reply& r : ServeAtOnce(kRequests, "/device/login", "Bearer " + token, LoginBody("")))
    statuses.push_back(r.status);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), kRequests - 3);
  EXPECT_EQ(Stored(s.id).devices.size(), 3u);
}

TEST_F(ClientHandlerTest, RefreshRenewsTheAccessTokenOnly) {
  std::string refresh = *auth_.NewRefreshToken("ann@example.com", active_.id.Hex());
  Reply r = Serve("POST", "/refresh_token", "", R"({"refresh_token":")" + refresh + R"("})");
  ASSERT_EQ(r.status, 200);
  // The refresh token comes back unchanged; the client keeps using it until it has to log in
  // again.
  EXPECT_EQ(r.body.at("data").at("refresh_token").as_string(), refresh);
  // A refresh leaves a login record on the device just as a login does.
  EXPECT_EQ(Stored(ann_.id).devices[0].logins.size(), 1u);

  // A refresh does not activate a device. One that has not logged in yet is refused with 403 and
  // stays as it was, even though its refresh token is genuine.
  std::string fresh = *auth_.NewRefreshToken("ann@example.com", fresh_.id.Hex());
  Reply not_active = Serve("POST", "/refresh_token", "", R"({"refresh_token":")" + fresh + R"("})");
  EXPECT_EQ(not_active.status, 403);
  EXPECT_EQ(not_active.code(), -5025);
  std::string banned = *auth_.NewRefreshToken("ann@example.com", banned_.id.Hex());
  Reply b = Serve("POST", "/refresh_token", "", R"({"refresh_token":")" + banned + R"("})");
  EXPECT_EQ(b.status, 401);
  EXPECT_EQ(b.code(), -5022);
  Reply bad = Serve("POST", "/refresh_token", "", R"({"refresh_token":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "invalid input (Internal server error)");
}

// ---- Two-step login

TEST_F(ClientHandlerTest, TwoStepLoginCreatesOrActivatesTheDevice) {
  // The first step proves the subscriber and returns an auth token that names no device. The
  // second step sends that token along with the device to use.
  Reply auth = Serve("POST", "/auth", "", R"({"email":"ANN@example.com","password":"secret"})");
  ASSERT_EQ(auth.status, 200);
  std::string bearer = "Bearer " + std::string(auth.body.at("data").at("auth_token").as_string());
  // The code is the other way through the first step.
  EXPECT_EQ(Serve("POST", "/auth/code", "", R"({"code":"11111"})").status, 200);
  EXPECT_EQ(Serve("POST", "/auth/code", "", R"({"code":"1"})").code(), -5021);

  Reply devices = Serve("GET", "/auth/devices", bearer);
  ASSERT_EQ(devices.status, 200);
  EXPECT_EQ(devices.body.at("data").at("devices").as_array().size(), 1u);

  // An id that matches nothing creates a device named "Device" with a new id.
  Reply created = Serve("POST", "/device/login", bearer, LoginBody(ObjectId::Generate().Hex()));
  ASSERT_EQ(created.status, 200) << boost::json::serialize(created.body);
  DBSubscriber stored = Stored(ann_.id);
  // The three devices from SetUp() plus the created one, so the account is now at its limit of
  // four for the checks that follow.
  ASSERT_EQ(stored.devices.size(), 4u);
  EXPECT_EQ(stored.devices[3].name, "Device");
  EXPECT_EQ(stored.devices[3].status, DeviceStatus::kActive);

  // At the limit an existing device still logs in; an unknown one is refused.
  EXPECT_EQ(Serve("POST", "/device/login", bearer, LoginBody(fresh_.id.Hex())).status, 200);
  EXPECT_EQ(Serve("POST", "/device/login", bearer, LoginBody("")).code(), -5024);
  // The banned id is recognised and refused as such. Taken as unknown it would have met the limit
  // and answered -5024.
  EXPECT_EQ(Serve("POST", "/device/login", bearer, LoginBody(banned_.id.Hex())).code(), -5022);
  EXPECT_EQ(Serve("POST", "/auth/devices/add", bearer, R"({"name":"x"})").code(), -5024);

  struct Row {
    std::string header;
    int status;
    std::int64_t code;
    std::string message;
  };
  // substr(7) cuts off "Bearer ", so the first two rows alter nothing but the scheme: lower case,
  // then no space. This check wants the exact word, while the guard accepts any first word. The
  // third row shows that an access token cannot take the place of an auth token.
  for (const Row& row : std::vector<Row>{
           {"bearer " + bearer.substr(7), 401, -5004, "authentificate failed (nil)"},
           {"Bearer" + bearer.substr(7), 401, -5004, "authentificate failed (nil)"},
           {"Bearer " + Access(ann_, active_), 401, -5004,
            "authentificate failed (invalid or expired auth token)"},
           {"Bearer " + *auth_.NewAuthJWT("nothex", "ann@example.com"), 400, -5005,
            "bad request data (invalid subscriber id)"},
           {"Bearer " + *auth_.NewAuthJWT(ObjectId::Generate().Hex(), "ann@example.com"), 401,
            -5020, "wrong login or password"},
       }) {
    Reply r = Serve("GET", "/auth/devices", row.header);
    EXPECT_EQ(r.status, row.status) << row.header;
    EXPECT_EQ(r.code(), row.code) << row.header;
    EXPECT_EQ(r.message(), row.message) << row.header;
  }
}

// ---- Social logins

constexpr std::string_view kBot = "123456:bot-token";

// Init data as Telegram signs it: the given pairs (already URL-encoded) plus their hash.
std::string SignedInitData(std::vector<std::pair<std::string, std::string>> pairs,
                           std::string_view bot = kBot) {
  // The bot token is the secret behind the hash, so init data made with another one must fail
  // verification.
  return testsupport::SignedTelegramInitData(std::move(pairs), bot);
}

// Unix time in whole seconds as decimal text, the form in which auth_date is sent.
std::string Now() { return std::to_string(rec::DateTime::Now().UnixMillis() / 1000); }

const std::string kUser =
    "%7B%22id%22%3A4242%2C%22username%22%3A%22tg.viewer%22%7D";  // {"id":4242,...}

TEST(TelegramInitData, Verification) {
  // One reading of the clock serves every call in this test, so the age of the data is measured
  // from a fixed moment.
  auto now = std::chrono::system_clock::now();
  std::chrono::seconds day(24 * 3600);
  auto ok = verifyTelegramInitData(SignedInitData({{"auth_date", Now()}, {"user", kUser}}), kBot,
                                   now, day);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->id, 4242);
  EXPECT_EQ(ok->username, "tg.viewer");

  std::string valid = SignedInitData({{"auth_date", Now()}, {"user", kUser}});
  std::string upper = valid;
  // The + 5 skips "hash=" and lands on the first digit. The digest is still the right one, but the
  // verifier expects lower-case hex, so capitals are refused.
  std::transform(upper.begin() + upper.find("hash=") + 5, upper.end(),
                 upper.begin() + upper.find("hash=") + 5, ::toupper);
  // 25 hours ago against a limit of 24. The data is correctly signed, so its age is the only
  // ground for refusal.
  std::string old = std::to_string(rec::DateTime::Now().UnixMillis() / 1000 - 25 * 3600);
  struct Row {
    std::string name, data, error;
  };
  // The rows also show the order of the checks. The first has an ancient auth_date as well, yet
  // the missing hash is what gets reported. The rows without auth_date or user are signed as they
  // stand, so they pass the hash check and fail at the later step.
  for (const Row& row : std::vector<Row>{
           {"no hash", "auth_date=1&user=" + kUser, "hash is missing from init_data"},
           {"capital hash", upper, "HMAC verification failed"},
           {"other bot", SignedInitData({{"auth_date", Now()}, {"user", kUser}}, "1:other"),
            "HMAC verification failed"},
           {"changed after signing", valid + "&extra=1", "HMAC verification failed"},
           {"too old", SignedInitData({{"auth_date", old}, {"user", kUser}}),
            "init_data is too old"},
           {"no auth_date", SignedInitData({{"user", kUser}}),
            "auth_date is missing from init_data"},
           {"no user", SignedInitData({{"auth_date", Now()}}),
            "user data is missing from init_data"},
           {"id 0", SignedInitData({{"auth_date", Now()}, {"user", "%7B%22id%22%3A0%7D"}}),
            "invalid telegram user id"},
       }) {
    auto r = verifyTelegramInitData(row.data, kBot, now, day);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(r.error().message(), row.error) << row.name;
  }
  auto text_id = verifyTelegramInitData(
      SignedInitData({{"auth_date", Now()}, {"user", "%7B%22id%22%3A%22x1%22%7D"}}), kBot, now,
      day);
  ASSERT_FALSE(text_id.has_value());
  // The rest of the message comes from the JSON parser, so the comparison stops at the prefix.
  EXPECT_TRUE(text_id.error().message().starts_with("failed to parse user data: "))
      << text_id.error().message();

  // A key given twice: the first value is signed.
  std::string twice = SignedInitData({{"auth_date", Now()}, {"user", kUser}});
  // Added after signing, and far too old if it were used. The data still passes because a repeated
  // key keeps its first value for both the hash and the age, whereas the new key "extra" above
  // changes the signed text and fails.
  twice += "&auth_date=1";
  EXPECT_TRUE(verifyTelegramInitData(twice, kBot, now, day).has_value());
}

TEST(MailHostOf, LandingHostWithoutPortOrFallback) {
  // The port, the path and a "user@" part are all dropped, since the result becomes the domain of
  // an e-mail address.
  EXPECT_EQ(MailHost("https://tv.example.com:8443/x", "fb.test"), "tv.example.com");
  EXPECT_EQ(MailHost("https://user@tv.example.com", "fb.test"), "tv.example.com");
  // Without a scheme the text is not taken as an address with a host, even though it looks like
  // one, so the fallback is used. The same goes for an empty landing address and for one whose
  // host is empty.
  EXPECT_EQ(MailHost("tv.example.com", "fb.test"), "fb.test");
  EXPECT_EQ(MailHost("", "fb.test"), "fb.test");
  EXPECT_EQ(MailHost("file:///x", "fb.test"), "fb.test");
}

std::string TelegramBody(std::string init) {
  // Serialised by the library and not pasted together, so that any character in the init data is
  // escaped as JSON requires.
  return boost::json::serialize(boost::json::object{{"init_data", init}});
}

TEST_F(ClientHandlerTest, SocialLoginsAreOffWithoutTheirSecrets) {
  for (std::string path : {"/auth/telegram", "/auth/instagram"}) {
    // The body is not JSON, yet the answer is 503 and not 400: whether the login is switched on is
    // tested before the body is read.
    Reply r = Serve("POST", path, "", "not json");
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.code(), -5001) << path;
    // substr(6) removes "/auth/", which leaves "telegram" or "instagram" as the message names it.
    EXPECT_EQ(r.message(), "server internal error (" + path.substr(6) + " auth not configured)");
  }
}

TEST_F(ClientHandlerTest, TelegramFirstLoginCreatesAnActiveAccountTheSecondFindsIt) {
  // An empty bot token keeps this login off, and the handler has its own copy of the Deps, so it
  // must be rebuilt after the token is set.
  deps_.telegramBotToken = std::string(kBot);
  Rebuild();
  std::string init = SignedInitData({{"auth_date", Now()}, {"user", kUser}});
  Reply first = Serve("POST", "/auth/telegram", "", TelegramBody(init));
  ASSERT_EQ(first.status, 200) << boost::json::serialize(first.body);
  auto claims = auth_.ParseAuthJWT(first.body.at("data").at("auth_token").as_string());
  ASSERT_TRUE(claims.has_value());
  // Built from the prefix "tg_", the Telegram id 4242 and the host of the landing address without
  // its port 8443.
  EXPECT_EQ(claims->email, "tg_4242@tv.example.com");
  DBSubscriber s = Stored(*ObjectId::FromHex(claims->sub));
  // The sign-up proposed kNotActive; a social account is stored active all the same.
  EXPECT_EQ(s.status, StatusSubscriber::kActive);
  // The signed user has an id and a username but no names, so these are the defaults.
  EXPECT_EQ(s.first_name, "Telegram");
  EXPECT_EQ(s.last_name, "User");
  ASSERT_EQ(s.ilinks.size(), 2u);
  EXPECT_EQ(s.ilinks[0], (brivkit_models::IntegrationLink{
                             brivkit_models::PaymentProvider::kTelegram, "4242", "tg.viewer"}));
  EXPECT_EQ(s.ilinks[1].iid, "cus_1");
  // The length of an MD5 digest in hex: the account gets a password although the user never chose
  // one.
  EXPECT_EQ(s.password.size(), 32u);

  // The same init data is still within its age limit and leads to the existing account.
  Reply second = Serve("POST", "/auth/telegram", "", TelegramBody(init));
  ASSERT_EQ(second.status, 200);
  // The notifier ran for the creation and not for the second login.
  EXPECT_EQ(created_, std::vector<std::string>{"tg_4242@tv.example.com"});

  // One character added after signing breaks verification. The reply is one general text and does
  // not pass on the verifier's own reason.
  Reply bad = Serve("POST", "/auth/telegram", "", TelegramBody(init + "x"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.message(), "authentificate failed (invalid telegram init_data)");
  // Valid JSON, but an array where an object is expected.
  Reply garbage = Serve("POST", "/auth/telegram", "", "[1]");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.message(), "invalid input (Failed to parse request)");
}

// Eight identical first logins start together. A request that loses the race to create the account
// has to find the winner's and still answer 200.
TEST_F(ClientHandlerTest, RacingFirstTelegramLoginsShareOneAccount) {
  deps_.telegramBotToken = std::string(kBot);
  Rebuild();
  std::string body = TelegramBody(SignedInitData({{"auth_date", Now()}, {"user", kUser}}));
  std::vector<Reply> replies = ServeAtOnce(8, "/auth/telegram", "", body);
  std::set<std::string> subs;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << boost::json::serialize(r.body);
    // The auth token's `sub` is the subscriber id, so a set with one element means that all
    // replies name the same account.
    subs.insert(auth_.ParseAuthJWT(r.body.at("data").at("auth_token").as_string())->sub);
  }
  EXPECT_EQ(subs.size(), 1u);
  // Requests that lost the race must not announce the account a second time.
  EXPECT_EQ(created_.size(), 1u);
}

TEST_F(ClientHandlerTest, InstagramLoginAndItsPeerFailures) {
  auto fake = fake_instagram::FakeInstagram::Start({.app_id = "app", .app_secret = "s3cret"});
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  deps_.instagramAppID = "app";
  deps_.instagramAppSecret = "s3cret";
  // Both peers are the same fake server, so its list of paths shows the two calls in the order
  // they were made.
  deps_.social.instagram_oauth_url = (*fake)->base_url();
  deps_.social.instagram_graph_url = (*fake)->base_url();
  // The timeout covers the token exchange and the profile read together. The stalling mode below
  // waits it out, so the default of ten seconds would make the test slow.
  deps_.social.instagram_timeout = std::chrono::milliseconds(500);
  Rebuild();
  const std::string body = R"({"code":"c 1","redirect_uri":"https://app.example/cb"})";

  Reply missing = Serve("POST", "/auth/instagram", "", R"({"code":"c"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.message(), "invalid input (code and redirect_uri are required)");
  // An incomplete body is refused before the peer is contacted.
  EXPECT_EQ((*fake)->requests(), 0u);

  Reply ok = Serve("POST", "/auth/instagram", "", body);
  ASSERT_EQ(ok.status, 200) << boost::json::serialize(ok.body);
  // The code is exchanged for a token first, and the profile is then read with it.
  EXPECT_EQ((*fake)->paths(), (std::vector<std::string>{"/oauth/access_token", "/me"}));
  auto claims = auth_.ParseAuthJWT(ok.body.at("data").at("auth_token").as_string());
  EXPECT_EQ(claims->email, "ig_1784140@tv.example.com");
  DBSubscriber s = Stored(*ObjectId::FromHex(claims->sub));
  // For Instagram the username serves as the first name, whereas the Telegram login falls back to
  // a fixed word.
  EXPECT_EQ(s.first_name, "ig.viewer");
  EXPECT_EQ(s.last_name, "User");

  // A refusal, an unreadable reply, a reply without a user id and a stall all end in the same 401
  // and text, so the client does not learn which step failed.
  for (auto mode : {fake_instagram::Mode::kRefuse, fake_instagram::Mode::kGarbage,
                    fake_instagram::Mode::kNoUserID, fake_instagram::Mode::kStall}) {
    (*fake)->SetMode(mode);
    Reply r = Serve("POST", "/auth/instagram", "", body);
    EXPECT_EQ(r.status, 401) << static_cast<int>(mode);
    EXPECT_EQ(r.message(), "authentificate failed (instagram authentication failed)");
  }
  (*fake)->Release();
  // A refused connection is answered like the other peer failures, with 401 and not with a server
  // error.
  deps_.social.instagram_oauth_url = "http://127.0.0.1:1";  // nothing listens
  Rebuild();
  EXPECT_EQ(Serve("POST", "/auth/instagram", "", body).status, 401);
  // The single entry comes from the successful login near the top; none of the failed ones created
  // an account.
  EXPECT_EQ(created_.size(), 1u);
}

}  // namespace
}  // namespace clientui
