/*
 * Tests how payment settings become clients, saved entries, subscriber links and package prices,
 * and how a visitor's address is checked before service is given. The fixture starts fake Stripe
 * and PayPal servers and points the real clients at them, so each test calls the functions from
 * setup.h and then compares the returned values with what the fakes recorded. The fakes keep their
 * records for the length of one test, which is why the table tests compare counts before and after
 * each row. The address checks at the end need no payment servers and use a small in-memory
 * locator instead.
 */
#include "src/app/payment/setup.h"

#include <atomic>

#include <gtest/gtest.h>

#include "src/app/common/reply.h"
#include "tests/support/fake_payments/fake_paypal.h"
#include "tests/support/fake_payments/fake_stripe.h"

namespace payment {
namespace {

using brivkit::front::PaypalMode;
using brivkit::front::PriceEntry;
using brivkit_models::DBPriceEntry;
using brivkit_models::IntegrationLink;
namespace models = brivkit_models;
namespace front = brivkit_models::front;

// Prepare passes both addresses on each call, and the registration tests expect the fakes to have
// recorded exactly these strings, so a mix-up of the two providers would show.
constexpr std::string_view kStripeHook = "https://tv.example/panel_pro/api/webhooks/stripe";
constexpr std::string_view kPayPalHook = "https://tv.example/panel_pro/api/webhooks/paypal";

// Holds the fakes and the options that lead to them. Clients copy what they need from options_
// when they are built, so the helpers below may only be called once SetUp has filled in the base
// addresses.
class SetupTest : public ::testing::Test {
 protected:
  // The fakes must be running before their addresses can be read. A fatal assertion here makes
  // GoogleTest skip the test body, so no test dereferences a fake that failed to start.
  void SetUp() override {
    auto stripe = fake_payments::FakeStripe::Start();
    auto paypal = fake_payments::FakePayPal::Start();
    ASSERT_TRUE(stripe && paypal);
    stripe_ = std::move(*stripe);
    paypal_ = std::move(*paypal);
    // Two accepted keys let a test switch from sk_a to sk_b and still register successfully. A key
    // not added here, such as sk_wrong below, is answered with status 401.
    stripe_->AddKey("sk_a");
    stripe_->AddKey("sk_b");
    paypal_->AddClient("pp-a", "pp-secret");
    options_.stripe.base_url = stripe_->base_url();
    // Sandbox and live share one fake, so a webhook registered after a mode switch lands in the
    // same list and can be counted there.
    options_.paypal.sandbox_base_url = paypal_->base_url();
    options_.paypal.live_base_url = paypal_->base_url();
  }

  // The keys are fixed and only the webhook's secret and id vary, because those two values decide
  // whether a known endpoint can be reused when the keys are unchanged.
  std::shared_ptr<Stripe> StripeClient(std::string secret, std::string id) const {
    return std::make_shared<Stripe>("sk_a", "pk_a", std::move(secret), std::move(id),
                                    options_.stripe);
  }
  std::shared_ptr<PayPal> PayPalClient(bool sandbox, std::string id) const {
    return std::make_shared<PayPal>("pp-a", "pp-secret", sandbox, std::move(id), options_.paypal);
  }
  // The default keys equal those of StripeClient, so a form built without arguments means that the
  // keys did not change. Passing sk_b or pk_b changes just one of them.
  static front::PaymentFront StripeForm(std::string secret = "sk_a", std::string pub = "pk_a") {
    front::PaymentFront f;
    f.type = PaymentProvider::kStripe;
    f.stripe = front::PaymentStripeDataFront{std::move(pub), std::move(secret)};
    return f;
  }
  // Uses the credentials of PayPalClient, which leaves the mode as the only difference a form can
  // bring.
  static front::PaymentFront PayPalForm(PaypalMode mode) {
    front::PaymentFront f;
    f.type = PaymentProvider::kPaypal;
    f.paypal = front::PaymentPaypalDataFront{"pp-a", "pp-secret", mode};
    return f;
  }
  // Wraps the function under test with the fixed hook addresses and the fixture's options. Tests
  // that do not look at carried-over values leave the stored entries empty.
  platform::Result<std::vector<models::Payment>> Prepare(
      const PaymentClients& clients, std::vector<front::PaymentFront> forms,
      std::vector<models::Payment> stored = {}) const {
    return PreparePaymentsWithWebhooks(clients, stored, forms, kStripeHook, kPayPalHook, options_);
  }
  // One client for each of three providers, without webhook data. Telegram is absent on purpose of
  // the tests that ask for a provider that has no client.
  PaymentClients AllClients() const {
    return {{PaymentProvider::kStripe, StripeClient("", "")},
            {PaymentProvider::kPaypal, PayPalClient(true, "")},
            {PaymentProvider::kMMG, std::make_shared<MMG>(models::PaymentMMGData{}, options_.mmg)}};
  }

  // Held by pointer because the fakes are started in SetUp, where a failed start can be reported,
  // and not in the fixture's constructor.
  std::unique_ptr<fake_payments::FakeStripe> stripe_;
  std::unique_ptr<fake_payments::FakePayPal> paypal_;
  ProviderOptions options_;
};

// Six entries lead to two clients: the PayPal entry lacks its section, Helio and Telegram have no
// client even with one, and the two Stripe entries share a slot.
TEST_F(SetupTest, ClientsFromBrandEntries) {
  std::vector<models::Payment> entries(6);
  entries[0].type = PaymentProvider::kStripe;
  entries[0].stripe = models::PaymentStripeData{"pk_1", "sk_1", "", ""};
  entries[1].type = PaymentProvider::kPaypal;  // without its section: no client
  entries[2].type = PaymentProvider::kHelio;
  entries[2].helio = models::PaymentHelioData{"k", "s"};
  entries[3].type = PaymentProvider::kMMG;
  entries[3].mmg = models::PaymentMMGData{};
  entries[4].type = PaymentProvider::kStripe;  // a later entry replaces an earlier one
  entries[4].stripe = models::PaymentStripeData{"pk_2", "sk_2", "whsec", "we_1"};
  entries[5].type = PaymentProvider::kTelegram;
  entries[5].telegram = models::PaymentTelegramData{"bot"};

  auto clients = NewPaymentClients(entries, options_);
  // The numbers are provider values: 0 is Stripe and 8 is MMG.
  EXPECT_EQ(GetConfiguredProviders(clients), (std::vector<int>{0, 8}));
  // The map holds pointers to the common base, so a cast is needed to reach the Stripe getters.
  // The values sk_2 and whsec show that entry 4 replaced entry 0 completely and was not merged
  // with it.
  auto* stripe = dynamic_cast<Stripe*>(clients.at(PaymentProvider::kStripe).get());
  ASSERT_NE(stripe, nullptr);
  EXPECT_EQ(stripe->SecretKey(), "sk_2");
  EXPECT_EQ(stripe->EndpointSecret(), "whsec");
  EXPECT_TRUE(GetConfiguredProviders({}).empty());
}

// An endpoint is reused only if the secret key and publishable key are both unchanged and the
// current client knows both the endpoint's secret and its id. Each later row breaks one of these
// conditions and must register anew.
TEST_F(SetupTest, StripeEndpointReusedOrRegistered) {
  struct Case {
    const char* name;
    std::shared_ptr<Payment> current;  // null: none
    front::PaymentFront form;
    bool registers;
  } cases[] = {
      {"no client yet", nullptr, StripeForm(), true},
      {"same keys, endpoint known", StripeClient("whsec_old", "we_old"), StripeForm(), false},
      {"same keys, no secret", StripeClient("", "we_old"), StripeForm(), true},
      {"same keys, no id", StripeClient("whsec_old", ""), StripeForm(), true},
      {"new secret key", StripeClient("whsec_old", "we_old"), StripeForm("sk_b"), true},
      {"new publishable key", StripeClient("whsec_old", "we_old"), StripeForm("sk_a", "pk_b"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentClients clients;
    // For the row without a client the slot is left out altogether, instead of holding a null
    // pointer.
    if (c.current) clients[PaymentProvider::kStripe] = c.current;
    // All rows share one fake, so its list grows from row to row and only the difference from this
    // count says whether the current row registered.
    std::size_t before = stripe_->Endpoints().size();
    auto entries = Prepare(clients, {c.form});
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    const auto& e = (*entries)[0];
    EXPECT_EQ(e.type, PaymentProvider::kStripe);
    ASSERT_TRUE(e.stripe);
    // The saved keys must come from the form in both outcomes, also where the current client still
    // has other ones.
    EXPECT_EQ(e.stripe->secret_key, c.form.stripe->secret_key);
    EXPECT_EQ(e.stripe->pub_key, c.form.stripe->pub_key);
    auto endpoints = stripe_->Endpoints();
    if (c.registers) {
      ASSERT_EQ(endpoints.size(), before + 1);
      EXPECT_EQ(endpoints.back().url, kStripeHook);
      EXPECT_EQ(endpoints.back().api_key, c.form.stripe->secret_key);  // with the new keys
      // The new id and signing secret must be saved together. With the old secret, events sent to
      // the new endpoint would not pass the signature check.
      EXPECT_EQ(e.stripe->webhook_id, endpoints.back().id);
      EXPECT_EQ(e.stripe->endpoint_secret, endpoints.back().secret);
    } else {
      EXPECT_EQ(endpoints.size(), before);
      // These values exist only in the current client, not in the form or the stored entries, so
      // this also proves where a reused endpoint is taken from.
      EXPECT_EQ(e.stripe->webhook_id, "we_old");
      EXPECT_EQ(e.stripe->endpoint_secret, "whsec_old");
    }
  }
}

// The PayPal counterpart: a webhook is kept if the current client is a PayPal client with the same
// credentials and mode and has a webhook id. There is no signing secret to consider here, so the
// id alone stands for a known webhook.
TEST_F(SetupTest, PayPalWebhookKeptOrRegistered) {
  struct Case {
    const char* name;
    // Typed as the common base so that the last row can put a Stripe client into the PayPal slot.
    // That client must count as no PayPal client, and its id "i" must not be taken over.
    std::shared_ptr<Payment> current;
    PaypalMode mode;
    bool registers;
    // The mode expected in the saved entry, which can differ from the value in the form: the rows
    // that cast 3 and 5 both expect kLive.
    PaypalMode saved;
  } cases[] = {
      {"unchanged", PayPalClient(true, "WH-old"), PaypalMode::kSandbox, false,
       PaypalMode::kSandbox},
      {"unchanged live", PayPalClient(false, "WH-old"), static_cast<PaypalMode>(3), false,
       PaypalMode::kLive},
      {"sandbox to live", PayPalClient(true, "WH-old"), PaypalMode::kLive, true, PaypalMode::kLive},
      {"unchanged but no id", PayPalClient(true, ""), PaypalMode::kSandbox, true,
       PaypalMode::kSandbox},
      {"no client", nullptr, static_cast<PaypalMode>(5), true, PaypalMode::kLive},
      {"a Stripe client in the slot", StripeClient("s", "i"), PaypalMode::kSandbox, true,
       PaypalMode::kSandbox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaymentClients clients;
    if (c.current) clients[PaymentProvider::kPaypal] = c.current;
    // As with Stripe, the fake is shared by the rows, so the count is taken afresh before each
    // call.
    std::size_t before = paypal_->Webhooks().size();
    auto entries = Prepare(clients, {PayPalForm(c.mode)});
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    const auto& p = (*entries)[0].paypal;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->client_id, "pp-a");
    EXPECT_EQ(p->client_secret, "pp-secret");
    EXPECT_EQ(p->mode, c.saved);
    auto hooks = paypal_->Webhooks();
    if (c.registers) {
      ASSERT_EQ(hooks.size(), before + 1);
      EXPECT_EQ(hooks.back().url, kPayPalHook);
      EXPECT_EQ(p->webhook_id, hooks.back().id);
    } else {
      EXPECT_EQ(hooks.size(), before);
      // WH-old was never registered at the fake, so it can only have come from the current client.
      EXPECT_EQ(p->webhook_id, "WH-old");
    }
  }
}

// Shows that one failed registration yields an error and no entries, even for the forms that had
// already succeeded. Form order matters here: PayPal comes first and is registered before Stripe
// is refused.
TEST_F(SetupTest, RegistrationFailureFailsTheWholePreparation) {
  // Arms a single failure for the next matching request. The message checked below is built by the
  // Stripe client from the status, type and text given here.
  stripe_->FailNext("POST", "/v1/webhook_endpoints", 400, "invalid_request_error", "Invalid URL");
  auto failed = Prepare({}, {PayPalForm(PaypalMode::kSandbox), StripeForm()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "stripe: Invalid URL (status 400, type invalid_request_error)");
  // Nothing is rolled back at the providers.
  EXPECT_EQ(paypal_->Webhooks().size(), 1u);

  // The token request precedes the webhook registration, so this error names the token path and
  // not the webhook one.
  paypal_->FailNext("POST", "/v1/oauth2/token", 503, "SERVICE_UNAVAILABLE", "try later");
  auto paypal_failed = Prepare({}, {PayPalForm(PaypalMode::kSandbox)});
  ASSERT_FALSE(paypal_failed);
  EXPECT_EQ(paypal_failed.error().message(),
            "paypal: POST /v1/oauth2/token: 503 SERVICE_UNAVAILABLE: try later");
}

// Every type is built from its form, in form order; only what a form cannot express comes from
// the stored entries, and a stored entry without a form is gone.
TEST_F(SetupTest, OtherEntriesFromTheFormWithCarryOver) {
  // Nine forms, of which numbers 3, 4 and 8 lack their section, so six entries are expected. Their
  // positions close up: form 5 becomes entry 3, form 6 entry 4 and form 7 entry 5.
  std::vector<front::PaymentFront> forms(9);
  forms[0].type = PaymentProvider::kHelio;
  forms[0].helio = front::PaymentHelioDataFront{"helio-new"};
  forms[1].type = PaymentProvider::kMMG;
  forms[1].mmg = front::PaymentMMGDataFront{"M", "Shop", "C", "S", "PUB", "PRIV", true};
  forms[2].type = PaymentProvider::kTelegram;
  forms[2].telegram = front::PaymentTelegramDataFront{"bot-rotated"};
  forms[3].type = PaymentProvider::kStripe;  // no section: no entry
  forms[4].type = PaymentProvider::kMMG;     // no section: no entry
  forms[5].type = PaymentProvider::kWooCommerce;
  forms[5].woocommerce = front::PaymentWooCommerceDataFront{"ck-new", "cs-new"};
  forms[6].type = PaymentProvider::kCRM;
  forms[6].crm = front::PaymentCRMDataFront{"https://crm-new"};
  forms[7].type = PaymentProvider::kInstagram;
  forms[7].instagram = front::PaymentInstagramDataFront{"app-new", "app-secret-new"};
  forms[8].type = PaymentProvider::kWooCommerce;  // no section: no entry

  // Old values differ from those in the forms, so a field taken from the wrong side shows up.
  // Helio and WooCommerce are stored twice to test which of two entries supplies the carried-over
  // secret.
  std::vector<models::Payment> stored(7);
  stored[0].type = PaymentProvider::kHelio;
  stored[0].helio = models::PaymentHelioData{"helio-old", ""};
  stored[1].type = PaymentProvider::kHelio;
  stored[1].helio = models::PaymentHelioData{"helio-old-2", "helio-secret"};
  stored[2].type = PaymentProvider::kTelegram;
  stored[2].telegram = models::PaymentTelegramData{"bot-stored"};
  stored[3].type = PaymentProvider::kCRM;
  stored[3].crm = models::PaymentCRMData{"https://crm", "crm-key", "crm-hook"};
  stored[4].type = PaymentProvider::kWooCommerce;
  stored[4].woocommerce = models::PaymentWooCommerceData{"ck", "cs", "wh-old"};
  stored[5].type = PaymentProvider::kWooCommerce;  // the last entry of a type is the one in use
  stored[5].woocommerce = models::PaymentWooCommerceData{"ck", "cs", "wh"};
  stored[6].type = PaymentProvider::kInstagram;
  stored[6].instagram = models::PaymentInstagramData{"app", "app-secret"};

  auto entries = Prepare({}, forms, stored);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 6u);
  const auto& out = *entries;
  EXPECT_EQ(out[0].type, PaymentProvider::kHelio);
  ASSERT_TRUE(out[0].helio);
  EXPECT_EQ(out[0].helio->api_key, "helio-new");
  // The form has only an API key for Helio, so the webhook secret comes from the store, from the
  // second of the two Helio entries. The first one has an empty secret.
  EXPECT_EQ(out[0].helio->webhook_secret, "helio-secret");
  EXPECT_EQ(out[1].type, PaymentProvider::kMMG);
  ASSERT_TRUE(out[1].mmg);
  EXPECT_EQ(out[1].mmg->merchant_id, "M");
  EXPECT_EQ(out[1].mmg->merchant_name, "Shop");
  EXPECT_EQ(out[1].mmg->client_id, "C");
  EXPECT_EQ(out[1].mmg->secret_key, "S");
  EXPECT_EQ(out[1].mmg->public_key, "PUB");
  EXPECT_EQ(out[1].mmg->private_key, "PRIV");
  EXPECT_TRUE(out[1].mmg->is_sandbox);
  EXPECT_EQ(out[2].type, PaymentProvider::kTelegram);
  ASSERT_TRUE(out[2].telegram);
  // The token is part of the form, so the stored bot-stored must not survive.
  EXPECT_EQ(out[2].telegram->bot_token, "bot-rotated");
  EXPECT_EQ(out[3].type, PaymentProvider::kWooCommerce);
  ASSERT_TRUE(out[3].woocommerce);
  EXPECT_EQ(out[3].woocommerce->consumer_key, "ck-new");
  EXPECT_EQ(out[3].woocommerce->consumer_secret, "cs-new");
  // Comes from stored entry 5; wh-old would mean that the first WooCommerce entry had been used.
  EXPECT_EQ(out[3].woocommerce->webhook_secret, "wh");
  EXPECT_EQ(out[4].type, PaymentProvider::kCRM);
  ASSERT_TRUE(out[4].crm);
  EXPECT_EQ(out[4].crm->server_url, "https://crm-new");
  // The form gives only the server address of a CRM, so both the key and the hook secret are
  // carried over while the address is replaced.
  EXPECT_EQ(out[4].crm->api_key, "crm-key");
  EXPECT_EQ(out[4].crm->webhook_secret, "crm-hook");
  EXPECT_EQ(out[5].type, PaymentProvider::kInstagram);
  ASSERT_TRUE(out[5].instagram);
  EXPECT_EQ(out[5].instagram->app_id, "app-new");
  EXPECT_EQ(out[5].instagram->app_secret, "app-secret-new");
  // Stripe appears only without its section and PayPal not at all, so preparing these forms must
  // not reach either provider.
  EXPECT_TRUE(stripe_->Calls().empty());
  EXPECT_TRUE(paypal_->Calls().empty());

  // Removing an entry in the panel removes it; nothing stored carries over without a form.
  auto none = Prepare({}, {}, stored);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A first web shop or CRM entry has nothing to carry over.
  auto fresh = Prepare({}, {forms[5], forms[6]});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  // The secret stays empty instead of the call failing, so a first entry can be saved before such
  // a value exists.
  EXPECT_EQ((*fresh)[0].woocommerce->webhook_secret, "");
  EXPECT_EQ((*fresh)[1].crm->api_key, "");
}

// Creates one subscriber at each configured provider and returns a link for each, here in the
// order Stripe, PayPal, MMG. The first provider that fails makes the whole call fail.
TEST_F(SetupTest, GenNewSubscriberIDs) {
  auto links = GenNewSubscriberIDs(AllClients(), "Ann", "Lee", "ann@example.com");
  ASSERT_TRUE(links) << links.error().message();
  ASSERT_EQ(links->size(), 3u);
  EXPECT_EQ((*links)[0].type, PaymentProvider::kStripe);
  EXPECT_TRUE((*links)[0].iid.starts_with("cus_"));
  EXPECT_EQ((*links)[1].type, PaymentProvider::kPaypal);
  EXPECT_EQ((*links)[1].iid.size(), 16u);
  // MMG yields no id, yet its link is still listed with an empty one, so the number of links
  // equals the number of clients.
  EXPECT_EQ((*links)[2], (IntegrationLink{PaymentProvider::kMMG, "", ""}));
  for (const auto& l : *links) EXPECT_EQ(l.username, "");

  // Without clients the result is an empty list and not an error, unlike package creation below.
  auto none = GenNewSubscriberIDs({}, "A", "B", "c@d.e");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // This key was never added to the fake, so the request is refused. The error gets a prefix with
  // the provider's number, 0 for Stripe, ahead of the client's own text.
  PaymentClients wrong{{PaymentProvider::kStripe,
                        std::make_shared<Stripe>("sk_wrong", "pk", "", "", options_.stripe)}};
  auto failed = GenNewSubscriberIDs(wrong, "A", "B", "c@d.e");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to create subscriber in 0: stripe: Invalid API Key provided (status 401, type "
            "invalid_request_error)");
}

// Each price is created at each client, with prices as the outer loop: two prices and two clients
// give four entries, 0 and 1 for the monthly price, 2 and 3 for the one-time price.
TEST_F(SetupTest, GenNewPackageIDs) {
  PaymentClients clients{{PaymentProvider::kStripe, StripeClient("", "")},
                         {PaymentProvider::kPaypal, PayPalClient(true, "")}};
  // The prices' own provider is not consulted.
  std::vector<PriceEntry> prices{{9.99, PriceType::kMonth, "USD", PaymentProvider::kHelio},
                                 {3, PriceType::kOneTime, "EUR", PaymentProvider::kStripe}};
  auto entries = GenNewPackageIDs(clients, "Gold", "desc", prices);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 4u);
  const auto& e = *entries;
  EXPECT_EQ(e[0].provider, PaymentProvider::kStripe);
  EXPECT_EQ(e[1].provider, PaymentProvider::kPaypal);
  EXPECT_EQ(e[2].provider, PaymentProvider::kStripe);
  EXPECT_EQ(e[3].provider, PaymentProvider::kPaypal);
  // The prefixes tell the sources apart: price_ is an id given by the Stripe fake, P- one given by
  // the PayPal fake.
  EXPECT_TRUE(e[0].pid.starts_with("price_"));
  EXPECT_TRUE(e[1].pid.starts_with("P-"));
  EXPECT_EQ(e[3].pid.size(), 16u);  // a one-time PayPal price: our own id
  // Amount, currency and period are copied from the price into both of its entries; only the
  // provider and the id differ.
  for (int i : {0, 1}) {
    EXPECT_EQ(e[i].amount, 9.99);
    EXPECT_EQ(e[i].currency.code, "USD");
    EXPECT_EQ(e[i].type, PriceType::kMonth);
  }
  EXPECT_EQ(e[2].type, PriceType::kOneTime);

  // A client that returns an empty id is no failure. One client and two prices give two entries
  // with an empty pid.
  PaymentClients mmg{{PaymentProvider::kMMG, std::make_shared<MMG>(models::PaymentMMGData{})}};
  auto empty_pid = GenNewPackageIDs(mmg, "Gold", "", prices);
  ASSERT_TRUE(empty_pid);
  ASSERT_EQ(empty_pid->size(), 2u);
  EXPECT_EQ((*empty_pid)[0].pid, "");
  EXPECT_EQ((*empty_pid)[0].provider, PaymentProvider::kMMG);

  auto no_clients = GenNewPackageIDs({}, "Gold", "", prices);
  ASSERT_FALSE(no_clients);
  EXPECT_EQ(no_clients.error().message(), "no payment providers configured");
  // Missing clients matter only if there is something to price: with no prices the same call
  // succeeds with an empty list.
  auto nothing = GenNewPackageIDs({}, "Gold", "", {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // The value 6 has no period. The Stripe client notices this while it builds the form, so the
  // failure comes before any request is sent.
  std::vector<PriceEntry> bad{{1, static_cast<PriceType>(6), "USD", PaymentProvider::kStripe}};
  auto failed = GenNewPackageIDs(clients, "Gold", "", bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to create package in provider 0: there is no such period");
}

// A price keeps its stored id when amount, currency, period and provider all agree and the id is
// not empty; otherwise a new one is created.
TEST_F(SetupTest, UpdateOrCreatePackageIDs) {
  PaymentClients clients{{PaymentProvider::kStripe, StripeClient("", "")}};
  // The first two rows are traps for the search: one agrees except for its provider, the other
  // agrees fully but has no id. Only the third row may be used, so the search must go on past a
  // match with an empty id.
  std::vector<DBPriceEntry> current{
      {9.99, "USD", PriceType::kMonth, PaymentProvider::kPaypal, "P-other"},
      {9.99, "USD", PriceType::kMonth, PaymentProvider::kStripe, ""},
      {9.99, "USD", PriceType::kMonth, PaymentProvider::kStripe, "price_old"},
  };
  std::vector<PriceEntry> same{{9.99, PriceType::kMonth, "USD", PaymentProvider::kStripe}};
  auto kept = UpdateOrCreatePackageIDs(clients, "Gold", "", current, same);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].pid, "price_old");
  // Keeping an id must cost no request at all, not even one that looks the price up.
  EXPECT_TRUE(stripe_->Calls().empty());

  // Each variant changes exactly one of period, currency and amount, which proves that each of
  // them alone leads to a new price.
  for (const auto& changed : {PriceEntry{9.99, PriceType::kYear, "USD", PaymentProvider::kStripe},
                              PriceEntry{9.99, PriceType::kMonth, "EUR", PaymentProvider::kStripe},
                              PriceEntry{10, PriceType::kMonth, "USD", PaymentProvider::kStripe}}) {
    auto made = UpdateOrCreatePackageIDs(clients, "Gold", "", current, std::vector{changed});
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->size(), 1u);
    EXPECT_NE((*made)[0].pid, "price_old");
    EXPECT_TRUE((*made)[0].pid.starts_with("price_"));
  }
  // One creation for each of the three variants; the unchanged price before them added none.
  EXPECT_EQ(stripe_->Calls().size(), 3u);

  // The check for clients comes first, so this fails although the price is unchanged and its id is
  // known.
  auto no_clients = UpdateOrCreatePackageIDs({}, "Gold", "", current, same);
  ASSERT_FALSE(no_clients);
  EXPECT_EQ(no_clients.error().message(), "no payment providers configured");
}

// With a Helio entry in the brand every price also gets a Helio entry of our own id, after the
// clients' entries; an unchanged price keeps its Helio id.
TEST_F(SetupTest, HelioPriceEntries) {
  std::vector<PriceEntry> prices{{9.99, PriceType::kMonth, "USD", PaymentProvider::kStripe},
                                 {3, PriceType::kOneTime, "EUR", PaymentProvider::kStripe}};
  PaymentClients mmg{{PaymentProvider::kMMG, std::make_shared<MMG>(models::PaymentMMGData{})}};
  // The last argument says that the brand has a Helio entry. It has to be passed because Helio has
  // no client in the map that could show this.
  auto made = GenNewPackageIDs(mmg, "Gold", "", prices, true);
  ASSERT_TRUE(made) << made.error().message();
  // Two prices at one client give two entries, and two Helio entries follow, one for each price in
  // the same order.
  ASSERT_EQ(made->size(), 4u);
  const auto& e = *made;
  EXPECT_EQ(e[0].provider, PaymentProvider::kMMG);
  EXPECT_EQ(e[1].provider, PaymentProvider::kMMG);
  for (int i : {2, 3}) {
    EXPECT_EQ(e[i].provider, PaymentProvider::kHelio);
    EXPECT_TRUE(e[i].pid.starts_with(kHelioPricePrefix)) << e[i].pid;
    // The id is the prefix followed by 16 characters. It is made without calling any provider.
    EXPECT_EQ(e[i].pid.size(), kHelioPricePrefix.size() + 16);
  }
  EXPECT_NE(e[2].pid, e[3].pid);
  EXPECT_EQ(e[3].amount, 3);
  EXPECT_EQ(e[3].currency.code, "EUR");
  EXPECT_EQ(e[3].type, PriceType::kOneTime);

  // Helio alone is enough to price a package.
  auto helio_only = GenNewPackageIDs({}, "Gold", "", prices, true);
  ASSERT_TRUE(helio_only) << helio_only.error().message();
  EXPECT_EQ(helio_only->size(), 2u);

  // All four entries are handed in, but without clients only the Helio ones have a successor, so
  // two come back. Each price must find its own former id, hence the comparison by position.
  auto kept = UpdateOrCreatePackageIDs({}, "Gold", "", e, prices, true);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].pid, e[2].pid);
  EXPECT_EQ((*kept)[1].pid, e[3].pid);

  // The type alone does not count as having Helio; the section must be present too, even if its
  // fields are empty.
  std::vector<models::Payment> entries(1);
  entries[0].type = PaymentProvider::kHelio;
  EXPECT_FALSE(HasHelio(entries));  // no section
  entries[0].helio.emplace();
  EXPECT_TRUE(HasHelio(entries));
}

// Updates address a single provider. If it has no client, the error names its number, 5 for
// Telegram and 0 for Stripe, and nothing is sent.
TEST_F(SetupTest, UpdateForProvider) {
  auto clients = AllClients();
  auto missing =
      UpdateSubscriberForProvider(clients, PaymentProvider::kTelegram, "x", "A", "B", "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "payment provider 5 is not configured");
  auto missing_pkg = UpdatePackageForProvider({}, PaymentProvider::kStripe, "price_1", "n", "d",
                                              DBPricePack{1, PriceType::kDay, "USD"});
  ASSERT_FALSE(missing_pkg);
  EXPECT_EQ(missing_pkg.error().message(), "payment provider 0 is not configured");

  // For PayPal the given id comes back unchanged, so a caller can store the result in the same way
  // for each provider.
  EXPECT_EQ(
      UpdateSubscriberForProvider(clients, PaymentProvider::kPaypal, "pp-1", "A", "B", "c").value(),
      "pp-1");
  // The customer must exist before it can be updated. It is created through a separate client,
  // which works because both clients use sk_a against the same fake.
  auto customer =
      GenNewSubscriberIDs({{PaymentProvider::kStripe, StripeClient("", "")}}, "A", "B", "c@d.e");
  ASSERT_TRUE(customer);
  auto updated = UpdateSubscriberForProvider(clients, PaymentProvider::kStripe, (*customer)[0].iid,
                                             "Ann", "Lee", "a@b.c");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, (*customer)[0].iid);
  // The last recorded request is the update, and first and last name were joined with a space.
  EXPECT_EQ(stripe_->Calls().back().params.Get("name"), "Ann Lee");
}

// --- client checks ---------------------------------------------------------------------------

class FakeLocator final : public locator::Locator {
 public:
  FakeLocator(std::map<std::string, std::string> countries, std::vector<std::string> white_list)
      : countries_(std::move(countries)), white_list_(std::move(white_list)) {}
  platform::Result<locator::LocationInfo> GetLocationInfoByIP(std::string_view ip) const override {
    // Counted before the search, so that failed lookups are included.
    ++lookups;
    auto it = countries_.find(std::string(ip));
    // An address missing from the table acts as a failure of the service, not as an unknown
    // country.
    if (it == countries_.end()) return platform::Fail("lookup failed");
    locator::LocationInfo info;
    info.ip = std::string(ip);
    info.country = it->second;
    info.city = "City";
    info.location = "1,2";
    return info;
  }
  bool IsWhiteList(const locator::LocationInfo& l) const override {
    // An empty list means no restriction, so any country is accepted.
    if (white_list_.empty()) return true;
    return std::find(white_list_.begin(), white_list_.end(), l.country) != white_list_.end();
  }
  std::vector<std::string> WhiteList() const override { return white_list_; }
  // Mutable because the lookup is const in the interface but still has to count.
  mutable std::atomic<int> lookups{0};

 private:
  std::map<std::string, std::string> countries_;
  std::vector<std::string> white_list_;
};

// Covers the three ways to a location: a successful lookup, a failed one, and text that is not an
// address. The last two give the country UN, which the white list then treats like any other
// country.
TEST(ClientChecks, CheckIsWhiteListIP) {
  std::map<std::string, std::string> places{
      {"198.51.100.7", "FR"}, {"203.0.113.9", "DE"}, {"2001:db8::1", "DE"}};
  const std::string refused = "forbidden action (service is NOT available in your country)";
  struct Case {
    std::vector<std::string> white_list;
    std::string ip;
    std::string country;  // "" when refused
    int lookups;
  } cases[] = {
      {{"DE"}, "203.0.113.9", "DE", 1},  {{"DE"}, "2001:db8::1", "DE", 1},
      {{"DE"}, "198.51.100.7", "", 1},   {{}, "198.51.100.7", "FR", 1},
      {{"DE"}, "192.0.2.1", "", 1},  // lookup fails: unknown location
      {{"UN"}, "192.0.2.1", "UN", 1},    {{"UN"}, "not an address", "UN", 0},  // never asked
      {{"DE"}, "not an address", "", 0}, {{"UN"}, "", "UN", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // A new locator for each row starts the count at zero.
    FakeLocator locator(places, c.white_list);
    auto r = CheckIsWhiteListIP(locator, c.ip);
    EXPECT_EQ(locator.lookups, c.lookups);
    if (c.country.empty()) {
      ASSERT_FALSE(r);
      // Checks the answer a client would receive and not only the error, because status and code
      // are derived from the error.
      auto answer = common::AnswerFor(r.error());
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.body.code, -5003);
      EXPECT_EQ(answer.body.message, refused);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->country, c.country);
    }
  }
  // A failed lookup keeps the address it was asked about.
  FakeLocator locator(places, {});
  // The empty white list lets the unknown location through, so its other fields can be inspected.
  auto unknown = CheckIsWhiteListIP(locator, "192.0.2.1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->ip, "192.0.2.1");
  EXPECT_EQ(unknown->city, "Unknown");
}

// The address is taken from the connection's remote address, with the port 40000 cut off.
TEST(ClientChecks, ServiceCanWorkForClient) {
  platform::http::Request request;
  request.remote_addr = "203.0.113.5:40000";
  auto ip = ServiceCanWorkForClient(request);
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "203.0.113.5");

  // There is no address to extract here. The answer has status 403 like a refused country, but
  // code -5005 instead of -5003 keeps the two cases apart.
  request.remote_addr = "nonsense";
  auto failed = ServiceCanWorkForClient(request);
  ASSERT_FALSE(failed);
  auto answer = common::AnswerFor(failed.error());
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body.code, -5005);
  EXPECT_EQ(answer.body.message, "bad request data (getting ip from request error)");
}

}  // namespace
}  // namespace payment
