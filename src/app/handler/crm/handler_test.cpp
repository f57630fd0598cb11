// The CRM link over HTTP: its rows served through the route table, the store on devdb, two
// loopback CRM instances (the first asked failing in the ways a broken CRM fails) and
// stand-ins for the subscriber creator and the payment providers.
#include "src/app/handler/crm/handler.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/jwt/jwt.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/adapters.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_log.h"
#include "src/app/wire.h"
#include "tests/support/fake_crm/fake_crm.h"
#include "tests/support/router_server/router_server.h"

namespace crm {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscriberFields;
using brivkit_models::IntegrationLink;
using brivkit_models::StatusSubscriber;
using platform::ObjectId;
using PP = brivkit_models::PaymentProvider;

// Build gives this key to the verifier and Token signs with it by default, so a token is refused
// for its key only where a test passes another one.
constexpr std::string_view kTokenKey = "crm-token-key";
// The package ids of the SKU table in Build: SKU-A grants kP1, SKU-B grants kP2 and kP3.
// AddSubscriber decodes such ids without a check, so a new one must stay a valid 24-digit hex id.
const std::string kP1 = "64b7f0c2a1b2c3d4e5f60711";
const std::string kP2 = "64b7f0c2a1b2c3d4e5f60722";
const std::string kP3 = "64b7f0c2a1b2c3d4e5f60733";

// The expected text comes from the same maker the server code uses, so the tests pin the detail
// and the kind of error without repeating the wording around it.
std::string InvalidInput(std::string_view detail) {
  return common::MakeErrorJsonInvalidInput(detail).message;
}
std::string Internal(std::string_view detail) {
  return common::MakeErrorJsonInternal(detail).message;
}

// The portal's creator as far as the CRM uses it: the account stored as prepared.
class StoreCreator final : public interfaces::SubscriberCreator {
 public:
  // Keeps a reference to the collection, so the creator must not be used after the fixture's
  // database is gone.
  explicit StoreCreator(const store::SubscriberCollection& s) : s_(s) {}
  Result<brivkit_models::front::SubscriberAdd> PrepareAndValidateSignup(
      const interfaces::Ctx&, const brivkit_models::front::SubscriberSignUpFront& form,
      interfaces::SignupHours, interfaces::SignupDevices devices) const override {
    // Stands for the portal's own refusal of a sign-up. The contact-create test expects this text
    // in a 500 answer and no stored subscriber.
    if (refuse) return platform::Fail(common::BusinessError("max amount of devices exceeded"));
    brivkit_models::front::SubscriberAdd add;
    // The assignment goes through the base type, so it fills the sign-up part of the record alone;
    // the members added by SubscriberAdd are set below.
    static_cast<brivkit_models::front::SubscriberSignUpFront&>(add) = form;
    // A missing device count becomes 0, so a stored count of 1 shows that the handler passed 1
    // itself and did not leave it to the creator.
    add.max_devices_count = devices.value_or(0);
    add.exp_date = 1'000;
    add.servers = std::vector<std::string>{};
    return add;
  }
  Result<DBSubscriber> CreateFreeSubscriber(const interfaces::Ctx& ctx,
                                            const brivkit_models::front::SubscriberAdd& add,
                                            std::optional<std::string>) const override {
    auto fields = brivkit_models::MakeSubscriberFromAddFront(
        add, platform::record::DateTime::Now(), ObjectId::Generate().Hex());
    if (!fields) return platform::Fail(fields.error());
    return s_.Create(ctx, *fields);
  }
  bool refuse = false;

 private:
  const store::SubscriberCollection& s_;
};

// Answers with a recognisable new customer id ("cus_1" becomes "new-cus_1") and notes who was
// asked, in order, as "customer/email". A test can so tell both that a link was refreshed and that
// no provider was called.
class FakePayments final : public services::PaymentService {
 public:
  Result<std::string> UpdateSubscriberForProvider(PP provider, std::string_view customer_id,
                                                  std::string_view, std::string_view,
                                                  std::string_view email) const override {
    // The interface method is const and is reached from the server's request handling, so the
    // notes are mutable and guarded. The tests read them without the lock, after the reply has
    // arrived.
    std::lock_guard lock(mu_);
    calls.push_back(std::string(customer_id) + "/" + std::string(email));
    // Paypal plays the provider nobody has configured: the call is still noted, then fails, which
    // is how an update is made to break off halfway.
    if (provider == PP::kPaypal) return platform::Fail("payment provider 1 is not configured");
    return "new-" + std::string(customer_id);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Runs the real handler behind the real route table on a loopback port, with a database, two fake
// CRMs and the fakes above. A test calls Build first, then either sends requests with Send or
// calls handler_ directly, and reads the outcome back through Stored and Count.
class CrmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(store::testing::devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    const auto& c = db_.collection();
    // The development database outlives a single test, so both collections are emptied first;
    // Count and the lookups by e-mail depend on starting from nothing.
    for (const auto* h : {&c.providers_collection.handle(), &c.subscriber_collection.handle()})
      ASSERT_TRUE((*h)->DeleteMany({}, store::testing::Json("{}")));
    // The argument is the instance key, and TwoInstances repeats it as the fourth member of the
    // matching entry. The two have to be changed together.
    auto a = fake_crm::FakeCrm::Start("key-a");
    auto b = fake_crm::FakeCrm::Start("key-b");
    ASSERT_TRUE(a && b);
    a_ = std::move(*a);
    b_ = std::move(*b);
    creator_ = std::make_unique<StoreCreator>(c.subscriber_collection);
  }
  void TearDown() override {
    // The order matters: the server goes first because its routes call into the handler, and the
    // handler goes before the database because it holds pointers to the collections.
    if (server_) server_->Shutdown(1s);
    handler_.reset();
    (void)db_.DeInitializeMongoDataBase();
  }

  // Instance "a" (asked first) and "b"; "a" is the default instance.
  std::vector<config::CrmInfo> TwoInstances() {
    // The members are name, base URL, API secret, the key sent on outgoing calls, and the webhook
    // secret expected in X-API-KEY on incoming ones.
    return {{"a", a_->base_url(), "secret-a", "key-a", "hook-a"},
            {"b", b_->base_url(), "secret-b", "key-b", "hook-b"}};
  }

  // May be called again within a test to change the configuration. The former handler is replaced
  // before the former server, so no request may be under way at that moment. A failed ASSERT
  // leaves Build only, not the calling test.
  void Build(std::vector<config::CrmInfo> infos, std::string default_url = "",
             std::string token_method = "HS256", std::string token_key = std::string(kTokenKey)) {
    const auto& c = db_.collection();
    Handler::Deps d;
    d.crm_info = std::move(infos);
    d.default_url = std::move(default_url);
    d.subscriberRepo = &c.subscriber_collection;
    d.providerRepo = &c.providers_collection;
    d.paymentService = &payments_;
    config::KestovaService table;
    table.crm_packages = rec::Map<config::PackageConfig>{};
    // SKU A's id written with capitals: lower-cased at load.
    table.crm_packages.emplace("SKU-A", config::PackageConfig{{"64B7F0C2A1B2C3D4E5F60711"}, 3, true});
    // The device number is read here, so a test that wants another one has to set sku_b_devices_
    // before it calls Build.
    table.crm_packages.emplace("SKU-B", config::PackageConfig{{kP2, kP3}, sku_b_devices_, false});
    // An id that is no hex does not stop the handler from being built; it shows up when a service
    // event names the SKU, as the 400 "error creating object id from hex".
    table.crm_packages.emplace("SKU-BAD", config::PackageConfig{{"nothex"}, 1, false});
    d.kestovaService = table;
    // An empty key is accepted here and yields a verifier that refuses every token, which the end
    // of the device test relies on.
    auto tokens = TokenVerifier::New(token_key, token_method);
    ASSERT_TRUE(tokens) << tokens.error().message();
    d.tokens = *tokens;
    // Two seconds in place of the default ten or thirty, so that a CRM that stalls costs a test
    // little time.
    d.options.auth_timeout = 2s;
    d.options.contact_timeout = 2s;
    d.options.subscription_timeout = 2s;
    // Low enough for the endless-pages test to reach, yet above the three pages that the 250
    // subscriptions of the sync test need.
    d.options.max_pages = 5;
    // The token clock stands still at 1'800'000'000 s. An "exp" of 1'900'000'000 is therefore
    // valid and one of 1'700'000'000 expired, whatever the real date is.
    d.options.now = [] { return std::chrono::system_clock::time_point(1'800'000'000s); };
    auto built = common::New<Handler>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    // Has to happen before the server starts below, since the setter is a plain write without a
    // lock.
    handler_->SetSubscriberCreator(creator_.get());
    app::RouteDeps deps;
    app::BindRows(*handler_, deps.ops);
    // This row does not come from the handler, so it is put in by hand beside the bound ones; the
    // key-check test posts to it.
    deps.ops.server.crmProvisioningEntitlements = app::crmProvisioningEntitlements();
    // The guard is replaced by one that just passes the request on, so the base-URL check plays no
    // part in these tests.
    deps.guards.public_base_url = [](http::Request& r, http::ResponseWriter& w,
                                     const http::Handler& next) { next(r, w); };
    router_ = std::make_shared<http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router_));
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }

  // Unless told otherwise a request carries the secret of "b", the instance that is not the
  // default, so the event tests also show that any configured secret opens the routes.
  Reply Send(std::string method, std::string path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {{"X-API-KEY", "hook-b"}}) {
    platform::httpclient::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api" + path;
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    // Longer than the handler's own deadlines of 2 s per outgoing call, so a stalled fake CRM ends
    // in an answer from the handler and not in a time-out here.
    r.total_timeout = 20s;
    auto reply = client_.Do(r);
    EXPECT_TRUE(reply) << reply.error().message();
    // Without a reply the status is 0, which matches no expected status, so the calling test fails
    // as well.
    if (!reply) return {};
    return {reply->status, reply->body, reply->headers.Get("Content-Type")};
  }
  static std::string ErrorOf(const Reply& r) {
    return std::string(json::parse(r.body).at("error").at("message").as_string());
  }

  // Stores a record with known values: 2 devices, expiry 5'000 ms, details "kept". The tests
  // compare with these to show that an event left a field alone. The e-mail is stored as given, so
  // pass it in lower case, the form the handler looks up.
  DBSubscriber AddSubscriber(std::string email, std::vector<std::string> servers = {},
                             std::vector<IntegrationLink> links = {}) {
    DBSubscriberFields f;
    f.email = std::move(email);
    f.first_name = "Ann";
    f.last_name = "Lee";
    f.sid = ObjectId::Generate().Hex();
    f.status = StatusSubscriber::kActive;
    f.details = "kept";
    f.max_devices_count = 2;
    f.exp_date = platform::record::DateTime::FromUnixMillis(5'000);
    for (const auto& s : servers) f.servers.push_back(*ObjectId::FromHex(s));
    auto created = db_.collection().subscriber_collection.Create({}, f, links);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : DBSubscriber{};
  }
  // Empty both when nobody has that e-mail and when the read fails, so an expected absence does
  // not tell the two apart.
  std::optional<DBSubscriber> Stored(std::string_view email) {
    auto s = db_.collection().subscriber_collection.FindByEmail({}, email);
    if (!s) return std::nullopt;
    return *s;
  }
  std::int64_t Count() {
    auto n = db_.collection().subscriber_collection.handle()->CountDocuments(
        {}, store::testing::Json("{}"));
    // A failed count gives -1, which equals no expected number.
    return n ? *n : -1;
  }
  static std::vector<std::string> Hex(const std::vector<ObjectId>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.Hex());
    return out;
  }

  // The verified flag is a JSON number, 0 or 1, as the events carry it; the bad-body test shows
  // that a string in its place is refused.
  std::string ContactBody(std::string email, std::string old_email = "", int verified = 0,
                          std::string first = "Bea") {
    json::object data{{"email", email},
                      {"email_is_verified", verified},
                      {"demographics", json::object{{"first_name", first}, {"last_name", "Ray"}}},
                      {"location", json::object{{"country", "DE"}}},
                      {"profile", json::object{{"preferred_language", "de"}}},
                      {"phone", "555"}};
    // The member is left out when there is no old address, so a plain create does not carry an
    // empty one.
    if (!old_email.empty()) data["old_email_address"] = old_email;
    return json::serialize(json::object{{"id", "e1"}, {"entity", "contact"}, {"data", data}});
  }
  // The billing date is in seconds and is written even when it is 0, which the events treat as no
  // date. A body without the member has to be written by hand, as the renew test does.
  static std::string ServiceBody(std::string contact, std::vector<std::string> skus,
                                 std::int64_t next_billing = 0) {
    json::array services;
    for (auto& s : skus) services.push_back(json::object{{"product", json::object{{"sku", s}}}});
    return json::serialize(json::object{
        {"data", json::object{{"contact_id", contact},
                              {"next_billing_date", next_billing},
                              {"services", services}}}});
  }

  // Signs whatever claims it is given, including expired or incomplete ones, so a refusal comes
  // from the handler's verifier and not from the signing side.
  std::string Token(json::object claims, std::string_view key = kTokenKey,
                    platform::jwt::Algorithm alg = platform::jwt::Algorithm::kHS256) {
    auto t = platform::jwt::Sign(claims, key, alg);
    EXPECT_TRUE(t);
    return t ? *t : "";
  }

  // Members are destroyed from the last to the first, so the order here counts: the database
  // outlives the creator that refers to its collection, and the creator and payments outlive the
  // handler that points at them.
  store::MongoDataBase db_;
  std::unique_ptr<fake_crm::FakeCrm> a_, b_;
  std::unique_ptr<StoreCreator> creator_;
  FakePayments payments_;
  std::int64_t sku_b_devices_ = 2;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  platform::httpclient::Client client_;
};

// ---- The link

TEST(CrmRecords, ContactReadRefusesDeclaredMembersOfAnotherType) {
  // A null or an unknown member passes, while a declared member of the wrong type refuses the
  // whole contact, even deep inside: a text latitude, a fractional birth year, a number among the
  // sub-industries.
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"email_address":"a@b.c","unknown":[1]})", true},
      {R"({"email_address":"a@b.c","person_name":null,"addresses":[{"lat":1.5,"is_primary":true}]})",
       true},
      {R"({"email_address":5})", false},
      {R"({"email_address":"a@b.c","addresses":"x"})", false},
      {R"({"email_address":"a@b.c","addresses":[{"lat":"1"}]})", false},
      {R"({"email_address":"a@b.c","demographics":{"date_of_birth":{"year":1.5}}})", false},
      {R"({"email_address":"a@b.c","company_profile":{"sub_industries":["a",2]}})", false},
      {R"({"email_address":"a@b.c","total_spend":"10"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeContact(c.body).has_value(), c.ok) << c.body;
}

TEST_F(CrmTest, InstancesByNameAndTheirBaseUrls) {
  // Has to exist before the Build calls below, because the warning about a refused base URL is
  // written while the handler is being built.
  app::testing::CapturedLog log;
  // The entry without a name is passed over, which leaves "a" as the default. "a" comes twice, and
  // its later entry replaces the refused example.com address.
  Build({{"", "https://nameless.example", "", "", ""},
         {"a", "http://example.com", "s", "k", ""},
         {"a", a_->base_url() + "/", "s2", "key-a", ""},
         {"b", "", "", "key-b", ""},
         {"c", "", "", "", ""}},
        b_->base_url());
  EXPECT_EQ(handler_->defaultInstance(), "a");
  EXPECT_EQ(handler_->crmConfigs().at("a").api_secret, "s2");  // the later entry of a name
  // The configured URL ended in "/", the returned one does not; paths can then be appended without
  // a double slash.
  EXPECT_EQ(*handler_->getCrmServerUrl("a"), a_->base_url());
  EXPECT_EQ(*handler_->getCrmServerUrl("b"), b_->base_url());  // the default CRM base URL
  EXPECT_EQ(*handler_->getCrmServerUrl("nowhere"), a_->base_url());

  // Three ways to have no usable URL: plain http to a foreign host, no URL with no default either,
  // and a scheme other than http or https. The loopback host does not excuse ftp.
  Build({{"a", "http://example.com", "", "k", ""},
         {"b", "", "", "key-b", ""},
         {"c", "ftp://127.0.0.1/", "", "k", ""}});
  for (const std::string name : {"a", "c"}) {
    auto url = handler_->getCrmServerUrl(name);
    ASSERT_FALSE(url) << name;
    EXPECT_NE(url.error().message().find("only https, or http to a loopback address"),
              std::string::npos);
  }
  EXPECT_EQ(handler_->getCrmServerUrl("b").error().message(),
            "instance 'b' has no server_url and settings.crm_default_url is empty");
  EXPECT_NE(log.All().find("CRM instance 'a': CRM base URL http://example.com refused"),
            std::string::npos);
  // No call leaves for a refused instance.
  EXPECT_FALSE(handler_->Authenticate("x@example.com", "pw").has_value());
  EXPECT_TRUE(a_->Calls().empty());
}

TEST_F(CrmTest, AuthenticateAsksEachInstanceUntilOneAccepts) {
  Build(TwoInstances());
  b_->AddContact("ann@example.com", "pw-1");
  // "a" answers 500, then garbage, then stalls past the call's deadline: "b" still decides.
  for (auto fault : {fake_crm::Fault::kRefuse, fake_crm::Fault::kGarbage, fake_crm::Fault::kStall}) {
    // "a" comes first by name, so its fault is met on each round before "b" is asked. The stalling
    // round lasts until the 2 s authentication deadline.
    a_->SetFault(fault);
    auto yes = handler_->Authenticate("ann@example.com", "pw-1");
    ASSERT_TRUE(yes) << yes.error().message();
    EXPECT_TRUE(*yes);
  }
  a_->Release();
  a_->SetFault(fake_crm::Fault::kNone);
  auto no = handler_->Authenticate("ann@example.com", "wrong");
  // A refused pair comes back as an error and not as the value false, so a caller has to look at
  // the Result before it looks at the bool.
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(), "authentication failed on all CRM instances");
  const auto calls = b_->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().api_key, "key-b");
  // Compared as parsed JSON, so the order of the members does not matter.
  EXPECT_EQ(json::parse(calls.back().body),
            json::parse(R"({"provider":"EMAIL","username":"ann@example.com","password":"wrong"})"));

  // With no instance configured the walk finds nobody to accept the pair, and the answer is the
  // same refusal as for a wrong password.
  Build({});
  EXPECT_EQ(handler_->Authenticate("ann@example.com", "pw-1").error().message(),
            "authentication failed on all CRM instances");
}

TEST_F(CrmTest, AddContactRegistersOnTheDefaultInstance) {
  Build(TwoInstances());
  brivkit_models::front::SubscriberSignUpFront form;
  form.first_name = "Ann";
  form.email = "Ann@Example.com";
  form.phone = "5551234";
  auto id = handler_->AddContact(&form);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(a_->ContactEmail(*id), "ann@example.com");
  auto body = json::parse(a_->Calls().back().body);
  // The form holds no country code, so "1" is sent with the number unchanged.
  EXPECT_EQ(body.at("phone"), json::parse(R"({"country_code":"1","number":"5551234"})"));
  EXPECT_EQ(body.at("identification").at("password"), "");
  EXPECT_EQ(body.at("accept_terms_&_conditions"), true);

  // Without a phone number the member is left out altogether, not sent with an empty number.
  form.phone = "";
  ASSERT_TRUE(handler_->AddContact(&form));
  EXPECT_FALSE(json::parse(a_->Calls().back().body).as_object().contains("phone"));

  a_->SetRegisterReply(409, "taken");
  EXPECT_EQ(handler_->AddContact(&form).error().message(),
            "CRM API error: 409 Conflict, body: taken");
  form.email = "";
  EXPECT_EQ(handler_->AddContact(&form).error().message(), "email is required");
  // A missing form gets the same answer as an empty e-mail, so a caller need not check the pointer
  // first.
  EXPECT_EQ(handler_->AddContact(nullptr).error().message(), "email is required");
  Build({});
  // The address is filled in again so that the missing instance is the only thing left to complain
  // about.
  form.email = "x@example.com";
  EXPECT_EQ(handler_->AddContact(&form).error().message(), "no CRM instance configured");
}

TEST_F(CrmTest, DeleteContactGoesOnWhenAnInstanceFailsToDelete) {
  Build(TwoInstances());
  a_->AddContact("ann@example.com");
  const std::string on_b = b_->AddContact("ann@example.com");
  // "a" does find the contact and then fails to delete it. That must not end the walk, since the
  // same person is also known to "b".
  a_->SetDeleteStatus(500);
  ASSERT_TRUE(handler_->DeleteContact("ann@example.com"));
  EXPECT_FALSE(b_->ContactEmail(on_b));
  // The first call is the search, and the "@" has to travel as %40 in the query.
  EXPECT_EQ(b_->Calls().front().query, "email_address=ann%40example.com");
  // Nobody knows it: still a success.
  EXPECT_TRUE(handler_->DeleteContact("nobody@example.com"));
  EXPECT_EQ(handler_->DeleteContact("").error().message(), "email is required");
}

TEST_F(CrmTest, ContactReadSkipsFailingInstancesAndHugeReplies) {
  Build(TwoInstances());
  const std::string id = b_->AddContact("ann@example.com");
  // Build leaves max_reply_bytes at its default, so the huge reply is cut off by the 4 MiB limit.
  // An oversized or unreadable reply from "a" counts as a miss, and "b" is asked next.
  for (auto fault : {fake_crm::Fault::kHuge, fake_crm::Fault::kGarbage}) {
    a_->SetFault(fault);
    auto email = handler_->getContactEmail(id);
    ASSERT_TRUE(email) << email.error().message();
    EXPECT_EQ(*email, "ann@example.com");
  }
  b_->SetFault(fake_crm::Fault::kGarbage);
  // "b" does have the contact, but its reply cannot be read; the caller is told "not found" all
  // the same, so this message does not prove that the contact is gone.
  EXPECT_EQ(handler_->getContactEmail(id).error().message(),
            "contact " + id + " not found in any CRM instance");
}

TEST_F(CrmTest, KeyCheckAndThePluginKeyRoute) {
  Build(TwoInstances());
  // A wrong, shortened, empty or missing key gets the same 400 and the same text, so the answer
  // does not tell which it was.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{}, 400},
      {{{"X-API-KEY", ""}}, 400},
      {{{"X-API-KEY", "HOOK-A"}}, 400},  // letter case counts
      {{{"X-API-KEY", "hook-"}}, 400},
      {{{"x-api-key", "hook-b"}}, 200},  // any instance's secret
      {{{"X-API-KEY", "hook-a"}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/plugins/apikeys", "", c.headers);
    ASSERT_EQ(r.status, c.status) << (c.headers.empty() ? "none" : c.headers[0].second);
    if (r.status == 400) {
      EXPECT_EQ(ErrorOf(r), InvalidInput("Validation failed"));
    } else {
      // The answer is the default instance's API secret even when the request carried the webhook
      // secret of "b". It is bare JSON with a line end, without the "data" envelope of the other
      // routes.
      EXPECT_EQ(r.body, "{\"key\":\"secret-a\"}\n");
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
  // An instance with an empty secret admits no empty key.
  Build({{"a", a_->base_url(), "s", "key-a", ""}});
  // Two empty strings are equal, so an instance without a webhook secret must be left out of the
  // comparison; otherwise an empty header would open the routes.
  EXPECT_EQ(Send("POST", "/plugins/apikeys", "", {{"X-API-KEY", ""}}).status, 400);
  Build({});
  EXPECT_EQ(Send("POST", "/plugins/apikeys", "", {{"X-API-KEY", "hook-a"}}).status, 400);
  // This route asks for no key and does not read the body: text that is no JSON is still
  // acknowledged.
  auto ack = Send("POST", "/provisioning/entitlements", "not json", {});
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, R"({"data":null})");
}

// ---- Contact events

TEST_F(CrmTest, ContactCreateMakesOrUpdatesTheSubscriber) {
  Build(TwoInstances());
  auto r = Send("POST", "/crm/events/contact/create", ContactBody("New@Example.com", "", 1));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null})");
  auto made = Stored("new@example.com");
  ASSERT_TRUE(made);
  // The verified flag decides the status of a new subscriber: 1 gives active here, 0 gives not
  // active in the next request.
  EXPECT_EQ(made->status, StatusSubscriber::kActive);
  EXPECT_EQ(made->max_devices_count, 1u);
  EXPECT_EQ(made->first_name, "Bea");
  EXPECT_EQ(made->phone, "555");

  ASSERT_EQ(Send("POST", "/crm/events/contact/create", ContactBody("zero@example.com")).status, 200);
  EXPECT_EQ(Stored("zero@example.com")->status, StatusSubscriber::kNotActive);

  // A known address: the profile follows, nothing else changes, no second subscriber.
  auto ann = AddSubscriber("ann@example.com", {kP1}, {{PP::kStripe, "cus_1", ""}});
  // The flag is 0 in this event, yet the stored status stays active: on a known address, create
  // refreshes the profile and does not take the status from the event.
  ASSERT_EQ(Send("POST", "/crm/events/contact/create", ContactBody("ann@example.com", "", 0, "Anna"))
                .status,
            200);
  auto after = Stored("ann@example.com");
  EXPECT_EQ(after->first_name, "Anna");
  EXPECT_EQ(after->country, "DE");
  EXPECT_EQ(after->status, StatusSubscriber::kActive);
  EXPECT_EQ(after->ilinks, ann.ilinks);
  EXPECT_EQ(after->details, "kept");
  EXPECT_EQ(Hex(after->servers), std::vector<std::string>{kP1});
  // The two subscribers made by the first events, plus Ann, whose record was updated in place.
  EXPECT_EQ(Count(), 3);
  EXPECT_TRUE(payments_.calls.empty());

  // Refusals write nothing.
  auto empty = Send("POST", "/crm/events/contact/create", ContactBody(""));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(ErrorOf(empty), InvalidInput("email is required"));
  // Refuses any new sign-up from here on. The address must be an unknown one, because a known
  // subscriber is updated without asking the creator.
  creator_->refuse = true;
  auto refused = Send("POST", "/crm/events/contact/create", ContactBody("more@example.com"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ErrorOf(refused), Internal("max amount of devices exceeded"));
  EXPECT_EQ(Count(), 3);
}

TEST_F(CrmTest, ContactUpdateByTheOldAddressRefreshesTheLinks) {
  Build(TwoInstances());
  // The second link has an empty customer id, to show that it is still sent to its provider and
  // not skipped.
  auto ann = AddSubscriber("ann@example.com", {}, {{PP::kStripe, "cus_1", ""}, {PP::kMMG, "", ""}});
  // The old address is given in capitals and has to be lower-cased before the lookup; otherwise
  // the record would count as unknown and a second one would be made.
  auto r = Send("PUT", "/crm/events/contact/update",
                ContactBody("ann2@example.com", "ANN@example.com", 0));
  ASSERT_EQ(r.status, 200) << r.body;
  auto after = Stored("ann2@example.com");
  ASSERT_TRUE(after);
  // The same record carries the new address, so whatever refers to the subscriber by id stays
  // valid.
  EXPECT_EQ(after->id, ann.id);
  EXPECT_EQ(after->ilinks, (rec::List<IntegrationLink>{{PP::kStripe, "new-cus_1", ""},
                                                        {PP::kMMG, "new-", ""}}));
  // Both links are refreshed in their stored order, and the provider is given the new address, not
  // the old one.
  EXPECT_EQ(payments_.calls, (std::vector<std::string>{"cus_1/ann2@example.com", "/ann2@example.com"}));

  // Only the country: no provider is asked; an empty e-mail keeps the stored one.
  payments_.calls.clear();
  // Against the record the first update left, this body brings no new name, phone or country; the
  // verified flag is what changed, from 0 to 1.
  std::string body = ContactBody("", "ann2@example.com", 1, "Bea");
  ASSERT_EQ(Send("PUT", "/crm/events/contact/update", body).status, 200);
  EXPECT_TRUE(payments_.calls.empty());
  EXPECT_EQ(Stored("ann2@example.com")->status, StatusSubscriber::kActive);

  // A provider that is not configured: 500 and nothing stored.
  AddSubscriber("pp@example.com", {}, {{PP::kPaypal, "pp1", ""}});
  auto failed = Send("PUT", "/crm/events/contact/update",
                     ContactBody("pp@example.com", "", 0, "Other"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(ErrorOf(failed), Internal("External service unavailable"));
  // The providers are asked before the record is written, so a failure leaves the old name in
  // place and not a half-applied change. The provider's own words do not reach the caller either.
  EXPECT_EQ(Stored("pp@example.com")->first_name, "Ann");

  auto neither = Send("PUT", "/crm/events/contact/update", ContactBody(""));
  EXPECT_EQ(neither.status, 400);
  EXPECT_EQ(ErrorOf(neither),
            InvalidInput("both old_email_address and email are empty, cannot identify subscriber"));

  // Unknown: made anew with the new address.
  ASSERT_EQ(Send("PUT", "/crm/events/contact/update",
                 ContactBody("fresh@example.com", "gone@example.com"))
                .status,
            200);
  EXPECT_TRUE(Stored("fresh@example.com"));
  // The renamed Ann, the Paypal subscriber and the fresh one; the rename added no record.
  EXPECT_EQ(Count(), 3);
}

TEST_F(CrmTest, ContactDeleteRemovesTheOwnersLinkAndTheRecord) {
  Build(TwoInstances());
  auto ann = AddSubscriber("ann@example.com");
  brivkit_models::DBProviderFields owner;
  owner.email = "owner@example.com";
  // The provider keeps its subscribers as a list of ids, so deleting the record alone would leave
  // an id that leads nowhere.
  owner.subscribers = {ann.id};
  ASSERT_TRUE(db_.collection().providers_collection.Create({}, owner));
  auto body = ContactBody("ann@example.com");
  ASSERT_EQ(Send("DELETE", "/crm/events/contact/delete", body).status, 200);
  EXPECT_FALSE(Stored("ann@example.com"));
  EXPECT_TRUE(db_.collection().providers_collection.FindByEmail({}, "owner@example.com")
                  ->subscribers.empty());
  // A repeated delete finds nobody and is still acknowledged, so the CRM may send the same event
  // twice.
  auto again = Send("DELETE", "/crm/events/contact/delete", body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"data":null})");
}

// Bodies the events refuse before anything is read or written.
TEST_F(CrmTest, BadEventBodiesWriteNothing) {
  Build(TwoInstances());
  AddSubscriber("ann@example.com", {kP1});
  // A contact that exists and has a subscriber, so the service events below are refused for their
  // body or SKU and are not simply acknowledged as events of a stranger.
  const std::string contact = b_->AddContact("ann@example.com");
  // Some rows sit just past a limit: the 2 << 20 letters are 2 MiB against a body limit of 1 MiB,
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, and the "{}" after a
  // complete document is trailing text. One unknown SKU refuses the event even when the SKU before
  // it is known.
  struct Case {
    std::string method, path, body;
    std::string detail;
  } cases[] = {
      {"POST", "/crm/events/contact/create", R"({"data":{"email":5}})", "Failed to parse request"},
      {"POST", "/crm/events/contact/create", R"({"data":{"email_is_verified":"1"}})",
       "Failed to parse request"},
      {"POST", "/crm/events/contact/create", "[1,2", "Failed to parse request"},
      {"POST", "/crm/events/contact/create", "{\"data\":{\"email\":\"" + std::string(2 << 20, 'a') + "\"}}",
       "Failed to parse request"},
      {"PUT", "/crm/events/contact/update", R"({"data":{"demographics":[]}})",
       "Failed to parse request"},
      {"POST", "/crm/events/service/add", R"({"data":{"services":{}}})", "Failed to parse request"},
      // Declared members the link does not read must still be of their type.
      {"POST", "/crm/events/contact/create", R"({"data":{"email":"x@example.com","created_by":"me"}})",
       "Failed to parse request"},
      {"POST", "/crm/events/service/renew",
       R"({"data":{"contact_id":"x","subscription":{"state":5}}})", "Failed to parse request"},
      {"POST", "/crm/events/service/add",
       R"({"data":{"contact_id":"x","services":[{"product":{"sku":"SKU-A","type":{"id":1}}}]}})",
       "Failed to parse request"},
      {"POST", "/crm/events/service/add", R"({"data":{"services":[{"product":{"sku":7}}]}})",
       "Failed to parse request"},
      {"POST", "/crm/events/service/add", ServiceBody(contact, {"SKU-A"}) + "{}",
       "Failed to parse request"},
      {"POST", "/crm/events/service/renew",
       R"({"data":{"contact_id":"x","next_billing_date":9007199254740993}})",
       "Failed to parse request"},
      {"POST", "/crm/events/service/renew",
       R"({"data":{"contact_id":"x","next_billing_date":1.5}})", "Failed to parse request"},
      {"POST", "/crm/events/service/add", ServiceBody(contact, {"SKU-A", "NOPE"}),
       "unknown subscription SKU: NOPE"},
      {"POST", "/crm/events/service/cancel", ServiceBody(contact, {"NOPE"}),
       "unknown subscription SKU: NOPE"},
      {"POST", "/crm/events/service/add", ServiceBody(contact, {"SKU-BAD"}),
       "error creating object id from hex"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(ErrorOf(r), InvalidInput(c.detail)) << c.body.substr(0, 80);
    // Without the key: refused first.
    auto unkeyed = Send(c.method, c.path, c.body, {});
    // The same bad body without a key gives the key error, which shows that the key is checked
    // before the body is parsed.
    EXPECT_EQ(ErrorOf(unkeyed), InvalidInput("Validation failed"));
  }
  // Declared members of their own types, nulls and unknown keys pass.
  const std::string full = R"({"data":{"contact_id":")" + contact +
                           R"(","next_billing_date":7,"custom":1,"devices":[{"product":{}}],)"
                           R"("financials":null,"products":[{"device_ids":[1,"a"]}]}})";
  EXPECT_EQ(Send("POST", "/crm/events/service/renew", full).status, 200);
  auto ann = Stored("ann@example.com");
  // The event's 7 seconds are stored as 7'000 milliseconds.
  EXPECT_EQ(ann->exp_date.UnixMillis(), 7'000);
  // Puts back the expiry that the accepted renewal moved, so the checks below speak for the
  // refused events again.
  ASSERT_TRUE(db_.collection().subscriber_collection.UpdateExpTimeSubscriber(
      {}, ann->id, platform::record::DateTime::FromUnixMillis(5'000)));
  ann = Stored("ann@example.com");
  EXPECT_EQ(Hex(ann->servers), std::vector<std::string>{kP1});
  EXPECT_EQ(ann->max_devices_count, 2u);
  EXPECT_EQ(ann->exp_date.UnixMillis(), 5'000);
  EXPECT_EQ(Count(), 1);
}

// ---- Service events

TEST_F(CrmTest, ServiceAddGrantsTheSkusPackagesAndDevices) {
  Build(TwoInstances());
  AddSubscriber("ann@example.com", {kP2});
  // The contact is known to "b" only; "a" refuses.
  a_->SetFault(fake_crm::Fault::kRefuse);
  // The CRM holds the address in capitals while the subscriber is stored in lower case; the event
  // finds the record only if the address is lower-cased after it is read.
  const std::string contact = b_->AddContact("ANN@example.com");
  // The rows run in order on one subscriber, so a row starts from what the last one left. The
  // device figures fit a start of 1 that SKU-A's 3 replaces and SKU-B's 2 adds to: no SKU gives 1,
  // SKU-B alone 1 + 2 = 3, both 3 + 2 = 5.
  struct Case {
    std::vector<std::string> skus;
    std::int64_t next_billing;
    std::vector<std::string> servers;
    std::uint64_t devices;
    std::int64_t exp_ms;
  } cases[] = {
      {{"SKU-A", "SKU-B"}, 1'900'000'000, {kP2, kP1, kP3}, 5, 1'900'000'000'000},  // min(3+2, 5)
      {{"SKU-A", "SKU-B"}, 0, {kP2, kP1, kP3}, 5, 1'900'000'000'000},  // no repeats; date stays
      {{}, -5, {kP2, kP1, kP3}, 1, 1'900'000'000'000},
      {{"SKU-B"}, 1, {kP2, kP1, kP3}, 3, 1'000},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "/crm/events/service/activate", ServiceBody(contact, c.skus, c.next_billing));
    ASSERT_EQ(r.status, 200) << r.body;
    auto s = Stored("ann@example.com");
    // The order counts too: kP2 was held before and keeps its place, new packages are appended,
    // and a package already held is not added twice.
    EXPECT_EQ(Hex(s->servers), c.servers);
    EXPECT_EQ(s->max_devices_count, c.devices);
    // A billing date above zero is taken over even if it is earlier, as the last row shows by
    // moving the expiry back to 1'000 ms; zero or less leaves it alone.
    EXPECT_EQ(s->exp_date.UnixMillis(), c.exp_ms);
    EXPECT_EQ(s->details, "kept");
  }
  // A contact nobody knows, or an e-mail without subscriber: acknowledged, nothing changes.
  const std::string stranger = b_->AddContact("stranger@example.com");
  for (const std::string& id : {std::string("c999"), stranger}) {
    // The subscriber is looked for first: an unknown SKU of an unknown one is acknowledged.
    auto r = Send("POST", "/crm/events/service/add", ServiceBody(id, {"SKU-A", "NOPE"}, 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":null})");
  }
  // A service event does not make a subscriber, unlike a contact event.
  EXPECT_EQ(Count(), 1);
}

TEST_F(CrmTest, ServiceAddCountsOnlyThisEventsServices) {
  // With 1 device for SKU-B the expected sum, 3 + 1 = 4, stays below the ceiling of 5. Adding the
  // stored 2 devices, or counting SKU-B once per package, would reach the ceiling and show up as
  // 5.
  sku_b_devices_ = 1;
  Build(TwoInstances());
  AddSubscriber("ann@example.com");
  const std::string contact = b_->AddContact("ann@example.com");
  ASSERT_EQ(Send("POST", "/crm/events/order/complete", ServiceBody(contact, {"SKU-A", "SKU-B"}))
                .status,
            200);
  EXPECT_EQ(Stored("ann@example.com")->max_devices_count, 4u);
}

TEST_F(CrmTest, ServiceDeleteRemovesAndRecountsWithoutCeiling) {
  Build(TwoInstances());
  AddSubscriber("ann@example.com", {kP1, kP2, kP3});
  const std::string contact = b_->AddContact("ann@example.com");
  // An SKU none of whose packages are held: nothing removed, the recount 3 + 2 + 2.
  ASSERT_EQ(Send("POST", "/crm/events/service/pause", ServiceBody(contact, {})).status, 200);
  // Even an event without services triggers the recount. Unlike the grant it goes by package held,
  // so SKU-B counts twice, and the 7 is not cut down to 5.
  EXPECT_EQ(Stored("ann@example.com")->max_devices_count, 7u);
  ASSERT_EQ(Send("POST", "/crm/events/service/delete", ServiceBody(contact, {"SKU-B"}, 1)).status,
            200);
  auto s = Stored("ann@example.com");
  // Both packages of the SKU go, and the recount is left with the 3 devices of kP1.
  EXPECT_EQ(Hex(s->servers), std::vector<std::string>{kP1});
  EXPECT_EQ(s->max_devices_count, 3u);
  EXPECT_EQ(s->exp_date.UnixMillis(), 5'000);  // delete never moves the date
}

TEST_F(CrmTest, RenewWritesTheExpiryAlone) {
  Build(TwoInstances());
  auto ann = AddSubscriber("ann@example.com", {kP1}, {{PP::kStripe, "cus_1", ""}});
  const std::string contact = b_->AddContact("ann@example.com");
  for (std::int64_t none : {std::int64_t{0}, std::int64_t{-1}}) {
    ASSERT_EQ(Send("POST", "/crm/events/service/renew", ServiceBody(contact, {}, none)).status, 200);
    EXPECT_EQ(Stored("ann@example.com")->exp_date.UnixMillis(), 5'000);
  }
  // A body without the billing date behaves like one with 0: acknowledged, and the expiry stays.
  ASSERT_EQ(Send("POST", "/crm/events/service/renew",
                 R"({"data":{"contact_id":")" + contact + R"("}})")
                .status,
            200);
  // The date is the last second of the year 9999, and it has to survive the step from seconds to
  // milliseconds. The unknown SKU does no harm, because a renewal does not look its services up.
  ASSERT_EQ(
      Send("POST", "/crm/events/service/renew", ServiceBody(contact, {"NOPE"}, 253'402'300'799))
          .status,
      200);
  auto s = Stored("ann@example.com");
  EXPECT_EQ(s->exp_date.UnixMillis(), 253'402'300'799'000);
  EXPECT_EQ(s->ilinks, ann.ilinks);
  EXPECT_EQ(s->max_devices_count, 2u);
  EXPECT_EQ(Hex(s->servers), std::vector<std::string>{kP1});
}

// ---- The expiry sync

TEST_F(CrmTest, SyncWalksEveryPageOfEveryInstance) {
  Build(TwoInstances());
  // "a": 250 subscriptions over three pages; a contact only "b" knows; the special cases.
  const std::string ann = b_->AddContact("Ann@example.com");
  const std::string bob = a_->AddContact("bob@example.com");
  AddSubscriber("ann@example.com", {kP1}, {{PP::kStripe, "cus_1", ""}});
  AddSubscriber("bob@example.com");
  AddSubscriber("same@example.com");
  const std::string same = a_->AddContact("same@example.com");
  // Filler whose contact nobody knows. Together with the five below it makes 250 subscriptions,
  // that is pages of 100, 100 and 50.
  for (int i = 0; i < 245; ++i) a_->AddSubscription({"n" + std::to_string(i), "c-none", "ACTIVE", 1});
  a_->AddSubscription({"s-ann", ann, "ACTIVE", 1'900'000'000});
  // The state is compared with its letter case: "active" is not "ACTIVE", so this date must not
  // reach Bob. Nor must the missing date or the negative one below.
  a_->AddSubscription({"s-bob-lower", bob, "active", 1'900'000'000});
  a_->AddSubscription({"s-bob-null", bob, "ACTIVE", std::nullopt});
  a_->AddSubscription({"s-bob-zero", bob, "ACTIVE", -7});
  a_->AddSubscription({"s-same", same, "ACTIVE", 5});  // the stored instant: no write
  b_->SetFault(fake_crm::Fault::kRefuse);              // "b"'s pages fail; contact reads too
  app::testing::CapturedLog log;
  // The first run meets a broken "b" and the second a working one. "a" is walked to its end both
  // times, so one failing instance does not stop the others.
  handler_->SyncExpDates();
  // "b" refused its contact reads too, so "ann" (known to "b" only) stays.
  EXPECT_EQ(Stored("ann@example.com")->exp_date.UnixMillis(), 5'000);
  b_->SetFault(fake_crm::Fault::kNone);
  handler_->SyncExpDates();
  auto s = Stored("ann@example.com");
  EXPECT_EQ(s->exp_date.UnixMillis(), 1'900'000'000'000);
  EXPECT_EQ(s->details, "kept");
  EXPECT_EQ(Hex(s->servers), std::vector<std::string>{kP1});
  EXPECT_EQ(Stored("bob@example.com")->exp_date.UnixMillis(), 5'000);
  std::vector<std::string> pages;
  for (const auto& c : a_->Calls())
    if (c.path == "/backoffice/v2/subscriptions") pages.push_back(c.query);
  // Three pages in each of the two runs, and no fourth request after the short page.
  EXPECT_EQ(pages, (std::vector<std::string>{"page=1&size=100", "page=2&size=100",
                                             "page=3&size=100", "page=1&size=100",
                                             "page=2&size=100", "page=3&size=100"}));
  const std::string text = log.All();
  EXPECT_NE(text.find("CRM SYNC [b]: failed to fetch subscriptions page 1: CRM API error: 500 "
                      "Internal Server Error"),
            std::string::npos);
  EXPECT_NE(text.find("CRM SYNC: instance 'a' completed, updated 1 subscribers"), std::string::npos);
  EXPECT_NE(text.find("CRM SYNC: all instances completed, total updated 1 subscribers"),
            std::string::npos);
  EXPECT_EQ(text.find("updated same@example.com"), std::string::npos);
}

TEST_F(CrmTest, SyncStopsAtThePageCapAndOnCancel) {
  Build(TwoInstances());
  a_->AddSubscription({"s1", "c-none", "ACTIVE", 1});
  // The fake reports more pages without end and repeats its one subscription. With max_pages at 5
  // that makes five list reads and five detail reads, ten calls in all.
  a_->SetFault(fake_crm::Fault::kEndless);
  app::testing::CapturedLog log;
  EXPECT_EQ(handler_->syncInstanceExpDates("a"), 0);
  EXPECT_EQ(a_->CallCount("/backoffice/v2/subscriptions"), 10u);  // 5 pages, 5 details
  EXPECT_NE(log.All().find("CRM SYNC [a]: stopped after 5 pages"), std::string::npos);

  // A stalled CRM: the cancel ends the call under way.
  a_->SetFault(fake_crm::Fault::kStall);
  // The sync above already called this path, so the wait below has to look for a rise over this
  // number.
  const std::size_t before = a_->CallCount("/backoffice");
  // On a thread of its own, because SyncExpDates returns only when the run is over, and the cancel
  // has to come from outside while it waits.
  std::thread run([&] { handler_->SyncExpDates(); });
  // The stalled page read has arrived (bounded by the test's own time-out).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Cancelling before the page read has arrived would only show that a run can end before its
  // first call, not that a call under way is cut short.
  while (a_->CallCount("/backoffice") == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_GT(a_->CallCount("/backoffice"), before);
  // Sets the stop flag of this handler, which is why the page-cap run comes first in the test.
  handler_->CancelSync();
  run.join();
  a_->Release();
}

// ---- The device API

TEST_F(CrmTest, DeviceListAndRemovalBehindTheCrmToken) {
  Build(TwoInstances());
  auto ann = AddSubscriber("ann@example.com");
  brivkit_models::DBDevice tv;
  tv.id = ObjectId::Generate();
  tv.name = "TV";
  ASSERT_TRUE(db_.collection().subscriber_collection.AddDeviceToSubscriber({}, ann.id, tv));
  AddSubscriber("empty@example.com");
  // The token spells the address with a capital; the subscriber is found only if it is lower-cased
  // first.
  const json::object good{{"email", "Ann@example.com"}, {"exp", 1'900'000'000}};
  const std::string token = Token(good);
  // Each copy differs from the good token in a single claim, so its refusal can have no other
  // cause.
  json::object expired = good, no_exp = good, no_email = good, later = good;
  expired["exp"] = 1'700'000'000;
  no_exp.erase("exp");
  no_email.erase("email");
  // "nbf" lies 100'000'000 s after the fixed clock, so the token is not valid yet although it has
  // not expired.
  later["nbf"] = 1'900'000'000;
  json::object nobody = good;
  nobody["email"] = "nobody@example.com";
  // A token that declares no algorithm and ends in an empty signature. It has to be refused on the
  // header's word, since its claims are good.
  const std::string none_alg =
      platform::crypto::Base64Encode(R"({"alg":"none","typ":"JWT"})",
                                     platform::crypto::Base64Variant::kRawUrl) +
      "." + platform::crypto::Base64Encode(json::serialize(good), platform::crypto::Base64Variant::kRawUrl) +
      ".";
  // The header must be two words parted by a single space: a missing token, a second space or a
  // third word refuses it. The HS512 token has the right key and still fails, because the
  // configured method decides and not the one the token names.
  const std::string refused[] = {
      "", "Bearer", "Bearer  " + token, "Bearer " + token + " x", "Bearer " + Token(expired),
      "Bearer " + Token(no_exp), "Bearer " + Token(no_email), "Bearer " + Token(later),
      "Bearer " + Token(nobody), "Bearer " + Token(good, "other-key"),
      "Bearer " + Token(good, kTokenKey, platform::jwt::Algorithm::kHS512), "Bearer " + none_alg,
  };
  for (const auto& auth : refused) {
    auto r = Send("GET", "/crm/subscriber/devices", "", {{"authorization", auth}});
    EXPECT_EQ(r.status, 400) << auth;
    EXPECT_EQ(ErrorOf(r), InvalidInput("Validation failed")) << auth;
    EXPECT_EQ(Send("DELETE", "/crm/subscriber/devices/" + tv.id.Hex(), "", {{"authorization", auth}})
                  .status,
              400);
  }
  // The first word is not compared with "Bearer"; any scheme word passes as long as the token
  // after it is valid.
  auto list = Send("GET", "/crm/subscriber/devices", "", {{"Authorization", "Anything " + token}});
  ASSERT_EQ(list.status, 200) << list.body;
  auto devices = json::parse(list.body).at("data").at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].at("id").as_string(), tv.id.Hex());
  // The "sid" of a listed device is the id of the subscriber's record, not the record's own sid
  // field, which AddSubscriber fills with a different value.
  EXPECT_EQ(devices[0].at("sid").as_string(), ann.id.Hex());
  auto empty = Send("GET", "/crm/subscriber/devices", "",
                    {{"authorization", "Bearer " + Token({{"email", "empty@example.com"},
                                                          {"exp", 1'900'000'000}})}});
  // A subscriber without devices gets an empty list, not null and not an error.
  EXPECT_EQ(empty.body, R"({"data":{"devices":[]}})");

  auto bad = Send("DELETE", "/crm/subscriber/devices/xyz", "", {{"authorization", "B " + token}});
  EXPECT_EQ(bad.status, 400);
  // The token is valid here, so the complaint is about the malformed id, and it uses the
  // query-parameter error instead of the invalid-input one.
  EXPECT_EQ(ErrorOf(bad), common::MakeErrorJsonInvalidQueryParams("Validation failed").message);
  auto missing = Send("DELETE", "/crm/subscriber/devices/" + ObjectId::Generate().Hex(), "",
                      {{"authorization", "B " + token}});
  EXPECT_EQ(missing.status, 500);
  // A well-formed id that the subscriber does not have is answered as a failed database operation,
  // not as a 400 or 404.
  EXPECT_EQ(ErrorOf(missing), Internal("Database operation failed"));
  auto removed = Send("DELETE", "/crm/subscriber/devices/" + tv.id.Hex(), "",
                      {{"authorization", "B " + token}});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"data":null})");
  EXPECT_TRUE(Stored("ann@example.com")->devices.empty());

  // An empty key refuses every token.
  Build(TwoInstances(), "", "HS256", "");
  // The same token was accepted above; only the verifier's key has changed.
  EXPECT_EQ(Send("GET", "/crm/subscriber/devices", "", {{"authorization", "Bearer " + token}}).status,
            400);
}

// RS256 tokens verify under the PEM public key; an HMAC token made with that PEM text as its
// secret (the classic confusion) is refused.
TEST_F(CrmTest, Rs256TokensUnderAPemPublicKey) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free releases
  // it.
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  const json::object claims{{"email", "ann@example.com"}, {"exp", 1'900'000'000}};
  // JWT parts use the URL alphabet without padding; "=" signs at the end would make the token
  // malformed.
  const auto b64 = [](std::string_view s) {
    return platform::crypto::Base64Encode(s, platform::crypto::Base64Variant::kRawUrl);
  };
  const std::string input = b64(R"({"alg":"RS256","typ":"JWT"})") + "." + b64(json::serialize(claims));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // With no output buffer this call only reports how much room the signature may need; the second
  // call writes it and sets the real length.
  ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  std::string sig(len, '\0');
  ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // Cut to the length the signing call reported, because the buffer was sized for the maximum.
  const std::string token = input + "." + b64(sig.substr(0, len));

  Build(TwoInstances(), "", "RS256", pem);
  AddSubscriber("ann@example.com");
  EXPECT_EQ(Send("GET", "/crm/subscriber/devices", "", {{"authorization", "Bearer " + token}}).status,
            200);
  // Token signs with HS256, using the PEM text as the shared secret. A verifier that followed the
  // token's header would accept it, since the public key is known to everybody.
  EXPECT_EQ(Send("GET", "/crm/subscriber/devices", "",
                 {{"authorization", "Bearer " + Token(claims, pem)}})
                .status,
            400);
  // An unusable key or method is reported when the verifier is made, so it shows at start and not
  // at the first request.
  EXPECT_EQ(TokenVerifier::New("not a key", "RS256").error().message(),
            "crm_token_key is not a PEM public key");
  EXPECT_EQ(TokenVerifier::New("k", "none").error().message(),
            "crm_token_method none is not one of HS256, HS384, HS512, RS256");
  // The last two arguments are the player and panel keys. Either one being equal is enough to
  // refuse, so both positions are tried; a shared key would let a token of one kind pass as
  // another.
  EXPECT_EQ(NewTokenVerifier("same", "HS256", "same", "other").error().message(),
            "crm_token_key must differ from the player and panel keys");
  EXPECT_EQ(NewTokenVerifier("same", "HS256", "other", "same").error().message(),
            "crm_token_key must differ from the player and panel keys");
}

// Events of one subscriber run one at a time: concurrent renewals and service adds never lose
// each other's fields.
TEST_F(CrmTest, ConcurrentEventsOfOneSubscriberKeepEveryChange) {
  Build(TwoInstances());
  AddSubscriber("ann@example.com");
  const std::string contact = b_->AddContact("ann@example.com");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      // Four threads add kP1 and four add kP2 and kP3, so neighbouring events want to write
      // different lists to the same record.
      const std::string sku = i % 2 ? "SKU-A" : "SKU-B";
      EXPECT_EQ(Send("POST", "/crm/events/service/add", ServiceBody(contact, {sku})).status, 200);
    });
  }
  for (auto& t : threads) t.join();
  // Three packages and no more: a lost write would leave one out, and a repeated add would list
  // one twice.
  EXPECT_EQ(Stored("ann@example.com")->servers.size(), 3u);
}

}  // namespace
}  // namespace crm
