// The checkout pages over HTTP into a router, against devdb, rendering the shipped templates,
// with the real Stripe client against its loopback fake and the real MMG client with test keys.
#include "src/app/handler/commerce/checkout.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "src/app/common/request.h"
#include "src/app/handler/commerce/page.h"
#include "src/app/handler/commerce/test_fixture.h"
#include "src/app/payment/mmg.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/fake_payments/fake_common.h"
#include "tests/support/fake_payments/fake_mmg.h"
#include "tests/support/fake_payments/fake_stripe.h"

namespace commerce {
namespace {

namespace http = platform::http;
using brivkit_models::PriceType;
using testing::CommerceFixture;
using PP = brivkit_models::PaymentProvider;

// A title that tries every way out of its place: a script end, an attribute end, an entity, and
// U+2028.
const std::string kHostile =
    "</script><img src=x onerror=alert(1)>\"'&amp; \xE2\x80\xA8"
    "end";

// Joins the template's name to a directory and checks nothing, so a wrong directory shows up when
// a page is loaded, not when a handler is built. The handlers keep a pointer to the fixture's
// instance, and a test may assign a new value to that instance to change what they see.
class ShareTemplates final : public interfaces::TemplatePathProvider {
 public:
  explicit ShareTemplates(std::string dir) : dir_(std::move(dir)) {}
  std::string GetTemplatePath(std::string_view name) const override {
    return dir_ + "/" + std::string(name);
  }

 private:
  // Must stay assignable (not const): ResultPagesShowTheBrandAndNeedTheirTemplate replaces the
  // whole provider by assignment.
  std::string dir_;
};

// Both halves of both key pairs, so that a test can play the gateway: it opens request tokens with
// the gateway's private key and seals result tokens with the merchant's public key.
struct MMGKeys {
  fake_payments::RsaKeyPair gateway, merchant;
};
// The pairs are made on first use and shared by the whole process, because generating RSA keys for
// each test would be slow. The sizes differ: an RSA block is 384 bytes under the gateway's key and
// 256 under the merchant's.
const MMGKeys& Keys() {
  static const MMGKeys keys = [] {
    auto g = fake_payments::GenerateRsaKeyPair(3072);
    auto m = fake_payments::GenerateRsaKeyPair(2048);
    // ASSERT_* needs a function that returns void, which this lambda is not; without keys no MMG
    // test could say anything, so the process ends.
    if (!g || !m) std::abort();
    return MMGKeys{*g, *m};
  }();
  return keys;
}
// The merchant's view of the set-up: the gateway's public key to seal requests and the merchant's
// private key to open results. The initializer is positional, so its order must follow the fields
// of PaymentMMGData.
brivkit_models::PaymentMMGData MMGEntry() {
  return {"M-100",
          "Shop",
          "CL-7",
          "mmg-secret",
          Keys().gateway.public_spki,
          Keys().merchant.private_pkcs8,
          true};
}

// A fixed present in milliseconds, so that the age of an issued transaction id can be set exactly
// by subtracting from it.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

// Builds the four handlers over real payment clients, mounts them on the fixture's router and adds
// one package with a price for each provider and one subscriber who may buy it. The handlers hold
// plain pointers to brand_, templates_, clients_, roles_ and webhook_, so a test changes a reply
// by changing those objects in place.
class CheckoutTest : public CommerceFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function; the wrapper stops
    // this one too, before it uses a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(CommerceFixture::SetUp());
    auto fake = fake_payments::FakeStripe::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    stripe_fake_ = std::move(*fake);
    // The fake must know the same secret key that the client below is built with, or it would not
    // take the client's requests.
    stripe_fake_->AddKey("sk_test");
    payment::StripeOptions so;
    so.base_url = stripe_fake_->base_url();
    // The hostile text is appended to the publishable key as well, so the page test shows that a
    // configured value is escaped like a brand text.
    auto stripe =
        std::make_shared<payment::Stripe>("sk_test", "pk_test_" + kHostile, "whsec", "we", so);
    payment::PayPalOptions po;
    po.sandbox_base_url = "http://127.0.0.1:1";  // the pages call nobody
    auto paypal = std::make_shared<payment::PayPal>("client-a", "secret-a", true, "", po);
    payment::MMGOptions mo;
    mo.sandbox_host = "mmg-gateway.test";
    auto mmg = std::make_shared<payment::MMG>(MMGEntry(), mo);
    full_.stripe = stripe;
    full_.stripe_webhook = stripe;
    full_.paypal = paypal;
    full_.paypal_webhook = paypal;
    full_.mmg = mmg;
    full_.wallet_address = "Wallet\"Addr";
    full_.helio_webhook_secret = "helio-secret";
    clients_.Set(full_);

    brand::Brand b;
    b.title = kHostile;
    // A landing address with a script scheme; the pages must show "#" in its place, which
    // StripePageEscapesEveryValueForItsPlace looks for.
    b.landing = "javascript:alert(1)";
    brand_.SetBrand(b);

    auto wd = WebhookDeps();
    // The webhook handler and the MMG handler read the same now_, so issuing an id and redeeming
    // it happen at one instant. The lambda reads the field at each call, not a copy taken here.
    wd.options.now = [this] { return now_; };
    auto webhook = common::New<WebhookHandler>(wd);
    ASSERT_TRUE(webhook) << webhook.error().message();
    webhook_ = std::move(*webhook);

    CheckoutDeps d;
    // One repository object fills two roles, here as the source of subscribers and packages and
    // below as the store of MMG transactions.
    d.repo = roles_.get();
    d.brand = &brand_;
    d.templates = &templates_;
    d.payments = &clients_;
    d.webhook = webhook_.get();
    d.mmg_transactions = roles_.get();
    d.now = [this] { return now_; };
    stripe_h_ = std::move(*common::New<StripeHandler>(d));
    paypal_h_ = std::move(*common::New<PayPalHandler>(d));
    helio_h_ = std::move(*common::New<HelioHandler>(d));
    auto mmg_h = common::New<MMGHandler>(d);
    ASSERT_TRUE(mmg_h) << mmg_h.error().message();
    mmg_h_ = std::move(*mmg_h);

    // The router-wide step of a daemon with settings.public_base_url.
    router_->Use([](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
      // Has to be set before next runs, because the handlers build their return and callback
      // addresses during that call.
      r.context.Set(common::SelfBaseURL{"https://tv.example.com"});
      next(r, w);
    });
    using testing::BindJson;
    using testing::BindWriting;
    // Routes are mounted with the full prefix, while Path() and the literal paths in the tests
    // start at "/package": the fixture's Get supplies "/panel_pro/api". Expected absolute
    // addresses therefore add that prefix by hand.
    const std::string p = "/panel_pro/api/package";
    const auto* s = stripe_h_.get();
    const auto* pp = paypal_h_.get();
    const auto* h = helio_h_.get();
    const auto* m = mmg_h_.get();
    ASSERT_TRUE(
        router_->Get(p + "/stripe/{pid}/checkout/{sid}", BindWriting(s, &StripeHandler::Checkout)));
    ASSERT_TRUE(router_->Get(p + "/stripe/{pid}/checkout_cb/{sid}",
                             BindJson(s, &StripeHandler::CheckoutCallback)));
    ASSERT_TRUE(
        router_->Get(p + "/stripe/{pid}/success/{sid}", BindWriting(s, &StripeHandler::Success)));
    ASSERT_TRUE(
        router_->Get(p + "/stripe/{pid}/cancel/{sid}", BindWriting(s, &StripeHandler::Cancel)));
    ASSERT_TRUE(router_->Get(p + "/paypal/{pid}/checkout/{sid}",
                             BindWriting(pp, &PayPalHandler::Checkout)));
    ASSERT_TRUE(
        router_->Get(p + "/paypal/{pid}/success/{sid}", BindWriting(pp, &PayPalHandler::Success)));
    ASSERT_TRUE(
        router_->Get(p + "/paypal/{pid}/cancel/{sid}", BindWriting(pp, &PayPalHandler::Cancel)));
    ASSERT_TRUE(
        router_->Get(p + "/paypal/{pid}/error/{sid}", BindWriting(pp, &PayPalHandler::Error)));
    ASSERT_TRUE(
        router_->Get(p + "/helio/{pid}/checkout/{sid}", BindWriting(h, &HelioHandler::Checkout)));
    ASSERT_TRUE(
        router_->Get(p + "/helio/{pid}/success/{sid}", BindWriting(h, &HelioHandler::Success)));
    ASSERT_TRUE(
        router_->Get(p + "/helio/{pid}/cancel/{sid}", BindWriting(h, &HelioHandler::Cancel)));
    ASSERT_TRUE(
        router_->Get(p + "/mmg/{pid}/checkout/{sid}", BindWriting(m, &MMGHandler::Checkout)));
    // The two gateway returns carry no ids in their path; the success callback learns subscriber
    // and package from the merchant transaction id inside the token.
    ASSERT_TRUE(
        router_->Get(p + "/mmg/checkout_cb", BindWriting(m, &MMGHandler::CheckoutCallback)));
    ASSERT_TRUE(
        router_->Get(p + "/mmg/checkout_error", BindWriting(m, &MMGHandler::CheckoutError)));
    // Serving starts after the last route is mounted.
    ASSERT_NO_FATAL_FAILURE(Serve());

    // Two Stripe prices, so that a session for the second one would be noticed. The MMG price has
    // no provider id, just the amount 1500 and its currency. The hostile text is the description
    // this time.
    package_ =
        AddPackage({Price(PP::kStripe, "price_sub"), Price(PP::kStripe, "price_second"),
                    Price(PP::kPaypal, "PLAN-1", 9.99, "usd", PriceType::kMonth),
                    Price(PP::kHelio, "helio-1", 12.5, "usdc"), Price(PP::kMMG, "", 1500, "gyd")},
                   "Gold & more", kHostile);
    // The second list holds the packages the subscriber may buy; a package outside it is answered
    // with 403 on the checkout pages. There is no Helio link, and the Helio page must work without
    // one.
    subscriber_ = AddSubscriber(
        {{PP::kMMG, "", ""}, {PP::kStripe, "cus_1", ""}, {PP::kPaypal, "ppcust1", ""}},
        {package_.id});
  }

  // The result serves both as a request path and as the tail of the absolute addresses expected on
  // the pages.
  std::string Path(std::string_view provider, std::string_view what, const ObjectId& pid,
                   const ObjectId& sid) {
    return fmt::format("/package/{}/{}/{}/{}", provider, pid.Hex(), what, sid.Hex());
  }
  std::string Path(std::string_view provider, std::string_view what) {
    return Path(provider, what, package_.id, subscriber_.id);
  }
  // Doubled braces are fmt's escape for one brace: code -5008 and message "x" give
  // {"error":{"code":-5008,"message":"x"}}. The message is inserted without JSON escaping, so it
  // must hold no quote or backslash. Tests compare the whole body, which also shows that no inner
  // error text leaks into it.
  static std::string ErrorBody(std::int64_t code, std::string_view message) {
    return fmt::format(R"({{"error":{{"code":{},"message":"{}"}}}})", code, message);
  }

  // Members are destroyed in reverse order, so brand_, templates_ and webhook_ must stay declared
  // above the handlers that point to them.
  testsupport::FakeBrand brand_;
  ShareTemplates templates_{LOMVIRA_TEMPLATE_DIR};
  std::unique_ptr<fake_payments::FakeStripe> stripe_fake_;
  PaymentClients full_;
  std::unique_ptr<WebhookHandler> webhook_;
  std::unique_ptr<StripeHandler> stripe_h_;
  std::unique_ptr<PayPalHandler> paypal_h_;
  std::unique_ptr<HelioHandler> helio_h_;
  std::unique_ptr<MMGHandler> mmg_h_;
  DBPackage package_;
  DBSubscriber subscriber_;
  platform::record::DateTime now_ = platform::record::DateTime::FromUnixMillis(kNowMs);
};

// What a hostile value may look like on a page: escaped for HTML, or for a JS string.
void ExpectNoRawMarkup(const std::string& page) {
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // The templates have script ends of their own, so "</script>" alone proves nothing; directly
  // followed by "<" it can only come from the hostile text.
  EXPECT_EQ(page.find("</script><"), std::string::npos);
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
}
// The entity in the input is escaped once more ("&amp;" becomes "&amp;amp;"), so the page shows
// the text as typed. U+2028 stays as it is, being harmless in HTML. The literal is split before
// "end" because a hexadecimal escape takes as many digits as follow, and "e" would be read as part
// of \xA8.
const std::string kHostileHtml =
    "&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&quot;&apos;&amp;amp; \xE2\x80\xA8"
    "end";
// Computed with the function under test, so the page tests show only that a value went through it;
// what it yields is pinned by the literal in the Escaping test.
const std::string kHostileJs = JsStringEscape(kHostile);

TEST(Escaping, JsStringEscapeLeavesNothingThatEndsAStringOrAScript) {
  EXPECT_EQ(JsStringEscape("a\"b'c\\d</script>&\n\xE2\x80\xA8\xE2\x80\xA9\x01z\xC3\xA9"),
            "a\\u0022b\\u0027c\\u005cd\\u003c/script\\u003e\\u0026\\u000a\\u2028\\u2029\\u0001z"
            "\xC3\xA9");
  EXPECT_EQ(SafeHref("https://tv.example.com/x?a=1"), "https://tv.example.com/x?a=1");
  // Beyond wrong schemes in either case, the list has an address without a scheme, one with a
  // space, one without a host and the empty text. Each is replaced by "#", not repaired.
  for (const char* bad : {"javascript:alert(1)", "JAVASCRIPT:x", "data:text/html,x", "//evil",
                          "https://a b", "http://", ""})
    EXPECT_EQ(SafeHref(bad), "#") << bad;
  // Two decimals, with no exponent and no thousands separator even for large amounts: 1e7 is
  // "10000000.00".
  EXPECT_EQ(PlainPrice(9.99), "9.99");
  EXPECT_EQ(PlainPrice(1e7), "10000000.00");
}

TEST(MMGIds, MadeWithThirteenRandomDigitsAndParsed) {
  const ObjectId s = ObjectId::Generate(), p = ObjectId::Generate();
  auto a = MakeMMGTransactionId(s, p);
  auto b = MakeMMGTransactionId(s, p);
  ASSERT_TRUE(a && b);
  // The first digit is not zero, so the number has exactly 13 digits without padding.
  EXPECT_TRUE(std::regex_match(*a, std::regex(s.Hex() + "-" + p.Hex() + "-[1-9][0-9]{12}"))) << *a;
  // Subscriber and package are the same in both ids, so the random number alone must tell them
  // apart.
  EXPECT_NE(*a, *b);
  auto parsed = ParseMMGTransactionId(*a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->subscriber, s);
  EXPECT_EQ(parsed->package, p);
  // "a-b" has two parts and "-1-2" makes four, both format errors. "--1" still splits into three
  // parts, the middle one empty, so it fails as a package id instead. Only a prefix is compared
  // because the text of the ObjectID error follows the colon.
  struct Case {
    std::string id;
    std::string error;  // a prefix
  } cases[] = {{"a-b", "invalid transaction id format"},
               {s.Hex() + "-" + p.Hex() + "-1-2", "invalid transaction id format"},
               {"zz-" + p.Hex() + "-1", "invalid subscriber id: "},
               {s.Hex() + "--1", "invalid package id: "}};
  for (const auto& c : cases) {
    auto r = ParseMMGTransactionId(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST(CheckoutDepsCheck, TheMMGHandlerNeedsTheWebhookHandler) {
  CheckoutDeps d;
  auto none = common::New<StripeHandler>(d);
  // With every field null the check names the first one missing, repo.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "commerce stripe: Deps.repo is required");
  testsupport::FakeBrand brand;
  ShareTemplates templates("/nowhere");
  testing::SettablePaymentClients clients;
  // The check wants a pointer that is not null and calls nothing on it; the bodies exist because
  // the interface's methods have to be overridden.
  struct NoRepo final : CheckoutRepository {
    Result<DBSubscriber> FindSubscriberByID(const Ctx&, const ObjectId&) const override {
      return platform::Fail("none");
    }
    Result<DBPackage> FindPackageByID(const Ctx&, const ObjectId&) const override {
      return platform::Fail("none");
    }
    std::optional<DBSubscription> FindSubscription(const Ctx&, std::span<const ObjectId>,
                                                   const ObjectId&) const override {
      return std::nullopt;
    }
  } repo;
  d.repo = &repo;
  d.brand = &brand;
  d.templates = &templates;
  d.payments = &clients;
  // Passes although webhook and mmg_transactions are null and the template directory is made up:
  // construction does not look at the disk.
  EXPECT_TRUE(common::New<StripeHandler>(d));
  auto mmg = common::New<MMGHandler>(d);
  ASSERT_FALSE(mmg);
  // mmg_transactions is null as well; webhook is reported because it is tested first.
  EXPECT_EQ(mmg.error().message(), "commerce mmg: Deps.webhook is required");
}

TEST_F(CheckoutTest, RouteIdsAreCheckedFirstEvenOnResultPages) {
  // This id is in no collection. An answer of 400 instead of 404 shows that the form of the ids is
  // tested before anything is looked up.
  const ObjectId id = ObjectId::Generate();
  for (const char* provider : {"stripe", "paypal", "helio", "mmg"}) {
    for (const char* what : {"checkout", "success", "cancel", "error", "checkout_cb"}) {
      auto bad_pid = Get(fmt::format("/package/{}/nothex/{}/{}", provider, what, id.Hex()));
      // The loops form 20 combinations, of which 12 have a route; for example, Stripe has no
      // "error" page and MMG has just "checkout" in this shape.
      if (bad_pid.status == 404) continue;  // no such route
      EXPECT_EQ(bad_pid.status, 400) << provider << " " << what;
      EXPECT_EQ(bad_pid.body, ErrorBody(-5008, "query params (invalid package id)"));
      // The package id is well formed here, so the request gets past the first test. The
      // subscriber id has the right length of 24 but ends in a character that is not hexadecimal.
      auto bad_sid = Get(fmt::format("/package/{}/{}/{}/{}", provider, id.Hex(), what,
                                     "0123456789abcdef0123456z"));
      EXPECT_EQ(bad_sid.status, 400) << provider << " " << what;
      EXPECT_EQ(bad_sid.body, ErrorBody(-5008, "query params (invalid subscriber id)"));
    }
  }
}

TEST_F(CheckoutTest, EligibilityOnEveryCheckoutPage) {
  // On no subscriber's list, so asking for it gives the 403 below.
  const DBPackage other = AddPackage({Price(PP::kStripe, "price_o")});
  // A subscriber that already holds a record for the package.
  const DBSubscriber holder = AddSubscriber({{PP::kStripe, "cus_2", ""}}, {package_.id});
  // The record is created with just the package and a payment id; the AddSubscription call below
  // is what makes it the holder's.
  auto held = subscriptions_.Create({}, {package_.id, "sub_held"});
  ASSERT_TRUE(held);
  ASSERT_TRUE(subscribers_.AddSubscription({}, holder.id, held->id));
  // The holder has a Stripe link alone, yet PayPal too must answer 409: eligibility is settled
  // before the handler looks for the provider's link, whose absence would be a 500.
  for (const char* provider : {"stripe", "paypal", "helio", "mmg"}) {
    SCOPED_TRACE(provider);
    auto unknown = Get(Path(provider, "checkout", package_.id, ObjectId::Generate()));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, ErrorBody(-5006, "not found (subscriber not found)"));
    auto not_served = Get(Path(provider, "checkout", other.id, subscriber_.id));
    EXPECT_EQ(not_served.status, 403);
    EXPECT_EQ(not_served.body,
              ErrorBody(-5003, "forbidden action (server not available for subscription)"));
    auto again = Get(Path(provider, "checkout", package_.id, holder.id));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body,
              ErrorBody(-5009, "forbidden by conflict (subscription on package already exist)"));
  }
}

// A free package (no prices) cannot be bought from any provider; the Stripe page itself does not
// look at prices, its callback does.
TEST_F(CheckoutTest, AFreePackageHasNoPriceAnywhere) {
  const DBPackage free = AddPackage({});
  // The Stripe link and the listed package leave the price as the one thing missing, so the
  // refusals below cannot have another cause.
  const DBSubscriber s = AddSubscriber({{PP::kStripe, "cus_f", ""}}, {free.id});
  for (auto [provider, name] :
       {std::pair{"paypal", "PayPal"}, {"helio", "Helio"}, {"mmg", "MMG"}}) {
    auto reply = Get(Path(provider, "checkout", free.id, s.id));
    EXPECT_EQ(reply.status, 400) << provider;
    EXPECT_EQ(
        reply.body,
        ErrorBody(-5008, fmt::format("query params (package has no {} price configured)", name)));
  }
  EXPECT_EQ(Get(Path("stripe", "checkout", free.id, s.id)).status, 200);
  auto callback = Get(Path("stripe", "checkout_cb", free.id, s.id));
  EXPECT_EQ(callback.status, 400);
  EXPECT_EQ(callback.body,
            ErrorBody(-5008, "query params (package has no Stripe price configured)"));
  // A refused MMG checkout must not leave an issued transaction behind. A failed count turns into
  // -1, so it fails the test instead of passing as zero.
  EXPECT_EQ(mmg_.handle()->CountDocuments({}, store::testing::Json("{}")).value_or(-1), 0);
}

TEST_F(CheckoutTest, UnconfiguredProvidersAnswer503) {
  clients_.Set({});
  // The token "x" could not be decoded, so a 503 for it shows that the client is looked for before
  // the token is read. The MMG error return needs the client too, although it only shows a
  // message.
  struct Case {
    std::string path;
    const char* detail;
  } cases[] = {
      {Path("stripe", "checkout"), "Stripe payment not configured"},
      {Path("stripe", "checkout_cb"), "Stripe payment not configured"},
      {Path("paypal", "checkout"), "PayPal payment not configured"},
      {Path("helio", "checkout"), "Solana payment not configured"},
      {Path("mmg", "checkout"), "MMG payment not configured"},
      {"/package/mmg/checkout_cb?token=x", "MMG payment not configured"},
      {"/package/mmg/checkout_error", "MMG payment not configured"},
  };
  for (const auto& c : cases) {
    auto reply = Get(c.path);
    EXPECT_EQ(reply.status, 503) << c.path;
    EXPECT_EQ(reply.body, ErrorBody(-5001, fmt::format("server internal error ({})", c.detail)));
  }
  // The result pages need no provider.
  EXPECT_EQ(Get(Path("stripe", "success")).status, 200);
}

TEST_F(CheckoutTest, StripePageEscapesEveryValueForItsPlace) {
  auto page = Get(Path("stripe", "checkout"));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  ExpectNoRawMarkup(page.body);
  EXPECT_NE(page.body.find("<title>" + kHostileHtml + ": Checkout</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"#\">"), std::string::npos);
  EXPECT_NE(page.body.find("var pubKey = \"pk_test_" + kHostileJs + "\";"), std::string::npos);
  // The callback address is built on the public base URL, not on the request's Host.
  EXPECT_NE(page.body.find("var callbackUrl = \"https://tv.example.com/panel_pro/api" +
                           Path("stripe", "checkout_cb") + "\";"),
            std::string::npos);
}

TEST_F(CheckoutTest, StripeCallbackMakesASessionForTheFirstStripePrice) {
  auto reply = Get(Path("stripe", "checkout_cb"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = boost::json::parse(reply.body);
  const std::string session(body.at("data").at("session").as_string());
  // The fake keeps the parameters each session was created with under its id, so the following
  // lines check what the client really sent.
  auto params = stripe_fake_->Object(session);
  ASSERT_TRUE(params) << session;
  EXPECT_EQ(params->Get("mode"), "subscription");
  EXPECT_EQ(params->Get("customer"), "cus_1");
  // The reference is the Stripe price id, not the subscriber's; it also proves that "price_sub"
  // was taken and not "price_second".
  EXPECT_EQ(params->Get("client_reference_id"), "price_sub");
  const std::string base = "https://tv.example.com/panel_pro/api";
  // The braces must reach Stripe unescaped: it replaces this placeholder with the session's id
  // when it sends the browser back.
  EXPECT_EQ(params->Get("success_url"),
            base + Path("stripe", "success") + "?sid={CHECKOUT_SESSION_ID}");
  EXPECT_EQ(params->Get("cancel_url"), base + Path("stripe", "cancel"));

  // The price type decides the mode: the recurring price above gave "subscription", a one-time
  // price gives "payment".
  const DBPackage once =
      AddPackage({Price(PP::kStripe, "price_once", 5, "usd", PriceType::kOneTime)});
  auto bought = Get(Path("stripe", "checkout_cb", once.id, subscriber_.id));
  ASSERT_EQ(bought.status, 200) << bought.body;
  auto session2 = std::string(boost::json::parse(bought.body).at("data").at("session").as_string());
  EXPECT_EQ(stripe_fake_->Object(session2)->Get("mode"), "payment");
}

TEST_F(CheckoutTest, StripeCallbackRefusals) {
  // Each of these three lacks one thing: a Stripe price, the price's id, the customer id. A price
  // with an empty id counts as no price (400), while an empty customer id is a server error (500).
  const DBPackage no_price = AddPackage({Price(PP::kPaypal, "PLAN-9")});
  const DBPackage empty_pid = AddPackage({Price(PP::kStripe, "")});
  const DBSubscriber no_link = AddSubscriber({{PP::kStripe, "", ""}}, {package_.id});
  // Unknown ids answer a plain 500 here, unlike the checkout page, where an unknown subscriber is
  // a 404.
  struct Case {
    const char* name;
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"unknown subscriber", Path("stripe", "checkout_cb", package_.id, ObjectId::Generate()), 500,
       ErrorBody(-5001, "server internal error (Internal server error)")},
      {"unknown package", Path("stripe", "checkout_cb", ObjectId::Generate(), subscriber_.id), 500,
       ErrorBody(-5001, "server internal error (Internal server error)")},
      {"no Stripe price", Path("stripe", "checkout_cb", no_price.id, subscriber_.id), 400,
       ErrorBody(-5008, "query params (package has no Stripe price configured)")},
      {"a Stripe price without its id", Path("stripe", "checkout_cb", empty_pid.id, subscriber_.id),
       400, ErrorBody(-5008, "query params (package has no Stripe price configured)")},
      {"an empty customer id", Path("stripe", "checkout_cb", package_.id, no_link.id), 500,
       ErrorBody(-5001, "server internal error (not found customer id)")},
  };
  for (const auto& c : cases) {
    auto reply = Get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  // Armed after the loop, so that it meets the request below. Stripe's 402 and its text "declined"
  // do not reach the browser; the reply is a 500 with the not-found code.
  stripe_fake_->FailNext("POST", "/v1/checkout/sessions", 402, "card_error", "declined");
  auto refused = Get(Path("stripe", "checkout_cb"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, ErrorBody(-5006, "not found (External service unavailable)"));
}

TEST_F(CheckoutTest, PayPalPagesByPriceType) {
  // The package's PayPal price is monthly, so this is the subscription page, which needs the plan
  // and the customer id.
  auto sub = Get(Path("paypal", "checkout"));
  ASSERT_EQ(sub.status, 200) << sub.body;
  ExpectNoRawMarkup(sub.body);
  EXPECT_NE(sub.body.find("intent=subscription"), std::string::npos);
  EXPECT_NE(sub.body.find("var planId = \"PLAN-1\";"), std::string::npos);
  EXPECT_NE(sub.body.find("var cid = \"ppcust1\";"), std::string::npos);
  EXPECT_NE(sub.body.find("var env = \"sandbox\";"), std::string::npos);
  // The currency is stored as "usd" and shown in upper case.
  EXPECT_NE(sub.body.find("<p id=\"price\">9.99 USD</p>"), std::string::npos);
  EXPECT_NE(sub.body.find("<p id=\"description\">" + kHostileHtml + "</p>"), std::string::npos);
  EXPECT_NE(sub.body.find("var okUrl = \"https://tv.example.com/panel_pro/api" +
                          Path("paypal", "success") + "\";"),
            std::string::npos);

  // A one-time price selects the other template. There the amount goes into a script, 4.5 as
  // "4.50", and so does the description, which is why it is expected in its JS form and not in the
  // HTML form seen above.
  const DBPackage once = AddPackage(
      {Price(PP::kPaypal, "rnd-once", 4.5, "eur", PriceType::kOneTime)}, "Once", kHostile);
  const DBSubscriber buyer = AddSubscriber({{PP::kPaypal, "ppcust2", ""}}, {once.id});
  auto prod = Get(Path("paypal", "checkout", once.id, buyer.id));
  ASSERT_EQ(prod.status, 200) << prod.body;
  ExpectNoRawMarkup(prod.body);
  EXPECT_NE(prod.body.find("intent=capture"), std::string::npos);
  EXPECT_NE(prod.body.find("var price = \"4.50\";"), std::string::npos);
  EXPECT_NE(prod.body.find("var currency = \"EUR\";"), std::string::npos);
  EXPECT_NE(prod.body.find("var description = \"" + kHostileJs + "\";"), std::string::npos);

  // The missing link is found only after the price and template tests passed.
  const DBSubscriber no_link = AddSubscriber({}, {package_.id});
  auto refused = Get(Path("paypal", "checkout", package_.id, no_link.id));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            ErrorBody(-5001, "server internal error (subscriber has no PayPal integration)"));
}

TEST_F(CheckoutTest, HelioPageCarriesBothIdsAndThePrice) {
  auto page = Get(Path("helio", "checkout"));
  ASSERT_EQ(page.status, 200) << page.body;
  ExpectNoRawMarkup(page.body);
  EXPECT_NE(page.body.find("var wallet = \"Wallet\\u0022Addr\";"), std::string::npos);
  EXPECT_NE(page.body.find("var price = \"12.50\";"), std::string::npos);
  EXPECT_NE(page.body.find("var currency = \"USDC\";"), std::string::npos);
  // Both ids are written into the page's script; the subscriber has no Helio link that could
  // identify the payment's owner otherwise.
  EXPECT_NE(page.body.find("subscriberId: \"" + subscriber_.id.Hex() + "\""), std::string::npos);
  EXPECT_NE(page.body.find("packageId: \"" + package_.id.Hex() + "\""), std::string::npos);
  const DBPackage no_helio = AddPackage({Price(PP::kStripe, "p")});
  const DBSubscriber s = AddSubscriber({}, {no_helio.id});
  auto refused = Get(Path("helio", "checkout", no_helio.id, s.id));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, ErrorBody(-5008, "query params (package has no Helio price configured)"));
}

TEST_F(CheckoutTest, ResultPagesShowTheBrandAndNeedTheirTemplate) {
  for (auto [provider, what, message] : {std::tuple{"stripe", "success", "Thank you!"},
                                         {"stripe", "cancel", "was cancelled"},
                                         {"paypal", "success", "Thank you!"},
                                         {"paypal", "cancel", "was cancelled"},
                                         {"paypal", "error", "could not be completed"},
                                         {"helio", "success", "Thank you!"},
                                         {"helio", "cancel", "was cancelled"}}) {
    // The query imitates the one Stripe adds on its return; the pages must show the same message
    // with it.
    auto page = Get(Path(provider, what) + "?sid=cs_test_1");
    EXPECT_EQ(page.status, 200) << provider << " " << what;
    EXPECT_NE(page.body.find(message), std::string::npos) << provider << " " << what;
    EXPECT_NE(page.body.find("<h1 id=\"brand\" style=\"font-size:22px;\">" + kHostileHtml),
              std::string::npos);
    ExpectNoRawMarkup(page.body);
  }
  brand_.SetFail(true);
  auto no_brand = Get(Path("stripe", "success"));
  EXPECT_EQ(no_brand.status, 500);
  EXPECT_EQ(no_brand.body, ErrorBody(-5001, "server internal error (Internal server error)"));
  // Restored before the next step, or the brand failure could answer in place of the missing
  // template.
  brand_.SetFail(false);
  // Assigned in place, so the handlers' pointers stay valid, and since the template is read anew
  // for each request the change takes effect at once.
  templates_ = ShareTemplates("/nonexistent");
  auto no_template = Get(Path("paypal", "error"));
  EXPECT_EQ(no_template.status, 500);
  EXPECT_EQ(no_template.body, ErrorBody(-5001, "server internal error (template load)"));
}

// --- MMG ----------------------------------------------------------------------------------------

class MMGCheckoutTest : public CheckoutTest {
 protected:
  // The merchant transaction id inside a checkout address's request token, read with the
  // gateway's key.
  std::string MerchantTransactionOf(const std::string& location) {
    auto q = location.find('?');
    const std::string token = fake_payments::Params::Parse(location.substr(q + 1)).Get("token");
    auto entry = MMGEntry();
    // DecodeCallback opens a token with the entry's private key. A checkout token is sealed for
    // the gateway, so with the gateway's key swapped in, the merchant's own decoder can read it.
    entry.private_key = Keys().gateway.private_pkcs8;
    auto plain = payment::MMG(entry).DecodeCallback(token);
    // ASSERT_* cannot be used in a function that returns a string; on failure the empty result
    // makes the caller's later checks fail as well.
    EXPECT_TRUE(plain) << plain.error().message();
    return plain ? plain->merchant_transaction_id : "";
  }
  // Plays the gateway's answer: a JSON result sealed for the merchant's public key. The code is
  // text and "0" means success. Values are inserted without JSON escaping, so they must hold no
  // quotes.
  std::string ResultToken(std::string_view merchant_txn, std::string_view gateway_txn,
                          std::string_view code = "0") {
    auto token = fake_payments::SealToken(
        Keys().merchant.public_spki,
        fmt::format(R"({{"merchantTransactionId":"{}","transactionId":"{}","htmlResponse":"",)"
                    R"("ResultCode":"{}","ResultMessage":"Success"}})",
                    merchant_txn, gateway_txn, code));
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  }
  http::test::Reply Callback(const std::string& token) {
    return Get("/package/mmg/checkout_cb?token=" + token);
  }
  // Runs a real checkout and returns the id that it issued and stored. Without a buyer it uses
  // subscriber_. Each call issues a new id, so one subscriber may have several open at a time.
  std::string Checkout(const DBSubscriber* buyer = nullptr) {
    auto reply = Get(Path("mmg", "checkout", package_.id, buyer ? buyer->id : subscriber_.id));
    EXPECT_EQ(reply.status, 302) << reply.body;
    const std::string location = reply.Header("Location");
    EXPECT_TRUE(location.starts_with("https://mmg-gateway.test/mmg-pg/web/payments?token="))
        << location;
    return MerchantTransactionOf(location);
  }
};

TEST_F(MMGCheckoutTest, AnIssuedIdGrantsOnceThroughTheSuccessCallback) {
  const std::string txn = Checkout();
  EXPECT_TRUE(txn.starts_with(subscriber_.id.Hex() + "-" + package_.id.Hex() + "-")) << txn;
  // Found before any callback came, because the id is stored before the redirect is sent. Amount
  // and currency are those of the package's MMG price.
  auto issued = mmg_.FindByID({}, txn);
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->amount, 1500);
  EXPECT_EQ(issued->currency, "gyd");
  EXPECT_FALSE(issued->used);

  auto page = Callback(ResultToken(txn, "MMG-T1"));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Thank you!"), std::string::npos);
  // The gateway's transaction id becomes the payment id of the subscription record.
  auto record = subscriptions_.FindByPaymentID({}, "MMG-T1");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(SubscriptionsOf(subscriber_.id), std::vector<ObjectId>{record->id});
  // The browser comes back with the same result: the page again, nothing more.
  EXPECT_EQ(Callback(ResultToken(txn, "MMG-T1")).status, 200);
  // A used id together with the same gateway transaction is a repeat and shows the page again;
  // with another gateway transaction it is refused, as the next test shows.
  EXPECT_EQ(RecordCount(), 1);
  // The error return shows the cancel page whatever it carries.
  auto cancel = Get("/package/mmg/checkout_error?token=whatever");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_NE(cancel.body.find("was cancelled"), std::string::npos);
}

TEST_F(MMGCheckoutTest, ResultsThatGrantNothing) {
  // A second buyer uses up an id, so that subscriber_ holds nothing and a wrong grant to it would
  // show at the end.
  const DBSubscriber first = AddSubscriber({}, {package_.id});
  const std::string used = Checkout(&first);
  ASSERT_EQ(Callback(ResultToken(used, "MMG-T1")).status, 200);
  // An id issued 25 hours ago and never used.
  const std::string old = subscriber_.id.Hex() + "-" + package_.id.Hex() + "-1234567890123";
  // Stored directly, since a checkout would stamp it with now_. 25 hours are 90'000'000 ms, so it
  // is dated 1'799'910'000'000.
  ASSERT_TRUE(roles_->IssueMMGTransaction(
      {}, {old, subscriber_.id, package_.id, 1500, "gyd",
           platform::record::DateTime::FromUnixMillis(kNowMs - 25 * 3'600'000)}));
  const std::string fresh = Checkout();
  // Two ids of 24 digits and the dash between them are 49 characters, so substr(49) is the second
  // dash and the number. The result is the fresh id with just its package exchanged.
  const std::string other_package =
      subscriber_.id.Hex() + "-" + ObjectId::Generate().Hex() + fresh.substr(49);
  // Sealed for the right key, so decryption succeeds and the refusal must come from reading the
  // content.
  auto sealed_garbage = fake_payments::SealToken(Keys().merchant.public_spki, "not json");
  ASSERT_TRUE(sealed_garbage);
  // One text for four cases: never issued, used, expired and issued for another package. The reply
  // does not tell which of them applied.
  const std::string not_issued_detail =
      "invalid input (MMG transaction was not issued, is used or has expired)";
  // "%25%25%25" arrives as "%%%", which is not base64. Code "00" shows that the result code is
  // compared as text, not as a number. Two cases carry the fresh id, and their refusal must not
  // use it up.
  struct Case {
    const char* name;
    std::string query;
    long status;
    std::string body;
  } cases[] = {
      {"no token", "", 400, ErrorBody(-5008, "query params (missing token query parameter)")},
      {"no base64", "?token=%25%25%25", 400,
       ErrorBody(-5000, "invalid input (Internal server error)")},
      {"not for our key",
       "?token=" + fake_payments::SealToken(Keys().gateway.public_spki, "{}").value_or(""), 400,
       ErrorBody(-5000, "invalid input (Internal server error)")},
      {"decrypts to garbage", "?token=" + *sealed_garbage, 400,
       ErrorBody(-5000, "invalid input (Internal server error)")},
      {"two zeros are no success", "?token=" + ResultToken(fresh, "MMG-T2", "00"), 400,
       ErrorBody(-5000, "invalid input (MMG payment failed: code=00 message=Success)")},
      {"an id in the wrong format", "?token=" + ResultToken("abc", "MMG-T2"), 400,
       ErrorBody(-5000, "invalid input (Internal server error)")},
      {"never issued",
       "?token=" +
           ResultToken(subscriber_.id.Hex() + "-" + package_.id.Hex() + "-5555555555555", "MMG-T2"),
       400, ErrorBody(-5000, not_issued_detail)},
      {"used already, another gateway transaction", "?token=" + ResultToken(used, "MMG-T3"), 400,
       ErrorBody(-5000, not_issued_detail)},
      {"25 hours old", "?token=" + ResultToken(old, "MMG-T4"), 400,
       ErrorBody(-5000, not_issued_detail)},
      {"issued for another package", "?token=" + ResultToken(other_package, "MMG-T5"), 400,
       ErrorBody(-5000, not_issued_detail)},
      {"no gateway transaction id", "?token=" + ResultToken(fresh, ""), 400,
       ErrorBody(-5000, "invalid input (MMG result has no transaction id)")},
  };
  for (const auto& c : cases) {
    auto reply = Get("/package/mmg/checkout_cb" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
  // The one record is the first buyer's, from the callback before the table.
  EXPECT_EQ(RecordCount(), 1);
  EXPECT_TRUE(SubscriptionsOf(subscriber_.id).empty());
  // The fresh id is still good.
  EXPECT_EQ(Callback(ResultToken(fresh, "MMG-T6")).status, 200);
  // The fresh id grants now, after two refused results that named it, and adds exactly one record
  // for subscriber_.
  EXPECT_EQ(RecordCount(), 2);
  EXPECT_EQ(SubscriptionsOf(subscriber_.id).size(), 1u);
}

}  // namespace
}  // namespace commerce
