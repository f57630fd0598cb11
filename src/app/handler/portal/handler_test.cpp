// The portal over loopback HTTP through the route table's rows and the portal guard, against
// devdb, the loopback SMTP server and fake media nodes.
#include "src/app/handler/portal/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/common/playlist_links.h"
#include "src/app/common/request.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/signup.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/verification_user/verification.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/fake_node/fake_node.h"
#include "tests/support/fake_smtp/fake_smtp.h"
#include "tests/support/router_server/router_server.h"

namespace portal {
namespace {

namespace http = platform::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using brivkit_models::DBDevice;
using brivkit_models::DBSubscriberFields;
using brivkit_models::front::DeviceStatus;
using brivkit_models::front::StatusSubscriber;
using brivkit_models::front::SubscriberAdd;
using brivkit_models::front::SubscriberSignUpFront;
using platform::ObjectId;
using namespace std::chrono_literals;

// Shared by the handler, the player token manager and the device key worked out in the download
// test, so a player token refused by the guard is not refused merely for coming from a different
// key.
constexpr std::string_view kKey = "portal-test-key";

// The strategy's part of a new account is fixed (two devices, one day); mail goes through the
// real SMTP sender to the loopback server.
class TestBrand final : public clientui::SignupBrand {
 public:
  explicit TestBrand(const verification_user::Verification& mailer) : mailer_(mailer) {}
  SubscriberAdd MakeNewSubscriber(const SubscriberSignUpFront& form,
                                  const std::vector<std::string>& ids,
                                  std::optional<services::Hours>,
                                  std::optional<std::uint64_t>) const override {
    // Assigning through the base reference copies the form's fields alone; what the form does not
    // hold is set line by line below.
    SubscriberAdd add;
    static_cast<SubscriberSignUpFront&>(add) = form;
    // The timestamp counts milliseconds: 24 * 60 * 60 * 1000 = 86,400,000 is one day.
    add.exp_date = quenkit::NewUTCTimestamp() + 86'400'000;
    add.max_devices_count = 2;
    add.servers = ids;
    return add;
  }
  // The mail methods forward unchanged, so the sign-up tests see the messages the real mailer
  // builds and sends.
  clientui::Result<std::string> BuildConfirmEmailMessage(std::string_view to, const fs::path& p,
                                                         std::string_view f, std::string_view l,
                                                         std::string_view url,
                                                         std::string_view title) const override {
    return mailer_.BuildConfirmEmailMessage(to, p, f, l, url, title);
  }
  clientui::Result<std::string> BuildWelcomeCredentialsEmailMessage(
      std::string_view to, const fs::path& p, std::string_view f, std::string_view l,
      std::string_view email, std::string_view password, std::string_view title) const override {
    return mailer_.BuildWelcomeCredentialsEmailMessage(to, p, f, l, email, password, title);
  }
  clientui::Result<void> SendEmail(std::string_view to, std::string_view m) const override {
    return mailer_.SendEmail(to, m);
  }
  // A fresh object id behind the prefix keeps the codes of different accounts apart.
  clientui::Result<std::string> GenerateSID() const override {
    return "S-" + ObjectId::Generate().Hex();
  }
  // An empty list is a success, so sign-up goes on without integration links.
  clientui::Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view, std::string_view, std::string_view) const override {
    return std::vector<brivkit_models::IntegrationLink>{};
  }

 private:
  // Borrowed from the fixture, which declares mailer_ before signup_brand_ so that the mailer is
  // destroyed after this object.
  const verification_user::Verification& mailer_;
};

// The directory is read at each call, so a test may change it after the handler has been built;
// the confirmation page test points it at a temporary directory.
class ShareTemplates final : public interfaces::TemplatePathProvider {
 public:
  std::string GetTemplatePath(std::string_view name) const override {
    return (fs::path(dir) / name).string();
  }
  std::string dir = std::string(LOMVIRA_SHARE_DIR) + "/install/template";
};

// Grants every free account until a test clears the flag. SignupRefusals does so to see the
// refusal that comes from the credit check.
class Credits final : public interfaces::CreditChecker {
 public:
  platform::Result<bool> AllowToCreateFreeSubscriber(std::uint64_t,
                                                     std::optional<std::uint64_t>) const override {
    return allow;
  }
  bool allow = true;
};

// What a test needs of one HTTP answer. Inside this unnamed namespace the name hides
// portal::Reply. Json, Message and Code parse the body anew at each call and throw if it is not
// JSON; the last two also throw when there is no error object, so check the status before calling
// them.
struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  json::value Json() const { return json::parse(body); }
  std::string Message() const {
    return std::string(json::parse(body).at("error").at("message").as_string());
  }
  std::int64_t Code() const { return json::parse(body).at("error").at("code").as_int64(); }
};

// The public playlist link carries the user, and the password when it is used in place of the
// device key, as hex text.
std::string Hex(std::string_view s) { return platform::crypto::HexEncode(s); }

// Builds the whole portal for each test: database, SMTP server, mailer, brand, sign-up creator,
// node clients, handler, guard, routes and HTTP server. Tests put records straight into the store
// with the helpers below and then act through Send or As, so requests pass the real routing and
// the real portal guard.
class PortalTest : public ::testing::Test {
 protected:
  // Works from the bottom up, since each part is handed pointers to the ones before it. A failed
  // ASSERT leaves the later members null, and the test body is then skipped.
  void SetUp() override {
    ASSERT_NE(store::testing::devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    const auto& c = db_.collection();
    // The database outlives a single test, so the four collections are emptied first. Left-over
    // packages would, for example, change the count of 6 that the content list test expects.
    for (const auto* h : {&c.providers_collection.handle(), &c.subscriber_collection.handle(),
                          &c.service_collection.handle(), &c.subscription_collection.handle()}) {
      ASSERT_TRUE((*h)->DeleteMany({}, store::testing::Json("{}")));
    }
    auto smtp = fake_smtp::Server::Start();
    ASSERT_TRUE(smtp) << smtp.error().message();
    smtp_ = std::move(*smtp);
    // Bounds the wait on the loopback SMTP server, so that a mail that hangs fails a test instead
    // of blocking it.
    platform::mail::Options o;
    o.connect_timeout = 5s;
    o.command_timeout = 5s;
    mailer_ = std::make_unique<verification_user::EmailVerification>(
        quenkit::EmailServerSettings{"127.0.0.1", "tv@example.com", "pw", smtp_->port()}, o);
    signup_brand_ = std::make_unique<TestBrand>(*mailer_);
    // These values come back in the assertions: the landing address in the reset link, and the
    // platform address and contact on the confirmation page.
    brand::Brand b;
    b.title = "NiceTV";
    b.landing = "https://portal.example.com";
    b.contact = "help@example.com";
    b.platforms = {{"android", "https://get.example.com/a"}};
    brand_.Set(b);

    // The real sign-up creator, fed by the test brand and the credit switch; the portal reaches it
    // only through Deps::creator.
    clientui::SignupServices s;
    s.subscribers = &c.subscriber_collection;
    s.packages = &c.service_collection;
    s.brand_services = signup_brand_.get();
    s.brand = &brand_;
    s.templates = &templates_;
    s.tokens = &player_tokens_;
    s.credits = &credits_;
    creator_ = std::make_unique<clientui::Signup>(std::move(s));

    common::NodeClientSettings node;
    // Short limits that the stalling and oversized node test relies on: two seconds for a call and
    // 1 << 20 = 1,048,576 bytes for a reply.
    node.connect_timeout = 2s;
    node.total_timeout = 2s;
    node.max_reply_bytes = 1 << 20;
    nodes_ = std::make_unique<common::BrivaneFactory>(node);

    // The handler borrows every pointer set here, so the fixture members behind them have to
    // outlive handler_.
    Handler::Deps d;
    d.signing_key = std::string(kKey);
    d.token_lifetime = 3600;
    d.subscribers = &c.subscriber_collection;
    d.packages = &c.service_collection;
    d.subscriptions = &c.subscription_collection;
    d.owners = &c.providers_collection;
    d.mailer = mailer_.get();
    d.brand = &brand_;
    d.templates = &templates_;
    d.creator = creator_.get();
    d.nodes = nodes_.get();
    auto built = common::New<Handler>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);

    app::RouteDeps deps;
    app::BindRows(*handler_, deps.ops);
    // The other guards let everything through, so refusals come from the portal guard or the
    // handler, and the many requests of one test do not run into a rate limit.
    const http::Middleware pass = app::testing::PassThrough();
    deps.guards.public_base_url = pass;
    deps.guards.limiter = pass;
    deps.guards.credential_limiter = pass;
    // The real guard, which calls authenticateSubscriber on the handler under test.
    deps.guards.portal = app::subscriberUIMiddleware(*handler_);
    router_ = std::make_shared<http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router_));
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }
  // Runs even when SetUp stopped early, hence the check for a server. The server is shut down
  // before the database goes away, as running requests may still use it.
  void TearDown() override {
    if (server_) server_->Shutdown(1s);
    (void)db_.DeInitializeMongoDataBase();
  }

  // A transport failure is recorded and gives a Reply with status 0 and an empty body, so a status
  // check in the caller fails as well.
  Reply Send(std::string method, std::string path, std::string body = "",
             std::string authorization = "") const {
    platform::httpclient::Request r;
    r.method = std::move(method);
    r.url = base() + path;
    r.body = std::move(body);
    // An empty string sends no header at all, which is how the tables below produce the missing
    // header case.
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    // Far above the two seconds allowed for a node, so a playlist request that waits for a stalled
    // node still gets its answer.
    r.total_timeout = 20s;
    auto reply = client_.Do(r);
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    Reply out{reply->status, reply->body, {}};
    // Only the headers named here are kept; a test that looks at another one has to add it first.
    for (const auto& name : {"Content-Type", "WWW-Authenticate"})
      out.headers[name] = reply->headers.Get(name);
    return out;
  }
  // The port is known only once the server runs. The same prefix is expected in the links that the
  // portal mails and lists.
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api";
  }
  // Sends the token in the form the guard expects: scheme, one blank, token.
  Reply As(const std::string& token, std::string method, std::string path,
           std::string body = "") const {
    return Send(std::move(method), std::move(path), std::move(body), "Bearer " + token);
  }

  // A stored subscriber (password digest of `password`, "" for none).
  brivkit_models::DBSubscriber Subscriber(std::string email, std::string password = "secret1",
                                          StatusSubscriber status = StatusSubscriber::kActive,
                                          std::vector<DBDevice> devices = {},
                                          std::vector<ObjectId> servers = {},
                                          std::vector<ObjectId> subscriptions = {}) {
    DBSubscriberFields f;
    f.email = std::move(email);
    f.first_name = "Ann";
    f.last_name = "Lee";
    // No password is stored as an empty string, not as the digest of one; that is the state in
    // which Login refuses every password.
    f.password = password.empty() ? "" : common::GetHashMD5(password);
    f.status = status;
    // Differs for each account, so a lookup by code can match one subscriber only.
    f.sid = "S-" + ObjectId::Generate().Hex();
    f.devices = std::move(devices);
    f.servers = std::move(servers);
    f.subscriptions = std::move(subscriptions);
    f.max_devices_count = 5;
    // Written past the sign-up path, which allows states that sign-up does not produce, such as
    // banned devices or an account without a password.
    auto made = db_.collection().subscriber_collection.Create({}, f);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : brivkit_models::DBSubscriber{};
  }
  // The balance counts only in the balance test; the other tests leave it at 0.
  static DBDevice Device(DeviceStatus status, double balance = 0) {
    DBDevice d;
    d.id = ObjectId::Generate();
    d.name = "tv";
    d.status = status;
    d.balance = balance;
    return d;
  }
  // Creates a package served by the given node. Several packages may share one node and then offer
  // the same items, told apart by the package id alone.
  ObjectId Package(const fake_node::FakeNode* node, bool visible = true, bool paid = false,
                   bool public_sso = false) {
    brivkit_models::DBPackageFields p;
    p.name = "p" + ObjectId::Generate().Hex();
    // Without a node the address uses port 1 of the local host, so the package exists but has no
    // fake node behind it.
    p.host.url = node ? node->base_url() : "http://127.0.0.1:1";
    p.visible = visible;
    p.public_sso = public_sso;
    // One price entry, even an empty one, makes the package a paid one that needs a subscription
    // to be available.
    if (paid) p.prices.push_back({});
    auto made = db_.collection().service_collection.Create({}, p);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->id : ObjectId{};
  }
  // Returns the id to put into the subscriber's list of subscriptions; the stored record alone
  // ties the payment to a package, not to an account.
  ObjectId Subscription(const ObjectId& package) {
    auto made = db_.collection().subscription_collection.Create({}, {package, "pay-1"});
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->id : ObjectId{};
  }
  // Doubles as an assertion: tests call it and drop the result just to show that a password works.
  std::string Login(const std::string& email, const std::string& password = "secret1") const {
    auto r = Send("POST", "/subscriberui/login", "", http::BasicAuthHeader(email, password));
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return std::string(r.Json().at("data").at("access_token").as_string());
  }
  // Reads the store directly, so the tests see what was really written and not what an answer
  // claims.
  brivkit_models::DBSubscriber Stored(std::string_view email) const {
    auto found = db_.collection().subscriber_collection.FindByEmail({}, email);
    EXPECT_TRUE(found) << email;
    return found ? *found : brivkit_models::DBSubscriber{};
  }
  // The token of the link in the last mail.
  std::string MailedToken() const {
    // Kept in a named variable because the match below points into the text of its last message.
    auto messages = smtp_->Messages();
    if (messages.empty()) return "";
    std::smatch m;
    const std::string& data = messages.back().data;
    // Takes the first "token=" of the mail and stops at the first character outside the token's
    // alphabet, such as the quote that ends a link.
    if (!std::regex_search(data, m, std::regex("token=([A-Za-z0-9_.-]+)"))) return "";
    return m[1];
  }
  // The slot owns the node and the returned pointer is only for use. Slots are locals of the test
  // body, so the nodes stop before TearDown runs.
  static fake_node::FakeNode* Node(std::unique_ptr<fake_node::FakeNode>& slot,
                                   fake_node::Options o = {}) {
    auto node = fake_node::FakeNode::Start(std::move(o));
    EXPECT_TRUE(node) << node.error().message();
    if (!node) return nullptr;
    slot = std::move(*node);
    return slot.get();
  }

  // The order matters: members are destroyed in reverse, so the server and handler go before the
  // creator, the brand, the mailer and the database they point to.
  store::MongoDataBase db_;
  std::unique_ptr<fake_smtp::Server> smtp_;
  std::unique_ptr<verification_user::EmailVerification> mailer_;
  std::unique_ptr<TestBrand> signup_brand_;
  testsupport::FakeBrand brand_;
  ShareTemplates templates_;
  clientui::ClientAuthManager player_tokens_{std::string(kKey)};
  Credits credits_;
  std::unique_ptr<clientui::Signup> creator_;
  std::unique_ptr<common::BrivaneFactory> nodes_;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  platform::httpclient::Client client_;
};

// ---- The guard

TEST_F(PortalTest, GuardAdmitsOnlyAValidLoginTokenOfAnActiveSubscriber) {
  Subscriber("ann@example.com");
  Subscriber("off@example.com", "secret1", StatusSubscriber::kNotActive);
  Subscriber("gone@example.com");
  const std::string token = Login("ann@example.com");
  // Made directly, since Login refuses an inactive account and could not supply this token.
  const std::string off = *handler_->GetAuth().NewSubscriberJWT("off@example.com");
  const std::string gone = Login("gone@example.com");
  // Deleted after signing in: the token stays well formed and in date, and only the lookup of the
  // record can refuse it.
  ASSERT_TRUE(db_.collection().subscriber_collection.Delete({}, Stored("gone@example.com").id));
  const auto& auth = handler_->GetAuth();
  struct Case {
    std::string authorization;
    int status;
    std::int64_t code;
    std::string message;
  };
  // The scheme word itself is not compared, so "Anything" passes, but there must be exactly two
  // parts with one blank between them. Sign-up, reset and player tokens are all refused alike,
  // although each names a valid address. The deleted account differs from the others in its code,
  // -5006 instead of -5004.
  const Case cases[] = {
      {"Bearer " + token, 200, 0, ""},
      {"Anything " + token, 200, 0, ""},
      {"Bearer " + *auth.NewSubscriberJWT("ANN@Example.com"), 200, 0, ""},
      {"", 401, -5004, "authentificate failed (missing authorization header)"},
      {token, 401, -5004, "authentificate failed (invalid authorization format)"},
      {"Bearer " + token + " x", 401, -5004,
       "authentificate failed (invalid authorization format)"},
      {"Bearer  " + token, 401, -5004, "authentificate failed (invalid authorization format)"},
      {"Bearer " + *auth.NewSingUpToken("ann@example.com"), 401, -5004,
       "authentificate failed (Validation failed)"},
      {"Bearer " +
           *auth.NewSubscriberTempJWT("ann@example.com", 900, Stored("ann@example.com").password),
       401, -5004, "authentificate failed (Validation failed)"},
      {"Bearer " +
           *player_tokens_.NewClientAccessJWT("ann@example.com", ObjectId::Generate().Hex(), 600),
       401, -5004, "authentificate failed (Validation failed)"},
      {"Bearer " + gone, 401, -5006, "not found (subscriber not found)"},
      {"Bearer " + off, 401, -5004, "authentificate failed (subscriber not active)"},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", "/subscriberui/profile", "", c.authorization);
    // Has to stop the test on a mismatch, because Code and Message throw on a body without an
    // error object.
    ASSERT_EQ(r.status, c.status) << c.authorization << ": " << r.body;
    if (c.status == 200) continue;
    EXPECT_EQ(r.Code(), c.code) << c.authorization;
    EXPECT_EQ(r.Message(), c.message) << c.authorization;
  }
}

// ---- Sign-in, reset, lookup

TEST_F(PortalTest, LoginAnswersTheTokenOrTheRefusalOfEachCase) {
  Subscriber("ann@example.com");
  Subscriber("off@example.com", "secret1", StatusSubscriber::kNotActive);
  Subscriber("nopass@example.com", "");
  struct Case {
    std::string authorization;
    int status;
    std::string message;
  };
  // Credentials that cannot be read answer 400: no header, text that is not Base64, and Base64
  // without the colon between user and password. Everything readable but wrong answers 401. The
  // inactive account with a wrong password gets the same text as an unknown one, and is told of
  // its status only with the right password.
  const Case cases[] = {
      {"", 400, "authentificate failed (nil)"},
      {"Basic !!!", 400, "authentificate failed (nil)"},
      {"Basic " + platform::crypto::Base64Encode("ann@example.com"), 400,
       "authentificate failed (nil)"},
      {http::BasicAuthHeader("nobody@example.com", "secret1"), 401,
       "authentificate failed (invalid credentials)"},
      {http::BasicAuthHeader("ann@example.com", "wrong1"), 401,
       "authentificate failed (invalid credentials)"},
      {http::BasicAuthHeader("off@example.com", "wrong1"), 401,
       "authentificate failed (invalid credentials)"},
      {http::BasicAuthHeader("off@example.com", "secret1"), 401,
       "authentificate failed (subscriber not active)"},
      {http::BasicAuthHeader("nopass@example.com", "x"), 401,
       "authentificate failed (invalid credentials)"},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/subscriberui/login", "", c.authorization);
    EXPECT_EQ(r.status, c.status) << c.authorization << ": " << r.body;
    if (r.status != 200) {
      EXPECT_EQ(r.Message(), c.message) << c.authorization;
    }
  }
  // Signing in with capitals finds the account, and the token then names the lower-case address.
  const std::string token = Login("Ann@EXAMPLE.com");
  auto email = handler_->GetAuth().ParseSubscriberToken(token);
  ASSERT_TRUE(email);
  EXPECT_EQ(*email, "ann@example.com");
}

TEST_F(PortalTest, PasswordResetMailsALinkThatWorksOnceAndWritesOnlyThePassword) {
  const auto ann = Subscriber("ann@example.com");
  // Asked for in capitals; the mail below still goes to the address as stored.
  auto r = Send("POST", "/subscriberui/forgot-password", R"({"email":"ANN@Example.COM"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Json().at("data").is_null());
  auto mails = smtp_->Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<ann@example.com>"});
  EXPECT_NE(mails[0].data.find("https://portal.example.com/forgot-password/reset?token="),
            std::string::npos);
  const std::string token = MailedToken();
  // An empty token would be refused for being empty, and the steps below would then test something
  // else.
  ASSERT_FALSE(token.empty());
  // Edited meanwhile: the reset must not write the stale copy back.
  DBSubscriberFields edited = ann;
  edited.first_name = "Anna";
  // Changes the name but keeps the password digest, so the token already mailed still matches the
  // record.
  ASSERT_TRUE(db_.collection().subscriber_collection.Update({}, ann.id, edited));

  const std::string reset = "/subscriberui/forgot-password/reset?token=" + token;
  // Five bytes, one too few. The stored digest stays as it was, so this attempt does not use up
  // the token.
  r = Send("POST", reset, R"({"password":"12345"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(), "invalid input (Validation failed)");
  r = Send("POST", reset, R"({"password":"äöü"})");  // six bytes
  ASSERT_EQ(r.status, 200) << r.body;
  // The name edited after the mail survives, which shows that the reset wrote the password alone.
  EXPECT_EQ(Stored("ann@example.com").first_name, "Anna");
  Login("ann@example.com", "äöü");
  // The same link a second time: it is bound to the digest of "secret1", which the first reset has
  // replaced.
  r = Send("POST", reset, R"({"password":"another1"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Code(), -5006);
  EXPECT_EQ(r.Message(), "not found (Validation failed)");
  // The refused second use has left the password of the first one in place.
  Login("ann@example.com", "äöü");
}

TEST_F(PortalTest, PasswordResetRefusals) {
  Subscriber("ann@example.com");
  // A valid login token, used below to show that it does not serve as a reset token.
  const std::string login = Login("ann@example.com");
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::int64_t code;
    std::string message;
  };
  // A body that does not parse answers 500, while one that parses but holds no address answers
  // 400; null belongs to the second group and the number 5 to the first. In the reset rows a
  // missing token and a token of the wrong kind are both 403 but differ in code, -5004 against
  // -5006.
  const Case cases[] = {
      {"/subscriberui/forgot-password", R"({"email":"not an address"})", 400, -5000,
       "invalid input (Validation failed)"},
      {"/subscriberui/forgot-password", R"({"email":null})", 400, -5000,
       "invalid input (Validation failed)"},
      {"/subscriberui/forgot-password", R"({"email":5})", 500, -5001,
       "server internal error (Failed to parse request)"},
      {"/subscriberui/forgot-password", "not json", 500, -5001,
       "server internal error (Failed to parse request)"},
      {"/subscriberui/forgot-password", R"({"email":"nobody@example.com"})", 404, -5006,
       "not found (subscriber not found)"},
      {"/subscriberui/forgot-password/reset", R"({"password":"secret2"})", 403, -5004,
       "authentificate failed (invalid token)"},
      {"/subscriberui/forgot-password/reset?token=" + login, R"({"password":"secret2"})", 403,
       -5006, "not found (Validation failed)"},
      {"/subscriberui/forgot-password/reset?token=" +
           *handler_->GetAuth().NewSingUpToken("ann@example.com"),
       R"({"password":"secret2"})", 403, -5006, "not found (Validation failed)"},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.path << " " << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.path << " " << c.body;
  }
  // No refusal of the table sent a mail, not even the one for an unknown but well-formed address.
  EXPECT_TRUE(smtp_->Messages().empty());
  // The old password still works, so no refused reset has changed it.
  Login("ann@example.com");
}

TEST_F(PortalTest, FindByEmailOrCode) {
  const auto ann = Subscriber("ann@example.com");
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // The second row shows that a wrong code does no harm beside a right address, the fifth that a
  // right code does not help a wrong address. The fourth drops the last character of the code: a
  // mere prefix is no match.
  const Case cases[] = {
      {"?email=ANN@example.com", 200, ""},
      {"?email=ann@example.com&code=nothing", 200, ""},
      {"?code=" + ann.sid, 200, ""},
      {"?code=" + ann.sid.substr(0, ann.sid.size() - 1), 404, "not found (nil)"},
      {"?email=nobody@example.com&code=" + ann.sid, 404, "not found (nil)"},
      {"", 400, "query params (bad query parameters email or code required)"},
  };
  for (const auto& c : cases) {
    auto r = Send("GET", "/subscriber/find" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    // Both lookups succeed with null data, so no part of the account is given away.
    if (c.status == 200) {
      EXPECT_TRUE(r.Json().at("data").is_null());
    } else {
      EXPECT_EQ(r.Message(), c.message) << c.query;
    }
  }
}

// ---- Sign-up

std::string SignupBody(std::string_view email, std::string_view password) {
  // Joins the text without escaping, so the arguments must not hold quotes or backslashes.
  return std::string(R"({"first_name":"Ann","last_name":"Lee","email":")") + std::string(email) +
         R"(","password":")" + std::string(password) + R"(","country":"DE","language":"de"})";
}

TEST_F(PortalTest, SignupMailsTheLinkThatActivatesTheAccountThroughThePortal) {
  // Sent with capitals; the answer and all later lookups use the lower-case form.
  auto r = Send("POST", "/subscriberui/signup", SignupBody("New@Example.com", "secret1"));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto profile = r.Json().at("data").as_object();
  EXPECT_EQ(profile.at("email"), "new@example.com");
  // 0 is the inactive state: the account exists but cannot sign in until it is confirmed.
  EXPECT_EQ(profile.at("status"), 0);
  EXPECT_FALSE(profile.contains("password"));
  EXPECT_FALSE(profile.contains("owner"));
  r = Send("GET", "/subscriberui/verify_status?email=NEW@example.com");
  // The whole body is compared, so any further field given to an unauthenticated caller would fail
  // here.
  EXPECT_EQ(r.body, R"({"data":{"verified":false}})");

  const auto mails = smtp_->Messages();
  ASSERT_EQ(mails.size(), 1u);
  // The confirmation link leads back into this API, unlike the reset link, which leads to the
  // brand's landing page.
  EXPECT_NE(mails[0].data.find(base() + "/subscriberui/confirm_email?token="), std::string::npos)
      << mails[0].data;
  const std::string token = MailedToken();
  // Another kind of token shows the error page and activates nothing.
  r = Send("GET", "/subscriberui/confirm_email?token=" +
                      *handler_->GetAuth().NewSubscriberJWT("new@example.com"));
  // The error page also comes with status 200, so only the page text and the stored status tell
  // failure from success.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(Stored("new@example.com").status, StatusSubscriber::kNotActive);
  r = Send("GET", "/subscriberui/confirm_email");
  EXPECT_EQ(r.status, 200);
  // Obtained without any token and kept, to be compared with the page that a valid token gives.
  const std::string error_page = r.body;

  r = Send("GET", "/subscriberui/confirm_email?token=" + token);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body, error_page);
  // The page offers the address of the brand's platform and its contact, both set in SetUp.
  EXPECT_NE(r.body.find("https://get.example.com/a"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("help@example.com"), std::string::npos);
  EXPECT_EQ(Stored("new@example.com").status, StatusSubscriber::kActive);
  r = Send("GET", "/subscriberui/verify_status?email=new@example.com");
  EXPECT_EQ(r.body, R"({"data":{"verified":true}})");
  // Signing in works only now, since Login refuses an account that is not active.
  Login("new@example.com");
}

TEST_F(PortalTest, ConfirmationPagesComeFromTheTemplatesWithBothSpellingsOfThePlatforms) {
  // A new name for each run, so pages left by another run cannot be found. It starts empty, which
  // gives the case without any template.
  const fs::path dir = fs::temp_directory_path() / ("portal_pages_" + ObjectId::Generate().Hex());
  fs::create_directories(dir);
  templates_.dir = dir.string();
  // Stored inactive, with a token made directly; no mail is needed to test the pages.
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kNotActive);
  const std::string link =
      "/subscriberui/confirm_email?token=" + *handler_->GetAuth().NewSingUpToken("ann@example.com");
  // Without the error page nothing can be answered but a bare 404.
  auto r = Send("GET", link);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // The failed request must not activate the account, and the same link is used again below once
  // the pages exist.
  EXPECT_EQ(Stored("ann@example.com").status, StatusSubscriber::kNotActive);
  // The temporary stream closes at the end of its statement, so the file is complete before the
  // next request reads it.
  std::ofstream(dir / "error_activate.html") << "error";
  // The section repeats once per platform and names each value in both spellings.
  std::ofstream(dir / "success_activate.html")
      << "{{#Platforms}}{{Os}}={{Url}};{{os}}={{url}};{{/Platforms}}{{Landing}}|{{ContactUs}}";
  r = Send("GET", link);
  EXPECT_EQ(r.status, 200);
  // One platform is configured, so the section appears once and gives the same pair twice,
  // followed by the landing address and the contact.
  EXPECT_EQ(r.body,
            "android=https://get.example.com/a;android=https://get.example.com/a;"
            "https://portal.example.com|help@example.com");
  EXPECT_EQ(Stored("ann@example.com").status, StatusSubscriber::kActive);
  // Text that only has the three parts of a token gets the error page from the same directory.
  r = Send("GET", "/subscriberui/confirm_email?token=x.y.z");
  EXPECT_EQ(r.body, "error");
  fs::remove_all(dir);
}

TEST_F(PortalTest, SignupRefusals) {
  Subscriber("taken@example.com");
  struct Case {
    std::string body;
    int status;
    std::int64_t code;
    std::string message;
    // Whether one more mail is expected to have gone out by the time the answer arrives.
    bool mailed;
  };
  // The taken address is found although it is sent in capitals. A missing key, a null name and a
  // body that is not an object all fail in the parser and share one message, while the short
  // password has a message of its own.
  const Case cases[] = {
      {SignupBody("TAKEN@example.com", "secret1"), 400, -5005,
       "bad request data (email already exists)", false},
      {SignupBody("short@example.com", "12345"), 400, -5000,
       "invalid input (password must be at least 6 characters)", true},
      {R"({"first_name":"A","last_name":"B","email":"x@example.com","country":"DE","language":"de"})",
       400, -5000, "invalid input (Failed to parse request)", false},
      {R"({"first_name":null,"last_name":"B","email":"x@example.com","password":"secret1","country":"DE","language":"de"})",
       400, -5000, "invalid input (Failed to parse request)", false},
      {"[]", 400, -5000, "invalid input (Failed to parse request)", false},
  };
  for (const auto& c : cases) {
    // Messages add up over the whole test, so each row compares the count before and after its own
    // request.
    const std::size_t before = smtp_->Messages().size();
    auto r = Send("POST", "/subscriberui/signup", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(r.Code(), c.code) << c.body;
    EXPECT_EQ(r.Message(), c.message) << c.body;
    EXPECT_EQ(smtp_->Messages().size(), before + (c.mailed ? 1 : 0)) << c.body;
  }
  // The account with the short password must not be stored, whatever was mailed.
  EXPECT_FALSE(db_.collection().subscriber_collection.FindByEmail({}, "short@example.com"));
  // With the credit check refusing, a form that is otherwise valid is turned down with a general
  // 500 message and nothing is stored.
  credits_.allow = false;
  auto r = Send("POST", "/subscriberui/signup", SignupBody("many@example.com", "secret1"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Message(), "server internal error (Internal server error)");
  EXPECT_FALSE(db_.collection().subscriber_collection.FindByEmail({}, "many@example.com"));
}

// ---- M3U

TEST_F(PortalTest, PlaylistListsTheAvailablePackagesWithNodeTextThatCannotForgeEntries) {
  std::unique_ptr<fake_node::FakeNode> n1, n2;
  // A node whose text tries to shape the list: the name holds a line break followed by an entry of
  // its own, and the tvg_name closes its quotes to add a second attribute.
  fake_node::Options hostile;
  hostile.catalogue.streams = json::array{json::parse(
      R"({"id":"evil","name":"Evil\r\n#EXTINF:-1,Forged","type":0,"visible":true,"iarc":0,
          "groups":[],"tvg_id":"a\"b","tvg_name":"x\" tvg-logo=\"y","tvg_logo":"","output":[],
          "created_date":1})")};
  // No films, so this node adds exactly one entry to the list.
  hostile.catalogue.vods = json::array{};
  auto* plain = Node(n1);
  auto* evil = Node(n2, std::move(hostile));
  const auto free_pack = Package(plain);
  const auto evil_pack = Package(evil);
  // Neither this package nor the paid one without a subscription may show up, although the account
  // names both.
  const auto hidden = Package(plain, false);
  const auto paid = Package(plain, true, true);
  const auto device = Device(DeviceStatus::kActive);
  const auto ann = Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {device},
                              {free_pack, hidden, paid, evil_pack, free_pack});
  const std::string did = device.id.Hex();
  auto r = Send("GET", "/subscriberui/protected_playlist/" + did + ".m3u", "",
                http::BasicAuthHeader("ann@example.com", "secret1"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["Content-Type"], "application/x-mpequrl");
  // Ends where the logo's value begins, so the check does not depend on the fake node's logo
  // address.
  const std::string one = "#EXTINF:-1 tvg-id=\"news24\" tvg-name=\"News 24\" tvg-logo=\"";
  // CR and LF each become a blank, hence the two blanks after "Evil", and quotes inside an
  // attribute become apostrophes. The item has no output, so its address line is empty and the
  // text ends in two line feeds.
  const std::string evil_lines =
      "#EXTINF:-1 tvg-id=\"a'b\" tvg-name=\"x' tvg-logo='y\" tvg-logo=\"\" group-title=\"\","
      "Evil  #EXTINF:-1,Forged\n\n";
  // rfind with position 0 can match only at the start, so this tests that the text begins with the
  // header.
  ASSERT_EQ(r.body.rfind("#EXTM3U\n", 0), 0u);
  const auto first = r.body.find(one);
  // Stops here when nothing is found, since the next search starts one place after this match.
  ASSERT_NE(first, std::string::npos) << r.body;
  EXPECT_NE(r.body.find(one, first + 1), std::string::npos) << "listed twice";
  EXPECT_NE(r.body.find(evil_lines), std::string::npos) << r.body;
  // Films follow the same two-line form, with their group in the attribute and the address on the
  // second line.
  EXPECT_NE(
      r.body.find("group-title=\"Drama\",The Long Road\nhttp://cdn.example/vods/long-road.mp4\n"),
      std::string::npos);
  EXPECT_EQ(r.body.find("Backstage"), std::string::npos) << "the node's hidden channel";
  // Each line is either a header, an #EXTINF or an address: no forged entry.
  std::size_t extinf = 0;
  // Steps one place past each match, otherwise the search would find the same one for ever.
  for (std::size_t at = 0; (at = r.body.find("#EXTINF", at)) != std::string::npos; ++at) ++extinf;
  // 2 channels + 2 films per plain package, twice, and the evil channel (its forged line is
  // inside the name).
  EXPECT_EQ(extinf, 4u * 2u + 2u);
  (void)ann;
}

TEST_F(PortalTest, PlaylistOfNoAvailablePackageIsTheHeaderAlone) {
  std::unique_ptr<fake_node::FakeNode> n;
  auto* node = Node(n);
  // The device and the credentials are valid, so only the two packages can be the reason for the
  // empty list: one is hidden, the other paid without a subscription.
  const auto device = Device(DeviceStatus::kActive);
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {device},
             {Package(node, false), Package(node, true, true)});
  auto r = Send("GET", "/subscriberui/protected_playlist/" + device.id.Hex() + ".m3u", "",
                http::BasicAuthHeader("ann@example.com", "secret1"));
  ASSERT_EQ(r.status, 200);
  // An empty playlist is a success with a valid header, not an error.
  EXPECT_EQ(r.body, "#EXTM3U\n");
}

TEST_F(PortalTest, PaidPackageIsListedWithItsSubscription) {
  std::unique_ptr<fake_node::FakeNode> n;
  auto* node = Node(n);
  // The same kind of package as in the test before; the subscription id on the account is the one
  // thing that makes it available.
  const auto paid = Package(node, true, true);
  const auto device = Device(DeviceStatus::kActive);
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {device}, {paid},
             {Subscription(paid)});
  auto r = Send("GET", "/subscriberui/protected_playlist/" + device.id.Hex() + ".m3u", "",
                http::BasicAuthHeader("ann@example.com", "secret1"));
  EXPECT_NE(r.body.find("News 24"), std::string::npos) << r.body;
}

TEST_F(PortalTest, PlaylistDownloadsRefuseEveryWrongCredentialAlike) {
  std::unique_ptr<fake_node::FakeNode> n;
  auto* node = Node(n);
  const auto pack = Package(node);
  // One device in each state, all on one account, so the rows below differ only in the state they
  // meet.
  const auto active = Device(DeviceStatus::kActive);
  const auto inactive = Device(DeviceStatus::kNotActive);
  const auto banned = Device(DeviceStatus::kBanned);
  const auto ann = Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive,
                              {active, inactive, banned}, {pack});
  const auto bob_device = Device(DeviceStatus::kActive);
  // The other account has a different password, so "secret2" is a real password but a wrong one
  // for the first account.
  Subscriber("bob@example.com", "secret2", StatusSubscriber::kActive, {bob_device}, {pack});
  // Holds the same active device as the first account, so its refusal comes from the account's
  // status and not from the device.
  Subscriber("off@example.com", "secret1", StatusSubscriber::kNotActive, {active}, {pack});
  // Worked out as the server does it, from the signing key, the device id and the stored password
  // digest, so it fits this one device and only while the password stays.
  const std::string key = common::PlaylistDeviceKey(kKey, active.id.Hex(), ann.password);
  // Puts the password into the query as given: rows with a password pass it in hex, rows with the
  // device key pass the key itself.
  const auto unsafe = [&](const std::string& did, const std::string& user,
                          const std::string& password) {
    return Send("GET",
                "/subscriberui/playlist/" + did + ".m3u?user=" + user + "&password=" + password);
  };
  const std::string user = Hex("ann@example.com");
  struct Case {
    std::string name;
    // Holds the answer itself: the requests are sent while the table is being filled, all of them
    // before the password change at the end.
    Reply reply;
    int status;
    std::string message;
  };
  std::string upper_user = user;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper_user) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Wrong password, foreign, unknown or banned device and inactive account all give one and the
  // same 401. Only right credentials learn that a device is inactive, with 403. Input that cannot
  // be decoded is 400: the address has 15 bytes and so 30 hex digits, and dropping one leaves an
  // odd 29. The last row shows that the device key opens the public link only and is no password
  // for HTTP Basic.
  const Case cases[] = {
      {"device key", unsafe(active.id.Hex(), user, key), 200, ""},
      {"password in hex, user in upper-case hex",
       unsafe(active.id.Hex(), upper_user, Hex("secret1")), 200, ""},
      {"capitals in the address", unsafe(active.id.Hex(), Hex("Ann@Example.com"), key), 200, ""},
      {"wrong password", unsafe(active.id.Hex(), user, Hex("secret2")), 401,
       "authentificate failed (Internal server error)"},
      {"key of another device", unsafe(inactive.id.Hex(), user, key), 401,
       "authentificate failed (Internal server error)"},
      {"another subscriber's device", unsafe(bob_device.id.Hex(), user, key), 401,
       "authentificate failed (Internal server error)"},
      {"unknown device", unsafe(ObjectId::Generate().Hex(), user, Hex("secret1")), 401,
       "authentificate failed (Internal server error)"},
      {"device id not hex", unsafe("nothex", user, Hex("secret1")), 401,
       "authentificate failed (Internal server error)"},
      {"banned device", unsafe(banned.id.Hex(), user, Hex("secret1")), 401,
       "authentificate failed (Internal server error)"},
      {"inactive subscriber", unsafe(active.id.Hex(), Hex("off@example.com"), Hex("secret1")), 401,
       "authentificate failed (Internal server error)"},
      {"inactive device", unsafe(inactive.id.Hex(), user, Hex("secret1")), 403,
       "forbidden action (device is not active)"},
      {"odd user", unsafe(active.id.Hex(), user.substr(1), key), 400,
       "invalid input (invalid user format)"},
      {"password not hex", unsafe(active.id.Hex(), user, "zz"), 400,
       "invalid input (invalid password format)"},
      {"no password", unsafe(active.id.Hex(), user, ""), 400,
       "query params (user and password parameters required)"},
      {"Basic",
       Send("GET", "/subscriberui/protected_playlist/" + active.id.Hex() + ".m3u", "",
            http::BasicAuthHeader("ann@example.com", "secret1")),
       200, ""},
      {"Basic, wrong password",
       Send("GET", "/subscriberui/protected_playlist/" + active.id.Hex() + ".m3u", "",
            http::BasicAuthHeader("ann@example.com", "secret2")),
       401, "authentificate failed (Internal server error)"},
      {"Basic, the key is no password",
       Send("GET", "/subscriberui/protected_playlist/" + active.id.Hex() + ".m3u", "",
            http::BasicAuthHeader("ann@example.com", key)),
       401, "authentificate failed (Internal server error)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << ": " << c.reply.body;
    if (c.status == 200) {
      // A channel name in the body shows that a real list came back and not just the header.
      EXPECT_NE(c.reply.body.find("News 24"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(c.reply.Message(), c.message) << c.name;
    }
  }
  // Kept out of the table because the answer has no JSON body to read a message from; the header
  // is what makes a client ask for credentials.
  auto r = Send("GET", "/subscriberui/protected_playlist/" + active.id.Hex() + ".m3u");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["WWW-Authenticate"], "Basic realm=\"Restricted Area\"");
  EXPECT_EQ(r.body, "");
  // A password change revokes the key.
  ASSERT_TRUE(db_.collection().subscriber_collection.UpdatePassword({}, ann.id,
                                                                    common::GetHashMD5("new-pw")));
  // The same link that worked in the first row: the key was made from the old digest, so it no
  // longer fits the account.
  EXPECT_EQ(unsafe(active.id.Hex(), user, key).status, 401);
}

TEST_F(PortalTest, ANodeThatStallsOrAnswersTooMuchCostsOnlyItsOwnLines) {
  std::unique_ptr<fake_node::FakeNode> good_slot, stall_slot, huge_slot;
  auto* good = Node(good_slot);
  auto* stall = Node(stall_slot);
  auto* huge = Node(huge_slot);
  // Never answers by itself, so the portal has to give up after the two seconds set in SetUp.
  stall->Script("", {.stall = true});
  // The padding alone is 1,048,576 + 16 = 1,048,592 bytes, already over the reply limit; the JSON
  // around it is well formed, so the size is its only oddity.
  huge->Script(
      "", {.status = 200,
           .body = R"({"data":{"streams":[],"x":")" + std::string((1 << 20) + 16, 'a') + "\"}}"});
  const auto device = Device(DeviceStatus::kActive);
  // The two bad nodes stand before the good one, so a failure that ended the whole list would lose
  // the good lines.
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {device},
             {Package(stall), Package(huge), Package(good)});
  auto r = Send("GET", "/subscriberui/protected_playlist/" + device.id.Hex() + ".m3u", "",
                http::BasicAuthHeader("ann@example.com", "secret1"));
  // Placed before the assertions so that it also runs when one of them fails.
  stall->ReleaseStalled();
  ASSERT_EQ(r.status, 200);
  // The good node's first channel comes right after the header: the failed nodes leave neither
  // lines nor gaps.
  EXPECT_EQ(r.body.rfind("#EXTM3U\n#EXTINF:-1 tvg-id=\"news24\"", 0), 0u) << r.body.substr(0, 200);
}

TEST_F(PortalTest, PlaylistLinksCarryTheDeviceKeyAndWorkAsGiven) {
  std::unique_ptr<fake_node::FakeNode> n;
  auto* node = Node(n);
  const auto device = Device(DeviceStatus::kActive);
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {device}, {Package(node)});
  const std::string token = Login("ann@example.com");
  auto r = As(token, "GET", "/subscriberui/playlist/" + device.id.Hex() + "/urls");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto links = r.Json().at("data").at("playlists").as_array();
  // The order is part of the answer: the link with the key comes first, the one for HTTP Basic
  // second.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].at("name"), "Public M3U");
  EXPECT_EQ(links[1].at("name"), "Basic Auth M3U");
  const std::string url(links[0].at("url").as_string());
  ASSERT_EQ(url.rfind(base() + "/subscriberui/playlist/", 0), 0u) << url;
  // Neither the password nor its hex form may be in the link, since both would be accepted by the
  // download.
  EXPECT_EQ(url.find("secret1"), std::string::npos);
  EXPECT_EQ(url.find(Hex("secret1")), std::string::npos);
  // Send adds the base itself, so it is cut off here. No Authorization header is sent: the link
  // has to work alone.
  r = Send("GET", url.substr(base().size()));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("News 24"), std::string::npos);
  // Carries no credentials at all, so the client has to supply them by HTTP Basic.
  EXPECT_EQ(std::string(links[1].at("url").as_string()),
            base() + "/subscriberui/protected_playlist/" + device.id.Hex() + ".m3u");
}

// ---- Account

TEST_F(PortalTest, ProfileBalanceAndPackagesOfTheSignedInSubscriber) {
  std::unique_ptr<fake_node::FakeNode> n;
  auto* node = Node(n);
  const auto free_pack = Package(node);
  const auto paid = Package(node, true, true);
  const auto hidden = Package(node, false);
  // An id on the account for which no package exists; it has to be passed over without an error.
  const auto gone = ObjectId::Generate();
  // Only active devices count towards the balance: 1.5 + 0.25 = 1.75, while the 4 of the banned
  // and the 8 of the inactive device are left out. These fractions are exact in binary, so the
  // text can be compared as a whole.
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive,
             {Device(DeviceStatus::kActive, 1.5), Device(DeviceStatus::kBanned, 4),
              Device(DeviceStatus::kNotActive, 8), Device(DeviceStatus::kActive, 0.25)},
             {free_pack, paid, hidden, gone});
  const std::string token = Login("ann@example.com");
  auto r = As(token, "GET", "/subscriberui/profile");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto profile = r.Json().at("data").as_object();
  EXPECT_EQ(profile.at("email"), "ann@example.com");
  EXPECT_FALSE(profile.contains("owner"));
  EXPECT_FALSE(profile.contains("password"));
  r = As(token, "GET", "/subscriberui/balance");
  EXPECT_EQ(r.body, R"({"data":{"balance":1.75}})");
  r = As(token, "GET", "/subscriberui/packages");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto packages = r.Json().at("data").as_array();
  // Of the four ids one remains: the paid package has no subscription, one is hidden and one does
  // not exist.
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].at("id").as_string(), free_pack.Hex());
  // The node's address is kept from the subscriber.
  EXPECT_FALSE(packages[0].as_object().contains("host"));
}

TEST_F(PortalTest, DevicesOfTheSignedInSubscriberOnly) {
  const auto mine = Device(DeviceStatus::kActive);
  const auto bobs = Device(DeviceStatus::kActive);
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {mine});
  Subscriber("bob@example.com", "secret1", StatusSubscriber::kActive, {bobs});
  const std::string token = Login("ann@example.com");
  auto r = As(token, "GET", "/subscriberui/profile/devices/" + mine.id.Hex());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("data").at("IDDevice").as_string(), mine.id.Hex());
  EXPECT_EQ(r.Json().at("data").at("Status"), 1);
  // A device of another account looks like one that is not there: a success with null data, which
  // does not reveal that it exists.
  r = As(token, "GET", "/subscriberui/profile/devices/" + bobs.id.Hex());
  EXPECT_EQ(r.body, R"({"data":null})");
  // An id that cannot be read is an error of the request and so differs from an unknown one.
  r = As(token, "GET", "/subscriberui/profile/devices/nothex");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Message(), "bad request data (Validation failed)");
  // Removal, unlike the lookup, reports a foreign device as a failure.
  r = As(token, "DELETE", "/subscriberui/profile/devices/" + bobs.id.Hex());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Message(), "server internal error (Database operation failed)");
  // The other account still has its device, so the removal was bound to the signed-in subscriber.
  EXPECT_EQ(Stored("bob@example.com").devices.size(), 1u);
  r = As(token, "DELETE", "/subscriberui/profile/devices/" + mine.id.Hex());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Stored("ann@example.com").devices.empty());
}

TEST_F(PortalTest, PlaylistsAddSelectEditRemove) {
  Subscriber("ann@example.com");
  const std::string token = Login("ann@example.com");
  auto r = As(token, "GET", "/subscriberui/playlists");
  EXPECT_EQ(r.body, R"({"data":{"playlists":[]}})");
  std::vector<std::string> ids;
  // The first two are added as selected and the third is not, so the selection below has something
  // to change.
  for (const std::string name : {"one", "two", "three"}) {
    r = As(token, "POST", "/subscriberui/playlist/add",
           R"({"name":")" + name + R"(","url":"http://x/)" + name + R"(.m3u","select":)" +
               (name == "three" ? "false" : "true") + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The portal gives out the ids, and the later steps address the playlists by them.
    ids.emplace_back(r.Json().at("data").at("id").as_string());
  }
  // Selecting one playlist does not clear the others: at the end both remaining ones are selected.
  r = As(token, "POST", "/subscriberui/playlist/" + ids[2] + "/select", R"({"select":true})");
  EXPECT_EQ(r.status, 200) << r.body;
  // Sends select as false on purpose; an edit takes over the name but ignores the flag, which has
  // a route of its own.
  r = As(token, "PATCH", "/subscriberui/playlist/" + ids[1] + "/edit",
         R"({"name":"renamed","url":"http://y","select":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json().at("data").at("name"), "renamed");
  EXPECT_EQ(r.Json().at("data").at("select"), true) << "the stored flag stays";
  r = As(token, "DELETE", "/subscriberui/playlist/" + ids[0]);
  EXPECT_EQ(r.status, 200);
  // Removing an unknown id succeeds, so repeating a removal does no harm.
  r = As(token, "DELETE", "/subscriberui/playlist/" + ObjectId::Generate().Hex());
  EXPECT_EQ(r.status, 200);
  r = As(token, "GET", "/subscriberui/playlists");
  const auto list = r.Json().at("data").at("playlists").as_array();
  ASSERT_EQ(list.size(), 2u);
  // The rest keeps the order in which it was added, with the removed first entry simply gone.
  EXPECT_EQ(list[0].at("id").as_string(), ids[1]);
  EXPECT_EQ(list[0].at("select"), true);
  EXPECT_EQ(list[1].at("select"), true);

  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  };
  // The flag is required and must be a boolean, and a name of 300 characters is too long; all
  // three fail in the parser. An unreadable id in the body is reported as invalid input, one in
  // the path as a bad parameter. Editing an unknown playlist is a store failure with 500, although
  // removing one succeeds.
  const Case cases[] = {
      {"POST", "/subscriberui/playlist/add", R"({"name":"n","url":"u"})", 400,
       "invalid input (Failed to parse request)"},
      {"POST", "/subscriberui/playlist/add", R"({"name":"n","url":"u","select":"yes"})", 400,
       "invalid input (Failed to parse request)"},
      {"POST", "/subscriberui/playlist/add",
       R"({"name":")" + std::string(300, 'n') + R"(","url":"u","select":true})", 400,
       "invalid input (Failed to parse request)"},
      {"POST", "/subscriberui/playlist/add", R"({"id":"bad","name":"n","url":"u","select":true})",
       400, "invalid input (Validation failed)"},
      {"POST", "/subscriberui/playlist/nothex/select", R"({"select":true})", 400,
       "query params (Validation failed)"},
      {"POST", "/subscriberui/playlist/" + ids[1] + "/select", "not json", 400,
       "bad request data (Failed to parse request)"},
      {"PATCH", "/subscriberui/playlist/" + ObjectId::Generate().Hex() + "/edit",
       R"({"name":"n","url":"u","select":true})", 500,
       "server internal error (Database operation failed)"},
  };
  for (const auto& c : cases) {
    r = As(token, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.Message(), c.message) << c.path << " " << c.body;
  }
  // Still the two from before: none of the refused requests has added or removed a playlist.
  EXPECT_EQ(Stored("ann@example.com").playlists.size(), 2u);
}

// ---- Content lists

TEST_F(PortalTest, ContentListsWindowEveryVisiblePackageAndStripWhatMayNotBePlayed) {
  std::unique_ptr<fake_node::FakeNode> n;
  auto* node = Node(n);
  // Four packages on one node, so each would list the same two channels. This is the only one the
  // account names itself.
  const auto mine = Package(node);
  const auto other = Package(node);                    // not in servers
  const auto open = Package(node, true, false, true);  // public_sso
  Package(node, false);                                // hidden: never listed
  Subscriber("ann@example.com", "secret1", StatusSubscriber::kActive, {}, {mine});
  const std::string token = Login("ann@example.com");
  // A negative limit asks for everything: three visible packages of two channels make 6, and the
  // answer gives that number as its limit instead of -1.
  auto r = As(token, "GET", "/subscriberui/lives?limit=-1");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = r.Json().at("data").as_object();
  EXPECT_EQ(data.at("count"), 6);
  EXPECT_EQ(data.at("limit"), 6);
  const auto streams = data.at("streams").as_array();
  ASSERT_EQ(streams.size(), 6u);
  // The items come package by package in the order of creation, although the nodes are asked
  // separately.
  const std::string ids[] = {mine.Hex(),  mine.Hex(), other.Hex(),
                             other.Hex(), open.Hex(), open.Hex()};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].at("pid").as_string(), ids[i]) << i;
    // Only the package that is neither on the account nor open to all loses its addresses; its
    // entries and their count stay.
    const bool stripped = ids[i] == other.Hex();
    EXPECT_EQ(streams[i].at("epg").at("urls").as_array().empty(), stripped) << i;
  }
  struct Case {
    std::string query;
    std::int64_t offset, limit;
    std::size_t items;
  };
  // All rows see 6 films. Offset 5 with limit 10 leaves 6 - 5 = 1 item but still reports 10.
  // Offset 99 is cut to 6 for the window, giving none, yet is reported as 99. A negative offset
  // counts as 0, and a limit that is missing or no number counts as 0, which lists nothing.
  const Case cases[] = {
      {"", 0, 0, 0},
      {"?limit=2&offset=1", 1, 2, 2},
      {"?limit=10&offset=5", 5, 10, 1},
      {"?limit=3&offset=99", 99, 3, 0},
      {"?limit=3&offset=-4", 0, 3, 3},
      {"?limit=x&offset=1", 1, 0, 0},
  };
  for (const auto& c : cases) {
    r = As(token, "GET", "/subscriberui/vods" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    data = r.Json().at("data").as_object();
    // The count is the total over the visible packages, whatever the window.
    EXPECT_EQ(data.at("count"), 6) << c.query;
    EXPECT_EQ(data.at("offset"), c.offset) << c.query;
    EXPECT_EQ(data.at("limit"), c.limit) << c.query;
    EXPECT_EQ(data.at("vods").as_array().size(), c.items) << c.query;
  }
  r = As(token, "GET", "/subscriberui/vods?limit=-1");
  // Kept in a variable because the loop below walks an array inside it; a temporary would be gone
  // before the first pass.
  const json::value vods = r.Json();
  for (const auto& v : vods.at("data").at("vods").as_array())
    EXPECT_EQ(v.at("vod").at("urls").as_array().empty(), v.at("pid").as_string() == other.Hex());
  r = As(token, "GET", "/subscriberui/serials?limit=-1");
  ASSERT_EQ(r.status, 200);
  // One series in each of the three visible packages. Series carry no playing addresses, so there
  // is nothing to check for removal.
  EXPECT_EQ(r.Json().at("data").at("count"), 3);
}

}  // namespace
}  // namespace portal
