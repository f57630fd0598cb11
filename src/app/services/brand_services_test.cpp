/*
 * Runs a real service set against local fake payment and lookup servers and checks what it answers
 * after creation, after a brand update and after Stop. The fixture starts fresh fakes for each
 * test and points the shared options at them, so a test adjusts the options first and then builds
 * its set from them. Saves follow the panel's path: forms become payment entries through the
 * running clients, and the brand made of those entries is handed to Update. Recorded provider
 * calls and captured log lines show effects that the return values do not carry. The last two
 * tests use threads to hold a call open, or keep reading, while the set is swapped.
 */
#include "src/app/services/brand_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/platform/log/log.h"
#include "src/app/common/reply.h"
#include "src/app/handler/brand/handler.h"
#include "tests/support/fake_payments/fake_paypal.h"
#include "tests/support/fake_payments/fake_stripe.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace services {
namespace {

namespace models = brivkit_models;
namespace front = brivkit_models::front;
namespace hts = http_test_server;
using brivkit::front::PaypalMode;

constexpr std::string_view kStripeHook = "https://tv.example/panel_pro/api/webhooks/stripe";
constexpr std::string_view kPayPalHook = "https://tv.example/panel_pro/api/webhooks/paypal";
// A frozen clock lets expiry dates be compared exactly, as now plus a number of hours times kHour.
constexpr quenkit::UtcTimeMsec kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;
// Upper bound for waits between threads, not a delay: a wait ends as soon as its condition holds,
// and the full time passes only when something is stuck.
constexpr auto kDeadline = std::chrono::seconds(30);

// Derives the other keys from the secret, so "sk_a" gives "pk_sk_a" and "whsec_sk_a". An empty
// webhook id describes an entry that has no registered endpoint.
models::Payment StripeEntry(std::string secret, std::string webhook_id = "") {
  models::Payment p;
  p.type = PaymentProvider::kStripe;
  p.stripe =
      models::PaymentStripeData{"pk_" + secret, secret, "whsec_" + secret, std::move(webhook_id)};
  return p;
}
// The credentials must match the client that SetUp registers with the PayPal fake, and those in
// PayPalForm.
models::Payment PayPalEntry(std::string webhook_id = "") {
  models::Payment p;
  p.type = PaymentProvider::kPaypal;
  p.paypal =
      models::PaymentPaypalData{"pp-a", "pp-secret", PaypalMode::kSandbox, std::move(webhook_id)};
  return p;
}
// An empty secret is a meaningful input here: such an entry is passed over when the webhook secret
// is picked.
models::Payment HelioEntry(std::string secret) {
  models::Payment p;
  p.type = PaymentProvider::kHelio;
  p.helio = models::PaymentHelioData{"helio-key", std::move(secret)};
  return p;
}
models::Payment MMGEntry() {
  models::Payment p;
  p.type = PaymentProvider::kMMG;
  p.mmg = models::PaymentMMGData{"M", "Shop", "C", "S", "PUB", "PRIV", true};
  return p;
}
// Sets the type but leaves the section for that type absent, as in an incomplete brand file. Tests
// use it to show that the type alone configures nothing.
models::Payment Bare(PaymentProvider type) {
  models::Payment p;
  p.type = type;
  return p;
}

// Starting from the default brand keeps the other sections on their fallbacks, so a test sees the
// effect of the payments alone.
brand::Brand BrandWith(std::vector<models::Payment> payments) {
  brand::Brand b = brand::DefaultBrand();
  b.payments = std::move(payments);
  return b;
}

// A form carries keys but neither webhook id nor endpoint secret. Those two appear in the entry
// that PreparePaymentsWithWebhooks returns.
front::PaymentFront StripeForm(std::string secret) {
  front::PaymentFront f;
  f.type = PaymentProvider::kStripe;
  f.stripe = front::PaymentStripeDataFront{"pk_" + secret, secret};
  return f;
}
front::PaymentFront PayPalForm() {
  front::PaymentFront f;
  f.type = PaymentProvider::kPaypal;
  f.paypal = front::PaymentPaypalDataFront{"pp-a", "pp-secret", PaypalMode::kSandbox};
  return f;
}

// Collects the log lines of one test.
class CapturedLog {
 public:
  // Redirects the process-wide default logger and keeps the former sink, which the destructor puts
  // back. Instances must therefore end in reverse order of creation, which block scope gives, and
  // logging done before construction is not seen.
  CapturedLog() : sink_(std::make_shared<platform::log::MemorySink>()) {
    previous_ = platform::log::Default().SetOutput(sink_);
  }
  ~CapturedLog() { platform::log::Default().SetOutput(previous_); }
  // Matches a fragment within a single line, so a timestamp or prefix around the message does not
  // matter, but text spread over two lines is not found.
  bool Contains(std::string_view text) const {
    for (const auto& line : sink_->Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<platform::log::MemorySink> sink_;
  std::shared_ptr<platform::log::Sink> previous_;
};

// Owns the fakes and the options. A service set is a local of the test body and so is destroyed
// before the fakes it talks to.
class BrandServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stripe = fake_payments::FakeStripe::Start();
    auto paypal = fake_payments::FakePayPal::Start();
    ASSERT_TRUE(stripe && paypal);
    stripe_ = std::move(*stripe);
    paypal_ = std::move(*paypal);
    // Two accepted Stripe keys let a test change keys between saves and see which of them a later
    // request used.
    stripe_->AddKey("sk_a");
    stripe_->AddKey("sk_b");
    paypal_->AddClient("pp-a", "pp-secret");
    options_.payments.stripe.base_url = stripe_->base_url();
    // Both modes lead to the same fake, so no PayPal call can leave the machine whichever mode an
    // entry has.
    options_.payments.paypal.sandbox_base_url = paypal_->base_url();
    options_.payments.paypal.live_base_url = paypal_->base_url();
    options_.now = [] { return kNow; };
  }

  // The options are passed by value at this point: changes a test makes to options_ must come
  // before this call and do not reach a set that already exists.
  std::unique_ptr<BrandServices> Make(const brand::Brand& b,
                                      std::optional<store::BroadcastCollection> repo = {}) {
    return BrandServices::New(b, std::move(repo), options_);
  }

  // What the panel's save does: prepare the entries against the running clients, then rebuild.
  brand::Brand Save(BrandServices& services, std::vector<front::PaymentFront> forms) {
    // The order matters: preparing needs the clients of the set still running, to keep or register
    // endpoints, while Update replaces those clients and retires what the new entries dropped. If
    // preparing fails, the failure is recorded and the set is updated with no payments, so callers
    // check the entries before indexing them.
    auto entries = services.PreparePaymentsWithWebhooks(forms, kStripeHook, kPayPalHook);
    EXPECT_TRUE(entries) << entries.error().message();
    brand::Brand b = BrandWith(entries ? *entries : std::vector<models::Payment>{});
    services.Update(b);
    return b;
  }

  // Counts recorded requests by HTTP method; the comparison adds 1 for a match and 0 otherwise.
  std::size_t StripeCalls(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& c : stripe_->Calls()) n += c.method == method;
    return n;
  }

  std::unique_ptr<fake_payments::FakeStripe> stripe_;
  std::unique_ptr<fake_payments::FakePayPal> paypal_;
  Options options_;
};

TEST_F(BrandServicesTest, ClientsAndValuesFromTheBrand) {
  // Mixes duplicates, empty secrets and missing sections so that one brand shows the differing
  // rules: the later Stripe entry wins, while for Helio the first usable secret does.
  brand::Brand b =
      BrandWith({StripeEntry("sk_1"), Bare(PaymentProvider::kPaypal), StripeEntry("sk_2", "we_2"),
                 HelioEntry(""), HelioEntry("h2"), MMGEntry(), Bare(PaymentProvider::kMMG),
                 HelioEntry("h3"), Bare(PaymentProvider::kTelegram)});
  b.view_host = "cdn.tv.example";
  b.sso = brand::SSOConfig{"https://partner.example", "wallet-1"};
  auto services = Make(b);

  auto providers = services->GetConfiguredProviders();
  // Sorted because the test does not depend on the order in which providers are reported. The
  // result holds 0 for Stripe and 8 for MMG; Helio and Telegram entries produce no client and do
  // not appear.
  std::sort(providers.begin(), providers.end());
  EXPECT_EQ(providers, (std::vector<int>{0, 8}));
  // Two Stripe entries: the second one's client.
  auto stripe = services->GetPaymentAsStripe();
  ASSERT_NE(stripe, nullptr);
  EXPECT_EQ(stripe->SecretKey(), "sk_2");
  EXPECT_EQ(stripe->WebhookId(), "we_2");
  // Compares pointers: the general lookup and the typed one must hand out the same client object,
  // not two equal ones.
  EXPECT_EQ(services->GetPayment(PaymentProvider::kStripe), stripe);
  // A PayPal entry without its section gives no client.
  EXPECT_EQ(services->GetPaymentAsPayPal(), nullptr);
  EXPECT_EQ(services->GetPayment(PaymentProvider::kPaypal), nullptr);
  // A later MMG entry without its section does not replace the client.
  auto mmg = services->GetPaymentAsMMG();
  ASSERT_NE(mmg, nullptr);
  EXPECT_EQ(mmg->Settings().merchant_id, "M");
  EXPECT_EQ(services->GetPayment(PaymentProvider::kHelio), nullptr);
  EXPECT_EQ(services->GetPayment(PaymentProvider::kTelegram), nullptr);

  // The entries hold "", "h2" and "h3" in that order: the empty one is skipped, "h2" is taken and
  // "h3" is never reached.
  EXPECT_EQ(services->GetHelioWebhookSecret(), "h2");
  EXPECT_EQ(services->GetViewHost(), "cdn.tv.example");
  ASSERT_TRUE(services->GetSSO());
  EXPECT_EQ(services->GetSSO()->host, "https://partner.example");
  EXPECT_EQ(services->GetSSO()->wallet_address, "wallet-1");
  EXPECT_TRUE(stripe_->Calls().empty());  // building talks to no provider
}

TEST_F(BrandServicesTest, HelioSecretIsTheFirstNonEmptyOne) {
  struct Case {
    const char* name;
    std::vector<models::Payment> payments;
    std::optional<std::string> secret;
  } cases[] = {
      {"no entries", {}, std::nullopt},
      {"first without, second with", {HelioEntry(""), HelioEntry("s2")}, "s2"},
      {"both set", {HelioEntry("s1"), HelioEntry("s2")}, "s1"},
      {"entry without its section", {Bare(PaymentProvider::kHelio)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set is a temporary that lasts until the end of the statement, so nothing carries over
    // between cases.
    EXPECT_EQ(Make(BrandWith(c.payments))->GetHelioWebhookSecret(), c.secret);
  }
}

// A hand edit of the brand file since the last reload: the save keeps the secrets and carries
// over what its form cannot express from the file, not from the running set.
TEST_F(BrandServicesTest, SaveTakesStoredValuesFromTheFileOnDisk) {
  std::string dir = (std::filesystem::temp_directory_path() / "brand-services-XXXXXX").string();
  // mkdtemp writes the generated name over the X characters in place, so dir holds the real path
  // only after this call and path must be built later.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/brand.conf";
  ASSERT_TRUE(brand::MakeBrandConfigFile(path));

  models::Payment telegram = Bare(PaymentProvider::kTelegram);
  telegram.telegram = models::PaymentTelegramData{"bot-memory"};
  models::Payment shop = Bare(PaymentProvider::kWooCommerce);
  shop.woocommerce = models::PaymentWooCommerceData{"ck", "cs-memory", "wh-memory"};
  // The brand takes copies of the entries, so the edits to telegram and shop below change what
  // goes to disk and leave these "memory" values as they are.
  const brand::Brand loaded = BrandWith({HelioEntry("hs-memory"), telegram, shop});
  telegram.telegram->bot_token = "bot-disk";
  shop.woocommerce = models::PaymentWooCommerceData{"ck", "cs-disk", "wh-disk"};
  ASSERT_TRUE(brand::WriteBrandConfig(path, BrandWith({HelioEntry("hs-disk"), telegram, shop})));
  // Declared before the set and so destroyed after it, which the borrowed brand_file pointer
  // requires.
  brand::Handler file(path, nullptr);
  options_.brand_file = &file;
  auto services = Make(loaded);

  // Two ways to leave a secret unchanged are covered: the mask, for Helio and Telegram, and an
  // empty string, for WooCommerce. The WooCommerce consumer key is really new, so one entry mixes
  // a form value with stored ones.
  std::vector<front::PaymentFront> forms(3);
  forms[0].type = PaymentProvider::kHelio;
  forms[0].helio = front::PaymentHelioDataFront{std::string(brand::kSecretMask)};
  forms[1].type = PaymentProvider::kTelegram;
  forms[1].telegram = front::PaymentTelegramDataFront{std::string(brand::kSecretMask)};
  forms[2].type = PaymentProvider::kWooCommerce;
  forms[2].woocommerce = front::PaymentWooCommerceDataFront{"ck-new", ""};
  auto entries = services->PreparePaymentsWithWebhooks(forms, kStripeHook, kPayPalHook);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].helio->api_key, "helio-key");
  EXPECT_EQ((*entries)[0].helio->webhook_secret, "hs-disk");
  EXPECT_EQ((*entries)[1].telegram->bot_token, "bot-disk");
  // The new key comes from the form, while both secrets beside it come from the file: "cs-disk"
  // and "wh-disk", not the "memory" values the set was built from.
  EXPECT_EQ((*entries)[2].woocommerce->consumer_key, "ck-new");
  EXPECT_EQ((*entries)[2].woocommerce->consumer_secret, "cs-disk");
  EXPECT_EQ((*entries)[2].woocommerce->webhook_secret, "wh-disk");

  // A new bot token replaces the stored one.
  forms[1].telegram->bot_token = "bot-rotated";
  entries = services->PreparePaymentsWithWebhooks(forms, kStripeHook, kPayPalHook);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[1].telegram->bot_token, "bot-rotated");

  // An unreadable file fails the save rather than fall back to the running set.
  std::filesystem::remove_all(dir);
  auto failed = services->PreparePaymentsWithWebhooks(forms, kStripeHook, kPayPalHook);
  ASSERT_FALSE(failed);
  // rfind with start position 0 can match only at the beginning, so this tests the prefix and
  // leaves the system's own error text open.
  EXPECT_EQ(failed.error().message().rfind("read brand file: ", 0), 0u) << failed.error().message();
}

TEST_F(BrandServicesTest, FallbacksOfADefaultBrand) {
  auto services = Make(brand::DefaultBrand());
  EXPECT_TRUE(services->GetConfiguredProviders().empty());
  EXPECT_EQ(services->GetPaymentAsStripe(), nullptr);
  EXPECT_EQ(services->GetPaymentAsMMG(), nullptr);
  EXPECT_FALSE(services->GetViewHost());
  EXPECT_FALSE(services->GetSSO());
  EXPECT_FALSE(services->GetHelioWebhookSecret());
  EXPECT_EQ(services->PublicBaseURL(), "");

  auto unit = services->GetAdUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->AdServiceTypeName, "");
  auto sid = services->GenerateSID();
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->size(), 12u);
  // An empty form with neither hours nor devices brings out the standard strategy's defaults: 10
  // devices and 720 hours, which is 30 days after kNow. The package ids arrive as the subscriber's
  // servers in the given order.
  auto added = services->MakeNewSubscriber({}, {"p1", "p2"}, std::nullopt, std::nullopt);
  EXPECT_EQ(added.max_devices_count, 10u);
  EXPECT_EQ(added.exp_date, kNow + 720 * kHour);
  EXPECT_EQ(added.servers, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_TRUE(services->WhiteList().empty());
  // With an empty white list the address is accepted, although the dummy locator can say no more
  // than "UN" about its country.
  auto location = services->CheckIsWhiteListIP("8.8.8.8");
  ASSERT_TRUE(location);
  EXPECT_EQ(location->country, "UN");
  // The template path does not exist, yet the call succeeds with an empty message, which shows
  // that the dummy mailer does not need the template. Sending through it also reports success.
  auto mail = services->BuildConfirmEmailMessage("a@b.example", "/nowhere.html", "A", "B",
                                                 "https://tv.example/c", "TV");
  ASSERT_TRUE(mail);
  EXPECT_EQ(*mail, "");
  EXPECT_TRUE(services->SendEmail("a@b.example", "x"));
  // Without payment clients there is nobody to create a customer with, so the result is an empty
  // list and not an error. Naming one provider explicitly, as below, does fail.
  auto links = services->GenNewSubscriberIDs("A", "B", "a@b.example");
  ASSERT_TRUE(links);
  EXPECT_TRUE(links->empty());
  auto not_configured = services->UpdateSubscriberForProvider(PaymentProvider::kStripe, "cus_1",
                                                              "A", "B", "a@b.example");
  ASSERT_FALSE(not_configured);
  EXPECT_EQ(not_configured.error().message(), "payment provider 0 is not configured");
}

TEST_F(BrandServicesTest, UpdateSwapsTheWholeSet) {
  // Answers with a French address whatever is asked, so the outcome of the white list check
  // depends on the list alone.
  auto ipinfo = hts::Server::Start([&](const hts::Request&) {
    return hts::Response::Json(200,
                               R"({"ip":"8.8.8.8","city":"Paris","country":"FR","loc":"1,2"})");
  });
  ASSERT_TRUE(ipinfo);
  options_.ipinfo.base_url = (*ipinfo)->base_url();

  // Starts from the fallbacks so that the values checked after Update can only come from the new
  // brand.
  auto services = Make(brand::DefaultBrand());
  services->SetPublicBaseURL("https://tv.example:8443");

  brand::Brand b = BrandWith({MMGEntry()});
  // The custom strategy's 3 and 48 return below as the device limit and the default hours, so the
  // expiry moves from kNow plus 720 hours to kNow plus 48.
  b.user_strategy =
      brand::SignUpUserStrategy{brand::SignUpStrategy::kCustom, brand::CustomSignUpStrategy{3, 48}};
  b.generator_sid = brand::GeneratorSIDStrategy{brand::TypeGeneratorSID::kStandard, 16, {}};
  b.ad_service = brand::AdService{
      brand::AdServiceType::kVast, {}, {}, brivkit_models::Vast{"https://ads.example/v.xml"}};
  b.locator =
      brand::LocatorInfo{brand::LocatorType::kIpinfo, brand::IpinfoLocatorSettings{"tok", {"DE"}}};
  b.view_host = "cdn.example";
  services->Update(b);

  EXPECT_EQ(services->GetConfiguredProviders(), (std::vector<int>{8}));
  EXPECT_EQ(services->AddHours(std::nullopt), kNow + 48 * kHour);
  EXPECT_EQ(services->GetSafeExpHours(std::nullopt), 48u);
  EXPECT_EQ(services->MakeNewSubscriber({}, {}, std::nullopt, std::nullopt).max_devices_count, 3u);
  EXPECT_EQ(services->GenerateSID()->size(), 16u);
  EXPECT_EQ(services->GetAdUnit()->AdServiceTypeName, "vast");
  EXPECT_EQ(services->WhiteList(), (std::vector<std::string>{"DE"}));
  EXPECT_EQ(services->GetViewHost(), "cdn.example");
  // The new locator places the address in FR, which the white list of DE refuses.
  auto refused = services->CheckIsWhiteListIP("8.8.8.8");
  ASSERT_FALSE(refused);
  // Turns the error into the reply a client would get, so the code and the wording are checked as
  // they leave the server.
  auto answer = common::AnswerFor(refused.error());
  EXPECT_EQ(answer.body.code, -5003);
  EXPECT_EQ(answer.body.message, "forbidden action (service is NOT available in your country)");
  // The public base URL outlives Update.
  EXPECT_EQ(services->PublicBaseURL(), "https://tv.example:8443");

  // And back to the fallbacks.
  services->Update(brand::DefaultBrand());
  EXPECT_TRUE(services->GetConfiguredProviders().empty());
  EXPECT_EQ(services->GenerateSID()->size(), 12u);
  EXPECT_EQ(services->GetAdUnit()->AdServiceTypeName, "");
  EXPECT_FALSE(services->GetViewHost());
}

TEST_F(BrandServicesTest, SavesRetireOnlyEndpointsTheBrandNoLongerHolds) {
  auto services = Make(brand::DefaultBrand());

  // First save: both endpoints registered, nothing to retire.
  brand::Brand first = Save(*services, {StripeForm("sk_a"), PayPalForm()});
  ASSERT_EQ(first.payments.size(), 2u);
  // These ids were assigned by the fakes during the save and are the reference for the steps
  // below: kept while the keys stay the same, deleted once the brand drops them.
  const std::string stripe_id = first.payments[0].stripe->webhook_id;
  const std::string paypal_id = first.payments[1].paypal->webhook_id;
  ASSERT_FALSE(stripe_id.empty());
  ASSERT_FALSE(paypal_id.empty());
  EXPECT_EQ(services->GetPaymentAsStripe()->WebhookId(), stripe_id);
  EXPECT_EQ(services->GetPaymentAsPayPal()->WebhookId(), paypal_id);

  // Unchanged keys: the same endpoints, nothing created or deleted.
  brand::Brand same = Save(*services, {StripeForm("sk_a"), PayPalForm()});
  EXPECT_EQ(same.payments[0].stripe->webhook_id, stripe_id);
  EXPECT_EQ(same.payments[1].paypal->webhook_id, paypal_id);
  EXPECT_EQ(stripe_->Endpoints().size(), 1u);
  EXPECT_TRUE(stripe_->DeletedEndpoints().empty());
  EXPECT_TRUE(paypal_->DeletedWebhooks().empty());

  // New Stripe keys and no PayPal: the old Stripe endpoint goes once, deleted with the old keys,
  // and the PayPal webhook goes.
  brand::Brand changed = Save(*services, {StripeForm("sk_b")});
  EXPECT_EQ(stripe_->DeletedEndpoints(), (std::vector<std::string>{stripe_id}));
  // Which key made the deletion matters: the old endpoint belongs to the account of "sk_a", so the
  // replaced client has to delete it, not the new one holding "sk_b".
  std::vector<std::string> delete_keys;
  for (const auto& c : stripe_->Calls())
    if (c.method == "DELETE") delete_keys.push_back(c.api_key);
  EXPECT_EQ(delete_keys, (std::vector<std::string>{"sk_a"}));
  EXPECT_EQ(paypal_->DeletedWebhooks(), (std::vector<std::string>{paypal_id}));
  auto stripe = services->GetPaymentAsStripe();
  ASSERT_NE(stripe, nullptr);
  EXPECT_EQ(stripe->SecretKey(), "sk_b");
  EXPECT_EQ(stripe->WebhookId(), changed.payments[0].stripe->webhook_id);
  EXPECT_EQ(services->GetPaymentAsPayPal(), nullptr);
}

TEST_F(BrandServicesTest, FailedDeletionIsLoggedAndTheSwapHappens) {
  auto services = Make(BrandWith({StripeEntry("sk_a", "we_gone")}));
  // Prepares a server error for exactly the deletion that Update is about to attempt. Its text
  // "boom" has to appear in the log line after the provider's name.
  stripe_->FailNext("DELETE", "/v1/webhook_endpoints/we_gone", 500, "api_error", "boom");
  CapturedLog log;
  services->Update(BrandWith({MMGEntry()}));
  EXPECT_TRUE(log.Contains("failed to delete webhook endpoint: stripe: boom"));
  // The new brand is in force despite the failed deletion: a provider that is down must not block
  // a save.
  EXPECT_EQ(services->GetConfiguredProviders(), (std::vector<int>{8}));
}

TEST_F(BrandServicesTest, ClientsWithoutAnEndpointHaveNothingToRetire) {
  // The clients exist but have empty webhook ids, so dropping them must not cause a request, not
  // even a failing one that would be logged.
  auto services = Make(BrandWith({StripeEntry("sk_a"), PayPalEntry(), MMGEntry()}));
  CapturedLog log;
  services->Update(brand::DefaultBrand());
  EXPECT_TRUE(stripe_->Calls().empty());
  EXPECT_TRUE(paypal_->Calls().empty());
  EXPECT_FALSE(log.Contains("failed to delete webhook endpoint"));
}

TEST_F(BrandServicesTest, StopKeepsEndpointsAndANewSetReusesThem) {
  auto services = Make(brand::DefaultBrand());
  brand::Brand saved = Save(*services, {StripeForm("sk_a"), PayPalForm()});
  // Counts are taken after the save, since registering the endpoints made calls of its own. Equal
  // counts later mean that neither Stop nor the reload contacted a provider.
  const std::size_t stripe_calls = stripe_->Calls().size();
  const std::size_t paypal_calls = paypal_->Calls().size();

  services->Stop();
  EXPECT_TRUE(services->GetConfiguredProviders().empty());
  EXPECT_EQ(services->GetPaymentAsStripe(), nullptr);
  EXPECT_FALSE(services->GetViewHost());
  EXPECT_EQ(stripe_->Calls().size(), stripe_calls);
  EXPECT_EQ(paypal_->Calls().size(), paypal_calls);
  EXPECT_EQ(stripe_->Endpoints().size(), 1u);
  EXPECT_EQ(paypal_->Webhooks().size(), 1u);

  // A reload: a new set from the same brand file holds the same endpoints.
  services = Make(saved);
  EXPECT_EQ(services->GetPaymentAsStripe()->WebhookId(), saved.payments[0].stripe->webhook_id);
  EXPECT_EQ(services->GetPaymentAsStripe()->EndpointSecret(),
            saved.payments[0].stripe->endpoint_secret);
  EXPECT_EQ(services->GetPaymentAsPayPal()->WebhookId(), saved.payments[1].paypal->webhook_id);
  EXPECT_EQ(stripe_->Calls().size(), stripe_calls);
  EXPECT_EQ(paypal_->Calls().size(), paypal_calls);
  EXPECT_EQ(StripeCalls("DELETE"), 0u);
}

TEST_F(BrandServicesTest, MailsAreTrackedOnlyWithCampaignHistory) {
  // A history without database handles refuses every write, which the tracking mailer logs:
  // the log shows that it was asked.
  constexpr std::string_view kTracked = "[VerificationTracking] create history";
  // The template file is missing here too. With the dummy mailer the build still succeeds, so
  // tracking is the one thing that differs between the blocks.
  auto build = [](BrandServices& s) {
    return s.BuildActivetionCodeEmailMessage("a@b.example", "/nowhere.html", "123456", "TV");
  };

  auto untracked = Make(brand::DefaultBrand());
  // The URL is set although this set has no history, so the missing log line can be put down to
  // the history and not to an absent URL.
  untracked->SetPublicBaseURL("https://tv.example");
  {
    CapturedLog log;
    ASSERT_TRUE(build(*untracked));
    EXPECT_FALSE(log.Contains(kTracked));
  }

  // An empty collection object still counts as a history being present, which is what makes the
  // set wrap its mailer.
  auto tracked = Make(brand::DefaultBrand(), store::BroadcastCollection{});
  {
    CapturedLog log;  // no public base URL yet: untracked
    ASSERT_TRUE(build(*tracked));
    EXPECT_FALSE(log.Contains(kTracked));
  }
  tracked->SetPublicBaseURL("https://tv.example");
  {
    CapturedLog log;
    auto mail = build(*tracked);
    // The refused history write is logged but does not fail the mail.
    ASSERT_TRUE(mail) << mail.error().message();
    EXPECT_TRUE(log.Contains(kTracked));
  }
  tracked->Update(brand::DefaultBrand());  // the rebuilt mailer is wrapped again
  {
    CapturedLog log;
    ASSERT_TRUE(build(*tracked));
    EXPECT_TRUE(log.Contains(kTracked));
  }
}

// A lookup under way when a save swaps the set finishes on the locator it started with, and
// the swap does not wait for it.
TEST_F(BrandServicesTest, CallUnderWayFinishesOnTheOldMember) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;
  // The handler reports its arrival and then blocks until the test releases it, which keeps the
  // lookup open for as long as the test needs. The mutex, condition variable and flags are
  // declared before the server because it uses them by reference and is destroyed first.
  auto ipinfo = hts::Server::Start([&](const hts::Request&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return hts::Response::Json(200,
                               R"({"ip":"8.8.8.8","city":"Paris","country":"FR","loc":"1,2"})");
  });
  ASSERT_TRUE(ipinfo);
  options_.ipinfo.base_url = (*ipinfo)->base_url();
  // Must exceed the two waits of up to 30 seconds below, or the lookup could time out on its own
  // before the reply is released.
  options_.ipinfo.total_timeout = std::chrono::minutes(5);  // the test releases the reply

  brand::Brand with_ipinfo = brand::DefaultBrand();
  with_ipinfo.locator =
      brand::LocatorInfo{brand::LocatorType::kIpinfo, brand::IpinfoLocatorSettings{"tok", {}}};
  auto services = Make(with_ipinfo);

  // Written by the reader thread and read after its join, so it needs no lock. The outer optional
  // tells "never assigned" apart from a failed lookup.
  std::optional<platform::Result<LocationInfo>> looked_up;
  std::thread reader([&] { looked_up = services->GetLocationInfoByIP("8.8.8.8"); });
  bool held;
  {
    std::unique_lock lock(mu);
    held = cv.wait_for(lock, kDeadline, [&] { return arrived; });
  }
  // A non-fatal check on purpose: returning from the test here would destroy a running std::thread
  // and end the process. Fatal checks wait until both threads are joined.
  EXPECT_TRUE(held);
  bool updated = false;
  // Update gets its own thread so that, if it did wait for the open lookup, the deadline would
  // report it instead of the test hanging.
  std::thread updater([&] {
    services->Update(brand::DefaultBrand());
    std::lock_guard lock(mu);
    updated = true;
    cv.notify_all();
  });
  bool swapped_while_held;
  {
    std::unique_lock lock(mu);
    swapped_while_held = cv.wait_for(lock, kDeadline, [&] { return updated; });
  }
  EXPECT_TRUE(swapped_while_held);
  if (swapped_while_held) {
    // A lookup started after the swap uses the dummy locator and answers "UN" at once, while the
    // earlier one is still blocked in the server.
    auto now = services->GetLocationInfoByIP("8.8.8.8");
    EXPECT_TRUE(now && now->country == "UN");
  }
  {
    std::lock_guard lock(mu);
    // Done whatever the checks above found, since without it the reader would stay blocked and the
    // join would wait for it.
    released = true;
  }
  cv.notify_all();
  updater.join();
  reader.join();
  ASSERT_TRUE(looked_up && *looked_up);
  // "FR" can only come from the old locator: the call kept the member it had picked, although the
  // set had been replaced by the time the reply came.
  EXPECT_EQ((*looked_up)->country, "FR");
}

// Readers running through a swap see the old set or the new one, and once they saw the new
// one they never see the old one again.
TEST_F(BrandServicesTest, ReadersDuringUpdateSeeOneSetOrTheOther) {
  // Puts the same name into two separate members, so a reader can tell from each value which set
  // it came from.
  auto brand_named = [](std::string name) {
    brand::Brand b = brand::DefaultBrand();
    b.view_host = name;
    b.sso = brand::SSOConfig{name, name};
    return b;
  };
  auto services = Make(brand_named("old"));

  constexpr int kReaders = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Atomic because several readers may set it at the same time as others run.
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      bool first = true, seen_new = false;
      while (std::chrono::steady_clock::now() < until) {
        // The two getters pick the set separately and in this order, so a swap may fall between
        // them. Host "old" with partner "new" is therefore allowed, but "new" followed by "old"
        // would mean that a reader went back to the replaced set.
        auto host = services->GetViewHost();
        auto sso = services->GetSSO();
        if (!host || !sso || (*host != "old" && *host != "new") ||
            (sso->host != "old" && sso->host != "new") || (seen_new && *host == "old") ||
            (*host == "new" && sso->host == "old")) {
          failed = true;
          return;
        }
        // Reports once, after a first valid read of both values. The main thread waits for all
        // four reports, so the update happens while the readers are already in their loops.
        if (first) {
          first = false;
          std::lock_guard lock(mu);
          ++started;
          cv.notify_all();
        }
        // Having seen the new set in both values, a reader is done. One that never gets here runs
        // into the deadline and counts as failed.
        if (*host == "new" && sso->host == "new") return;
        seen_new = seen_new || *host == "new";
      }
      failed = true;  // never saw the new set
    });
  }
  bool all_started;
  {
    std::unique_lock lock(mu);
    all_started = cv.wait_for(lock, kDeadline, [&] { return started == kReaders; });
  }
  // Not fatal, because the readers must still be joined. The update below also runs after a
  // failure, so that they can see the new set and finish early.
  EXPECT_TRUE(all_started);
  services->Update(brand_named("new"));
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace services
