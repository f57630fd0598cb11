// The player sign-up through the route table's rows, against devdb and a loopback SMTP server.
#include "src/app/handler/clientui/signup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/common/request.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/verification_user/verification.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/fake_smtp/fake_smtp.h"

namespace clientui {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using brivkit_models::front::StatusSubscriber;
using brivkit_models::front::SubscriberAdd;
using brivkit_models::front::SubscriberSignUpFront;

// The strategy's part is fixed (two devices, status 0); the mail goes through the real SMTP
// sender to the loopback server.
class TestBrand final : public SignupBrand {
 public:
  // Takes over the mailer, so each Build can hand in one that is set to the port of the server it
  // has just started.
  explicit TestBrand(std::unique_ptr<verification_user::EmailVerification> mailer)
      : mailer_(std::move(mailer)) {}
  // Turns the form into the record to be stored. The two optional parameters are unnamed and have
  // no effect here, so a test can't use them to change the expiry or the device count.
  SubscriberAdd MakeNewSubscriber(const SubscriberSignUpFront& form,
                                  const std::vector<std::string>& ids,
                                  std::optional<services::Hours>,
                                  std::optional<std::uint64_t>) const override {
    SubscriberAdd add;
    // The cast to the base type assigns just the form's part of add; the fields SubscriberAdd adds
    // keep their defaults until the lines below set them.
    static_cast<SubscriberSignUpFront&>(add) = form;
    add.exp_date = quenkit::NewUTCTimestamp() + 3'600'000;
    // This is the 2 that the first test expects in Credits::asked, which ties the credit check to
    // the brand's device count.
    add.max_devices_count = 2;
    // The ids come from the sign-up, so the "servers" list in the answer shows which packages it
    // picked.
    add.servers = ids;
    return add;
  }
  Result<std::string> BuildConfirmEmailMessage(std::string_view to, const fs::path& path,
                                               std::string_view first, std::string_view last,
                                               std::string_view url,
                                               std::string_view title) const override {
    return mailer_->BuildConfirmEmailMessage(to, path, first, last, url, title);
  }
  Result<std::string> BuildWelcomeCredentialsEmailMessage(
      std::string_view to, const fs::path& path, std::string_view first, std::string_view last,
      std::string_view email, std::string_view password, std::string_view title) const override {
    return mailer_->BuildWelcomeCredentialsEmailMessage(to, path, first, last, email, password,
                                                        title);
  }
  Result<void> SendEmail(std::string_view to, std::string_view message) const override {
    return mailer_->SendEmail(to, message);
  }
  // A fresh id on each call keeps two accounts of one test apart, while the fixed "S-" start gives
  // the answer something to be matched by.
  Result<std::string> GenerateSID() const override {
    return "S-" + platform::ObjectId::Generate().Hex();
  }
  // An empty list is still a success: the sign-up goes on and the brand adds no integration links
  // of its own.
  Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view, std::string_view, std::string_view) const override {
    return std::vector<brivkit_models::IntegrationLink>{};
  }

 private:
  std::unique_ptr<verification_user::EmailVerification> mailer_;
};

class TestBrandFile final : public interfaces::BrandConfigProvider {
 public:
  // These values reach the confirmation page. The landing is plain text and not a link, so the
  // page test expects LandingHref to be "#".
  Result<brand::Brand> GetBrand() const override {
    brand::Brand b;
    b.title = "NiceTV";
    b.landing = "Welcome aboard";
    b.contact = "help@example.com";
    // The two links are a pair: the https one must come out on the confirmation page unchanged,
    // the javascript: one as "#". Changing either means changing the expected page text too.
    b.platforms = {{"android", "https://get.example.com/a"}, {"ios", "javascript:alert(1)"}};
    return b;
  }
};

class Templates final : public interfaces::TemplatePathProvider {
 public:
  explicit Templates(fs::path dir) : dir_(std::move(dir)) {}
  // Joins the name to the directory without looking whether the file is there. A test therefore
  // decides which pages exist by writing them into dir_ or leaving them out.
  std::string GetTemplatePath(std::string_view name) const override {
    return (dir_ / name).string();
  }

 private:
  fs::path dir_;
};

class Credits final : public interfaces::CreditChecker {
 public:
  // Records the device count and answers with allow. The inner expectation also fails the running
  // test if a caller passes an allocated count, so every sign-up path used here has to leave it
  // empty.
  Result<bool> AllowToCreateFreeSubscriber(std::uint64_t devices,
                                           std::optional<std::uint64_t> allocated) const override {
    asked = devices;
    EXPECT_FALSE(allocated.has_value());
    return allow;
  }
  // Build hands over the address of this object, so a test may flip the flag between two requests
  // without building again.
  bool allow = true;
  // Mutable because the interface method that records it is const.
  mutable std::uint64_t asked = 0;
};

// Order matters: SetUp opens the store and writes the mail templates, then the test calls Build,
// and only after that do router_ and signup_ exist for Post, Verify, Confirm or a direct call.
class SignupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    // The random part of the name gives each test its own directory, so a page written by one test
    // can't be found by another that counts on its absence.
    dir_ = fs::temp_directory_path() / ("signup_test_" + platform::ObjectId::Generate().Hex());
    fs::create_directories(dir_);
    // The space after the link is needed: the first test cuts the token out of the mail by
    // searching for the next space. The confirmation pages are not written here; tests that want
    // them add them.
    std::ofstream(dir_ / "activate.html") << "link={{ConfirmUrl}} to={{FirstName}} of={{Title}}";
    std::ofstream(dir_ / "welcome_credentials.html") << "login={{Email}} pass={{Password}}";
    templates_ = std::make_unique<Templates>(dir_);
  }
  // The test framework also runs this when SetUp stopped at a failed assertion. The result of
  // closing the store is dropped on purpose, so it can't turn a passed test into a failed one.
  void TearDown() override {
    (void)db_.DeInitializeMongoDataBase();
    fs::remove_all(dir_);
  }

  // The server is started by each test (its options differ) before Build.
  void Build(fake_smtp::Options smtp = {},
             const interfaces::SubscriberHandlerRepository* subscribers = nullptr) {
    auto server = fake_smtp::Server::Start(std::move(smtp));
    // A fatal assertion leaves just Build, not the test that called it. The test goes on with the
    // router_ and signup_ it had before, which are null on a first call.
    ASSERT_TRUE(server) << server.error().message();
    // Replaces the server of an earlier Build, so the messages a test counts afterwards belong to
    // the newest one alone.
    smtp_ = std::move(*server);
    // The port is known once the server is running, which is why the server has to start before
    // the mailer is made.
    quenkit::EmailServerSettings settings{"127.0.0.1", "shop@example.com", "s3cret", smtp_->port()};
    platform::mail::Options o;
    o.connect_timeout = std::chrono::milliseconds(5'000);
    o.command_timeout = std::chrono::milliseconds(300);  // the stalled server's limit
    // On a second Build the old signup_ was made with the brand that is destroyed here. No request
    // may be served until signup_ and router_ have been replaced further down.
    brand_ = std::make_unique<TestBrand>(
        std::make_unique<verification_user::EmailVerification>(settings, o));
    SignupServices s;
    // Null means the collection of the test database. A test passes its own collection to see what
    // the sign-up does when reads fail.
    s.subscribers = subscribers ? subscribers : &db_.collection().subscriber_collection;
    s.packages = &db_.collection().service_collection;
    s.brand_services = brand_.get();
    s.brand = &brand_file_;
    s.templates = templates_.get();
    s.tokens = &tokens_;
    s.credits = &credits_;
    // Keeps the address of each account announced as created, so an empty notified_ after refusals
    // shows that none was announced.
    s.notify_created = [this](const brivkit_models::DBSubscriber& sub) {
      notified_.push_back(sub.email);
    };
    signup_ = std::make_unique<Signup>(std::move(s));
    app::RouteDeps deps;
    // The sign-up row waits for the credit checker in the daemon; here it has one.
    deps.ops.client.Signup = common::Bind(*signup_, &Signup::HandleSignup);
    app::BindRows(*signup_, deps.ops);
    // The rows sit behind the per-IP limiter; a pass-through stands in for it.
    const http::Middleware pass = app::testing::PassThrough();
    deps.guards.public_base_url = pass;
    deps.guards.limiter = pass;
    router_ = std::make_unique<http::Router>();
    // Requests pass through the real route table, so the tests also pin the paths and methods of
    // the rows, not just the handlers.
    auto built = app::BuildRouteTable(deps, *router_);
    ASSERT_TRUE(built) << built.error().message();
  }

  http::RecordingWriter Post(std::string body, bool tls = false) {
    auto r = http::MakeRequest("POST", "/panel_pro/api/client/signup");
    r.host = "tv.example.com";
    r.tls = tls;
    r.body = std::move(body);
    http::RecordingWriter w;
    router_->Serve(r, w);
    return w;
  }
  // The address goes into the query as it is, without escaping, so pass one that needs none; a
  // plus sign, for example, could be read as a space.
  http::RecordingWriter Verify(std::string email) {
    auto r = http::MakeRequest("GET", "/panel_pro/api/client/verify_status?email=" + email);
    http::RecordingWriter w;
    router_->Serve(r, w);
    return w;
  }
  // The caller brings the question mark along, so an empty string asks for the path with no query
  // at all.
  http::RecordingWriter Confirm(std::string query) {
    auto r = http::MakeRequest("GET", "/panel_pro/api/client/confirm_email" + query);
    http::RecordingWriter w;
    router_->Serve(r, w);
    return w;
  }
  // Both values are pasted into the JSON unescaped. A quote or backslash in them would break the
  // body and test the parser instead of the sign-up.
  static std::string Body(std::string_view email, std::string_view password) {
    return std::string(R"j({"first_name":"Ann","last_name":"Lee","email":")j") +
           std::string(email) + R"j(","password":")j" + std::string(password) +
           R"j(","country":"DE","language":"de"})j";
  }
  // Stores a package under a random name. If that fails, the test is marked as failed and goes on
  // with an empty id, because a function that returns a value can't use a fatal assertion.
  platform::ObjectId Package(bool visible, bool open) {
    brivkit_models::DBPackageFields p;
    p.name = "p" + platform::ObjectId::Generate().Hex();
    p.visible = visible;
    p.available_on_signup = open;
    auto made = db_.collection().service_collection.Create({}, p);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->id : platform::ObjectId{};
  }
  // A lookup that fails for another reason also gives false, so this tells "found" from "not
  // found" just as long as the store can be read.
  bool Stored(std::string_view email) {
    return db_.collection().subscriber_collection.FindByEmail({}, email).has_value();
  }

  // Members are destroyed in reverse order, so router_ and signup_ at the end go first, while the
  // store, templates, brand, tokens and credits they were given still exist. Keep new dependencies
  // above signup_.
  store::MongoDataBase db_;
  fs::path dir_;
  std::unique_ptr<Templates> templates_;
  std::unique_ptr<fake_smtp::Server> smtp_;
  std::unique_ptr<TestBrand> brand_;
  TestBrandFile brand_file_;
  // The handler and the tests share this manager and thus its key: a test can read the token out
  // of a mail, and the routes accept the tokens a test makes.
  ClientAuthManager tokens_{"subscriber-key"};
  Credits credits_;
  std::vector<std::string> notified_;
  std::unique_ptr<Signup> signup_;
  std::unique_ptr<http::Router> router_;
};

// Follows one sign-up through everything it leaves behind: the answer, the stored record, the
// credit question, the notification and the mail. The address is sent in mixed case and must come
// out in lower case in each place.
TEST_F(SignupTest, CreatesAnInactiveAccountWithTheOpenPackagesAndMailsTheLink) {
  Build();
  const auto open = Package(true, true);
  // Two packages that must not be picked: one visible but closed to sign-ups, one open but hidden.
  // Each fails a single condition, so dropping either check shows up.
  Package(true, false);
  Package(false, true);
  // Three two-byte characters: six bytes, enough.
  auto w = Post(Body("Ann.New@Example.COM", "äöü"));
  ASSERT_EQ(w.Status(), 200) << w.body;
  // Searching for the bare word rules out the field as a whole, so neither the hash nor an empty
  // value may be in the answer.
  EXPECT_EQ(w.body.find("password"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"sid\":\"S-"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"email\":\"ann.new@example.com\""), std::string::npos) << w.body;
  // With the brackets in the pattern the list must hold exactly this one id; a second package
  // before or after it would break the match.
  EXPECT_NE(w.body.find("\"servers\":[\"" + open.Hex() + "\"]"), std::string::npos) << w.body;

  auto stored = db_.collection().subscriber_collection.FindByEmail({}, "ann.new@example.com");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_NE(w.body.find("\"id\":\"" + stored->id.Hex() + "\""), std::string::npos) << w.body;
  EXPECT_EQ(stored->status, StatusSubscriber::kNotActive);
  // The hash is taken over the password's bytes as sent. The six-byte minimum counts the same
  // bytes, not characters.
  EXPECT_EQ(stored->password, common::GetHashMD5("äöü"));
  EXPECT_EQ(credits_.asked, 2u);
  EXPECT_EQ(notified_, std::vector<std::string>{"ann.new@example.com"});

  auto mails = smtp_->Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<ann.new@example.com>"});
  // The scheme is http because Post leaves tls off by default; the host is the one set on the
  // request.
  const std::string prefix = "link=http://tv.example.com/panel_pro/api/client/confirm_email?token=";
  auto at = mails[0].data.find(prefix);
  ASSERT_NE(at, std::string::npos) << mails[0].data;
  auto end = mails[0].data.find(' ', at);
  // The prefix is 68 characters long. If it is found at 100 and the next space at 300, the token
  // starts at 168 and has 300 - 100 - 68 = 132 characters.
  auto email =
      tokens_.ParseSingUpToken(mails[0].data.substr(at + prefix.size(), end - at - prefix.size()));
  ASSERT_TRUE(email) << email.error().message();
  EXPECT_EQ(*email, "ann.new@example.com");
}

TEST_F(SignupTest, LinkOfATlsRequestIsHttps) {
  Build();
  ASSERT_EQ(Post(Body("tls@example.com", "secret1"), true).Status(), 200);
  auto mails = smtp_->Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].data.find("link=https://tv.example.com/panel_pro/api/client/confirm_email"),
            std::string::npos)
      << mails[0].data;
}

// Each refusal with its answer, whether the mail went out and whether an account was stored.
TEST_F(SignupTest, RefusalsAnswerAsTheTableSays) {
  // The mails column also pins the order of the checks. Parsing, the address and the taken lookup
  // come before the mail, so they show 0; password length and credits come after it, so they show
  // 1 although no account is stored.
  struct Case {
    const char* name;
    std::string body;
    fake_smtp::Options smtp;
    bool allow_credits;
    int status;
    std::string reply;
    std::size_t mails;
  };
  fake_smtp::Options refusing;
  // The refusal comes at the recipient, before any message text is sent, so the server has no
  // message to count.
  refusing.replies["RCPT"] = "550 5.1.1 no such user";
  fake_smtp::Options stalling;
  // The server goes silent at DATA, and the sender gives up after the 300 ms command limit set in
  // Build. The client gets the same answer as for a refusal.
  stalling.stall_on = "DATA";
  const std::string taken = R"j({"error":{"code":-5030,"message":"email already signed up"}})j";
  const Case cases[] = {
      {"not json",
       "{",
       {},
       true,
       400,
       R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j",
       0},
      {"no password",
       R"j({"first_name":"A","last_name":"B","email":"x@example.com","country":"DE","language":"de"})j",
       {},
       true,
       400,
       R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j",
       0},
      {"taken, in capitals", Body("TAKEN@Example.com", "secret1"), {}, true, 400, taken, 0},
      {"five-byte password",
       Body("short@example.com", "12345"),
       {},
       true,
       400,
       R"j({"error":{"code":-5000,"message":"invalid input (password must be at least 6 characters)"}})j",
       1},
      {"credits full",
       Body("full@example.com", "secret1"),
       {},
       false,
       500,
       R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j",
       1},
      {"two addresses",
       Body("a@example.com, b@example.com", "secret1"),
       {},
       true,
       400,
       R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j",
       0},
      {"smtp refuses", Body("refused@example.com", "secret1"), refusing, true, 500,
       R"j({"error":{"code":-5001,"message":"server internal error (External service unavailable)"}})j",
       0},
      {"smtp stalls", Body("stalled@example.com", "secret1"), stalling, true, 500,
       R"j({"error":{"code":-5001,"message":"server internal error (External service unavailable)"}})j",
       0},
  };
  brivkit_models::DBSubscriberFields existing;
  existing.email = "taken@example.com";
  existing.sid = "TAKEN";
  ASSERT_TRUE(db_.collection().subscriber_collection.Create({}, existing));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, both for its own options and so that the number of mails starts
    // from zero.
    Build(c.smtp);
    // credits_ outlives Build, so the flag has to be set in each round; otherwise the false of
    // "credits full" would still hold for the cases after it.
    credits_.allow = c.allow_credits;
    auto w = Post(c.body);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.reply);
    EXPECT_EQ(smtp_->Messages().size(), c.mails);
    smtp_->Release();
  }
  for (auto email :
       {"short@example.com", "full@example.com", "refused@example.com", "stalled@example.com"})
    EXPECT_FALSE(Stored(email)) << email;
  EXPECT_TRUE(notified_.empty());
}

// A failed lookup must not be read as either answer: not as "taken" (-5030), and not as "free",
// which would send the mail.
TEST_F(SignupTest, AStoreThatCannotBeReadIsNotATakenAddress) {
  // A collection made without a database, so its reads fail. It has to live as long as requests
  // are served, because signup_ works with its address.
  const store::SubscriberCollection unbound;
  Build({}, &unbound);
  auto w = Post(Body("ann@example.com", "secret1"));
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(
      w.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
  EXPECT_TRUE(smtp_->Messages().empty());
}

// The status is read from the store on each request: the same address gives false before the
// activation and true after it.
TEST_F(SignupTest, VerifyStatusFollowsTheStoredStatusWhateverTheCase) {
  Build();
  ASSERT_EQ(Post(Body("poll@example.com", "secret1")).Status(), 200);
  struct Case {
    std::string email;
    int status;
    std::string reply;
  };
  // An unknown address gets the same answer as one waiting for confirmation, so the route doesn't
  // tell whether an account exists. Only an empty address is an error.
  const Case before[] = {
      {"", 400, R"j({"error":{"code":-5000,"message":"invalid input (email is required)"}})j"},
      {"POLL@Example.com", 200, R"j({"data":{"verified":false}})j"},
      {"nobody@example.com", 200, R"j({"data":{"verified":false}})j"},
  };
  for (const auto& c : before) {
    auto w = Verify(c.email);
    EXPECT_EQ(w.Status(), c.status) << c.email;
    EXPECT_EQ(w.body, c.reply) << c.email;
  }
  // Activates through the store instead of the mailed link, which keeps this test independent of
  // the confirmation route and its pages.
  ASSERT_TRUE(
      db_.collection().subscriber_collection.ActivateStatusSubscriber({}, "poll@example.com"));
  EXPECT_EQ(Verify("POLL@Example.com").body, R"j({"data":{"verified":true}})j");
}

// Calls SignupFromSSO directly, because a partner caller works with the kind and message of the
// error, which the HTTP answers checked above don't show.
TEST_F(SignupTest, PartnerSignupGivesErrorsOfTheRightKind) {
  Build();
  const auto form = [](std::string email, std::string password) {
    SubscriberSignUpFront f;
    f.first_name = "Ann";
    f.last_name = "Lee";
    f.email = std::move(email);
    f.password = std::move(password);
    return f;
  };
  // This request isn't served by the router. It is handed straight to SignupFromSSO together with
  // the form.
  auto r = http::MakeRequest("POST", "/panel_pro/api/internal/subscriber/signup");
  r.host = "tv.example.com";
  auto made = signup_->SignupFromSSO(r, form("Partner@Example.com", "secret1"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->email, "partner@example.com");
  EXPECT_EQ(made->status, StatusSubscriber::kNotActive);
  EXPECT_EQ(smtp_->Messages().size(), 1u);

  struct Case {
    std::string email, password;
    platform::ErrorKind kind;
    std::string message;
  };
  // The first case repeats the address stored above in other capitals, so it must run after that
  // sign-up has succeeded.
  const Case cases[] = {
      {"PARTNER@example.com", "secret1", platform::ErrorKind::kDuplicateKey,
       "email already signed up"},
      {"two@example.com, three@example.com", "secret1", platform::ErrorKind::kInvalidInput,
       "invalid email format"},
      {"short.partner@example.com", "12345", platform::ErrorKind::kInvalidInput,
       "password must be at least 6 characters"},
  };
  for (const auto& c : cases) {
    auto failed = signup_->SignupFromSSO(r, form(c.email, c.password));
    ASSERT_FALSE(failed) << c.email;
    EXPECT_TRUE(failed.error().Is(c.kind)) << c.email;
    EXPECT_EQ(failed.error().message(), c.message) << c.email;
  }
  EXPECT_FALSE(Stored("short.partner@example.com"));

  const store::SubscriberCollection unbound;
  // Replaces signup_, so the next call runs against the collection whose reads fail.
  Build({}, &unbound);
  auto outage = signup_->SignupFromSSO(r, form("any@example.com", "secret1"));
  ASSERT_FALSE(outage);
  // Telling a partner "duplicate" during an outage would claim that an account exists, so just
  // this kind is ruled out and the exact error is left open.
  EXPECT_FALSE(outage.error().Is(platform::ErrorKind::kDuplicateKey)) << outage.error().message();
}

// The integrations' creator: an active account at once, the welcome mail only with a password.
TEST_F(SignupTest, SignupAndActivateStoresAnActiveAccount) {
  Build();
  // Used through the interface the integrations see. The reference stays valid because this test
  // doesn't call Build again.
  const interfaces::ActiveSubscriberCreator& creator = *signup_;
  const auto form = [](std::string email, std::optional<std::string> password) {
    SubscriberSignUpFront f;
    f.first_name = "Ann";
    f.last_name = "Lee";
    f.email = std::move(email);
    f.password = std::move(password);
    return f;
  };
  // The last argument asks for the welcome mail. It takes both the flag and a password to send
  // one, as the next two calls show by leaving out one each.
  auto made = creator.SignupAndActivate({}, form("Shop@Example.com", "secret1"), 48, 3, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->email, "shop@example.com");
  EXPECT_EQ(made->status, StatusSubscriber::kActive);
  // The record holds the hash while the mail below holds the plain text, so the mail has to be
  // written from the form and not from the stored account.
  EXPECT_EQ(made->password, common::GetHashMD5("secret1"));
  ASSERT_EQ(smtp_->Messages().size(), 1u);
  EXPECT_NE(smtp_->Messages()[0].data.find("login=shop@example.com pass=secret1"),
            std::string::npos);

  auto bare = creator.SignupAndActivate({}, form("nopass@example.com", std::nullopt), {}, {}, true);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->status, StatusSubscriber::kActive);
  // A missing password is stored as an empty string, not as the hash of one.
  EXPECT_EQ(bare->password, "");
  EXPECT_EQ(smtp_->Messages().size(), 1u);  // no password, no welcome mail

  auto quiet = creator.SignupAndActivate({}, form("quiet@example.com", "secret1"), {}, {}, false);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(smtp_->Messages().size(), 1u);

  // A missing password is accepted, but one that is given must still have six bytes.
  auto short_one = creator.SignupAndActivate({}, form("short@example.com", "12345"), {}, {}, true);
  ASSERT_FALSE(short_one);
  EXPECT_TRUE(short_one.error().IsBusiness());
  EXPECT_EQ(short_one.error().message(), "password must be at least 6 characters");
  EXPECT_FALSE(Stored("short@example.com"));

  credits_.allow = false;
  auto full = creator.SignupAndActivate({}, form("full@example.com", "secret1"), {}, {}, true);
  ASSERT_FALSE(full);
  // Here the caller gets the real reason; the player's route answers the same refusal with a
  // general 500.
  EXPECT_EQ(full.error().message(), "max amount of devices exceeded");
  EXPECT_FALSE(Stored("full@example.com"));
  // Still the one mail from the first call: on this path the password and credit checks stop the
  // call before a mail goes out, unlike in the player sign-up.
  EXPECT_EQ(smtp_->Messages().size(), 1u);
}

TEST_F(SignupTest, ConfirmationActivatesOnlyTheAccountOfASignupToken) {
  std::ofstream(dir_ / "error_activate.html") << "error:{{.}}";
  // Names each platform field in both spellings, os and Os, url and Url, because existing pages
  // may use either and both must be filled.
  std::ofstream(dir_ / "success_activate.html")
      << "ok:{{Landing}}|{{LandingHref}}|{{ContactUs}}|{{#Platforms}}{{os}}={{url}},{{Os}}={{Url}};"
         "{{/Platforms}}";
  Build();
  ASSERT_EQ(Post(Body("confirm@example.com", "secret1")).Status(), 200);
  // Reads the record afresh on each call. It uses the result without a check, so the account must
  // have been stored by the sign-up above.
  const auto status = [&] {
    return db_.collection().subscriber_collection.FindByEmail({}, "confirm@example.com")->status;
  };
  // This token names the waiting account and is signed with the right key; the one thing wrong
  // with it is its purpose. Accepting it would let a login token confirm an address.
  auto access =
      tokens_.NewClientAccessJWT("confirm@example.com", platform::ObjectId::Generate().Hex(), 3600);
  ASSERT_TRUE(access);
  // The opposite case: the right sort of token for an address that has no account.
  auto nobody = tokens_.NewSingUpToken("nobody@example.com");
  ASSERT_TRUE(nobody);
  // A missing, empty, unreadable or unsuitable token and an unknown account look the same to the
  // visitor: status 200 with the error page.
  for (const std::string& query : {std::string(), std::string("?token="), "?token=" + *access,
                                  "?token=" + *nobody, std::string("?token=garbage")}) {
    auto w = Confirm(query);
    EXPECT_EQ(w.Status(), 200) << query;
    EXPECT_EQ(w.body, "error:") << query;
  }
  EXPECT_EQ(status(), StatusSubscriber::kNotActive) << "an access token activates nothing";

  auto token = tokens_.NewSingUpToken("confirm@example.com");
  ASSERT_TRUE(token);
  // Opening the link a second time must show the same success page and leave the account active,
  // since a mailed link is easily opened twice.
  for (int again = 0; again < 2; ++again) {
    auto w = Confirm("?token=" + *token);
    EXPECT_EQ(w.Status(), 200);
    // A link that is not http(s) never becomes a live href.
    EXPECT_EQ(w.body,
              "ok:Welcome aboard|#|help@example.com|android=https://get.example.com/a,"
              "android=https://get.example.com/a;ios=#,ios=#;");
    EXPECT_EQ(status(), StatusSubscriber::kActive);
  }
}

TEST_F(SignupTest, ConfirmationWithoutItsPages) {
  Build();
  // No account has this address yet, so the confirmation wants the error page. That file doesn't
  // exist either, which gives a 404 with an empty body.
  auto token = tokens_.NewSingUpToken("pages@example.com");
  ASSERT_TRUE(token);
  auto w = Confirm("?token=" + *token);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.body, "");

  // Now the error page exists and the account is stored, so the confirmation gets past its checks
  // and needs the success page. That one is still missing, and the answer is a 500, not the error
  // page.
  std::ofstream(dir_ / "error_activate.html") << "error";
  brivkit_models::DBSubscriberFields existing;
  existing.email = "pages@example.com";
  existing.sid = "PAGES";
  ASSERT_TRUE(db_.collection().subscriber_collection.Create({}, existing));
  w = Confirm("?token=" + *token);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(
      w.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j");
}

}  // namespace
}  // namespace clientui
