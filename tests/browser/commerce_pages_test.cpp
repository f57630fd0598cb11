// The checkout and payment result pages in headless Chromium, served by the daemon with a brand
// whose title is hostile markup: the title is shown as the text it is, and nothing of it runs
// (an alert would stop the browser helper, a script error would reach the console). The
// payment provider's script is on the internet, which the browser cannot reach: the checkout
// page tries to load it and nothing else from outside.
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
using ::testing::Not;
namespace fs = std::filesystem;
namespace browser = testsupport::browser;
using store::testing::devdb;

// Markup that would run if it were not escaped, quotes, an ampersand and U+2028 (a line end
// inside a JavaScript string of old engines).
const std::string kTitle =
    "</script><img src=x onerror=alert(1)> \"Q\" 'A' & B\xE2\x80\xA8"
    "C";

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
          "payments:\n"
          "    -   type: 0\n"
          "        stripe:\n"
          "            pub_key: pk_browser\n"
          "            secret_key: sk_browser\n"
          "            endpoint_secret: whsec_browser\n"
          "            webhook_id: we_browser\n");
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
  brivkit_models::DBPriceEntry price;
  price.amount = 9.99;
  price.currency = "usd";
  price.type = brivkit_models::PriceType::kMonth;
  price.provider = brivkit_models::PaymentProvider::kStripe;
  price.pid = "price_" + platform::ObjectId::Generate().Hex();
  pf.prices = {price};
  auto package = packages.Create(store::Ctx::After(10s), pf);
  ASSERT_TRUE(package) << package.error().message();
  brivkit_models::DBSubscriberFields sf;
  sf.email = "b" + platform::ObjectId::Generate().Hex() + "@example.com";
  sf.servers = {package->id};
  auto subscriber = subscribers.Create(store::Ctx::After(10s), sf, {});
  ASSERT_TRUE(subscriber) << subscriber.error().message();

  testsupport::DaemonProcess d(dir,
                               {"--config", (dir / "lomvirad.conf").string(), "--no-pid-file"});
  ASSERT_TRUE(testsupport::WaitListening(config.log, config.port))
      << d.Err() << testsupport::ReadFile(config.log);

  const auto route = [&](std::string_view provider, std::string_view what) {
    return fmt::format("{}/panel_pro/api/package/{}/{}/{}/{}", base, provider, package->id.Hex(),
                       what, subscriber->id.Hex());
  };
  auto pages = browser::Look({{"stripe_checkout", route("stripe", "checkout")},
                              {"success_subscribe", route("stripe", "success")},
                              {"cancel_subscribe", route("stripe", "cancel")},
                              {"error_subscribe", route("paypal", "error")}},
                             LOMVIRA_SCREENSHOT_DIR);
  ASSERT_TRUE(pages) << pages.error().message() << testsupport::ReadFile(config.log);
  ASSERT_EQ(pages->size(), 4u);
  const std::vector<std::string> titles = {kTitle + ": Checkout", kTitle + ": Payment received",
                                           kTitle + ": Payment cancelled",
                                           kTitle + ": Payment failed"};
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const browser::Page& p = (*pages)[i];
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.title, titles[i]);
    EXPECT_THAT(p.headings, ElementsAre("h1: " + kTitle));
    EXPECT_THAT(p.text, HasSubstr(kTitle));
    EXPECT_THAT(p.links, Each(::testing::Field(&browser::Link::href, "https://www.example.com/")));
    // No script error: the only console errors are failed loads.
    EXPECT_THAT(p.console_errors, Each(Not(HasSubstr("Uncaught"))));
  }
  // The browser's own favicon request is none of the pages'.
  for (browser::Page& p : *pages) std::erase(p.resources, base + "/favicon.ico");
  const browser::Page& checkout = (*pages)[0];
  // The provider's script (refused by the browser: it is outside) and the page's own session
  // call; no image "x" was made of the title.
  EXPECT_THAT(checkout.resources, ::testing::UnorderedElementsAre("https://js.stripe.com/v3/",
                                                                  route("stripe", "checkout_cb")));
  for (std::size_t i = 1; i < pages->size(); ++i) {
    EXPECT_THAT((*pages)[i].resources, ::testing::IsEmpty()) << (*pages)[i].name;
    EXPECT_THAT((*pages)[i].console_errors, ::testing::IsEmpty()) << (*pages)[i].name;
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
