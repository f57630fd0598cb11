// The portal's own pages in headless Chromium: the confirmation pages behind the portal's
// confirm route, reached through a real portal sign-up and the link of the mail the loopback
// SMTP server caught, with hostile brand values that must show as text and run nothing.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "lib/platform/httpclient/httpclient.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/browser/browser.h"
#include "tests/support/daemon/daemon_process.h"
#include "tests/support/fake_smtp/fake_smtp.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;
namespace browser = testsupport::browser;
using store::testing::devdb;

// A name, quotes, an ampersand and U+2028 (a line break to a script, not to HTML).
constexpr std::string_view kHostile = "</script><img src=x onerror=alert(1)>";
// Goes into the brand file as a platform's os value. The check on the page text stops before
// U+2028, so it does not depend on how the browser hands that character back.
constexpr std::string_view kQuoted = "TV \"Plus\" & 'More'\u2028box";

// A set variable wins even if it names a file that does not exist: the result is then false and
// the default path is not tried.
bool HaveChromium() {
  const char* named = ::getenv("LOMVIRA_CHROMIUM");
  return fs::exists(named != nullptr ? named : "/usr/bin/chromium");
}

TEST(PortalPagesTest, ConfirmationPagesShowHostileBrandValuesAsText) {
  // Skipping comes first, before a folder, a server or a daemon exists that would need clearing
  // up.
  if (!HaveChromium()) GTEST_SKIP() << "chromium is not installed: run scripts/setup";
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("portal-pages-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Started before brand.conf is written, because the port it listens on goes into that file.
  auto smtp = fake_smtp::Server::Start();
  ASSERT_TRUE(smtp) << smtp.error().message();
  const fs::path runtime = dir / "home" / ".lomvirad" / "runtime_folder";
  // An ofstream creates no folders: without this step the write to brand.conf would fail silently.
  fs::create_directories(runtime);
  // YAML single quotes: a quote is doubled, nothing else is special.
  const auto yaml = [](std::string_view s) {
    // For example 'More' becomes ''More'' between the outer quotes, so the parser reads single
    // quotes again.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // well before the daemon starts.
  std::ofstream(runtime / "brand.conf") << fmt::format(
      "title: NiceTV\n"
      "logo: https://www.example.com/logo.png\n"
      "landing: https://www.example.com/?a=1&b=2\n"
      "intro: https://www.example.com/intro.m3u8\n"
      "organization: Nice TV Ltd\n"
      "contact: {}\n"
      "theme: 0\n"
      "mode: 0\n"
      "platforms:\n"
      "    - os: {}\n"
      "      url: https://www.example.com/apps/android\n"
      "background_image: https://www.example.com/background.jpg\n"
      "user_verification:\n"
      "    type: 0\n"
      "    email_server_settings:\n"
      "        mail_server: 127.0.0.1\n"
      "        user: tv@example.com\n"
      "        mail_password: pw\n"
      "        mail_port: {}\n",
      yaml(kHostile), yaml(kQuoted), (*smtp)->port());
  std::shared_ptr<platform::mongo::ClientPool> pool;
  // A fatal failure inside a helper returns from the helper alone; the macro ends the test too,
  // before a null pool is used.
  ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool));
  // The sign-up below uses a fixed address, which a subscriber left by an earlier test could
  // already hold.
  ASSERT_TRUE(
      pool->database("ott").collection("subscribers").DeleteMany({}, store::testing::Json("{}")));
  testsupport::DaemonConfig config;
  config.port = testsupport::FreePort();
  config.log = dir / "lomvirad.log";
  config.share = LOMVIRA_SHARE_DIR;
  config.db_uri = devdb->uri();
  const std::string base = fmt::format("http://127.0.0.1:{}", config.port);
  // The two leading spaces nest the key in the YAML. The mailed link starts with this base, which
  // the pattern below relies on.
  config.settings_extra = fmt::format("  public_base_url: {}\n", base);
  std::ofstream(dir / "lomvirad.conf") << config.Yaml();
  testsupport::DaemonProcess d(dir,
                               {"--config", (dir / "lomvirad.conf").string(), "--no-pid-file"});
  ASSERT_TRUE(testsupport::WaitListening(config.log, config.port))
      << d.Err() << testsupport::ReadFile(config.log);

  platform::httpclient::Client client;
  platform::httpclient::Request signup;
  signup.method = "POST";
  signup.url = base + "/panel_pro/api/subscriberui/signup";
  // The JSON escape \/ stands for a plain slash, so the first name that arrives begins with a real
  // closing script tag. The doubled braces are fmt's escape for single ones.
  signup.body = fmt::format(
      R"({{"first_name":"{}","last_name":"Lee","email":"ann@example.com","password":"secret1",)"
      R"("country":"DE","language":"de"}})",
      "<\\/script><img src=x onerror=alert(1)>");
  signup.total_timeout = 20s;
  auto signed_up = client.Do(signup);
  ASSERT_TRUE(signed_up) << signed_up.error().message();
  ASSERT_EQ(signed_up->status, 200) << signed_up->body;
  const auto mails = (*smtp)->Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_THAT(mails[0].data, Not(HasSubstr("<img src=x")));
  std::smatch link;
  // The match ends at the first character a token cannot hold, such as a closing quote. The result
  // keeps iterators into mails[0].data, so mails has to outlive link.
  ASSERT_TRUE(std::regex_search(
      mails[0].data, link,
      std::regex(base + "/panel_pro/api/subscriberui/confirm_email\\?token=[A-Za-z0-9_.-]+")));

  // Results are read by position, so the order here decides which page counts as the success and
  // which as the error. The second token is made up, so its activation must fail.
  auto pages = browser::Look(
      {{"portal_success_activate", link.str()},
       {"portal_error_activate", base + "/panel_pro/api/subscriberui/confirm_email?token=x.y.z"}},
      LOMVIRA_SCREENSHOT_DIR);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 2u);
  const browser::Page& success = (*pages)[0];
  const browser::Page& error = (*pages)[1];
  EXPECT_EQ(success.title, "Your account is active");
  // The tag has to turn up literally in the visible text, which happens only if the page escaped
  // it.
  EXPECT_THAT(success.text, HasSubstr(fmt::format("Questions? Contact us at {}.", kHostile)));
  EXPECT_THAT(success.text, HasSubstr("Player app for TV \"Plus\" & 'More'"));
  ASSERT_GE(success.links.size(), 2u);
  EXPECT_EQ(success.links[0].href, "https://www.example.com/apps/android");
  EXPECT_EQ(success.links[1].href, "https://www.example.com/?a=1&b=2");
  EXPECT_EQ(error.title, "The account could not be activated");
  // Both pages must pass the same checks, the failed activation included: it too answers 200. The
  // trace names the page in a failure.
  for (const browser::Page& p : *pages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.scripts, 0);
    EXPECT_THAT(p.alerts, IsEmpty());
    EXPECT_THAT(p.resources, IsEmpty());  // no injected image was fetched
    EXPECT_THAT(p.console_errors, IsEmpty());
    EXPECT_TRUE(p.fits_narrow);
  }
  d.Signal(SIGTERM);
  // Wait gives an optional; an empty one differs from 0, so a daemon that does not end fails here
  // as well.
  EXPECT_EQ(d.Wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
