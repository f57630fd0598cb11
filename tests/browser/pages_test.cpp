// What a new user sees of the daemon's own pages, in headless Chromium: the index page, and
// the confirmation page of a sign-up's link (success) and of a broken link (error). The daemon
// runs as scripts/run runs it, with devdb and the source tree's share folder; the account
// waiting for its confirmation is stored as a player sign-up stores it, with its link made
// the way the confirmation e-mail's is.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/httpclient/httpclient.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/browser/browser.h"
#include "tests/support/daemon/daemon_process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
namespace browser = testsupport::browser;
using store::testing::devdb;

// Compares both fields exactly. The empty description lets gMock build the failure text from the
// matcher's name and its two arguments.
MATCHER_P2(IsLink, text, href, "") { return arg.text == text && arg.href == href; }

// SetUp only prepares the files and settings. The test body starts the daemon itself, so
// brand.conf and lomvirad.conf are both complete before the process reads them.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the removal clears
    // what an earlier run with the same id may have left.
    dir_ = fs::path(::testing::TempDir()) / ("pages-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    const fs::path runtime = dir_ / "home" / ".lomvirad" / "runtime_folder";
    fs::create_directories(runtime);
    // The test relies on these values later: each platforms entry becomes a "Player app for ..."
    // link in this order, landing becomes the home page link and contact appears in the success
    // text. The temporary stream closes at the end of the statement, which flushes the file.
    std::ofstream(runtime / "brand.conf")
        << ("title: NiceTV\n"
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
            "    - os: ios\n"
            "      url: https://www.example.com/apps/ios\n"
            "background_image: https://www.example.com/background.jpg\n");
    // The port has to be chosen before base_ is formed, because base_ goes into the daemon's
    // settings as well as into each address the test opens.
    config_.port = testsupport::FreePort();
    config_.log = dir_ / "lomvirad.log";
    config_.share = LOMVIRA_SHARE_DIR;
    config_.db_uri = devdb->uri();
    base_ = fmt::format("http://127.0.0.1:{}", config_.port);
    // The two leading spaces nest these keys in the YAML that Yaml() produces. index_link is the
    // address expected on the index page's only link.
    config_.settings_extra = fmt::format(
        "  public_base_url: {}\n  index_link: https://www.example.com/product\n", base_);
    std::ofstream(dir_ / "lomvirad.conf") << config_.Yaml();
  }
  // Runs even when an ASSERT ends the test early. The daemon object is local to the test body, so
  // it is destroyed before its folder is removed.
  void TearDown() override { fs::remove_all(dir_); }

  // Sends one request to the daemon. The path must begin with a slash and be already encoded, as
  // it is appended to base_ unchanged. A failed request comes back in the Result, so callers
  // assert it before they read the body.
  platform::Result<platform::httpclient::Response> Call(const std::string& method,
                                                        const std::string& path,
                                                        const std::string& body = "") {
    platform::httpclient::Request r;
    r.method = method;
    r.url = base_ + path;
    r.body = body;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.total_timeout = 10s;
    return client_.Do(r);
  }

  fs::path dir_;
  testsupport::DaemonConfig config_;
  std::string base_;
  platform::httpclient::Client client_;
};

TEST_F(PagesTest, IndexAndBothConfirmationPagesAsAUserSeesThem) {
  testsupport::DaemonProcess d(dir_,
                               {"--config", (dir_ / "lomvirad.conf").string(), "--no-pid-file"});
  ASSERT_TRUE(testsupport::WaitListening(config_.log, config_.port))
      << d.Err() << testsupport::ReadFile(config_.log);

  // A player sign-up's account (status 0) and its link.
  std::shared_ptr<platform::mongo::ClientPool> pool;
  // A fatal failure inside the helper only returns from the helper; this macro also stops the
  // test, so an unset pool is not dereferenced below.
  ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool));
  auto stored =
      pool->database("ott")
          .collection("subscribers")
          .InsertOne({}, store::testing::Json(R"({"email":"ann@example.com","first_name":"Ann",)"
                                              R"("last_name":"Lee","status":0})"));
  ASSERT_TRUE(stored) << stored.error().message();
  // The token is made in the test process with the key from DaemonConfig and names the same email
  // as the stored account. The link depends on both matching.
  auto token = clientui::ClientAuthManager(testsupport::DaemonConfig::kSubscriberKey)
                   .NewSingUpToken("ann@example.com");
  ASSERT_TRUE(token) << token.error().message();
  const std::string link = base_ + "/panel_pro/api/client/confirm_email?token=" + *token;
  // The starting point for the check after the page visit: without it, a "verified":true there
  // would not show that opening the link changed anything.
  auto before = Call("GET", "/panel_pro/api/client/verify_status?email=ann@example.com");
  ASSERT_TRUE(before);
  EXPECT_THAT(before->body, HasSubstr(R"("verified":false)"));

  const fs::path shots = LOMVIRA_SCREENSHOT_DIR;
  // Opening the second address is what confirms the account, so this has to come between the two
  // verify_status calls. The results are read below by their position in this list.
  auto pages =
      browser::Look({{"index", base_ + "/panel_pro/api/"},
                     {"success_activate", link},
                     {"error_activate", base_ + "/panel_pro/api/client/confirm_email?token=x.y.z"}},
                    shots);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  const browser::Page& index = (*pages)[0];
  const browser::Page& success = (*pages)[1];
  const browser::Page& error = (*pages)[2];

  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.title, "Video service");
  EXPECT_THAT(index.headings, ::testing::ElementsAre("h1: The service is running"));
  EXPECT_THAT(index.links, ::testing::ElementsAre(IsLink("Learn more about the service",
                                                         "https://www.example.com/product")));

  EXPECT_EQ(success.status, 200);
  // The address after loading is still the link with its token, so the page is shown in place and
  // not through a redirect.
  EXPECT_EQ(success.url, link);
  EXPECT_EQ(success.title, "Your account is active");
  EXPECT_THAT(success.headings,
              ::testing::ElementsAre("h1: Your account is active", "h2: Get the player app"));
  EXPECT_THAT(success.links,
              ::testing::ElementsAre(
                  IsLink("Player app for android", "https://www.example.com/apps/android"),
                  IsLink("Player app for ios", "https://www.example.com/apps/ios"),
                  IsLink("Go to the service's home page", "https://www.example.com/")));
  EXPECT_THAT(success.text, HasSubstr("You can now sign in with your email address"));
  EXPECT_THAT(success.text, HasSubstr("Questions? Contact us at help@example.com."));
  auto verified = Call("GET", "/panel_pro/api/client/verify_status?email=ann@example.com");
  ASSERT_TRUE(verified);
  EXPECT_THAT(verified->body, HasSubstr(R"("verified":true)"));

  // A bad token is answered with 200 too, so only the title, heading and text tell this page from
  // the success page.
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.title, "The account could not be activated");
  EXPECT_THAT(error.headings, ::testing::ElementsAre("h1: The account could not be activated"));
  EXPECT_THAT(error.text, HasSubstr("sign up again: a new email with a new link"));
  EXPECT_THAT(error.links, IsEmpty());

  for (const browser::Page& p : *pages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.lang, "en");
    EXPECT_TRUE(p.has_main);
    EXPECT_TRUE(p.viewport_meta);
    EXPECT_TRUE(p.fits_narrow);  // readable on a phone without sideways scrolling
    EXPECT_EQ(p.scripts, 0);
    EXPECT_EQ(p.images_without_alt, 0);
    // Holds although brand.conf names a logo and a background image.
    EXPECT_THAT(p.resources, IsEmpty());  // nothing fetched from anywhere
    EXPECT_THAT(p.console_errors, IsEmpty());
    // file_size throws when the file does not exist, so a missing screenshot fails the test as an
    // empty one does.
    EXPECT_TRUE(fs::file_size(p.screenshot) > 0 && fs::file_size(p.narrow_screenshot) > 0);
  }
  // An exit code of 0 shows that the daemon ended in an orderly way on SIGTERM after serving the
  // pages.
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
