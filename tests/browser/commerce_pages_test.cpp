// The checkout and payment result pages in headless Chromium, served by the daemon with a brand
// whose title is hostile markup: the title is shown as the text it is, and nothing of it runs
// (the browser helper records any dialog, a script error would reach the console). The payment
// providers' scripts are stubs served by the browser helper that record what the pages call them
// with: those values, hostile too, reach the provider as they are. The Stripe session is refused
// by the daemon (the subscriber is no Stripe customer yet), so the redirect is not reached here.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/base/object_id.h"
#include "src/app/store/service_collection.h"
#include "src/app/store/subscriber_collection.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/browser/browser.h"
#include "tests/support/daemon/daemon_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;
namespace browser = testsupport::browser;
using store::testing::devdb;

// Markup that would run if it were not escaped, quotes, an ampersand and U+2028 (a line end
// inside a JavaScript string of old engines).
const std::string kTitle =
    "</script><img src=x onerror=alert(1)> \"Q\" 'A' & B\xE2\x80\xA8"
    "C";

// Markup, quotes, an ampersand and U+2028 in an id.
const std::string kPlan = "P-</script>\"'&\xE2\x80\xA8" "1";
const std::string kCustomer = "I-</script>\"'&\xE2\x80\xA8" "2";
const std::string kWallet = "W</script>\"'&\xE2\x80\xA8" "3";

// The providers' scripts as the pages use them, recording each call as "what=value".
const std::vector<browser::Stub> kStubs = {
    {"https://js.stripe.com/v3/",
     "var pageFetch = window.fetch;"
     "window.fetch = function (url) { window.__calls.push('fetch ' + url);"
     "  return pageFetch.apply(this, arguments).then(function (reply) {"
     "    window.__calls.push('reply ' + reply.status); return reply; }); };"
     "window.Stripe = function (key) { window.__calls.push('Stripe ' + key);"
     "  return {redirectToCheckout: function (o) {"
     "    window.__calls.push('redirect ' + o.sessionId); return Promise.resolve({}); }}; };"},
    {"https://www.paypal.com/sdk/js",
     "var rec = function (what, v) { window.__calls.push(what + '=' + v); };"
     "window.paypal = {Buttons: function (o) { return {render: function (where) {"
     "  rec('render', where);"
     "  var actions = {"
     "    subscription: {create: function (v) {"
     "      rec('plan_id', v.plan_id); rec('custom_id', v.custom_id); return Promise.resolve('S'); }},"
     "    order: {create: function (v) { var u = v.purchase_units[0];"
     "      rec('custom_id', u.custom_id); rec('description', u.description);"
     "      rec('amount', u.amount.value + ' ' + u.amount.currency_code);"
     "      return Promise.resolve('O'); }}};"
     "  if (o.createSubscription) o.createSubscription({}, actions);"
     "  if (o.createOrder) o.createOrder({}, actions); }}; }};"},
    {"https://embed.hel.io/assets/index-v1.js",
     "window.helioCheckout = function (element, o) {"
     "  var rec = function (what, v) { window.__calls.push(what + '=' + v); };"
     "  rec('element', element.id); rec('receiver', o.receiverSolanaAddress);"
     "  rec('amount', o.amount); rec('currency', o.currency);"
     "  rec('additionalJSON', o.additionalJSON); };"}};

TEST(CommercePagesTest, CheckoutAndResultPagesShowAHostileBrandTitleAsText) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("commerce-pages-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path runtime = dir / "home" / ".lomvirad" / "runtime_folder";
  fs::create_directories(runtime);
  // YAML double quotes: \" for the quotes, \u2028 for the separator.
  std::ofstream(runtime / "brand.conf")
      << ("title: \"</script><img src=x onerror=alert(1)> \\\"Q\\\" 'A' & B\\u2028C\"\n"
          "logo: https://www.example.com/logo.png\n"
          "landing: https://www.example.com/\n"
          "intro: https://www.example.com/intro.m3u8\n"
          "organization: Nice TV Ltd\n"
          "contact: help@example.com\n"
          "theme: 0\n"
          "mode: 0\n"
          "platforms:\n"
          "    - os: android\n"
          "      url: https://www.example.com/apps/android\n"
          "background_image: https://www.example.com/background.jpg\n"
          "sso:\n"
          "    host: https://sso.example.com\n"
          "    wallet_address: \"W</script>\\\"'&\\u20283\"\n"
          "payments:\n"
          "    -   type: 0\n"
          "        stripe:\n"
          "            pub_key: pk_browser\n"
          "            secret_key: sk_browser\n"
          "            endpoint_secret: whsec_browser\n"
          "            webhook_id: we_browser\n"
          "    -   type: 1\n"
          "        paypal:\n"
          "            client_id: client_browser\n"
          "            client_secret: secret_browser\n"
          "            mode: 0\n"
          "            webhook_id: WH-browser\n");
  testsupport::DaemonConfig config;
  config.port = testsupport::FreePort();
  config.log = dir / "lomvirad.log";
  config.share = LOMVIRA_SHARE_DIR;
  config.db_uri = devdb->uri();
  const std::string base = fmt::format("http://127.0.0.1:{}", config.port);
  config.settings_extra = fmt::format("  public_base_url: {}\n", base);
  std::ofstream(dir / "lomvirad.conf") << config.Yaml();

  // A paid package and a subscriber who may buy it (no Stripe customer yet: the page's session
  // call is refused by the daemon without asking Stripe).
  std::shared_ptr<platform::mongo::ClientPool> pool;
  ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool));
  auto db = pool->database("ott");
  const store::ServiceCollection packages(db.collection("packages"));
  const store::SubscriberCollection subscribers(db.collection("subscribers"));
  brivkit_models::DBPackageFields pf;
  pf.name = "Gold";
  pf.description = kTitle;
  brivkit_models::DBPriceEntry price;
  price.amount = 9.99;
  price.currency = "usd";
  price.type = brivkit_models::PriceType::kMonth;
  price.provider = brivkit_models::PaymentProvider::kStripe;
  price.pid = "price_" + platform::ObjectId::Generate().Hex();
  brivkit_models::DBPriceEntry paypal = price;
  paypal.provider = brivkit_models::PaymentProvider::kPaypal;
  paypal.pid = kPlan;
  brivkit_models::DBPriceEntry helio = price;
  helio.provider = brivkit_models::PaymentProvider::kHelio;
  helio.pid.clear();
  pf.prices = {price, paypal, helio};
  auto package = packages.Create(store::Ctx::After(10s), pf);
  ASSERT_TRUE(package) << package.error().message();
  // A one-time PayPal purchase: the order page.
  paypal.type = brivkit_models::PriceType::kOneTime;
  pf.prices = {paypal};
  auto once = packages.Create(store::Ctx::After(10s), pf);
  ASSERT_TRUE(once) << once.error().message();
  brivkit_models::DBSubscriberFields sf;
  sf.email = "b" + platform::ObjectId::Generate().Hex() + "@example.com";
  sf.servers = {package->id, once->id};
  const brivkit_models::IntegrationLink link{
      .type = brivkit_models::PaymentProvider::kPaypal, .iid = kCustomer, .username = {}};
  auto subscriber = subscribers.Create(store::Ctx::After(10s), sf, {&link, 1});
  ASSERT_TRUE(subscriber) << subscriber.error().message();

  testsupport::DaemonProcess d(dir,
                               {"--config", (dir / "lomvirad.conf").string(), "--no-pid-file"});
  ASSERT_TRUE(testsupport::WaitListening(config.log, config.port))
      << d.Err() << testsupport::ReadFile(config.log);

  const auto route_of = [&](std::string_view provider, std::string_view what,
                            const platform::ObjectId& pid) {
    return fmt::format("{}/panel_pro/api/package/{}/{}/{}/{}", base, provider, pid.Hex(), what,
                       subscriber->id.Hex());
  };
  const auto route = [&](std::string_view provider, std::string_view what) {
    return route_of(provider, what, package->id);
  };
  auto pages = browser::Look({{"stripe_checkout", route("stripe", "checkout"), 2},
                              {"success_subscribe", route("stripe", "success")},
                              {"cancel_subscribe", route("stripe", "cancel")},
                              {"error_subscribe", route("paypal", "error")},
                              {"paypal_subscription", route("paypal", "checkout"), 3},
                              {"paypal_order", route_of("paypal", "checkout", once->id), 4},
                              {"helio_checkout", route("helio", "checkout"), 5}},
                             LOMVIRA_SCREENSHOT_DIR, kStubs);
  ASSERT_TRUE(pages) << pages.error().message() << testsupport::ReadFile(config.log);
  ASSERT_EQ(pages->size(), 7u);
  const std::vector<std::string> titles = {kTitle + ": Checkout", kTitle + ": Payment received",
                                           kTitle + ": Payment cancelled",
                                           kTitle + ": Payment failed", kTitle + ": Checkout",
                                           kTitle + ": Checkout", kTitle + ": Checkout"};
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const browser::Page& p = (*pages)[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.title, titles[i]);
    EXPECT_THAT(p.headings, ElementsAre("h1: " + kTitle));
    EXPECT_THAT(p.text, HasSubstr(kTitle));
    EXPECT_THAT(p.links, Each(::testing::Field(&browser::Link::href, "https://www.example.com/")));
    // No script error: the only console errors are failed loads.
    // No script error: the only console errors are failed loads (the refused session call).
    EXPECT_THAT(p.console_errors, Each(Not(HasSubstr("Uncaught"))));
    EXPECT_THAT(p.alerts, IsEmpty());
  }
  // The browser's own favicon request is none of the pages'.
  for (browser::Page& p : *pages) std::erase(p.resources, base + "/favicon.ico");
  const browser::Page& checkout = (*pages)[0];
  // The provider's script and the page's own session call; no image "x" was made of the title.
  EXPECT_THAT(checkout.resources, ::testing::UnorderedElementsAre("https://js.stripe.com/v3/",
                                                                  route("stripe", "checkout_cb")));
  // The daemon refuses the session (the subscriber is no Stripe customer yet): no redirect.
  EXPECT_THAT(checkout.calls, ElementsAre("fetch " + route("stripe", "checkout_cb"), "reply 500"));
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_THAT((*pages)[i].resources, IsEmpty()) << (*pages)[i].name;

  // PayPal and Helio: the hostile description as text, and the raw values handed to the provider.
  for (std::size_t i = 4; i < 7; ++i) {
    const browser::Page& p = (*pages)[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.text, kTitle + "\n\n" + kTitle + "\n\n9.99 USD");
    ASSERT_EQ(p.resources.size(), 1u);
  }
  EXPECT_THAT((*pages)[4].resources[0], ::testing::StartsWith("https://www.paypal.com/sdk/js?"));
  EXPECT_THAT((*pages)[4].calls, ElementsAre("render=#paypal-button", "plan_id=" + kPlan,
                                             "custom_id=" + kCustomer));
  EXPECT_THAT((*pages)[5].calls,
              ElementsAre("render=#paypal-button", "custom_id=" + kPlan + "_" + kCustomer,
                          "description=" + kTitle, "amount=9.99 USD"));
  EXPECT_THAT((*pages)[6].resources, ElementsAre("https://embed.hel.io/assets/index-v1.js"));
  EXPECT_THAT((*pages)[6].calls,
              ElementsAre("element=helio-checkout", "receiver=" + kWallet, "amount=9.99",
                          "currency=USD",
                          fmt::format(R"(additionalJSON={{"subscriberId":"{}","packageId":"{}"}})",
                                      subscriber->id.Hex(), package->id.Hex())));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
