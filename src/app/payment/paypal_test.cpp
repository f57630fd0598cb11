/*
 * Runs the PayPal client over HTTP against a fake PayPal server and checks both what the client
 * returns and which requests the fake recorded. The base fixture starts a new fake for each test
 * and builds sandbox clients that point at it, so call counts begin at zero in each test. Helpers
 * build notification bodies and turn the fake's signed headers into a transmission. The webhook
 * fixture adds a registered webhook and a few orders on top, because decoding a notification needs
 * a webhook id that the fake knows and, for a capture, an order to read back.
 */
#include "src/app/payment/paypal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "tests/support/fake_payments/fake_paypal.h"

namespace payment {
namespace {

namespace json = boost::json;
using fake_payments::FakePayPal;

class PayPalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakePayPal::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // Only pairs added here get a token. A wrong secret for the same id is answered with 401
    // invalid_client, which OneTimePriceOnlyObtainsAToken relies on.
    fake_->AddClient("client-a", "secret-a");
  }
  // Needs a started fake, since the sandbox URL is read from it; call it only after SetUp has run.
  PayPalOptions Options() const {
    PayPalOptions o;
    o.sandbox_base_url = fake_->base_url();
    // A client that picked the live URL by mistake fails to connect here instead of reaching the
    // real PayPal.
    o.live_base_url = "http://127.0.0.1:1";  // nothing listens there
    o.now = [] {
      // 1'800'000'000 seconds after the epoch is 2027-01-15T08:00:00Z, the create_time and
      // update_time that MonthlyPlan expects. Change both together.
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    };
    return o;
  }
  // PayPal holds a std::mutex and so cannot be moved. Returning the temporary directly builds it
  // in the caller's variable; a named local returned from here would not compile.
  PayPal Client(std::string id = "client-a", std::string secret = "secret-a",
                std::string webhook_id = "") const {
    return PayPal(std::move(id), std::move(secret), true, std::move(webhook_id), Options());
  }
  // Turns the fake's header list into the struct the decoder takes. Names are compared exactly,
  // including case, so a header spelled differently from the constants in PayPalTransmission
  // leaves its field empty, just as an absent one does.
  static PayPalTransmission Transmission(
      const std::vector<std::pair<std::string, std::string>>& h) {
    return PayPalTransmission::FromHeaders([&](std::string_view name) {
      for (const auto& [k, v] : h)
        if (k == name) return v;
      return std::string();
    });
  }

  std::unique_ptr<FakePayPal> fake_;
};

TEST_F(PayPalTest, MonthlyPlan) {
  // Follows one recurring price from the call to the stored plan: the amount 5 becomes the string
  // "5.00" with two decimals, "eur" becomes "EUR", and kMonth becomes the interval unit MONTH with
  // a count of 1.
  auto paypal = Client();
  auto id =
      paypal.GenNewPackageID("Gold", "All channels", DBPricePack{5, PriceType::kMonth, "eur"});
  ASSERT_TRUE(id) << id.error().message();

  auto products = fake_->CallsTo("POST", "/v1/catalogs/products");
  ASSERT_EQ(products.size(), 1u);
  // Comparing parsed values makes key order irrelevant but still catches extra fields: the
  // description goes into the plan, not into the product.
  EXPECT_EQ(json::parse(products[0].body), json::parse(R"({"name":"Gold","type":"DIGITAL"})"));

  auto plan = json::parse(fake_->Plan(*id));
  ASSERT_TRUE(plan.is_object()) << *id;
  auto want = json::parse(R"({
    "name":"Gold","status":"ACTIVE","description":"All channels",
    "billing_cycles":[{
      "pricing_scheme":{"version":1,"fixed_price":{"currency_code":"EUR","value":"5.00"},
                        "create_time":"2027-01-15T08:00:00Z","update_time":"2027-01-15T08:00:00Z"},
      "frequency":{"interval_unit":"MONTH","interval_count":1},
      "tenure_type":"REGULAR","sequence":1,"total_cycles":0}],
    "payment_preferences":{"auto_bill_outstanding":false,"setup_fee_failure_action":"CANCEL",
                           "payment_failure_threshold":0},
    "quantity_supported":false})");
  // A reference into plan, so the erasures below change plan itself. product_id and id are
  // assigned on the server side and differ from run to run; with them gone the rest can be
  // compared as a whole, and an unexpected extra field fails the test.
  auto& got = plan.as_object();
  EXPECT_TRUE(got.at("product_id").as_string().starts_with("PROD-"));
  got.erase("product_id");
  got.erase("id");
  EXPECT_EQ(plan, want) << json::serialize(plan);

  // The plan is monthly, yet asking with kOneTime still gives true: the answer depends on whether
  // the plan can be read, not on the type passed in.
  EXPECT_TRUE(paypal.IsActiveSubscription(*id, PriceType::kOneTime));
  EXPECT_FALSE(paypal.IsActiveSubscription("P-none", PriceType::kMonth));
}

TEST_F(PayPalTest, IntervalsAndEmptyDescription) {
  auto paypal = Client();
  for (auto [type, unit] :
       {std::pair{PriceType::kDay, "DAY"}, std::pair{PriceType::kYear, "YEAR"}}) {
    auto id = paypal.GenNewPackageID("Gold", "", DBPricePack{9.5, type, "USD"});
    ASSERT_TRUE(id) << id.error().message();
    auto plan = json::parse(fake_->Plan(*id)).as_object();
    // An empty description is left out of the request altogether, not sent as an empty string.
    EXPECT_FALSE(plan.contains("description"));
    const auto& cycle = plan.at("billing_cycles").as_array()[0].as_object();
    EXPECT_EQ(cycle.at("frequency").at("interval_unit"), unit);
    // 9.5 is padded to two decimals, giving "9.50".
    EXPECT_EQ(cycle.at("pricing_scheme").at("fixed_price").at("value"), "9.50");
  }
}

TEST_F(PayPalTest, OneTimePriceOnlyObtainsAToken) {
  auto id = Client().GenNewPackageID("Film", "d", DBPricePack{3, PriceType::kOneTime, "USD"});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 16u);
  // The id is made locally, so the token request is the only traffic. It is also the only step
  // where wrong credentials can show up for a one-time price, as the second half of the test
  // confirms.
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/oauth2/token");

  auto wrong = Client("client-a", "wrong")
                   .GenNewPackageID("Film", "d", DBPricePack{3, PriceType::kOneTime, "USD"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "paypal: POST /v1/oauth2/token: 401 invalid_client: Client Authentication failed");
}

TEST_F(PayPalTest, PriceErrors) {
  auto paypal = Client();
  auto none = paypal.GenNewPackageID("n", "d", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid input");
  auto update_none = paypal.UpdatePackage("P-1", "n", "d", std::nullopt);
  ASSERT_FALSE(update_none);
  EXPECT_EQ(update_none.error().message(), "invalid input");
  // A missing price is refused before the token is requested, for creation and update alike, so
  // nothing at all has reached the fake by now.
  EXPECT_TRUE(fake_->Calls().empty());

  // The period is chosen after the product exists; that product stays at PayPal.
  auto bad = paypal.GenNewPackageID("n", "d", DBPricePack{1, static_cast<PriceType>(5), "USD"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "there is no such period");
  // This count has to be taken before the next GenNewPackageID below, which creates another
  // product before its plan is refused.
  EXPECT_EQ(fake_->CallsTo("POST", "/v1/catalogs/products").size(), 1u);
  EXPECT_TRUE(fake_->CallsTo("POST", "/v1/billing/plans").empty());

  // Makes the fake refuse the plan request while the token and product requests still succeed. The
  // error therefore names the plan path, followed by the status, name and message of the reply.
  fake_->FailNext("POST", "/v1/billing/plans", 400, "INVALID_REQUEST",
                  "Request is not well-formed");
  auto refused = paypal.GenNewPackageID("n", "d", DBPricePack{1, PriceType::kMonth, "USD"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "paypal: POST /v1/billing/plans: 400 INVALID_REQUEST: Request is not well-formed");
}

// Each half of the credentials is left out in turn, and every operation that would talk to PayPal
// has to fail without sending anything.
TEST_F(PayPalTest, MissingCredentialsFailBeforeAnyRequest) {
  for (auto [id, secret] : {std::pair{"", "secret-a"}, std::pair{"client-a", ""}}) {
    // The client starts with a webhook id for two reasons: WebhookEndPointDelete cannot fail
    // merely for lack of one, and the empty WebhookId() at the end of the round shows that the
    // failed registration erased "WH-1".
    PayPal paypal(id, secret, true, "WH-1", Options());
    EXPECT_FALSE(paypal.GenNewPackageID("n", "d", DBPricePack{1, PriceType::kOneTime, "USD"}));
    EXPECT_FALSE(paypal.UpdatePackage("P-1", "n", "d", DBPricePack{1, PriceType::kMonth, "USD"}));
    EXPECT_FALSE(paypal.IsActiveSubscription("P-1", PriceType::kMonth));
    EXPECT_FALSE(paypal.WebhookEndPointDelete());
    std::string body = R"({"id":"WH-E","event_type":"BILLING.SUBSCRIPTION.ACTIVATED"})";
    // The transmission is empty as well, but the credentials error wins because that check comes
    // before the signature verification.
    auto ev = paypal.DecodeWebhookRequest(body, {});
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().message(), "paypal: client id and secret are required");
    auto created = paypal.WebhookEndPointCreate("https://x/hook");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "paypal: client id and secret are required");
    EXPECT_EQ(paypal.WebhookId(), "");  // a failed registration leaves no id
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(PayPalTest, UpdatePackage) {
  auto paypal = Client();
  auto id = paypal.GenNewPackageID("Gold", "old", DBPricePack{5, PriceType::kMonth, "EUR"});
  ASSERT_TRUE(id);
  auto updated =
      paypal.UpdatePackage(*id, "Gold 2", "new text", DBPricePack{6, PriceType::kMonth, "EUR"});
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(*updated, *id);
  // The price went from 5 to 6 and the name changed, but the PATCH carries just these four
  // operations. Neither the price nor the name is part of it; the new name goes into a new product
  // instead. The operations form a JSON array, so their order matters in this comparison.
  auto patches = fake_->PlanPatches(*id);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0]), json::parse(R"([
    {"op":"replace","path":"/description","value":"new text"},
    {"op":"replace","path":"/payment_preferences/auto_bill_outstanding","value":false},
    {"op":"replace","path":"/payment_preferences/payment_failure_threshold","value":0},
    {"op":"replace","path":"/payment_preferences/setup_fee_failure_action","value":"CANCEL"}])"));
  auto products = fake_->CallsTo("POST", "/v1/catalogs/products");
  // One product comes from the creation and one from the update, since an update does not reuse
  // the earlier product.
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(json::parse(products[1].body).at("name"), "Gold 2");

  // Earlier calls are still recorded, so the check works on the difference. "random-id" is no plan
  // the fake knows, and it still comes back unchanged: a one-time id is not looked up.
  std::size_t before = fake_->Calls().size();
  auto one_time =
      paypal.UpdatePackage("random-id", "n", "d", DBPricePack{1, PriceType::kOneTime, "USD"});
  ASSERT_TRUE(one_time);
  EXPECT_EQ(*one_time, "random-id");
  EXPECT_EQ(fake_->Calls().size(), before + 1);  // the token only

  // A recurring update does reach the plan, so an unknown plan id comes back as the PATCH
  // request's 404.
  auto missing = paypal.UpdatePackage("P-none", "n", "d", DBPricePack{1, PriceType::kMonth, "USD"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "paypal: PATCH /v1/billing/plans/P-none: 404 RESOURCE_NOT_FOUND: The specified "
            "resource does not exist.");
}

TEST_F(PayPalTest, SubscribersStayLocal) {
  auto paypal = Client("", "");  // no credentials needed: nothing is sent
  auto a = paypal.GenNewSubscriberID("A", "B", "a@b.c");
  auto b = paypal.GenNewSubscriberID("A", "B", "a@b.c");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // The same name and email give two different ids: the id is random and cannot be derived again
  // from the subscriber's data, so the caller has to keep it.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(paypal.UpdateSubscriber("cust-1", "A", "B", "c").value(), "cust-1");
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(PayPalTest, ModesAndEndpoints) {
  auto sandbox = Client();
  EXPECT_EQ(sandbox.Mode(), "sandbox");
  EXPECT_EQ(sandbox.FrontMode(), brivkit::front::PaypalMode::kSandbox);
  EXPECT_EQ(sandbox.GetClientID(), "client-a");
  EXPECT_EQ(sandbox.BaseURL(), fake_->base_url());
  // Only mode 0 means sandbox. The 7 therefore selects live, and FrontMode() reports kLive rather
  // than the 7, because the client keeps just a bool.
  brivkit_models::PaymentPaypalData live_entry{"c", "s", static_cast<brivkit::front::PaypalMode>(7),
                                               ""};
  PayPal live(live_entry, Options());
  EXPECT_FALSE(live.IsSandbox());
  EXPECT_EQ(live.Mode(), "production");
  EXPECT_EQ(live.FrontMode(), brivkit::front::PaypalMode::kLive);
  EXPECT_EQ(live.BaseURL(), "http://127.0.0.1:1");
}

TEST_F(PayPalTest, WebhookLifecycle) {
  auto paypal = Client("client-a", "secret-a", "WH-old");
  auto created = paypal.WebhookEndPointCreate("https://tv.example/panel_pro/api/webhooks/paypal");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->secret, "");
  auto hooks = fake_->Webhooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(created->id, hooks[0].id);
  // The id given at construction, "WH-old", has been replaced by the registered one, and the
  // deletion below acts on the new id.
  EXPECT_EQ(paypal.WebhookId(), hooks[0].id);
  EXPECT_EQ(hooks[0].url, "https://tv.example/panel_pro/api/webhooks/paypal");
  // Vectors compare in order, so this fixes the registration order of the events as well as the
  // set.
  EXPECT_EQ(hooks[0].event_types,
            (std::vector<std::string>{"PAYMENT.CAPTURE.COMPLETED", "CHECKOUT.ORDER.PROCESSED",
                                      "CHECKOUT.ORDER.COMPLETED", "BILLING.SUBSCRIPTION.CANCELLED",
                                      "BILLING.SUBSCRIPTION.ACTIVATED"}));
  ASSERT_TRUE(paypal.WebhookEndPointDelete());
  EXPECT_EQ(fake_->DeletedWebhooks(), std::vector<std::string>{hooks[0].id});

  // WebhookEndPointDelete is const and does not alter the stored id, so the client still holds the
  // deleted webhook's id here. The failed registration is what empties it.
  fake_->FailNext("POST", "/v1/notifications/webhooks", 422, "UNPROCESSABLE_ENTITY", "url taken");
  auto failed = paypal.WebhookEndPointCreate("https://tv.example/hook");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "paypal: POST /v1/notifications/webhooks: 422 UNPROCESSABLE_ENTITY: url taken");
  EXPECT_EQ(paypal.WebhookId(), "");
}

TEST_F(PayPalTest, EachOperationUsesItsOwnCredentials) {
  fake_->AddClient("client-b", "secret-b");
  auto a = Client("client-a", "secret-a");
  auto b = Client("client-b", "secret-b");
  ASSERT_TRUE(a.GenNewPackageID("A", "", DBPricePack{1, PriceType::kDay, "USD"}));
  ASSERT_TRUE(b.GenNewPackageID("B", "", DBPricePack{1, PriceType::kDay, "USD"}));
  auto plans = fake_->CallsTo("POST", "/v1/billing/plans");
  // Calls are listed in the order they were made, so index 0 belongs to client a and index 1 to
  // client b.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].client_id, "client-a");
  EXPECT_EQ(plans[1].client_id, "client-b");
  // A token per operation.
  EXPECT_EQ(fake_->CallsTo("POST", "/v1/oauth2/token").size(), 2u);
}

TEST_F(PayPalTest, TimeOutIsAnError) {
  auto options = Options();
  // Replaces the 60 second default so that the test ends quickly.
  options.total_timeout = std::chrono::milliseconds(200);
  PayPal paypal("client-a", "secret-a", true, "", options);
  fake_->Hold();
  auto r = paypal.WebhookEndPointCreate("https://x/hook");
  // Must come before the assertions: a failing ASSERT leaves the function at once, and the fake
  // would then be torn down while still holding its replies.
  fake_->Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrorKind::kTimeout)) << r.error().message();
}

// --- notifications ---------------------------------------------------------------------------

std::string Notification(std::string_view type, std::string_view resource,
                         std::string_view create_time = "2026-12-21T10:00:00.000Z") {
  // Doubled braces are fmt's escape for literal ones. The resource is inserted as raw JSON without
  // quotes, so callers pass a complete JSON value: an object, or a string that brings its own
  // quotes, such as "text" in RefusesNotifications.
  return fmt::format(R"({{"id":"WH-EV-1","create_time":"{}","resource_type":"subscription",)"
                     R"("event_type":"{}","summary":"s","event_version":"1.0",)"
                     R"("resource_version":"2.0","links":[{{"href":"https://x","rel":"self",)"
                     R"("method":"GET"}}],"resource":{}}})",
                     create_time, type, resource);
}

// Used for both activation and cancellation. The event comes from the notification's event_type,
// so the ACTIVE status in here does not stop a cancellation from being decoded. The expected
// events take id, custom_id and plan_id from it.
constexpr std::string_view kSubscription =
    R"({"id":"I-SUB1","plan_id":"P-7","status":"ACTIVE","custom_id":"rnd-sub","quantity":"1",)"
    R"("plan_overridden":false,"start_time":"2026-12-21T10:00:00Z",)"
    R"("subscriber":{"email_address":"a@b.c","payer_id":"PAY1","name":{"given_name":"A",)"
    R"("surname":"B"}},"billing_info":{"outstanding_balance":{"currency_code":"USD","value":"0.0"},)"
    R"("cycle_executions":[{"tenure_type":"REGULAR","sequence":1,"cycles_completed":1,)"
    R"("cycles_remaining":0,"current_pricing_scheme_version":1,"total_cycles":0}],)"
    R"("next_billing_time":"2027-01-21T10:00:00Z","failed_payments_count":0},)"
    R"("status_change_note":"bye","links":[{"href":"https://x","rel":"edit","method":"PATCH",)"
    R"("encType":"application/json"}]})";

// A capture names its order only deep inside, under supplementary_data.related_ids.order_id. The
// decoder needs that id to fetch the order, which holds the custom_id.
std::string Capture(std::string_view order_id) {
  return fmt::format(R"({{"id":"CAP-1","status":"COMPLETED",)"
                     R"("amount":{{"currency_code":"EUR","value":"9.99"}},"supplementary_data":)"
                     R"({{"related_ids":{{"order_id":"{}"}}}}}})",
                     order_id);
}

class PayPalWebhookTest : public PayPalTest {
 protected:
  void SetUp() override {
    // Has to run first, because the registration and the orders below need the running fake.
    PayPalTest::SetUp();
    auto registered = Client().WebhookEndPointCreate("https://tv.example/hook");
    ASSERT_TRUE(registered);
    // The client that registered the webhook is a temporary and is gone by now. Later clients get
    // the id through their constructor.
    webhook_id_ = registered->id;
    // A usable custom_id has exactly two parts joined by one underscore, the price id and then the
    // subscriber id. O-1 has two purchase units, and only the first one counts. O-2 has none, O-3
    // has three parts and O-4 has no underscore, so a capture for any of these three is refused.
    fake_->AddOrder(
        "O-1",
        R"({"id":"O-1","status":"COMPLETED","purchase_units":[{"custom_id":"p1_s1"},{"custom_id":"x_y"}]})");
    fake_->AddOrder("O-2", R"({"id":"O-2","purchase_units":[]})");
    fake_->AddOrder("O-3", R"({"id":"O-3","purchase_units":[{"custom_id":"p1_s1_x"}]})");
    fake_->AddOrder("O-4", R"({"id":"O-4","purchase_units":[{"custom_id":"p1s1"}]})");
  }
  // Signs exactly the body that is then decoded, for the webhook the client is configured with.
  // Signature mismatch is thus ruled out, and an error seen through this helper comes from the
  // content or from reading the order.
  platform::Result<EventData> Decode(const std::string& body) {
    return Client("client-a", "secret-a", webhook_id_)
        .DecodeWebhookRequest(body, Transmission(fake_->SignNotification(webhook_id_, body)));
  }
  std::string webhook_id_;
};

TEST_F(PayPalWebhookTest, DecodesHandledEvents) {
  auto on = Decode(Notification("BILLING.SUBSCRIPTION.ACTIVATED", kSubscription));
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(*on, (EventData{EventType::kSubscriptionStarted, "I-SUB1", "rnd-sub", "P-7"}));
  auto off = Decode(Notification("BILLING.SUBSCRIPTION.CANCELLED", kSubscription));
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off, (EventData{EventType::kSubscriptionEnded, "I-SUB1", "rnd-sub", "P-7"}));

  auto bought = Decode(Notification("PAYMENT.CAPTURE.COMPLETED", Capture("O-1")));
  ASSERT_TRUE(bought) << bought.error().message();
  // The capture leads to order O-1, whose custom_id "p1_s1" splits into price p1 and subscriber
  // s1. The event carries the order's id, not the capture's "CAP-1", while 9.99 and EUR come from
  // the capture itself.
  EXPECT_EQ(*bought,
            (EventData{EventType::kPurchaseCompleted, "O-1", "s1", "p1", "9.99", "EUR"}));
}

// Covers the failures that remain once the signature is confirmed. The two CHECKOUT.ORDER types
// are subscribed to but not mapped, so they end as not handled. A resource of the wrong shape and
// a broken envelope, such as a create_time of "yesterday" or a numeric id, fail with different
// prefixes.
TEST_F(PayPalWebhookTest, RefusesNotifications) {
  struct Case {
    std::string body;
    std::string error;  // ending in ": " means a prefix
  } cases[] = {
      {Notification("PAYMENT.CAPTURE.COMPLETED", Capture("O-2")),
       "order O-2 has no purchase units"},
      {Notification("PAYMENT.CAPTURE.COMPLETED", Capture("O-3")), "invalid input"},
      {Notification("PAYMENT.CAPTURE.COMPLETED", Capture("O-4")), "invalid input"},
      {Notification("PAYMENT.CAPTURE.COMPLETED", Capture("O-none")),
       "paypal: GET /v2/checkout/orders/O-none: 404 RESOURCE_NOT_FOUND: The specified resource "
       "does not exist."},
      {Notification("CHECKOUT.ORDER.COMPLETED", R"({"id":"O-1"})"), "not handled webhook type"},
      {Notification("CHECKOUT.ORDER.PROCESSED", R"({"id":"O-1"})"), "not handled webhook type"},
      {Notification("BILLING.SUBSCRIPTION.ACTIVATED", R"({"id":5})"),
       "failed to decode resource: "},
      {Notification("BILLING.SUBSCRIPTION.ACTIVATED", R"("text")"), "failed to decode resource: "},
      {Notification("PAYMENT.CAPTURE.COMPLETED", R"({"supplementary_data":[]})"),
       "failed to decode resource: "},
      {Notification("BILLING.SUBSCRIPTION.ACTIVATED", kSubscription, "yesterday"),
       "failed to decode request body: "},
      {R"({"id":1,"event_type":"BILLING.SUBSCRIPTION.ACTIVATED"})",
       "failed to decode request body: "},
  };
  for (const auto& c : cases) {
    auto ev = Decode(c.body);
    ASSERT_FALSE(ev) << c.body;
    // The decoding errors go on with a detail from the parser, so only their fixed beginning is
    // compared. Messages such as "paypal: GET ..." contain ": " too but do not end in it, and are
    // compared in full.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(ev.error().message().starts_with(c.error)) << ev.error().message();
    else
      EXPECT_EQ(ev.error().message(), c.error) << c.body;
  }
}

TEST_F(PayPalWebhookTest, BodyThatIsNoJson) {
  auto ev = Decode("{not json");
  ASSERT_FALSE(ev);
  EXPECT_TRUE(ev.error().message().starts_with("failed to decode request body: "))
      << ev.error().message();
  // The message must go on after the prefix, so that the reason for the failure is not lost.
  EXPECT_GT(ev.error().message().size(), std::string("failed to decode request body: ").size());
  // The body is parsed before the signature is verified, so broken JSON never costs a verification
  // request.
  EXPECT_TRUE(fake_->CallsTo("POST", "/v1/notifications/verify-webhook-signature").empty());
}

TEST_F(PayPalWebhookTest, UnconfirmedNotificationsAreRefused) {
  std::string body = Notification("BILLING.SUBSCRIPTION.ACTIVATED", kSubscription);
  // Differs from body only in the event type. A signature made for one must not confirm the other.
  std::string other = Notification("BILLING.SUBSCRIPTION.CANCELLED", kSubscription);
  auto paypal = Client("client-a", "secret-a", webhook_id_);
  const std::string failure = "PayPal webhook signature verification failed: status \"FAILURE\"";

  // Headers signed for another body, or for another webhook.
  auto ev =
      paypal.DecodeWebhookRequest(body, Transmission(fake_->SignNotification(webhook_id_, other)));
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), failure);
  ev = paypal.DecodeWebhookRequest(body, Transmission(fake_->SignNotification("WH-other", body)));
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), failure);
  // A client whose webhook PayPal does not know.
  ev = Client("client-a", "secret-a", "WH-gone")
           .DecodeWebhookRequest(body, Transmission(fake_->SignNotification("WH-gone", body)));
  // Here the signature and the client agree on the webhook id, but no such webhook is registered,
  // so agreement alone is not enough.
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), failure);
  // No transmission headers at all.
  ev = paypal.DecodeWebhookRequest(body, {});
  // Empty headers are not caught locally: the verification request is still sent, and the error is
  // the 400 reply to it.
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(),
            "paypal: POST /v1/notifications/verify-webhook-signature: 400 VALIDATION_ERROR: "
            "Invalid request - see details");
  // No webhook id: nothing can be confirmed.
  ev = Client().DecodeWebhookRequest(body, Transmission(fake_->SignNotification("", body)));
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().message(), "PayPal webhook id is not configured");
}

}  // namespace
}  // namespace payment
