/*
 * Drives the Stripe client against a fake Stripe server and checks both sides of the exchange:
 * what the client returns, and what the fake recorded of the request. Request tests call one
 * client method, then read the newest recorded call to compare path, key and parameters. Webhook
 * tests need no server reply: they build an event body, sign it with StripeSignatureHeader and
 * hand both to the decoder. The clock is fixed, so signature age is exact and the results don't
 * depend on when the tests run. The fixture's fake must be started before a client is built,
 * because clients take their base URL from it.
 */
#include "src/app/payment/stripe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/fake_payments/fake_stripe.h"

namespace payment {
namespace {

using fake_payments::FakeStripe;
using std::chrono::seconds;

// The instant, in Unix seconds, that the client's clock reports. Webhook tests sign at this value
// or at a set distance from it, which puts the tolerance limit exactly where a case wants it.
constexpr std::int64_t kNow = 1'800'000'000;

class StripeTest : public ::testing::Test {
 protected:
  // Runs before each test body, so each test gets its own fake with no calls recorded by another
  // test.
  void SetUp() override {
    auto fake = FakeStripe::Start();
    // A fatal failure here makes the test framework skip the test body, so no test goes on to use
    // a null fake_. The message after << is evaluated only on failure, so error() isn't asked of a
    // successful result.
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // Registers the key that Client() uses by default; a key not registered is answered with
    // status 401, as EachClientUsesItsOwnKey shows.
    fake_->AddKey("sk_test_a");
  }
  StripeOptions Options() const {
    StripeOptions o;
    o.base_url = fake_->base_url();
    // Replaces the system clock for the signature tolerance only; request timeouts still run in
    // real time.
    o.now = [] { return std::chrono::system_clock::time_point(seconds(kNow)); };
    return o;
  }
  // Stripe holds a mutex and can't be copied or moved, so this must return the newly built object
  // directly. Storing it in a named local first would not compile.
  Stripe Client(std::string key = "sk_test_a", std::string endpoint_secret = "whsec_x") const {
    return Stripe(std::move(key), "pk_test_a", std::move(endpoint_secret), "we_0", Options());
  }
  // Gives a copy, so a call kept by a test doesn't change when later requests are recorded. With
  // nothing recorded it gives a default Call, which makes the comparisons fail instead of reading
  // the back of an empty list.
  FakeStripe::Call LastCall() const {
    auto calls = fake_->Calls();
    return calls.empty() ? FakeStripe::Call{} : calls.back();
  }

  std::unique_ptr<FakeStripe> fake_;
};

TEST_F(StripeTest, CustomerCreatedAndUpdated) {
  auto stripe = Client();
  auto id = stripe.GenNewSubscriberID("Ann", "Lee", "ann@example.com");
  ASSERT_TRUE(id) << id.error().message();
  auto call = LastCall();
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/v1/customers");
  EXPECT_EQ(call.api_key, "sk_test_a");
  EXPECT_EQ(call.version, "2025-08-27.basil");
  EXPECT_EQ(call.params.Get("email"), "ann@example.com");
  EXPECT_EQ(call.params.Get("name"), "Ann Lee");
  EXPECT_EQ(call.params.Get("description"), "New subscriber");

  // The update must keep the customer's id, since callers store what is returned, and it joins
  // first and last name just as creation does.
  auto updated = stripe.UpdateSubscriber(*id, "Ann Marie", "Lee", "am@example.com");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, *id);
  call = LastCall();
  EXPECT_EQ(call.path, "/v1/customers/" + *id);
  EXPECT_EQ(call.params.Get("name"), "Ann Marie Lee");
  // "New subscriber" is sent on creation only; sending it again would overwrite a description
  // changed since.
  EXPECT_FALSE(call.params.Has("description"));

  // An error reply that carries a code has it appended after the type. CheckoutSessions covers the
  // form without one.
  auto missing = stripe.UpdateSubscriber("cus_none", "A", "B", "c@d.e");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "stripe: No such customer: 'cus_none' (status 404, type invalid_request_error, code "
            "resource_missing)");
}

// Checks how a price pack becomes Stripe parameters. Amounts go out as whole hundredths, rounded
// to nearest: 4.999 gives 499.9 and so "500", where cutting off the fraction would give "499".
// Currency codes are lowercased, and a one-time price has no recurring interval.
TEST_F(StripeTest, PriceParameters) {
  struct Case {
    double amount;
    PriceType type;
    const char* currency;
    const char* unit_amount;
    const char* lower;
    const char* interval;  // "" for none
  } cases[] = {
      {10, PriceType::kMonth, "USD", "1000", "usd", "month"},
      {19.99, PriceType::kDay, "EUR", "1999", "eur", "day"},
      {4.999, PriceType::kYear, "PLN", "500", "pln", "year"},
      {3, PriceType::kOneTime, "GYD", "300", "gyd", ""},
  };
  auto stripe = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit_amount);
    auto id =
        stripe.GenNewPackageID("Gold", "All channels", DBPricePack{c.amount, c.type, c.currency});
    ASSERT_TRUE(id) << id.error().message();
    auto call = LastCall();
    EXPECT_EQ(call.path, "/v1/prices");
    EXPECT_EQ(call.params.Get("unit_amount"), c.unit_amount);
    EXPECT_EQ(call.params.Get("currency"), c.lower);
    EXPECT_EQ(call.params.Get("product_data[name]"), "Gold");
    EXPECT_EQ(call.params.Get("product_data[metadata][description]"), "All channels");
    // Presence is tested apart from the value, because Get also yields an empty string for an
    // absent parameter. An interval sent empty would pass the next check but not this one.
    EXPECT_EQ(call.params.Has("recurring[interval]"), *c.interval != '\0');
    EXPECT_EQ(call.params.Get("recurring[interval]"), c.interval);

    // An update sends the same parameters to the price itself.
    auto updated = stripe.UpdatePackage(*id, "Gold", "All channels",
                                        DBPricePack{c.amount, c.type, c.currency});
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(*updated, *id);
    auto update = LastCall();
    EXPECT_EQ(update.path, "/v1/prices/" + *id);
    // Compares the full parameter lists, so a field added to creation but not to the update, or
    // the reverse, fails here.
    EXPECT_EQ(update.params.items(), call.params.items());
  }
}

// Bad input is caught locally: an absent price pack, and a price type outside the four that the
// client maps to a period or a one-time charge.
TEST_F(StripeTest, PriceRefusedBeforeAnyRequest) {
  auto stripe = Client();
  auto none = stripe.GenNewPackageID("n", "d", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid input");
  auto bad =
      stripe.UpdatePackage("price_1", "n", "d", DBPricePack{1, static_cast<PriceType>(4), "USD"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "there is no such period");
  // Covers both refusals above; a check made only after sending would leave a recorded call.
  EXPECT_TRUE(fake_->Calls().empty());
}

// The price type picks which kind of object the id is looked up as, and only "active" or
// "succeeded" counts. The method returns a plain bool, so unknown ids, an empty id and refused
// requests all come out as false.
TEST_F(StripeTest, IsActiveSubscription) {
  fake_->SetSubscriptionStatus("sub_ok", "active");
  fake_->SetSubscriptionStatus("sub_late", "past_due");
  fake_->SetPaymentIntentStatus("pi_ok", "succeeded");
  fake_->SetPaymentIntentStatus("pi_wait", "processing");
  struct Case {
    const char* id;
    PriceType type;
    bool active;
  } cases[] = {
      {"sub_ok", PriceType::kMonth, true},    {"sub_late", PriceType::kMonth, false},
      {"pi_ok", PriceType::kOneTime, true},   {"pi_wait", PriceType::kOneTime, false},
      {"sub_ok", PriceType::kOneTime, false},  // a one-time id is a payment intent
      {"pi_ok", PriceType::kDay, false},      {"sub_none", PriceType::kYear, false},
      {"", PriceType::kMonth, false},
  };
  auto stripe = Client();
  for (const auto& c : cases)
    EXPECT_EQ(stripe.IsActiveSubscription(c.id, c.type), c.active) << c.id;
  // "sub_ok" is active under the registered key, so the false here comes from the refused key
  // alone.
  EXPECT_FALSE(Client("sk_wrong").IsActiveSubscription("sub_ok", PriceType::kMonth));
}

TEST_F(StripeTest, CheckoutSessions) {
  auto stripe = Client();
  // Stripe fills in {CHECKOUT_SESSION_ID} when it redirects the customer, so the braces must
  // survive form encoding and arrive unchanged.
  auto sub = stripe.Subscribe("cus_1", "price_7", "https://s/ok?sid={CHECKOUT_SESSION_ID}",
                              "https://s/cancel");
  ASSERT_TRUE(sub) << sub.error().message();
  auto call = LastCall();
  EXPECT_EQ(call.path, "/v1/checkout/sessions");
  EXPECT_EQ(call.params.Get("customer"), "cus_1");
  EXPECT_EQ(call.params.Get("line_items[0][price]"), "price_7");
  EXPECT_EQ(call.params.Get("line_items[0][quantity]"), "1");
  // The price id travels as the client reference because the webhook decoder reads it back from
  // the completed session to tell which price was bought.
  EXPECT_EQ(call.params.Get("client_reference_id"), "price_7");
  EXPECT_EQ(call.params.Get("mode"), "subscription");
  EXPECT_EQ(call.params.Get("success_url"), "https://s/ok?sid={CHECKOUT_SESSION_ID}");
  EXPECT_EQ(call.params.Get("cancel_url"), "https://s/cancel");

  auto buy = stripe.Buy("cus_1", "price_8", "https://s/ok", "https://s/cancel");
  ASSERT_TRUE(buy) << buy.error().message();
  EXPECT_NE(*buy, *sub);
  EXPECT_EQ(LastCall().params.Get("mode"), "payment");

  // Scripts one error reply for the next matching request, so the two sessions above must be
  // created before it.
  fake_->FailNext("POST", "/v1/checkout/sessions", 400, "invalid_request_error",
                  "No such price: 'price_9'");
  auto failed = stripe.Buy("cus_1", "price_9", "https://s/ok", "https://s/cancel");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "stripe: No such price: 'price_9' (status 400, type invalid_request_error)");
}

// Cancelling is an update of the subscription with a flag, not a deletion, so the subscriber keeps
// access until the paid period ends.
TEST_F(StripeTest, UnSubscribeCancelsAtPeriodEnd) {
  fake_->SetSubscriptionStatus("sub_1", "active");
  auto stripe = Client();
  ASSERT_TRUE(stripe.UnSubscribe("sub_1"));
  auto call = LastCall();
  EXPECT_EQ(call.path, "/v1/subscriptions/sub_1");
  EXPECT_EQ(call.params.Get("cancel_at_period_end"), "true");
  EXPECT_FALSE(stripe.UnSubscribe("sub_none"));
}

TEST_F(StripeTest, WebhookEndpointLifecycle) {
  // Starts with no endpoint secret or webhook id, so the values checked below can only come from
  // WebhookEndPointCreate.
  Stripe stripe("sk_test_a", "pk", "", "", Options());
  auto endpoint = stripe.WebhookEndPointCreate("https://tv.example/panel_pro/api/webhooks/stripe");
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  // Taken before the deletion, because the id is still needed afterwards to check what was
  // deleted.
  auto registered = fake_->Endpoints();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].url, "https://tv.example/panel_pro/api/webhooks/stripe");
  // Vector comparison makes the order count as well as the content.
  EXPECT_EQ(registered[0].enabled_events, (std::vector<std::string>{"customer.subscription.deleted",
                                                                    "checkout.session.completed"}));
  EXPECT_EQ(registered[0].api_version, "2025-08-27.basil");
  EXPECT_EQ(endpoint->id, registered[0].id);
  EXPECT_EQ(endpoint->secret, registered[0].secret);
  // Creation also stores id and secret in the client itself. The deletion below takes no argument
  // and relies on that stored id.
  EXPECT_EQ(stripe.WebhookId(), registered[0].id);
  EXPECT_EQ(stripe.EndpointSecret(), registered[0].secret);

  ASSERT_TRUE(stripe.WebhookEndPointDelete());
  EXPECT_TRUE(fake_->Endpoints().empty());
  EXPECT_EQ(fake_->DeletedEndpoints(), std::vector<std::string>{registered[0].id});
  // Stripe no longer knows it.
  EXPECT_FALSE(stripe.WebhookEndPointDelete());
}

// Two clients are used in turn, a, b, a, so a key kept in shared state would show up as a wrong
// entry in the recorded sequence.
TEST_F(StripeTest, EachClientUsesItsOwnKey) {
  fake_->AddKey("sk_test_b");
  auto a = Client("sk_test_a");
  auto b = Client("sk_test_b");
  ASSERT_TRUE(a.GenNewSubscriberID("A", "A", "a@x.y"));
  ASSERT_TRUE(b.GenNewSubscriberID("B", "B", "b@x.y"));
  ASSERT_TRUE(a.GenNewSubscriberID("A", "A", "a@x.y"));
  std::vector<std::string> keys;
  for (const auto& c : fake_->Calls()) keys.push_back(c.api_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sk_test_a", "sk_test_b", "sk_test_a"}));

  auto wrong = Client("sk_wrong").GenNewSubscriberID("A", "B", "c@d.e");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "stripe: Invalid API Key provided (status 401, type invalid_request_error)");
  // The error's code is the HTTP status, which lets callers tell a refused key from other failures
  // without parsing text.
  EXPECT_EQ(wrong.error().code(), 401);
}

TEST_F(StripeTest, TimeOutIsAnError) {
  auto options = Options();
  // Replaces the 80 second default, so the test ends after about 200 ms.
  options.total_timeout = std::chrono::milliseconds(200);
  Stripe stripe("sk_test_a", "pk", "", "", options);
  fake_->Hold();
  auto r = stripe.GenNewSubscriberID("A", "B", "c@d.e");
  // Must come before the assertions: ASSERT_FALSE leaves the function on failure, and the fake
  // would then stay held.
  fake_->Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrorKind::kTimeout)) << r.error().message();
  // rfind with start position 0 is a prefix test. The reason after the prefix comes from the HTTP
  // client, so it isn't pinned.
  EXPECT_EQ(r.error().message().rfind("stripe: POST /v1/customers: ", 0), 0u)
      << r.error().message();
}

// --- webhook decoding ------------------------------------------------------------------------

std::string Event(std::string_view type, std::string_view object,
                  std::string_view version = "2025-08-27.basil") {
  // Doubled braces are fmt's escape for literal ones. The object is pasted in as raw JSON, not
  // quoted, which lets a case pass something that isn't an object, such as "[]".
  return fmt::format(R"({{"id":"evt_1","object":"event","api_version":"{}","type":"{}",)"
                     R"("data":{{"object":{}}}}})",
                     version, type, object);
}

// Mode "subscription" makes the subscription id the payment id; the null payment intent must not
// cause an error.
constexpr std::string_view kSubscriptionSession =
    R"({"id":"cs_1","object":"checkout.session","mode":"subscription","subscription":"sub_1",)"
    R"("payment_intent":null,"customer":"cus_1","client_reference_id":"price_1"})";
// The mirror case: in mode "payment" the id comes from the payment intent and the null
// subscription is passed over.
constexpr std::string_view kPaymentSession =
    R"({"id":"cs_2","mode":"payment","subscription":null,"payment_intent":"pi_1",)"
    R"("customer":"cus_1","client_reference_id":"price_2"})";
// Stripe may send a reference either as an id string or as the expanded object; here both
// references are objects, and the decoder must take their "id".
constexpr std::string_view kExpandedSession =
    R"({"id":"cs_3","mode":"subscription","subscription":{"id":"sub_3","object":"subscription"},)"
    R"("customer":{"id":"cus_3","object":"customer"},"client_reference_id":"price_3"})";
// A deleted subscription has no client reference, so the price comes from its items. With two
// items the first one counts: price_9, not price_10.
constexpr std::string_view kDeletedSubscription =
    R"({"id":"sub_9","object":"subscription","customer":"cus_9",)"
    R"("items":{"object":"list","data":[{"id":"si_1","price":{"id":"price_9","object":"price"}},)"
    R"({"id":"si_2","price":{"id":"price_10"}}]}})";

TEST_F(StripeTest, DecodesHandledEvents) {
  struct Case {
    std::string body;
    EventData want;
  } cases[] = {
      {Event("checkout.session.completed", kSubscriptionSession),
       {EventType::kSubscriptionStarted, "sub_1", "cus_1", "price_1"}},
      {Event("checkout.session.completed", kPaymentSession),
       {EventType::kPurchaseCompleted, "pi_1", "cus_1", "price_2"}},
      {Event("checkout.session.completed", kExpandedSession),
       {EventType::kSubscriptionStarted, "sub_3", "cus_3", "price_3"}},
      {Event("customer.subscription.deleted", kDeletedSubscription),
       {EventType::kSubscriptionEnded, "sub_9", "cus_9", "price_9"}},
      // A later version of the same release is accepted.
      {Event("checkout.session.completed", kPaymentSession, "2025-10-29.basil"),
       {EventType::kPurchaseCompleted, "pi_1", "cus_1", "price_2"}},
  };
  auto stripe = Client();
  for (const auto& c : cases) {
    // Signed with the default secret of Client() at the client's own current time, so the
    // signature passes and only the decoding is under test.
    auto ev = stripe.DecodeWebhookRequest(c.body, StripeSignatureHeader("whsec_x", kNow, c.body));
    ASSERT_TRUE(ev) << c.body << ": " << ev.error().message();
    EXPECT_EQ(*ev, c.want) << c.body;
  }
}

// Each body is correctly signed, so the refusal comes from the steps after the signature check:
// parsing, release, event type, then the fields. Type errors name the path to the field, as in
// "customer: id".
TEST_F(StripeTest, RefusesEvents) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {Event("invoice.paid", R"({"id":"in_1"})"), "not handled webhook type"},
      {Event("customer.subscription.deleted", R"({"id":"sub_1","customer":"cus_1",)"
                                              R"("items":{"object":"list","data":[]}})"),
       "subscription sub_1 has no items"},
      {Event("customer.subscription.deleted", R"({"id":"sub_2","customer":"cus_1"})"),
       "subscription sub_2 has no items"},
      {Event("checkout.session.completed",
             R"({"id":"cs_1","mode":"subscription","customer":"cus_1"})"),
       "checkout session cs_1 has no subscription"},
      {Event("checkout.session.completed",
             R"({"id":"cs_1","mode":"payment","payment_intent":"pi"})"),
       "checkout session cs_1 has no customer"},
      {Event("checkout.session.completed", R"({"id":"cs_1","mode":"payment","customer":7})"),
       "checkout session: customer: expected string, got number"},
      {Event("checkout.session.completed",
             R"({"id":"cs_1","mode":"payment","customer":{"id":7,"object":"customer"}})"),
       "checkout session: customer: id: expected string, got number"},
      {Event(
           "customer.subscription.deleted",
           R"({"id":"sub_3","customer":"cus_1","items":{"data":[{"price":{"object":"price"}}]}})"),
       "subscription sub_3 first item has no price"},
      {Event("checkout.session.completed", "[]"), "data.object: expected object"},
      {Event("checkout.session.completed", kPaymentSession, "2024-06-20.acacia"),
       "Stripe event has API version \"2024-06-20.acacia\", this client expects 2025-08-27.basil"},
      {R"({"type":"checkout.session.completed")", "failed to parse Stripe event: "},
  };
  auto stripe = Client();
  for (const auto& c : cases) {
    auto ev = stripe.DecodeWebhookRequest(c.body, StripeSignatureHeader("whsec_x", kNow, c.body));
    ASSERT_FALSE(ev) << c.body;
    // A trailing space marks an expected prefix, used where the JSON parser supplies the rest of
    // the message. Each expected text must be non-empty, since back() on an empty string is
    // undefined.
    if (c.error.back() == ' ')
      EXPECT_EQ(ev.error().message().rfind(c.error, 0), 0u) << ev.error().message();
    else
      EXPECT_EQ(ev.error().message(), c.error) << c.body;
  }
}

TEST_F(StripeTest, SignatureChecks) {
  std::string body = Event("checkout.session.completed", kPaymentSession);
  std::string good = StripeSignatureHeader("whsec_x", kNow, body);
  // The v1 value is last in the header, so the rest of the string after the three characters of
  // "v1=" is the 64-digit signature.
  std::string v1 = good.substr(good.find("v1=") + 3);
  // The age limit is inclusive: 300 seconds old passes, 301 fails, and 60 seconds ahead of the
  // clock passes too. One matching v1 among several is enough, and other schemes such as v0 are
  // ignored. A signature one digit short counts as no match, while a header lacking a timestamp or
  // a v1, or with a non-numeric timestamp like "12x", is refused as malformed.
  struct Case {
    std::string header;
    std::string body;
    std::string error;  // "" when accepted
  } cases[] = {
      {good, body, ""},
      {StripeSignatureHeader("whsec_x", kNow - 300, body), body, ""},
      {StripeSignatureHeader("whsec_x", kNow + 60, body), body, ""},
      {fmt::format("t={},v1={},v1={},v0=ab", kNow, std::string(64, '0'), v1), body, ""},
      {StripeSignatureHeader("whsec_other", kNow, body), body, "no valid Stripe signature"},
      {good, body + " ", "no valid Stripe signature"},
      {fmt::format("t={},v1={}", kNow, v1.substr(0, 63)), body, "no valid Stripe signature"},
      {StripeSignatureHeader("whsec_x", kNow - 301, body), body,
       "Stripe signature timestamp is older than 300 seconds"},
      {"", body, "invalid Stripe-Signature header"},
      {fmt::format("v1={}", v1), body, "invalid Stripe-Signature header"},
      {fmt::format("t={}", kNow), body, "invalid Stripe-Signature header"},
      {fmt::format("t=12x,v1={}", v1), body, "invalid Stripe-Signature header"},
  };
  auto stripe = Client();
  for (const auto& c : cases) {
    auto ev = stripe.DecodeWebhookRequest(c.body, c.header);
    if (c.error.empty()) {
      EXPECT_TRUE(ev) << c.header << ": " << ev.error().message();
    } else {
      ASSERT_FALSE(ev) << c.header;
      EXPECT_EQ(ev.error().message(), c.error) << c.header;
    }
  }
}

TEST_F(StripeTest, EmptySigningSecretRefusesEverything) {
  // Without a secret anyone could sign: HMAC under the empty key.
  std::string body = Event("checkout.session.completed", kPaymentSession);
  // The header is signed with the same secret the client holds, so a mismatch can't explain the
  // refusal; the message ties it to the secret not being configured.
  auto ev =
      Client("sk_test_a", "").DecodeWebhookRequest(body, StripeSignatureHeader("", kNow, body));
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "Stripe webhook signing secret is not configured");
}

}  // namespace
}  // namespace payment
