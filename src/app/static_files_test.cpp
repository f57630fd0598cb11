/*
 * Sends requests through a router built by BuildRouteTable, so the mount prefixes are exercised
 * together with the file handler. Each fixture test gets its own temporary tree, built in SetUp
 * and deleted in TearDown, with files and links placed both inside and outside the mounted
 * folders. Get plays one request against that router and returns what was recorded. The
 * content-type test needs no tree and calls the function directly.
 */
#include "src/app/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/routes.h"

namespace app {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// Creates missing parent folders first. The temporary stream closes at the end of its statement,
// so the text is on disk before a request reads it; binary mode keeps the byte count exact.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A runtime folder as the daemon lays it out: brand.conf beside static/ and playlists/, plus a
// secret outside the folder and links that point out of it.
class StaticMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel out of each other's trees.
    base_ = fs::temp_directory_path() /
            ("lomvira-static-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; otherwise creating the
    // links would fail.
    fs::remove_all(base_);
    // Two levels below base_, so the "up" link can lead out of the mount and back down to
    // brand.conf.
    runtime_ = base_ / "home" / "runtime_folder";
    WriteFile(runtime_ / "brand.conf", "secret brand");
    WriteFile(runtime_ / "static" / "x.png", "PNGDATA");
    WriteFile(runtime_ / "static" / "x.svg", "<svg/>");
    WriteFile(runtime_ / "static" / "sub" / "a b.css", "body{}");
    // A folder whose real name is "%2e%2e", reachable only if the path is decoded exactly once.
    WriteFile(runtime_ / "static" / "%2e%2e" / "odd.txt", "literal name");
    WriteFile(runtime_ / "playlists" / "playlist_1.m3u", "#EXTM3U\n");
    WriteFile(runtime_ / "playlists" / "playlist_2.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
    WriteFile(base_ / "outside.txt", "outside");
    // A link to a file outside, a link to a folder outside, and a link whose target stays inside;
    // only the last may be served.
    fs::create_symlink(runtime_ / "brand.conf", runtime_ / "static" / "brand-link.png");
    fs::create_symlink(base_, runtime_ / "static" / "up");
    fs::create_symlink(runtime_ / "static" / "x.png", runtime_ / "static" / "inside-link.png");
    ::mkfifo((runtime_ / "static" / "pipe").c_str(), 0600);

    // One prefix is given without a closing slash and one with it, and both must work. The
    // requests add "/panel_pro/api", which the mounts do not name.
    RouteDeps deps;
    deps.mounts = {{"/runtime_folder/static", (runtime_ / "static").string(), ""},
                   {"/runtime_folder/playlists/", (runtime_ / "playlists").string(),
                    std::string(kPlaylistContentType)}};
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-built router.
    ASSERT_TRUE(BuildRouteTable(deps, router_));
  }
  // remove_all deletes links without following them, so "up", which points back at base_, causes
  // no loop.
  void TearDown() override { fs::remove_all(base_); }

  // Calls the router directly, with no socket. An empty if_modified_since leaves the header out
  // altogether.
  http::RecordingWriter Get(const std::string& target, std::string method = "GET",
                            std::string if_modified_since = "") {
    auto r = http::MakeRequest(std::move(method), target);
    if (!if_modified_since.empty()) r.headers.Set("If-Modified-Since", if_modified_since);
    http::RecordingWriter w;
    router_.Serve(r, w);
    return w;
  }

  fs::path base_, runtime_;
  http::Router router_;
};

TEST_F(StaticMounts, ServesFilesInsideTheFolder) {
  auto w = Get("/panel_pro/api/runtime_folder/static/x.png");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "PNGDATA");
  EXPECT_EQ(w.headers.Get("Content-Type"), "image/png");
  // "PNGDATA" is 7 bytes.
  EXPECT_EQ(w.headers.Get("Content-Length"), "7");
  EXPECT_FALSE(w.headers.Get("Last-Modified").empty());
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Content-Security-Policy"), "");
  // An SVG's scripts never run.
  w = Get("/panel_pro/api/runtime_folder/static/x.svg");
  EXPECT_EQ(w.headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(w.headers.Get("Content-Security-Policy"), "default-src 'none'");

  // "%20" must become the space in the file's name, and the subfolder must be reachable.
  w = Get("/panel_pro/api/runtime_folder/static/sub/a%20b.css");
  EXPECT_EQ(w.body, "body{}");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/css; charset=utf-8");
  // Decoded once: "%252e%252e" names the folder literally called "%2e%2e".
  EXPECT_EQ(Get("/panel_pro/api/runtime_folder/static/%252e%252e/odd.txt").body, "literal name");
  // Links as such are not refused; what counts is where the target lies.
  EXPECT_EQ(Get("/panel_pro/api/runtime_folder/static/inside-link.png").body, "PNGDATA");
  w = Get("/panel_pro/api/runtime_folder/playlists/playlist_1.m3u");
  EXPECT_EQ(w.body, "#EXTM3U\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "audio/x-mpegurl");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  w = Get("/panel_pro/api/runtime_folder/playlists/playlist_2.m3u8");
  EXPECT_EQ(w.body, "#EXTM3U\n#EXT-X-VERSION:3\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "audio/x-mpegurl")
      << "the mount's type, not the extension's";
  // HEAD goes through the same path as GET and stops before the body.
  w = Get("/panel_pro/api/runtime_folder/static/x.png", "HEAD");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "");
}

TEST_F(StaticMounts, NothingOutsideIsReached) {
  // The first five climb with "..", plain, encoded or behind an encoded slash: "..%2fbrand.conf"
  // decodes to "../brand.conf". Then come a "." segment, an empty segment and a NUL, three paths
  // through links that leave the folder, the folder itself and a subfolder, the pipe, a missing
  // file, and two paths aimed at brand.conf from beside or above a mount.
  const char* targets[] = {
      "/panel_pro/api/runtime_folder/static/../brand.conf",
      "/panel_pro/api/runtime_folder/static/%2e%2e/brand.conf",
      "/panel_pro/api/runtime_folder/static/%2E%2E/brand.conf",
      "/panel_pro/api/runtime_folder/static/..%2fbrand.conf",
      "/panel_pro/api/runtime_folder/static/sub%2f..%2f..%2fbrand.conf",
      "/panel_pro/api/runtime_folder/static/./x.png",
      "/panel_pro/api/runtime_folder/static//x.png",
      "/panel_pro/api/runtime_folder/static/x.png%00.txt",
      "/panel_pro/api/runtime_folder/static/brand-link.png",
      "/panel_pro/api/runtime_folder/static/up/outside.txt",
      "/panel_pro/api/runtime_folder/static/up/home/runtime_folder/brand.conf",
      "/panel_pro/api/runtime_folder/static/sub",
      "/panel_pro/api/runtime_folder/static/sub/",
      "/panel_pro/api/runtime_folder/static/",
      "/panel_pro/api/runtime_folder/static",
      "/panel_pro/api/runtime_folder/static/pipe",
      "/panel_pro/api/runtime_folder/static/missing.png",
      "/panel_pro/api/runtime_folder/brand.conf",
      "/panel_pro/api/runtime_folder/playlists/../brand.conf",
  };
  for (const char* t : targets) {
    auto w = Get(t);
    EXPECT_EQ(w.Status(), 404) << t;
    // The same body for each target means a refused path cannot be told from a missing file, and
    // that none of the planted text comes back.
    EXPECT_EQ(w.body, "404 page not found") << t;
  }
}

TEST_F(StaticMounts, IfModifiedSince) {
  // The server's own date is sent back unchanged, which checks that the formatted date parses
  // again and that an equal time counts as not modified.
  const std::string modified =
      Get("/panel_pro/api/runtime_folder/static/x.png").headers.Get("Last-Modified");
  auto w = Get("/panel_pro/api/runtime_folder/static/x.png", "GET", modified);
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.body, "");
  // The file was created moments ago, so a date in 2001 is older and the whole file is sent.
  w = Get("/panel_pro/api/runtime_folder/static/x.png", "GET", "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "PNGDATA");
  // An unreadable date is ignored rather than answered with an error.
  w = Get("/panel_pro/api/runtime_folder/static/x.png", "GET", "not a date");
  EXPECT_EQ(w.Status(), 200);
}

TEST(ContentType, ByExtension) {
  // Upper case matches, and a dot in a folder name does not count as an extension: "a.d/file"
  // falls back to the default type.
  EXPECT_EQ(ContentTypeFor("a/B.JPG"), "image/jpeg");
  EXPECT_EQ(ContentTypeFor("list.m3u8"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(ContentTypeFor("a.d/file"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace app
