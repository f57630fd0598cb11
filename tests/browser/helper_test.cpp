// The browser helper itself, on pages from files: a dialog a page opens is reported (so a test
// that finds no alert has proven that none ran), and a stubbed outside script is served and
// records what the page calls it with.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/browser/browser.h"

namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;
namespace browser = testsupport::browser;

TEST(BrowserHelperTest, ReportsDialogsAndServesStubsThatRecordCalls) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("browser-helper-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Unescaped markup as an injection leaves it: the handler runs.
  std::ofstream(dir / "alert.html") << "<!DOCTYPE html><title>a</title>"
                                       "<img src=x onerror=alert(1)><script>confirm('c')</script>";
  std::ofstream(dir / "stub.html")
      << "<!DOCTYPE html><title>s</title><script src=\"https://js.example.com/v3/\"></script>"
         "<script>setTimeout(function () { Pay('k & \"q\"').go({id: 7}); }, 0);</script>";
  const browser::Stub pay{
      "https://js.example.com/v3/",
      "window.Pay = function (key) { window.__calls.push('Pay ' + key);"
      " return {go: function (o) { window.__calls.push(o); }}; };"};
  auto pages = browser::Look({{"alert", "file://" + (dir / "alert.html").string()},
                              {"stub", "file://" + (dir / "stub.html").string(), 2},
                              {"no_stub", "file://" + (dir / "alert.html").string()}},
                             dir / "shots", {pay});
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_THAT((*pages)[0].alerts, ElementsAre("confirm: c", "alert: 1"));
  EXPECT_THAT((*pages)[0].calls, ::testing::IsEmpty());
  const browser::Page& stub = (*pages)[1];
  EXPECT_THAT(stub.calls, ElementsAre("Pay k & \"q\"", R"({"id":7})"));
  EXPECT_THAT(stub.alerts, ::testing::IsEmpty());
  EXPECT_THAT(stub.resources, ElementsAre("https://js.example.com/v3/"));
  EXPECT_THAT(stub.console_errors, ::testing::IsEmpty());
  fs::remove_all(dir);
}

}  // namespace
