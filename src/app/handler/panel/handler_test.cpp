// The panel over loopback HTTP through the route table's rows and the provider guard, against
// devdb: first sign-up, sign-in, provider accounts, limits, check points, package statistics.
#include "src/app/handler/panel/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/http_message/testing.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/jwt/jwt.h"
#include "src/app/common/reply.h"
#include "src/app/guards.h"
#include "src/app/routes.h"
#include "src/app/stats/stats.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/router_server/router_server.h"

namespace panel {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using brivkit_models::DBProviderFields;
using brivkit_models::front::ProviderType;
using platform::ObjectId;
using namespace std::chrono_literals;

// Fixed figures in place of the real server's. 2.5 and 0.5 have exact binary forms, so the balance
// answer can be compared as text further down without rounding.
class FakeServerInfo final : public interfaces::ServerInfoProvider {
 public:
  stats::ServerStatistics GetServerStats() const override {
    stats::ServerStatistics s;
    s.credits_remaining = 7;
    return s;
  }
  quenkit::BalanceInfo GetServerBalance() const override { return {2.5, 0.5}; }
};

// The body stays raw so that tests can compare whole answers byte for byte. A transport failure
// leaves status 0, which no expected status matches.
struct Reply {
  int status = 0;
  std::string body;
  // Parses afresh on every call and throws when the body is not JSON, so tests check the status
  // first. The result is a temporary: copy out of it or keep it in a variable before holding
  // references into it.
  json::value Json() const { return json::parse(body); }
};

// Requests take the whole path: HTTP client, loopback server, router, the real provider guard,
// handler, devdb. Tests also use db_ directly, to seed records without going through the panel's
// rules and to check what was really stored.
class PanelTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, since each layer keeps pointers or references to the one before it:
  // database, credits, handler, route table, server. A failed ASSERT ends SetUp early, and
  // googletest then skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_NE(store::testing::devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    const auto& c = db_.collection();
    // Records left from an earlier test would break this one: first sign-up depends on there being
    // no provider at all, and several tests compare exact counts.
    for (const auto* h : {&c.providers_collection.handle(), &c.subscriber_collection.handle(),
                          &c.service_collection.handle()}) {
      ASSERT_TRUE((*h)->DeleteMany({}, store::testing::Json("{}")));
    }
    credits_ =
        std::make_unique<Credits>(Credits::Deps{&c.subscriber_collection, &c.providers_collection});
    // The optional dependencies other than watching stay unset, and tests rely on that: without
    // locate a check point gets the unknown place, and without node_stats the package statistics
    // carry only the watcher counts.
    Handler::Deps d;
    d.providers = &c.providers_collection;
    d.provider_counts = &c.providers_collection;
    d.packages = &c.service_collection;
    d.credits = credits_.get();
    d.server_info = &info_;
    d.signing_key = kKey;
    // Reads watching_ at each call, so a test can change it after the handler is built. There is
    // no lock, so assign it only while no request is running.
    d.watching = [this] { return watching_; };
    handler_ = std::make_unique<Handler>(std::move(d));
    app::RouteDeps deps;
    app::BindRows(*handler_, deps.ops);
    // Only the provider guard is real. With the limiter passed through, the tests that send many
    // requests at once get their answers from the handler alone.
    const http::Middleware pass = app::testing::PassThrough();
    deps.guards.public_base_url = pass;
    deps.guards.limiter = pass;
    deps.guards.provider = app::ProviderAuthMiddleware(*handler_);
    router_ = std::make_shared<http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router_));
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }
  void TearDown() override {
    // The server stops before the database is closed, so no handler is left using a closed
    // connection. server_ is null when SetUp ended early.
    if (server_) server_->Shutdown(1s);
    (void)db_.DeInitializeMongoDataBase();
  }

  // The path is relative to "/panel_pro/api". A failed exchange is reported here and returned as
  // an empty Reply, so the caller's own checks fail as well instead of crashing.
  Reply Send(std::string method, std::string path, std::string body = "",
             std::string authorization = "") const {
    platform::httpclient::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api" + path;
    r.body = std::move(body);
    // The header is left out altogether when the argument is empty, which is how the cases without
    // an Authorization header are made.
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    r.total_timeout = 20s;
    auto reply = client_.Do(r);
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    return {reply->status, reply->body};
  }
  // As the provider of the token.
  Reply As(const std::string& token, std::string method, std::string path,
           std::string body = "") const {
    return Send(std::move(method), std::move(path), std::move(body), "Bearer " + token);
  }

  static std::string Body(std::string email, ProviderType type, std::uint64_t credits,
                          std::string password = "secret1") {
    // A complete body that passes decoding, so a test that changes one field knows which one
    // caused the refusal. The e-mail is sent exactly as given, capitals included, and the type
    // goes out as its number.
    return json::serialize(json::object{{"email", email},
                                        {"first_name", "F"},
                                        {"last_name", "L"},
                                        {"password", password},
                                        {"country", "DE"},
                                        {"language", "de"},
                                        {"credits", credits},
                                        {"type", static_cast<int>(type)},
                                        {"status", 1}});
  }
  static std::string EditBody(std::string email, ProviderType type, std::uint64_t credits,
                              std::string password = "") {
    auto v = json::parse(Body(std::move(email), type, credits, std::move(password)));
    // The edit form carries these three fields too, but the provider to change is named by the
    // path: edits below succeed although the id here is "x". The default empty password leaves the
    // stored one in place.
    v.as_object()["id"] = "x";
    v.as_object()["created_date"] = 0;
    v.as_object()["credits_remaining"] = 0;
    return json::serialize(v);
  }
  // Signs in with Basic credentials and returns the access token. The check for 200 is inside, so
  // calling it and dropping the result is itself a test that the password works. On refusal it
  // returns "", and later requests with that token fail too.
  std::string Login(std::string email, std::string password = "secret1") const {
    platform::httpclient::Request r;
    auto reply = Send("POST", "/provider/login", "", http::BasicAuthHeader(email, password));
    EXPECT_EQ(reply.status, 200) << email << ": " << reply.body;
    if (reply.status != 200) return "";
    return std::string(reply.Json().at("data").at("access_token").as_string());
  }
  // A stored provider, signed in.
  std::string Provider(const std::string& email, ProviderType type, std::uint64_t credits,
                       ObjectId* id = nullptr) {
    // Writes the record straight to the collection, so neither the first sign-up rule nor a budget
    // check applies and the provider starts without an owner. Tests that need one link it with
    // AddProvider.
    DBProviderFields f;
    f.email = email;
    // Sign-in checks the given password against a stored hash, so the hash of Login's default
    // password goes here. Plain text would make the Login at the end fail.
    f.password = GetHash("secret1");
    f.type = type;
    f.credits = credits;
    auto created = db_.collection().providers_collection.Create({}, f);
    EXPECT_TRUE(created);
    if (id && created) *id = created->id;
    return Login(email);
  }
  // Reads the record afresh on each call, so it shows the effect of the request just answered. A
  // missing provider is a test failure and gives an empty record.
  brivkit_models::DBProvider Stored(const std::string& email) const {
    auto p = db_.collection().providers_collection.FindByEmail({}, email);
    EXPECT_TRUE(p) << email;
    return p ? *p : brivkit_models::DBProvider{};
  }
  std::int64_t ProviderCount() const {
    auto n = db_.collection().providers_collection.CountExact({});
    EXPECT_TRUE(n);
    // -1 equals no real count, so a failed read cannot pass for an empty collection.
    return n ? *n : -1;
  }

  // The handler signs and checks with this key. The guard test signs its own tokens with it, so
  // that those are refused for their claims and not for their signature.
  static constexpr std::string_view kKey = "panel-key";
  // Members are destroyed in reverse order, so the declaration order matters: the server goes
  // first, then router, handler, watching_, credits_ and info_, and last the database whose
  // collections the handler and credits point to.
  store::MongoDataBase db_;
  FakeServerInfo info_;
  std::unique_ptr<Credits> credits_;
  std::vector<Watching> watching_;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  platform::httpclient::Client client_;
};

// Builds the refusal text that answers are compared with. Boost.JSON objects keep insertion order,
// so code must come before message: Err(-5003, "x") is {"error":{"code":-5003,"message":"x"}}.
std::string Err(int code, std::string_view message) {
  return json::serialize(
      json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// Follows one account from an empty installation through sign-up, sign-in, profile and logout. Its
// 1,000,000 credits are the largest amount accepted; the next test shows 1,000,001 refused.
TEST_F(PanelTest, FirstAdminSignsUpOnceSignsInWithCapitalsAndSeesItsProfile) {
  auto r =
      Send("POST", "/provider/signup", Body("Admin@Example.COM", ProviderType::kAdmin, 1'000'000));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = r.Json().at("data");
  EXPECT_EQ(data.at("email"), "admin@example.com");  // stored lower-cased
  EXPECT_EQ(data.at("credits_remaining"), 1'000'000);
  EXPECT_FALSE(data.as_object().contains("owner"));
  // Searches the whole text, so a password field is caught at any depth of the answer, hashed or
  // not.
  EXPECT_EQ(r.body.find("password"), std::string::npos);

  // The body itself is valid; it is refused only because a provider already exists.
  r = Send("POST", "/provider/signup", Body("second@example.com", ProviderType::kAdmin, 1));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err(-5003, "forbidden action (can be created only one provider)"));

  // The stored address is lower-cased, so this sign-in succeeds only if the lookup lower-cases its
  // input too.
  const std::string token = Login("ADMIN@example.com");
  r = As(token, "GET", "/provider/profile");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("data").at("user").at("credits_remaining"), 1'000'000);
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  r = As(token, "GET", "/provider/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":null})");
  EXPECT_EQ(ProviderCount(), 1);
}

TEST_F(PanelTest, RefusedSignUpsStoreNothing) {
  const std::string parse = Err(-5000, "invalid input (Failed to parse request)");
  // A key with a leading '-' and a null value removes that field; otherwise the field is set.
  // with("-credits", nullptr) drops credits, while with("credits", -1) sends a negative amount.
  auto with = [](std::string key, json::value v) {
    auto body = json::parse(Body("a@example.com", ProviderType::kAdmin, 5)).as_object();
    if (v.is_null() && key.starts_with('-')) {
      body.erase(key.substr(1));
    } else {
      body[key] = v;
    }
    return json::serialize(body);
  };
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // All but the last two rows fail decoding and share one answer: absent, empty, mistyped or
  // malformed fields, numbers that do not fit (1e30 is beyond 64 bits), a 300-character name, and
  // 70 KiB against the 64 KiB body limit. The last two decode well and break a rule of the first
  // sign-up, each with its own detail.
  const Case cases[] = {
      {"", 400, parse},
      {"null", 400, parse},
      {"[1]", 400, parse},
      {with("-password", nullptr), 400, parse},
      {with("password", ""), 400, parse},
      {with("-credits", nullptr), 400, parse},
      {with("credits", -1), 400, parse},
      {with("credits", 1e30), 400, parse},
      {with("credits", "100"), 400, parse},
      {with("email", "no-at.example.com"), 400, parse},
      {with("email", "a b@example.com"), 400, parse},
      {with("email", 5), 400, parse},
      {with("first_name", json::string(std::string(300, 'x'))), 400, parse},
      {with("type", 9), 400, parse},
      {std::string(70 * 1024, ' '), 400, parse},
      {Body("a@example.com", ProviderType::kReseller, 5), 400,
       Err(-5000, "invalid input (type must be admin)")},
      {Body("a@example.com", ProviderType::kAdmin, 1'000'001), 400,
       Err(-5000, "invalid input (max amount connections)")},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/provider/signup", c.body);
    // Cut to 80 characters so that a failure in the 70 KiB case does not flood the log.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.reply) << c.body.substr(0, 80);
  }
  // Also keeps the rows independent: had one been stored, the following ones would meet the rule
  // of a single first provider.
  EXPECT_EQ(ProviderCount(), 0);
}

// Each request uses its own address, so a clash of e-mails cannot explain the seven refusals. Only
// counting and creating under one lock does: otherwise several threads could count zero before any
// of them had stored its admin.
TEST_F(PanelTest, ConcurrentFirstSignUpsMakeExactlyOneAdmin) {
  constexpr int kRequests = 8;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto r = Send("POST", "/provider/signup",
                    Body("admin" + std::to_string(i) + "@example.com", ProviderType::kAdmin, 10));
      // Both outcomes are counted, so any other status shows up as a sum below eight.
      if (r.status == 200) ++ok;
      if (r.status == 403) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kRequests - 1);
  EXPECT_EQ(ProviderCount(), 1);
}

// A missing header and a scheme other than Basic get the same answer. The unknown address comes
// with a password that fits the stored account and still gets 404, so the account is looked up
// before the password matters.
TEST_F(PanelTest, LoginRefusals) {
  Provider("ops@example.com", ProviderType::kAdmin, 0);
  struct Case {
    std::string authorization;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"", 400, Err(-5004, "authentificate failed (nil)")},
      {"Bearer abc", 400, Err(-5004, "authentificate failed (nil)")},
      {http::BasicAuthHeader("nobody@example.com", "secret1"), 404, Err(-5006, "not found (nil)")},
      {http::BasicAuthHeader("ops@example.com", "secret2"), 400,
       Err(-5000, "invalid input (wrong password)")},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/provider/login", "", c.authorization);
    EXPECT_EQ(r.status, c.status) << c.authorization;
    EXPECT_EQ(r.body, c.reply) << c.authorization;
  }
}

// The rows each break one thing about an otherwise acceptable request, so a wrong answer points to
// the check that failed. Every refusal is 401, even for an unknown provider, whose code is -5006;
// sign-in answers that with 404.
TEST_F(PanelTest, GuardRefusesEveryTokenButItsOwn) {
  const std::string good = Provider("ops@example.com", ProviderType::kAdmin, 0);
  const auto now = std::chrono::system_clock::now();
  // JWT expiry is in whole seconds since the epoch. An hour either way keeps both times clear of
  // the moment of the test, however slowly it runs.
  const std::int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>((now + 1h).time_since_epoch()).count();
  const std::int64_t earlier =
      std::chrono::duration_cast<std::chrono::seconds>((now - 1h).time_since_epoch()).count();
  auto sign = [](json::object claims, std::string_view key,
                 platform::jwt::Algorithm alg = platform::jwt::Algorithm::kHS256) {
    return *platform::jwt::Sign(claims, key, alg);
  };
  // {"alg":"none"} with the same claims and no signature.
  const std::string none =
      "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." +
      platform::crypto::Base64Encode(
          json::serialize(json::object{{"email", "ops@example.com"}, {"exp", later}}),
          platform::crypto::Base64Variant::kRawUrl) +
      ".";
  // Shared by the rows whose fault lies inside the token: signature, algorithm, expiry or claims.
  // A malformed header and an unknown provider have texts of their own.
  const std::string invalid = Err(-5004, "authentificate failed (Validation failed)");
  struct Case {
    std::string name;
    std::string authorization;
    std::string reply;
  };
  // The row with a "device" claim has the right key, a known e-mail and a future expiry, so the
  // extra claim alone gets it refused. The last row passes every token check and fails only when
  // the provider is looked up.
  const Case cases[] = {
      {"no header", "", Err(-5004, "authentificate failed (missing authorization header)")},
      {"bare token", good, Err(-5004, "authentificate failed (invalid authorization format)")},
      {"two blanks", "Bearer  " + good,
       Err(-5004, "authentificate failed (invalid authorization format)")},
      {"another key", "Bearer " + sign({{"email", "ops@example.com"}, {"exp", later}}, "other"),
       invalid},
      {"algorithm none", "Bearer " + none, invalid},
      {"no exp", "Bearer " + sign({{"email", "ops@example.com"}}, kKey), invalid},
      {"expired", "Bearer " + sign({{"email", "ops@example.com"}, {"exp", earlier}}, kKey),
       invalid},
      {"a player token's claims",
       "Bearer " + sign({{"email", "ops@example.com"}, {"device", "d"}, {"exp", later}}, kKey),
       invalid},
      {"email not text", "Bearer " + sign({{"email", 5}, {"exp", later}}, kKey), invalid},
      {"unknown provider", "Bearer " + sign({{"email", "gone@example.com"}, {"exp", later}}, kKey),
       Err(-5006, "not found (provider not found)")},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", "/provider/profile", "", c.authorization);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Any first word passes, and HS384 is of the HMAC family.
  EXPECT_EQ(Send("GET", "/provider/profile", "", "Token " + good).status, 200);
  EXPECT_EQ(Send("GET", "/provider/profile", "",
                 "Bearer " + sign({{"email", "ops@example.com"}, {"exp", later}}, kKey,
                                  platform::jwt::Algorithm::kHS384))
                .status,
            200);
}

// Traces credits through three levels. The admin has 1000 and gives the super reseller 400, who
// gives a reseller 100. Each amount is charged only to the direct owner.
TEST_F(PanelTest, AResellerWithCreditsUnderASuperReseller) {
  const std::string admin = Provider("admin@example.com", ProviderType::kAdmin, 1000);
  auto r = As(admin, "POST", "/provider/add", Body("Super@Example.com", ProviderType::kSuper, 400));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("data").at("owner"), "admin@example.com");
  EXPECT_EQ(r.Json().at("data").at("email"), "super@example.com");
  const std::string super = Login("super@example.com");

  r = As(super, "POST", "/provider/add",
         Body("reseller@example.com", ProviderType::kReseller, 100));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("data").at("owner"), "super@example.com");
  // 400 of its own less the reseller's 100.
  EXPECT_EQ(
      As(super, "GET", "/provider/profile").Json().at("data").at("user").at("credits_remaining"),
      300);
  // 1000 less the super reseller's 400. The reseller's 100 comes out of that 400 and is not
  // charged to the admin a second time.
  EXPECT_EQ(
      As(admin, "GET", "/provider/profile").Json().at("data").at("user").at("credits_remaining"),
      600);
  const std::string reseller = Login("reseller@example.com");
  r = As(reseller, "GET", "/provider/profile");
  EXPECT_EQ(r.Json().at("data").at("user").at("credits_remaining"), 100);

  struct Case {
    const std::string* token;
    std::string body;
    int status;
    std::string reply;
  };
  // The super reseller has 300 left, so 301 is the smallest amount refused. The next row is the
  // largest 64-bit value: added to the 100 already given it would wrap round to 99 and seem to fit
  // into 400, so the check must not rest on such a sum. The repeated address asks for 1 credit, so
  // the budget cannot be the cause.
  const Case cases[] = {
      {&super, Body("ch@example.com", ProviderType::kChannelAdmin, 1), 500,
       Err(-5000, "invalid input (super reseller can only manage resellers)")},
      {&super, Body("big@example.com", ProviderType::kReseller, 301), 500,
       Err(-5000,
           "invalid input (max amount connections credits: 301, also can be broken providers "
           "array)")},
      {&super, Body("huge@example.com", ProviderType::kReseller, 18446744073709551615ull), 500,
       Err(-5000,
           "invalid input (max amount connections credits: 18446744073709551615, also can be "
           "broken providers array)")},
      {&super, Body("Reseller@example.com", ProviderType::kReseller, 1), 500,
       Err(-5000, "invalid input (email already signed up)")},
      {&reseller, Body("x@example.com", ProviderType::kReseller, 1), 403,
       Err(-5003, "forbidden action (must be admin or super reseller)")},
  };
  const auto before = ProviderCount();
  for (const auto& c : cases) {
    r = As(*c.token, "POST", "/provider/add", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // Refused additions must leave no record behind, not even one without an owner.
  EXPECT_EQ(ProviderCount(), before);

  // A new admin has no owner and leaves the adding admin's budget alone.
  r = As(admin, "POST", "/provider/add", Body("admin2@example.com", ProviderType::kAdmin, 5000));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.Json().at("data").as_object().contains("owner"));
  EXPECT_EQ(
      As(admin, "GET", "/provider/profile").Json().at("data").at("user").at("credits_remaining"),
      600);
  // The limits: 1000 + 5000 admin credits of the pool.
  r = As(admin, "GET", "/provider/limits");
  // 1,000,000 - (1000 + 5000) = 994,000. The super reseller's 400 and the reseller's 100 are
  // shares of an admin's credits, so counting them here would charge the pool twice.
  EXPECT_EQ(r.body, R"({"data":{"credits":1000000,"credits_remaining":994000}})");
  // These concern the whole server, so a super reseller, who may add providers, is still refused.
  for (const char* path :
       {"/provider/limits", "/provider/server/stats", "/provider/server/balance"}) {
    r = As(super, "GET", path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, Err(-5003, "forbidden action (must be admin)")) << path;
  }
  EXPECT_EQ(As(admin, "GET", "/provider/server/balance").body,
            R"({"data":{"balance":2.5,"speed":0.5}})");
  EXPECT_EQ(As(admin, "GET", "/provider/server/stats").status, 200);
}

// Eight requests of 3 credits compete for 10. Three fit and use 9, and the 1 left is too little
// for a fourth. If a check could run before another request's write was done, more than three
// would pass.
TEST_F(PanelTest, ConcurrentAdditionsCannotOverspendABudget) {
  const std::string super = Provider("super@example.com", ProviderType::kSuper, 10);
  constexpr int kRequests = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      auto r = As(super, "POST", "/provider/add",
                  Body("r" + std::to_string(i) + "@example.com", ProviderType::kReseller, 3));
      if (r.status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  // The owner's list must agree with the answers: a reseller created but not linked would not
  // count against the budget.
  EXPECT_EQ(Stored("super@example.com").providers.size(), 3u);
}

// Admins list every provider, super resellers their own (a deleted one passed over); each with
// its owner and the credits it has left, never a password.
TEST_F(PanelTest, ProvidersListShowsOwnersAndRemainingCredits) {
  ObjectId super_id, reseller_id;
  const std::string admin = Provider("admin@example.com", ProviderType::kAdmin, 1000);
  const std::string super = Provider("super@example.com", ProviderType::kSuper, 50, &super_id);
  const std::string reseller =
      Provider("reseller@example.com", ProviderType::kReseller, 20, &reseller_id);
  Provider("other@example.com", ProviderType::kReseller, 5);
  auto& providers = db_.collection().providers_collection;
  // Links an existing provider to the owner with this e-mail. It goes straight to the repository,
  // so no credit check runs.
  ASSERT_TRUE(providers.AddProvider({}, "admin@example.com", super_id));
  ObjectId gone_id;
  Provider("gone@example.com", ProviderType::kReseller, 1, &gone_id);
  ASSERT_TRUE(providers.AddProvider({}, "super@example.com", gone_id));
  ASSERT_TRUE(providers.AddProvider({}, "super@example.com", reseller_id));
  // Deleted in the repository after it was linked, not through the panel. The list must pass it
  // over, and its 1 credit must not count: the super reseller is left 50 - 20 = 30, not 29.
  ASSERT_TRUE(providers.Delete({}, gone_id));

  const auto list = [&](const std::string& token) {
    auto r = As(token, "GET", "/provider/providers");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // Kept in a variable because the loop walks an array inside it; a temporary from Json() would
    // be gone before the first step.
    const auto json = r.Json();
    for (const auto& p : json.at("data").at("providers").as_array()) {
      const auto& o = p.as_object();
      EXPECT_FALSE(o.contains("password")) << r.body;
      const auto* owner = o.if_contains("owner");
      out.push_back(std::string(o.at("email").as_string()) + " of " +
                    (owner ? std::string(owner->as_string()) : "-") + " left " +
                    std::to_string(o.at("credits_remaining").to_number<std::int64_t>()));
    }
    return out;
  };
  // The order is compared too. The admin is left 1000 - 50 = 950, and the two providers without an
  // owner show "-".
  EXPECT_EQ(list(admin), (std::vector<std::string>{
                             "admin@example.com of - left 950",
                             "super@example.com of admin@example.com left 30",
                             "reseller@example.com of super@example.com left 20",
                             "other@example.com of - left 5"}));
  // The caller is not part of its own list; an admin, above, is.
  EXPECT_EQ(list(super),
            std::vector<std::string>{"reseller@example.com of super@example.com left 20"});
  auto refused = As(reseller, "GET", "/provider/providers");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Err(-5003, "forbidden action (must be admin or super reseller)"));
}

TEST_F(PanelTest, EditsFollowTheOwnershipAndBudgetRules) {
  ObjectId admin_id, super_id, reseller_id, other_id;
  const std::string admin = Provider("admin@example.com", ProviderType::kAdmin, 1000, &admin_id);
  const std::string super = Provider("super@example.com", ProviderType::kSuper, 50, &super_id);
  Provider("reseller@example.com", ProviderType::kReseller, 20, &reseller_id);
  Provider("other@example.com", ProviderType::kReseller, 5, &other_id);
  auto& providers = db_.collection().providers_collection;
  ASSERT_TRUE(providers.AddProvider({}, "super@example.com", reseller_id));

  struct Case {
    std::string name;
    const std::string* token;
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string reseller_path = "/provider/edit/" + reseller_id.Hex();
  // The second and third rows are refused for the type of the target although neither is in the
  // super reseller's list, so that check comes before ownership. The budget row is charged to the
  // owner: the admin has 1000, but the super reseller has 50, and 51 is over it even when the
  // reseller's present 20 is given back.
  const Case cases[] = {
      {"outside the super reseller's list", &super, "/provider/edit/" + other_id.Hex(),
       EditBody("other@example.com", ProviderType::kReseller, 5), 403,
       Err(-5003, "forbidden action (must be admin or owner)")},
      {"the super reseller itself", &super, "/provider/edit/" + super_id.Hex(),
       EditBody("super@example.com", ProviderType::kSuper, 50), 403,
       Err(-5003, "forbidden action (super reseller can only edit resellers)")},
      {"its owner", &super, "/provider/edit/" + admin_id.Hex(),
       EditBody("admin@example.com", ProviderType::kAdmin, 50), 403,
       Err(-5003, "forbidden action (super reseller can only edit resellers)")},
      {"a type change by the super reseller", &super, reseller_path,
       EditBody("reseller@example.com", ProviderType::kAnalytics, 20), 403,
       Err(-5003, "forbidden action (super reseller cannot change provider type)")},
      {"above the owner's budget, by an admin", &admin, reseller_path,
       EditBody("reseller@example.com", ProviderType::kReseller, 51), 403,
       Err(-5003,
           "forbidden action (max amount connections credits: 51, also can be broken providers "
           "array)")},
      {"an unknown id", &admin, "/provider/edit/" + ObjectId::Generate().Hex(),
       EditBody("x@example.com", ProviderType::kReseller, 1), 400,
       Err(-5006, "not found (Database operation failed)")},
      {"not an id", &admin, "/provider/edit/xyz",
       EditBody("x@example.com", ProviderType::kReseller, 1), 400,
       Err(-5008, "query params (Validation failed)")},
      {"a taken e-mail", &admin, reseller_path,
       EditBody("Other@example.com", ProviderType::kReseller, 20), 400,
       Err(-5005, "bad request data (Database operation failed)")},
  };
  // The rows run one after another on the same records, so a refusal that changed something would
  // also disturb the rows after it.
  for (const auto& c : cases) {
    auto r = As(*c.token, "PATCH", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  EXPECT_EQ(Stored("reseller@example.com").credits, 20u);

  // Within the owner's budget, an empty password keeps the old one.
  auto r = As(admin, "PATCH", reseller_path,
              EditBody("Reseller@example.com", ProviderType::kReseller, 50));
  // Exactly the owner's whole budget is accepted: 50 - 20 leaves 30, and the reseller's own 20 are
  // freed by the edit, which makes 50.
  ASSERT_EQ(r.status, 200) << r.body;
  // Editing does not take a provider over: the owner is still the super reseller although an admin
  // made the change.
  EXPECT_EQ(r.Json().at("data").at("owner"), "super@example.com");
  Login("reseller@example.com");
  // To admin: unlinked from its real owner, not from the editing admin.
  r = As(admin, "PATCH", reseller_path, EditBody("reseller@example.com", ProviderType::kAdmin, 50));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Stored("super@example.com").providers.empty());
  // Back to a reseller: linked to the editing admin.
  r = As(admin, "PATCH", reseller_path,
         EditBody("reseller@example.com", ProviderType::kReseller, 50, "newpass"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Becoming a reseller again does not restore the earlier owner; the link goes to whoever made
  // the edit.
  EXPECT_EQ(Stored("admin@example.com").providers, std::vector<ObjectId>{reseller_id});
  Login("reseller@example.com", "newpass");
  // An admin demoting itself is never put into its own list.
  r = As(admin, "PATCH", "/provider/edit/" + admin_id.Hex(),
         EditBody("admin@example.com", ProviderType::kSuper, 1000));
  ASSERT_EQ(r.status, 200) << r.body;
  // The demoted admin keeps the reseller it owned, and its own id is not added. In its own list it
  // would be its own owner, and its credits would be charged against themselves.
  EXPECT_EQ(Stored("admin@example.com").providers, std::vector<ObjectId>{reseller_id});
}

TEST_F(PanelTest, RemovalsByOwnerOnly) {
  ObjectId mine, theirs;
  const std::string super = Provider("super@example.com", ProviderType::kSuper, 50);
  Provider("mine@example.com", ProviderType::kReseller, 5, &mine);
  Provider("theirs@example.com", ProviderType::kReseller, 5, &theirs);
  // Only this one is linked. The other reseller has no owner, so the super reseller is refused for
  // it.
  ASSERT_TRUE(db_.collection().providers_collection.AddProvider({}, "super@example.com", mine));
  auto r = As(super, "DELETE", "/provider/remove/" + theirs.Hex());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err(-5003, "forbidden action (must be admin or owner)"));
  r = As(super, "DELETE", "/provider/remove/" + mine.Hex());
  EXPECT_EQ(r.status, 200) << r.body;
  // Removal also takes the id off the owner's list, so no link to a deleted provider stays behind.
  EXPECT_TRUE(Stored("super@example.com").providers.empty());
  EXPECT_EQ(ProviderCount(), 2);
}

TEST_F(PanelTest, CheckPointsAreRecordedTrimmedAndReadNewestFirst) {
  ObjectId id;
  const std::string admin = Provider("admin@example.com", ProviderType::kAdmin, 0, &id);
  auto& providers = db_.collection().providers_collection;
  // One more than the 500 that are kept, so the single request below has something to trim. The
  // rising timestamps make old0 the oldest.
  for (int i = 0; i < 501; ++i) {
    brivkit_models::DBCheckPoint old;
    old.route = "old" + std::to_string(i);
    old.timestamp = platform::record::DateTime::FromUnixMillis(i);
    ASSERT_TRUE(providers.AddCheckPoint({}, "admin@example.com", old));
  }
  ASSERT_EQ(As(admin, "GET", "/provider/profile?x=1").status, 200);
  auto stored = Stored("admin@example.com").checkpoints;
  // 501 seeded and one recorded make 502. The newest 500 old ones stay beside the new one, so only
  // old0 goes and old1 is first.
  ASSERT_EQ(stored.size(), 501u);
  EXPECT_EQ(stored.front().route, "old1");
  // The route is what follows "provider/" in the target, query included.
  EXPECT_EQ(stored.back().route, "profile?x=1");
  EXPECT_EQ(stored.back().ip, "127.0.0.1");
  // No geolocation is set in this fixture, so the place falls back to the unknown one.
  EXPECT_EQ(stored.back().city, "Unknown");
  EXPECT_EQ(stored.back().country, "UN");
  EXPECT_EQ(stored.back().location, "0.0,0.0");

  auto r = As(admin, "GET", "/provider/logs/" + id.Hex());
  ASSERT_EQ(r.status, 200);
  const auto points = r.Json().at("data").at("checkpoints").as_array();
  ASSERT_EQ(points.size(), 501u);
  // Stored oldest first, answered newest first. The request for the logs is not in its own answer:
  // the newest entry is still the profile request.
  EXPECT_EQ(points.front().at("route"), "profile?x=1");
  // A well-formed id that names nobody gives an empty list and not an error; text that is not an
  // id is refused.
  EXPECT_EQ(As(admin, "GET", "/provider/logs/" + ObjectId::Generate().Hex()).body,
            R"({"data":{"checkpoints":[]}})");
  EXPECT_EQ(As(admin, "GET", "/provider/logs/nothex").body,
            Err(-5008, "query params (Validation failed)"));
  const std::string reseller = Provider("r@example.com", ProviderType::kReseller, 0);
  EXPECT_EQ(As(reseller, "GET", "/provider/logs/" + id.Hex()).status, 403);
}

// The address of a check point follows the trusted-proxy rule: a forwarded address counts only
// when the peer is a trusted proxy (loopback), never from anyone else.
TEST_F(PanelTest, CheckPointAddressesFollowTheTrustedProxyRule) {
  // Calls the handler directly, because requests through the test server always come from loopback
  // and could not show the case of another peer.
  Provider("admin@example.com", ProviderType::kAdmin, 0);
  const auto me = Stored("admin@example.com");
  struct Case {
    std::string peer;
    std::string recorded;
  };
  for (const auto& c : std::vector<Case>{{"198.51.100.2:5000", "198.51.100.2"},
                                         {"127.0.0.1:5000", "203.0.113.9"}}) {
    auto r = http::MakeRequest("GET", "/panel_pro/api/provider/logout");
    r.remote_addr = c.peer;
    r.headers.Set("X-Forwarded-For", "203.0.113.9");
    ASSERT_TRUE(handler_->CreateCheckPointTab(r, me));
    EXPECT_EQ(Stored("admin@example.com").checkpoints.back().ip, c.recorded) << c.peer;
    EXPECT_EQ(Stored("admin@example.com").checkpoints.back().route, "logout");
  }
  // Without "provider/" in the target nothing is recorded.
  auto r = http::MakeRequest("GET", "/panel_pro/api/other");
  r.remote_addr = "127.0.0.1:5000";
  // Having nothing to record counts as success, so the caller has no error to log.
  ASSERT_TRUE(handler_->CreateCheckPointTab(r, me));
  // Just the two from the loop above.
  EXPECT_EQ(Stored("admin@example.com").checkpoints.size(), 2u);
}

TEST_F(PanelTest, TheQueryTokenOfThePanelWebSocket) {
  const std::string token = Provider("admin@example.com", ProviderType::kAdmin, 0);
  auto r = http::MakeRequest("GET", "/panel_pro/api/server/updates");
  auto refused = handler_->authenticateProviderByQueryParams(r);
  ASSERT_FALSE(refused);
  // AnswerFor turns the error into the answer a client would get, so the wording is checked
  // without a server.
  EXPECT_EQ(common::AnswerFor(refused.error()).body.message,
            "authentificate failed (missing token in query params)");
  // A JWT holds only base64url characters and dots, so it can go into the query without escaping.
  r = http::MakeRequest("GET", "/panel_pro/api/server/updates?token=" + token);
  auto found = handler_->authenticateProviderByQueryParams(r);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->email, "admin@example.com");
}

TEST_F(PanelTest, PackageStatisticsCountTheWatchersOfThatPackage) {
  brivkit_models::DBPackageFields f;
  f.name = "p";
  auto package = db_.collection().service_collection.Create({}, f);
  ASSERT_TRUE(package) << package.error().message();
  const std::string pid = package->id.Hex();
  std::string upper = pid;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = Send("GET", "/package/" + pid + "/stats");
  // Sent without a token, as this operation is public. A package nobody watches gives zero and an
  // empty object, not an error.
  EXPECT_EQ(r.body, R"({"data":{"online_clients":0,"live":{}}})");
  // Each entry is one device, so the repeated pair counts twice: s1 has 2 and s2 has 1, 3 in all.
  // The last entry has the same item id under another package and must not count.
  watching_ = {{pid, "s1"}, {pid, "s1"}, {pid, "s2"}, {ObjectId::Generate().Hex(), "s1"}};
  r = Send("GET", "/package/" + pid + "/stats");
  EXPECT_EQ(r.body, R"({"data":{"online_clients":3,"live":{"s1":2,"s2":1}}})");
  // Another letter case finds the package but matches no watcher.
  r = Send("GET", "/package/" + upper + "/stats");
  EXPECT_EQ(r.body, R"({"data":{"online_clients":0,"live":{}}})");
  // A well-formed id without a package is 404, while text that is not an id is 400 and never gets
  // as far as a lookup.
  r = Send("GET", "/package/" + ObjectId::Generate().Hex() + "/stats");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Err(-5006, "not found (package not found)"));
  r = Send("GET", "/package/zz/stats");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err(-5005, "bad request data (Validation failed)"));
}

}  // namespace
}  // namespace panel
