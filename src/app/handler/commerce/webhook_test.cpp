// The payment webhooks over HTTP into a router, against devdb, with the real Stripe and PayPal
// clients (PayPal's verification and order reads go to its loopback fake).
#include "src/app/handler/commerce/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "src/app/handler/commerce/family.h"
#include "src/app/handler/commerce/test_fixture.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"
#include "src/app/services/brand_services.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/fake_payments/fake_paypal.h"

namespace commerce {
namespace {

namespace http = platform::http;
using brivkit_models::PriceType;
using testing::CommerceFixture;
using PP = brivkit_models::PaymentProvider;

// Also the default signing time of PostStripe, so a signature has age zero unless a test asks for
// an older one.
constexpr std::int64_t kNow = 1'800'000'000;  // the Stripe client's clock, Unix seconds
constexpr std::string_view kStripeSecret = "whsec_test";

// Stripe's scheme, written out here rather than taken from the client: "t=<unix seconds>,
// v1=<hex HMAC-SHA256 of "<t>.<raw body>" under the endpoint secret>".
std::string StripeSignature(std::string_view secret, std::int64_t t, std::string_view body) {
  // The hash covers the body byte for byte, so a test must post exactly the string it signed.
  return fmt::format("t={},v1={}", t,
                     platform::crypto::HmacSha256Hex(secret, fmt::format("{}.{}", t, body)));
}

// The object is pasted in unquoted and must be JSON already; tests use this to send a wrong type
// such as "[]". Doubled braces are fmt's escape for single ones.
std::string StripeEvent(std::string_view type, std::string_view object) {
  return fmt::format(R"({{"id":"evt_1","object":"event","api_version":"2025-08-27.basil",)"
                     R"("type":"{}","data":{{"object":{}}}}})",
                     type, object);
}
// The mode decides where the payment id goes: under subscription for "subscription", under
// payment_intent otherwise, with the other key null. An empty customer is written as an empty
// string, while the price "<absent>" becomes null, so both kinds of missing id can be sent.
std::string Session(std::string_view mode, std::string_view payment, std::string_view customer,
                    std::string_view price) {
  const bool sub = mode == "subscription";
  return fmt::format(R"({{"id":"cs_1","object":"checkout.session","mode":"{}",)"
                     R"("subscription":{},"payment_intent":{},"customer":{},)"
                     R"("client_reference_id":{}}})",
                     mode, sub ? fmt::format("\"{}\"", payment) : "null",
                     sub ? "null" : fmt::format("\"{}\"", payment),
                     customer.empty() ? "\"\"" : fmt::format("\"{}\"", customer),
                     price == "<absent>" ? "null" : fmt::format("\"{}\"", price));
}
// In an end the payment id is the id of the object itself, and the price sits inside the first
// item of its list.
std::string Deleted(std::string_view sub, std::string_view customer, std::string_view price) {
  return fmt::format(
      R"({{"id":"{}","object":"subscription","customer":"{}",)"
      R"("items":{{"object":"list","data":[{{"id":"si_1","price":{{"id":"{}"}}}}]}}}})",
      sub, customer, price);
}

// Runs the handler behind a real router with real provider clients, so a test covers verification,
// decoding and the store together. Its helpers build correctly signed requests by default, and a
// test changes one part to see it refused.
class WebhookTest : public CommerceFixture {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp only leaves that function; this wrapper stops here too,
    // before anything uses a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommerceFixture::SetUp());
    payment::StripeOptions so;
    so.base_url = "http://127.0.0.1:1";  // decoding a notification calls nobody
    // Freezes the client's clock at kNow, so the age of a signature does not depend on when the
    // test runs.
    so.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    stripe_ = std::make_shared<payment::Stripe>("sk_test", "pk_test", std::string(kStripeSecret),
                                                "we_1", so);

    auto fake = fake_payments::FakePayPal::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    paypal_fake_ = std::move(*fake);
    // Must be the same pair the client below is built with, because the fake knows only the
    // clients added to it.
    paypal_fake_->AddClient("client-a", "secret-a");
    payment::PayPalOptions po;
    po.sandbox_base_url = paypal_fake_->base_url();
    // Only the sandbox address leads to the fake. A call to the live one by mistake would stay on
    // the loopback instead of reaching the real service.
    po.live_base_url = "http://127.0.0.1:1";
    auto paypal = std::make_shared<payment::PayPal>("client-a", "secret-a", true, "", po);
    // Has to run before a notification is posted: PostPayPal signs for the webhook id the client
    // holds after this registration.
    auto hook = paypal->WebhookEndPointCreate("https://tv.example/hook");
    ASSERT_TRUE(hook) << hook.error().message();
    paypal_ = paypal;

    // One client object fills both the checkout and the webhook role of its provider. The wallet
    // address and the secret are both set because the Helio route answers 503 without either.
    PaymentClients c;
    c.stripe = stripe_;
    c.stripe_webhook = stripe_;
    c.paypal = paypal_;
    c.paypal_webhook = paypal_;
    c.wallet_address = "WalletAddr";
    c.helio_webhook_secret = "helio-secret";
    // The routes ask this source again on each request, so a test can swap the clients later
    // without building a new handler.
    clients_.Set(c);

    // Built through common::New rather than the constructor, so the dependency check is part of
    // the set-up.
    auto built = common::New<WebhookHandler>(WebhookDeps());
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    using testing::BindWriting;
    // The bindings hold a plain pointer to the handler, so handler_ has to stay alive for as long
    // as requests arrive.
    ASSERT_TRUE(router_->Post("/panel_pro/api/webhooks/stripe",
                              BindWriting(handler_.get(), &WebhookHandler::HandleStripeWebhook)));
    ASSERT_TRUE(router_->Post("/panel_pro/api/webhooks/paypal",
                              BindWriting(handler_.get(), &WebhookHandler::HandlePayPalWebhook)));
    ASSERT_TRUE(router_->Post("/panel_pro/api/webhooks/helio",
                              BindWriting(handler_.get(), &WebhookHandler::HandleHelioWebhook)));
    // Serves only after the routes are in place; the records added below can come later because
    // handlers read them per request.
    ASSERT_NO_FATAL_FAILURE(Serve());

    // A subscriber with an MMG link (empty id, as MMG gives none) before its Stripe and PayPal
    // links, and a package priced at both.
    subscriber_ = AddSubscriber(
        {{PP::kMMG, "", ""}, {PP::kStripe, "cus_1", ""}, {PP::kPaypal, "ppcust1", ""}});
    // The PayPal price is the one compared with a payment: 9.99 in lower-case "usd", one-time. The
    // empty MMG id is there so that an event with an empty price id would have something to match
    // if it were let through.
    package_ = AddPackage({Price(PP::kMMG, ""), Price(PP::kStripe, "price_1"),
                           Price(PP::kPaypal, "PLAN-1", 9.99, "usd", PriceType::kOneTime),
                           Price(PP::kHelio, "helio-1")});
  }

  // With the defaults the signature is valid. A test passes another time or secret to spoil just
  // that part.
  http::test::Reply PostStripe(const std::string& body, std::int64_t signed_at = kNow,
                               std::string_view secret = kStripeSecret) {
    return Post("/webhooks/stripe", body,
                {"Stripe-Signature: " + StripeSignature(secret, signed_at, body)});
  }
  // A non-empty signed_body makes the headers for a different body than the one sent, which is how
  // a mismatch is produced.
  http::test::Reply PostPayPal(const std::string& body, const std::string& signed_body = "") {
    std::vector<std::string> headers;
    for (const auto& [k, v] : paypal_fake_->SignNotification(
             paypal_->WebhookId(), signed_body.empty() ? body : signed_body))
      headers.push_back(k + ": " + v);
    return Post("/webhooks/paypal", body, headers);
  }
  std::string HelioBody(std::string_view event, std::string_view txn, const ObjectId& subscriber,
                        const ObjectId& package) {
    const std::string extra =
        fmt::format(R"({{"subscriberId":"{}","packageId":"{}"}})", subscriber.Hex(), package.Hex());
    // The inner JSON is serialised again as a string, which adds the quotes and escapes. The real
    // field has the same shape: text that must be decoded a second time.
    return fmt::format(
        R"({{"event":"{}","transactionId":"{}","meta":{{"customerDetails":{{"additionalJSON":{}}}}}}})",
        event, txn, boost::json::serialize(boost::json::string(extra)));
  }
  // Takes the whole header line and not just the secret, so a test can also change the scheme or
  // leave the Authorization header out.
  http::test::Reply PostHelio(const std::string& body,
                              std::string auth = "Authorization: Bearer helio-secret") {
    return Post("/webhooks/helio", body, {std::move(auth)});
  }

  std::shared_ptr<payment::Stripe> stripe_;
  std::unique_ptr<fake_payments::FakePayPal> paypal_fake_;
  std::shared_ptr<payment::PayPal> paypal_;
  // Owned by the fixture, so it outlives the requests of a test.
  std::unique_ptr<WebhookHandler> handler_;
  DBSubscriber subscriber_;
  DBPackage package_;
};

TEST(WebhookDeps, EveryRequiredMemberIsNamed) {
  // All three pointers are null here, and the message names just the first of them in the order
  // CheckDeps lists them.
  WebhookHandler::Deps d;
  auto missing = common::New<WebhookHandler>(d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "commerce webhooks: Deps.repo is required");
}

// Takes one subscription through start, repeated start, end and repeated end, and checks both the
// record and the subscriber's list after each change.
TEST_F(WebhookTest, StripeSubscriptionStartsOnceAndEnds) {
  // Another subscription of the subscriber stays through all of it.
  auto other = subscriptions_.Create({}, {ObjectId::Generate(), ""});
  ASSERT_TRUE(other);
  // Its payment id is empty, like a record made without a provider. It shows that an end removes
  // the matching entry and not the whole list.
  ASSERT_TRUE(subscribers_.AddSubscription({}, subscriber_.id, other->id));

  // The ids match the fixture: cus_1 is the subscriber's Stripe link and price_1 the package's
  // Stripe price.
  const std::string start = StripeEvent("checkout.session.completed",
                                        Session("subscription", "sub_1", "cus_1", "price_1"));
  EXPECT_EQ(PostStripe(start).status, 200);
  auto record = subscriptions_.FindByPaymentID({}, "sub_1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->package, package_.id);
  // Order matters in this comparison: the new id is appended after the one attached before.
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), (std::vector<ObjectId>{other->id, record->id}));

  // The provider's re-delivery: acknowledged, nothing more.
  EXPECT_EQ(PostStripe(start).status, 200);
  // Both sides are checked, since a repeat could go wrong by making a second record or by
  // attaching the same one twice.
  EXPECT_EQ(RecordCount(R"({"payment": "sub_1"})"), 1);
  EXPECT_EQ(SubscriptionsOf(subscriber_.id).size(), 2u);

  const std::string end =
      StripeEvent("customer.subscription.deleted", Deleted("sub_1", "cus_1", "price_1"));
  // The record is found by sub_1, the subscriber by cus_1; the price is not used for an end.
  EXPECT_EQ(PostStripe(end).status, 200);
  EXPECT_EQ(RecordCount(R"({"payment": "sub_1"})"), 0);
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), std::vector<ObjectId>{other->id});
  // Counts without a filter: the one record left is the unrelated subscription.
  EXPECT_EQ(RecordCount(), 1);
  // An end for a payment without its record.
  EXPECT_EQ(PostStripe(end).status, 500);
}

TEST_F(WebhookTest, StripeOneTimePurchaseIsKeyedByItsPaymentIntent) {
  // While Stripe rolls a secret it signs with both: one v1 that matches is enough.
  const std::string body =
      StripeEvent("checkout.session.completed", Session("payment", "pi_1", "cus_1", "price_1"));
  // Only the part from "v1=" on is reused below, after the timestamp and a first v1 of 64 zeros,
  // which has the right length but cannot match.
  const std::string good = StripeSignature(kStripeSecret, kNow, body);
  EXPECT_EQ(Post("/webhooks/stripe", body,
                 {"Stripe-Signature: t=" + std::to_string(kNow) + ",v1=" + std::string(64, '0') +
                  "," + good.substr(good.find("v1="))})
                .status,
            200);
  // The session's subscription key is null in this mode, so the record is kept under the payment
  // intent.
  auto record = subscriptions_.FindByPaymentID({}, "pi_1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), std::vector<ObjectId>{record->id});
}

// Every refusal answers its status, and nothing is granted.
TEST_F(WebhookTest, StripeRefusals) {
  // The valid event that most cases bend in one place. It uses pi_9 and is never sent unspoiled,
  // so a record at the end would mean that a refusal granted something.
  const std::string good =
      StripeEvent("checkout.session.completed", Session("payment", "pi_9", "cus_1", "price_1"));
  std::string respaced = good;
  // Puts a blank after each colon that follows a quoted key: `"id":"evt_1"` becomes `"id":
  // "evt_1"`. The search resumes past the inserted blank. The JSON means the same but its bytes
  // differ, so a signature over the original must fail.
  for (std::size_t at = respaced.find("\":"); at != std::string::npos;
       at = respaced.find("\":", at + 3))
    respaced.insert(at + 2, " ");
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    long status;
  };
  // Signs correctly by default, so a case with a bad body fails for the body and not for its
  // signature.
  const auto sig = [](const std::string& body, std::int64_t at = kNow,
                      std::string_view secret = kStripeSecret) {
    return std::vector<std::string>{"Stripe-Signature: " + StripeSignature(secret, at, body)};
  };
  // 400 covers what cannot be verified or decoded, or holds an empty id. The last two cases are
  // well signed and complete but name something the store does not hold, so the lookup fails and
  // they answer 500.
  const Case cases[] = {
      {"no signature header", good, {}, 400},
      {"only a v0 signature",
       good,
       {fmt::format(
           "Stripe-Signature: t={},v0={}", kNow,
           platform::crypto::HmacSha256Hex(kStripeSecret, fmt::format("{}.{}", kNow, good)))},
       400},
      {"another secret", good, sig(good, kNow, "whsec_other"), 400},
      {"re-serialised with other white space", respaced, sig(good), 400},
      {"signed ten minutes ago", good, sig(good, kNow - 600), 400},
      {"a valid signature over another body", good,
       sig(StripeEvent("checkout.session.completed",
                       Session("payment", "pi_8", "cus_1", "price_1"))),
       400},
      {"a type the client does not decode", StripeEvent("invoice.paid", R"({"id":"in_1"})"),
       sig(StripeEvent("invoice.paid", R"({"id":"in_1"})")), 400},
      {"empty body", "", sig(""), 400},
      {"not JSON", "{not json", sig("{not json"), 400},
      {"data.object of the wrong type", StripeEvent("checkout.session.completed", "[]"),
       sig(StripeEvent("checkout.session.completed", "[]")), 400},
      {"empty customer id",
       StripeEvent("checkout.session.completed", Session("payment", "pi_9", "", "price_1")),
       sig(StripeEvent("checkout.session.completed", Session("payment", "pi_9", "", "price_1"))),
       400},
      {"null price id",
       StripeEvent("checkout.session.completed", Session("payment", "pi_9", "cus_1", "<absent>")),
       sig(StripeEvent("checkout.session.completed",
                       Session("payment", "pi_9", "cus_1", "<absent>"))),
       400},
      {"unknown customer",
       StripeEvent("checkout.session.completed", Session("payment", "pi_9", "cus_x", "price_1")),
       sig(StripeEvent("checkout.session.completed",
                       Session("payment", "pi_9", "cus_x", "price_1"))),
       500},
      {"unknown price",
       StripeEvent("checkout.session.completed", Session("payment", "pi_9", "cus_1", "price_x")),
       sig(StripeEvent("checkout.session.completed",
                       Session("payment", "pi_9", "cus_1", "price_x"))),
       500},
  };
  for (const auto& c : cases) {
    // Posts with the case's own headers instead of PostStripe, which would add a valid signature
    // to each.
    EXPECT_EQ(Post("/webhooks/stripe", c.body, c.headers).status, c.status) << c.name;
  }
  // Ten MiB, signed: over the webhook's body bound.
  const std::string huge(10 * 1024 * 1024, ' ');
  // The size is checked before the client sees the body, so blanks that could not be decoded
  // answer 413 here and not 400.
  EXPECT_EQ(PostStripe(huge).status, 413);
  // Checked once after all cases: neither a record nor an attached id may be left by any of them.
  EXPECT_EQ(RecordCount(), 0);
  EXPECT_TRUE(SubscriptionsOf(subscriber_.id).empty());
}

TEST_F(WebhookTest, NotConfiguredProvidersAnswer503) {
  // Empties the source after set-up, so the running handler sees the change with its next
  // snapshot.
  clients_.Set({});
  // Must exist before the first request, as the messages of those requests are what is examined.
  store::testing::LogCapture log;
  // With a client in place this event type would be answered 400, so the 503 also shows that
  // configuration is checked before decoding.
  EXPECT_EQ(PostStripe(StripeEvent("invoice.paid", "{}")).status, 503);
  EXPECT_EQ(PostPayPal("{}").status, 503);
  EXPECT_EQ(PostHelio("{}").status, 503);
  // With a wallet the Helio route gets past its first check and stops at the missing secret, the
  // second way to its 503.
  PaymentClients wallet_only;
  wallet_only.wallet_address = "WalletAddr";
  clients_.Set(wallet_only);
  EXPECT_EQ(PostHelio("{}").status, 503);
  const auto lines = log.Lines();
  // The two Helio refusals have the same status and an empty body, so the log is the one place to
  // tell them apart.
  for (const char* want : {"Stripe webhook called but Stripe is not configured",
                           "PayPal webhook called but PayPal is not configured",
                           "Helio webhook called but Solana wallet is not configured",
                           "Helio webhook called but webhook secret is not configured"}) {
    // Looks for the text anywhere in a line, so a prefix added by the logger does not matter.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(want) != std::string::npos;
    })) << want;
  }
}

// --- PayPal ----------------------------------------------------------------------------------

std::string PayPalNote(std::string_view type, std::string_view resource) {
  // The resource is pasted in as it is and must be JSON already.
  return fmt::format(R"({{"id":"WH-1","event_type":"{}","resource_type":"x","resource":{}}})", type,
                     resource);
}
std::string Capture(std::string_view order, std::string_view value, std::string_view currency) {
  // The order id is nested in the related ids. It becomes the payment id of the record; the
  // capture's own id, CAP-1, is not used for that.
  return fmt::format(
      R"({{"id":"CAP-1","status":"COMPLETED","amount":{{"currency_code":"{}",)"
      R"("value":"{}"}},"supplementary_data":{{"related_ids":{{"order_id":"{}"}}}}}})",
      currency, value, order);
}

TEST_F(WebhookTest, PayPalSubscriptionActivatedAndCancelled) {
  // plan_id matches the package's PayPal price and custom_id the subscriber's PayPal link, which
  // gives the event its price and customer ids.
  const std::string sub = R"({"id":"I-SUB1","plan_id":"PLAN-1","custom_id":"ppcust1"})";
  EXPECT_EQ(PostPayPal(PayPalNote("BILLING.SUBSCRIPTION.ACTIVATED", sub)).status, 200);
  auto record = subscriptions_.FindByPaymentID({}, "I-SUB1");
  ASSERT_TRUE(record) << record.error().message();
  // A start is granted without an amount: this resource has none, and the check applies to
  // completed purchases only.
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), std::vector<ObjectId>{record->id});
  // The end needs no plan id: its record is found by the subscription id.
  EXPECT_EQ(PostPayPal(PayPalNote("BILLING.SUBSCRIPTION.CANCELLED",
                                  R"({"id":"I-SUB1","plan_id":"","custom_id":"ppcust1"})"))
                .status,
            200);
  // Both halves of the withdrawal are checked: the id is off the subscriber's list and the record
  // is deleted.
  EXPECT_TRUE(SubscriptionsOf(subscriber_.id).empty());
  EXPECT_EQ(RecordCount(), 0);
}

// A one-time purchase grants only what the package's PayPal price asks, to the cent.
TEST_F(WebhookTest, PayPalCaptureMustPayThePackagesPrice) {
  // A capture names neither plan nor customer, just its order. The client reads the order from the
  // fake, where custom_id joins the price id and the customer id with an underscore.
  paypal_fake_->AddOrder("O-1",
                         R"({"id":"O-1","purchase_units":[{"custom_id":"PLAN-1_ppcust1"}]})");
  struct Case {
    const char* value;
    const char* currency;
    long status;
  };
  // The price is 999 hundredths. "9.98" gives 998 and "10" gives 1000, so both differ; "9.990",
  // "-9.99" and empty text do not parse at all. The last kind has the right amount with a wrong or
  // empty currency.
  const Case refused[] = {{"9.98", "USD", 400},  {"10", "USD", 400},    {"9.99", "EUR", 400},
                          {"9.990", "USD", 400}, {"-9.99", "USD", 400}, {"", "USD", 400},
                          {"9.99", "", 400}};
  // The same order is used throughout. A refusal makes no record, so it does not stand in the way
  // of the correct payment further down.
  for (const auto& c : refused) {
    EXPECT_EQ(
        PostPayPal(PayPalNote("PAYMENT.CAPTURE.COMPLETED", Capture("O-1", c.value, c.currency)))
            .status,
        c.status)
        << c.value << " " << c.currency;
  }
  EXPECT_EQ(RecordCount(), 0);
  // The currency is compared without regard to case (the price holds "usd").
  EXPECT_EQ(
      PostPayPal(PayPalNote("PAYMENT.CAPTURE.COMPLETED", Capture("O-1", "9.99", "USD"))).status,
      200);
  // Found under the order id O-1.
  auto record = subscriptions_.FindByPaymentID({}, "O-1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), std::vector<ObjectId>{record->id});
}

TEST_F(WebhookTest, PayPalNotificationsThatDoNotVerify) {
  const std::string sub = R"({"id":"I-SUB2","plan_id":"PLAN-1","custom_id":"ppcust1"})";
  // A body that would be granted if its headers were right, so the first two refusals below can
  // only come from verification.
  const std::string note = PayPalNote("BILLING.SUBSCRIPTION.ACTIVATED", sub);
  // Headers made for another body; no headers at all; an event type not handled.
  EXPECT_EQ(PostPayPal(note, PayPalNote("BILLING.SUBSCRIPTION.ACTIVATED", "{}")).status, 400);
  EXPECT_EQ(Post("/webhooks/paypal", note).status, 400);
  // Signed correctly, so this one is refused for its type and not for its signature.
  EXPECT_EQ(PostPayPal(PayPalNote("CHECKOUT.ORDER.COMPLETED", "{}")).status, 400);
  // Verified and decoded, but custom_id is empty. It is stopped as an empty customer id before any
  // lookup could match a link that holds none.
  EXPECT_EQ(PostPayPal(PayPalNote("BILLING.SUBSCRIPTION.ACTIVATED",
                                  R"({"id":"I-SUB3","plan_id":"PLAN-1","custom_id":""})"))
                .status,
            400);
  EXPECT_EQ(RecordCount(), 0);
}

// --- Helio -----------------------------------------------------------------------------------

TEST_F(WebhookTest, HelioBearerIsExact) {
  // The body would be granted with the right header, so the header alone decides each answer.
  const std::string body = HelioBody("CREATED", "tx_1", subscriber_.id, package_.id);
  // In turn: a lower-case scheme, a second blank that becomes part of the secret, a secret cut
  // short, one with an extra character, a value with no scheme and so no blank, and no
  // Authorization header at all.
  for (const char* auth :
       {"Authorization: bearer helio-secret", "Authorization: Bearer  helio-secret",
        "Authorization: Bearer helio", "Authorization: Bearer helio-secret2",
        "Authorization: helio-secret", "X-Other: none"}) {
    EXPECT_EQ(PostHelio(body, auth).status, 401) << auth;
  }
  // The 401 is given before the body is decoded, so nothing can have been stored.
  EXPECT_EQ(RecordCount(), 0);
}

TEST_F(WebhookTest, HelioPurchaseGrantsOnceAndEnds) {
  const std::string created = HelioBody("CREATED", "tx_1", subscriber_.id, package_.id);
  EXPECT_EQ(PostHelio(created).status, 200);
  // The second post finds the record of tx_1 and returns before looking up the package or making
  // anything.
  EXPECT_EQ(PostHelio(created).status, 200);
  auto record = subscriptions_.FindByPaymentID({}, "tx_1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), std::vector<ObjectId>{record->id});
  // The end carries the same transaction id as the purchase; that is what leads to the record.
  EXPECT_EQ(PostHelio(HelioBody("ENDED", "tx_1", subscriber_.id, package_.id)).status, 200);
  EXPECT_TRUE(SubscriptionsOf(subscriber_.id).empty());
  EXPECT_EQ(RecordCount(), 0);
}

TEST_F(WebhookTest, HelioRefusals) {
  // Exists in the store but is sold through Stripe alone, so it passes the lookup and fails at the
  // price check.
  const DBPackage no_helio = AddPackage({Price(PP::kStripe, "price_2")});
  // A well-formed id that no record has. It decodes without trouble and fails only at the
  // subscriber lookup.
  const ObjectId nobody = ObjectId::Generate();
  struct Case {
    const char* name;
    std::string body;
    long status;
  };
  // Errors in the body, and a package not sold through Helio, answer 400. A well-formed event that
  // names an unknown package, subscriber or payment gets past decoding and answers 500 from the
  // lookup.
  const Case cases[] = {
      {"unknown event", HelioBody("PAID", "tx_2", subscriber_.id, package_.id), 400},
      {"empty transaction id", HelioBody("CREATED", "", subscriber_.id, package_.id), 400},
      {"additionalJSON empty object",
       R"({"event":"CREATED","transactionId":"tx_2","meta":{"customerDetails":{"additionalJSON":"{}"}}})",
       400},
      {"additionalJSON absent", R"({"event":"CREATED","transactionId":"tx_2"})", 400},
      {"meta of the wrong type", R"({"event":"CREATED","transactionId":"tx_2","meta":5})", 400},
      {"null members", R"({"event":null,"transactionId":null})", 400},
      {"not JSON", "event=CREATED", 400},
      {"empty body", "", 400},
      {"package without a Helio price", HelioBody("CREATED", "tx_2", subscriber_.id, no_helio.id),
       400},
      {"unknown package", HelioBody("CREATED", "tx_2", subscriber_.id, ObjectId::Generate()), 500},
      {"unknown subscriber", HelioBody("CREATED", "tx_2", nobody, package_.id), 500},
      {"end of an unknown payment", HelioBody("ENDED", "tx_none", subscriber_.id, package_.id),
       500},
  };
  // The secret is right in each request, so no case can end in 401.
  for (const auto& c : cases) EXPECT_EQ(PostHelio(c.body).status, c.status) << c.name;
  // The unknown subscriber was looked up first: no record was made for it.
  EXPECT_EQ(RecordCount(), 0);
}

// An attach that fails takes back the record it made, so the re-delivery grants.
TEST_F(WebhookTest, AFailedAttachLeavesNoRecord) {
  const DBSubscriber gone = AddSubscriber({});
  // The subscriber disappears between its lookup and the attach.
  class DroppingRepo final : public WebhookRepository {
   public:
    // Borrows both objects. The calls other than the attach are passed straight to the real store
    // roles, so the failure arises in just one place.
    DroppingRepo(const StoreRoles* store, const store::SubscriberCollection* subscribers)
        : s_(store), subscribers_(subscribers) {}
    Result<void> AddSubscriptionToSubscriber(const Ctx& ctx, const ObjectId& sub,
                                             const ObjectId& id) const override {
      (void)subscribers_->Delete(ctx, sub);
      return s_->AddSubscriptionToSubscriber(ctx, sub, id);
    }
    Result<void> RemoveSubscriptionFromSubscriber(const Ctx& c, const ObjectId& a,
                                                  const ObjectId& b) const override {
      return s_->RemoveSubscriptionFromSubscriber(c, a, b);
    }
    Result<DBSubscription> CreateSubscription(const Ctx& c,
                                              const DBSubscriptionFields& f) const override {
      return s_->CreateSubscription(c, f);
    }
    Result<void> DeleteSubscription(const Ctx& c, const ObjectId& id) const override {
      return s_->DeleteSubscription(c, id);
    }
    Result<DBPackage> FindPackageByID(const Ctx& c, const ObjectId& id) const override {
      return s_->FindPackageByID(c, id);
    }
    Result<DBPackage> FindPackageByPaymentPackageID(const Ctx& c,
                                                    std::string_view p) const override {
      return s_->FindPackageByPaymentPackageID(c, p);
    }
    Result<DBSubscriber> FindSubscriberByID(const Ctx& c, const ObjectId& id) const override {
      return s_->FindSubscriberByID(c, id);
    }
    Result<DBSubscriber> FindSubscriberByPaymentCustomerID(const Ctx& c,
                                                           std::string_view id) const override {
      return s_->FindSubscriberByPaymentCustomerID(c, id);
    }
    Result<DBSubscription> FindSubscriptionByPaymentID(const Ctx& c,
                                                       std::string_view p) const override {
      return s_->FindSubscriptionByPaymentID(c, p);
    }

   private:
    const StoreRoles* s_;
    const store::SubscriberCollection* subscribers_;
  } dropping(roles_.get(), &subscribers_);
  // Copies the usual dependencies and swaps just the repository. The local repository is declared
  // before the handler and so outlives it.
  auto d = WebhookDeps();
  d.repo = &dropping;
  WebhookHandler h(d);
  // Calls the id-keyed path directly instead of posting, because an HTTP answer has no body and
  // would not show the error message checked below.
  auto handled = h.HandleIdKeyedEvent(
      Ctx::After(std::chrono::seconds(10)),
      IdKeyedEvent{EventType::kPurchaseCompleted, "tx_gone", gone.id, package_.id}, true);
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().status, 500);
  // This is the error of the attach itself, so undoing the record has not replaced it with one of
  // its own.
  EXPECT_EQ(handled.error().error.message(), "subscriber with ID can't find");
  // The record was made before the attach was tried, so zero here means Grant deleted it again.
  EXPECT_EQ(RecordCount(), 0);
}

// --- bursts ----------------------------------------------------------------------------------

// Sends `count` requests from `threads` threads; `body(i)` is the i-th body. Every answer must
// be 200.
void Burst(WebhookTest* t, int count, int threads, const std::function<std::string(int)>& body) {
  // `next` is a shared ticket counter for the request numbers; `not_ok` collects failures from the
  // threads so that the assertion can run once, on the calling thread.
  std::atomic<int> next{0}, not_ok{0};
  std::vector<std::thread> pool;
  for (int n = 0; n < threads; ++n) {
    pool.emplace_back([&] {
      http::test::Curl curl;  // one connection per thread, kept alive
      // Each next++ hands out a different number, so body(0) to body(count - 1) are sent once each
      // however the threads interleave. A thread that draws count or more stops.
      for (int i = next++; i < count; i = next++) {
        // Kept in a variable because the same bytes must be both signed and sent.
        const std::string b = body(i);
        auto reply = curl.Do(
            t->Url("/webhooks/stripe"),
            http::test::Opt("POST", b,
                            {"Stripe-Signature: " + StripeSignature(kStripeSecret, kNow, b)}));
        if (reply.status != 200) ++not_ok;
      }
    });
  }
  // The threads use the locals of this function by reference, so they must be finished before the
  // counter is read and before the function returns.
  for (auto& th : pool) th.join();
  EXPECT_EQ(not_ok.load(), 0);
}

TEST_F(WebhookTest, BurstOfDistinctEventsAndOfRepeats) {
  constexpr int kEvents = 1000;
  // Each index gives a payment id of its own, from pi_d0 to pi_d999, so no request is a repeat of
  // another.
  Burst(this, kEvents, 8, [](int i) {
    return StripeEvent("checkout.session.completed",
                       Session("payment", fmt::format("pi_d{}", i), "cus_1", "price_1"));
  });
  EXPECT_EQ(RecordCount(), kEvents);
  // The 1000 attaches go to one subscriber from eight threads. A list shorter than the record
  // count would mean that one update overwrote another.
  EXPECT_EQ(SubscriptionsOf(subscriber_.id).size(), static_cast<std::size_t>(kEvents));

  const std::string repeated =
      StripeEvent("checkout.session.completed", Session("payment", "pi_rep", "cus_1", "price_1"));
  // Several threads can miss the record at the same moment and try to create it. One succeeds; the
  // others meet the duplicate key or, arriving later, find the record. Both count as handled, so
  // Burst still expects 200 throughout.
  Burst(this, kEvents, 8, [&](int) { return repeated; });
  EXPECT_EQ(RecordCount(R"({"payment": "pi_rep"})"), 1);
  auto record = subscriptions_.FindByPaymentID({}, "pi_rep");
  ASSERT_TRUE(record);
  const auto held = SubscriptionsOf(subscriber_.id);
  // The 1000 ids of the first burst plus one for the repeated payment, 1001 together.
  EXPECT_EQ(held.size(), static_cast<std::size_t>(kEvents + 1));
  // The total alone would not show which id was added, so the repeated one is counted by itself.
  EXPECT_EQ(std::count(held.begin(), held.end(), record->id), 1);
}

// --- the family as the server builds it
// ------------------------------------------------------------

class NoTemplates final : public interfaces::TemplatePathProvider {
 public:
  std::string GetTemplatePath(std::string_view name) const override {
    // Points to a file that does not exist. The family insists on a provider, but the webhook
    // routes answer without a body and need no template.
    return "/nonexistent/" + std::string(name);
  }
};

// The family over the brand services of a brand with Stripe, Helio and an sso wallet: the
// clients reach the handlers through the brand services' snapshot.
class FamilyTest : public CommerceFixture {};

TEST_F(FamilyTest, TheBrandServicesClientsReachTheWebhooks) {
  brand::Brand b;
  b.title = "TV";
  brivkit_models::Payment stripe;
  stripe.type = PP::kStripe;
  // Positional values: the third is the webhook secret, which has to be the one used for signing
  // further down. It differs from the fixture's secret, so success shows that the brand's own data
  // was used.
  stripe.stripe = brivkit_models::PaymentStripeData{"pk_1", "sk_1", "whsec_family", "we_1"};
  brivkit_models::Payment helio;
  helio.type = PP::kHelio;
  helio.helio = brivkit_models::PaymentHelioData{"api", "family-secret"};
  b.payments = {stripe, helio};
  // The second value is the wallet. The Helio route answers 503 without a wallet address, so this
  // brand needs it in addition to the Helio payment entry.
  b.sso = brand::SSOConfig{"https://partner.example", "FamilyWallet"};
  auto services = services::BrandServices::New(b, std::nullopt);
  testsupport::FakeBrand brand_file;
  NoTemplates templates;
  // Uses the fixture's collections, so the records added below and those made by the family are in
  // the same database. The packages go into the member called service_collection.
  store::Collection stores;
  stores.subscriber_collection = subscribers_;
  stores.service_collection = packages_;
  stores.subscription_collection = subscriptions_;
  stores.mmg_transaction_collection = mmg_;

  // Takes plain pointers to locals of this test, which therefore have to outlive the family.
  Commerce::Deps c;
  c.store = &stores;
  c.brand_services = services.get();
  c.brand = &brand_file;
  // The other dependencies are already set at this point, so the error can only name the missing
  // template provider.
  auto missing = Commerce::New(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "commerce: Deps.templates is required");
  c.templates = &templates;
  auto family = Commerce::New(c);
  ASSERT_TRUE(family) << family.error().message();

  using testing::BindWriting;
  // Binds the handler the family built for itself rather than one made by the test, so its wiring
  // to the brand services is what gets exercised.
  ASSERT_TRUE(
      router_->Post("/panel_pro/api/webhooks/stripe",
                    BindWriting(&(*family)->webhook(), &WebhookHandler::HandleStripeWebhook)));
  ASSERT_TRUE(
      router_->Post("/panel_pro/api/webhooks/helio",
                    BindWriting(&(*family)->webhook(), &WebhookHandler::HandleHelioWebhook)));
  ASSERT_TRUE(
      router_->Post("/panel_pro/api/webhooks/paypal",
                    BindWriting(&(*family)->webhook(), &WebhookHandler::HandlePayPalWebhook)));
  ASSERT_NO_FATAL_FAILURE(Serve());

  const DBSubscriber s = AddSubscriber({{PP::kStripe, "cus_f", ""}});
  const DBPackage p = AddPackage({Price(PP::kStripe, "price_f"), Price(PP::kHelio, "helio_f")});
  const std::string body =
      StripeEvent("checkout.session.completed", Session("payment", "pi_f", "cus_f", "price_f"));
  // Signed with the real time: this Stripe client is made by the brand services and does not have
  // the fixture's frozen clock.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(Post("/webhooks/stripe", body,
                 {"Stripe-Signature: " + StripeSignature("whsec_family", now, body)})
                .status,
            200);
  // The Helio event names the subscriber and the package by their own ids; the Stripe event above
  // reached the same two through cus_f and price_f.
  const std::string extra =
      fmt::format(R"({{"subscriberId":"{}","packageId":"{}"}})", s.id.Hex(), p.id.Hex());
  const std::string helio_body = fmt::format(
      R"({{"event":"CREATED","transactionId":"tx_f","meta":{{"customerDetails":{{"additionalJSON":{}}}}}}})",
      boost::json::serialize(boost::json::string(extra)));
  EXPECT_EQ(Post("/webhooks/helio", helio_body, {"Authorization: Bearer family-secret"}).status,
            200);
  // One grant per provider, under pi_f and tx_f. Two payments for the same package are two
  // subscriptions, because repeats are recognised by payment id and not by package.
  EXPECT_EQ(SubscriptionsOf(s.id).size(), 2u);
  // The brand has no PayPal entry.
  EXPECT_EQ(Post("/webhooks/paypal", "{}").status, 503);
}

// --- decoding on its own -----------------------------------------------------------------------

TEST(HelioDecode, ErrorsInOrder) {
  struct Case {
    const char* body;
    // Compared as a prefix, as the rest of a wrapped message comes from the decoder beneath.
    const char* error;  // a prefix
  } cases[] = {
      {"[]", "failed to decode webhook payload: "},
      {R"({"event":"CREATED"})", "missing transactionId"},
      {R"({"event":"created","transactionId":"t"})", "unhandled Helio event type: created"},
      {R"({"event":"STARTED","transactionId":"t"})", "failed to decode additionalJSON: "},
      {R"({"event":"STARTED","transactionId":"t","meta":{"customerDetails":{"additionalJSON":"{\"subscriberId\":\"x\"}"}}})",
       "invalid subscriberId: "},
      {R"({"event":"ENDED","transactionId":"t","meta":{"customerDetails":{"additionalJSON":"{\"subscriberId\":\"0123456789abcdef01234567\",\"packageId\":\"zz\"}"}}})",
       "invalid packageId: "},
  };
  // Each body passes the checks that come before the one it is meant to fail, so the table also
  // fixes their order. The last one, for example, has a valid subscriber id of 24 hex digits and
  // then "zz" as its package id.
  for (const auto& c : cases) {
    auto r = DecodeHelioWebhook(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST(AmountCents, PlainDecimalsOnly) {
  // 9 units make 900, plus 99 hundredths.
  EXPECT_EQ(ParseAmountCents("9.99"), 999);
  EXPECT_EQ(ParseAmountCents("10"), 1000);
  // One decimal is a tenth, so the 5 counts as 50 and not as 5.
  EXPECT_EQ(ParseAmountCents("0.5"), 50);
  // Each breaks one rule: no digit before the point, none after it, a third decimal, or a sign,
  // exponent, blank or comma. The last is all digits but has 17 of them, over the limit of 15 that
  // keeps the arithmetic from overflowing.
  for (const char* bad :
       {"", ".5", "9.", "9.999", "-1", "1e3", " 9.99", "9,99", "99999999999999999"})
    EXPECT_FALSE(ParseAmountCents(bad).has_value()) << bad;
}

}  // namespace
}  // namespace commerce
