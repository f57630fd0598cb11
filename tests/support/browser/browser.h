// Pages as a user sees them in a real browser, for end-to-end tests: runs browser.py (headless
// Chromium through Selenium, see README.md here) on a list of pages and reads back what each
// one shows, with screenshots in a folder of the test.
//
//   auto pages = testsupport::browser::Look({{"index", base + "/panel_pro/api/"}}, out_dir);
//   ASSERT_TRUE(pages) << pages.error().message();
//   EXPECT_EQ((*pages)[0].title, "...");
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace testsupport::browser {

struct Visit {
  std::string name;  // names the screenshots: <out_dir>/<name>.png and <name>-narrow.png
  std::string url;
  int calls = 0;  // wait (up to 10 s) until the page's stubs recorded at least this many calls
};

// An outside script the browser gets from the helper instead: every request whose URL starts
// with `url` (https) is answered with `body` as JavaScript. The body records what the page
// calls it with by pushing strings (or values, recorded as their JSON text) onto
// `window.__calls`, which every page starts with empty; Page::calls lists them.
struct Stub {
  std::string url;
  std::string body;
};

namespace rec = platform::record;

struct Link {
  std::string text;
  std::string href;  // absolute, as the browser resolved it
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&Link::text, "text"), rec::Field(&Link::href, "href"));
};

// What browser.py says of one page (its JSON keys are the member names).
struct Page {
  std::string name;
  std::string url;  // after redirects
  int status = 0;   // of the page's own response
  std::string title;
  std::string lang;
  std::string text;                   // the text as shown, one line per block
  std::vector<std::string> headings;  // "h1: Your account is active"
  std::vector<Link> links;
  int images_without_alt = 0;
  int scripts = 0;
  bool has_main = false;
  bool viewport_meta = false;
  bool fits_narrow = false;                 // no sideways scrolling on a 375 px wide screen
  std::vector<std::string> resources;       // every other URL the page loaded (or tried to)
  std::vector<std::string> console_errors;  // the browser console's errors
  std::string screenshot;                   // 1024 px wide, the whole page
  std::string narrow_screenshot;            // 375 px wide
  std::vector<std::string> calls;           // what the stubs recorded, in order
  // "alert: <message>" (or "confirm: ", "prompt: ") for each dialog a script of the page opened;
  // the dialogs are recorded instead of shown.
  std::vector<std::string> alerts;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&Page::name, "name"), rec::Field(&Page::url, "url"),
      rec::Field(&Page::status, "status"), rec::Field(&Page::title, "title"),
      rec::Field(&Page::lang, "lang"), rec::Field(&Page::text, "text"),
      rec::Field(&Page::headings, "headings"), rec::Field(&Page::links, "links"),
      rec::Field(&Page::images_without_alt, "images_without_alt"),
      rec::Field(&Page::scripts, "scripts"), rec::Field(&Page::has_main, "has_main"),
      rec::Field(&Page::viewport_meta, "viewport_meta"),
      rec::Field(&Page::fits_narrow, "fits_narrow"), rec::Field(&Page::resources, "resources"),
      rec::Field(&Page::console_errors, "console_errors"),
      rec::Field(&Page::screenshot, "screenshot"),
      rec::Field(&Page::narrow_screenshot, "narrow_screenshot"),
      rec::Field(&Page::calls, "calls"), rec::Field(&Page::alerts, "alerts"));
};

// Loads the pages in order in one fresh browser (no profile, no outside host names). Fails with
// browser.py's message when the browser cannot be started ("... run scripts/setup ...") or a
// page cannot be loaded, and after `deadline` seconds. `stubs` stand in for outside scripts.
platform::Result<std::vector<Page>> Look(const std::vector<Visit>& visits,
                                         const std::filesystem::path& out_dir,
                                         const std::vector<Stub>& stubs = {}, int deadline = 180);

}  // namespace testsupport::browser
