/*
 * Exercises the loaders with small guides read from local files, a FIFO or a loopback HTTP server.
 * Many tests call Load directly, which finishes before it returns, so their checks need no
 * waiting; the tests of Run and Stop start Run on a thread and join it before they look at the
 * results. Events collects the callbacks under its mutex, since errors arrive on the loader's
 * worker threads. EpgHttpTest adds a server whose paths redirect, hang or return a stored body,
 * and several of its tests check with FilesIn that no download stays behind.
 */
#include "src/app/program_info/program_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/log/log.h"
#include "src/app/program_info/test_util.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace program_info {
namespace {

using ::testing::ElementsAre;
using testing::Gzip;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScratchDir;
using namespace std::chrono_literals;

// A guide with one programme per channel; the title tells the loads apart.
std::string Guide(const std::vector<std::string>& channels, const std::string& title,
                  bool declaration = true) {
  // The declaration decides whether a body under a name without .xml can be recognised as plain
  // XML.
  std::string doc = declaration ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>" : "<tv>";
  for (const auto& c : channels) doc += "<channel id=\"" + c + "\"/>";
  for (const auto& c : channels) {
    doc += "<programme start=\"20260101000000 +0000\" stop=\"20260101010000 +0000\" channel=\"" +
           c + "\"><title>" + title + "</title></programme>";
  }
  return doc + "</tv>\n";
}

std::string FileUrl(const std::string& path) { return "file://" + path; }

// Records the callbacks; tests wait on it with a deadline.
struct Events {
  // Guards loads and errors. Tests read loads without it only where no load can be running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int64_t> loads;
  std::vector<std::pair<std::string, platform::Error>> errors;

  OnChangedEpgContent Changed() {
    return [this](std::int64_t n) {
      std::lock_guard lock(mu);
      loads.push_back(n);
      cv.notify_all();
    };
  }
  OnErrorEpgLink Failed() {
    return [this](const std::string& link, const platform::Error& e) {
      std::lock_guard lock(mu);
      errors.emplace_back(link, e);
    };
  }
  bool WaitLoads(std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate also covers loads that finished before the wait began; after 30 s without
    // enough loads the result is false.
    return cv.wait_for(lock, 30s, [&] { return loads.size() >= n; });
  }
  // A link that failed in several loads keeps only its last message, so a test that counts
  // failures reads errors itself.
  std::map<std::string, std::string> ErrorTexts() {
    std::lock_guard lock(mu);
    std::map<std::string, std::string> out;
    for (auto& [link, e] : errors) out[link] = e.message();
    return out;
  }
};

std::string TitleOf(const ProgramInfo& info, const std::string& channel) {
  auto [list, found] = info.GetProgrammsByID(channel);
  if (!found || list->empty()) return "<none>";
  return list->front().title;
}

// Walks subfolders too, so a download folder left behind shows up even when it is empty.
std::set<std::string> FilesIn(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

TEST(WaitAfterLoadTest, Schedule) {
  struct Case {
    std::int64_t load, duration;
    std::chrono::milliseconds want;
  };
  // With the delay of 60 s passed below, a period of 30 s gives 30 - 60 = -30, raised to 0.
  // Periods of 0 and -5 give 60 s even for load 0, as nothing is subtracted from the fallback.
  const Case cases[] = {
      {0, 3600, 3540s}, {1, 3600, 3600s}, {7, 3600, 3600s},  // first load 60 s after start
      {0, 60, 0s},      {1, 60, 60s},                        // second load right after the first
      {0, 30, 0s},      {1, 30, 30s},     {0, 0, 60s},
      {3, 0, 60s},  // missing: at most once a minute
      {0, -5, 60s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitAfterLoad(c.load, c.duration, 60s), c.want) << c.load << "/" << c.duration;
  }
}

TEST(DummyProgramInfoTest, HoldsNothingAndRunsUntilStop) {
  DummyProgramInfo dummy(3600);
  EXPECT_EQ(dummy.Duration(), 3600);
  auto [list, found] = dummy.GetProgrammsByID("any");
  EXPECT_FALSE(found);
  ASSERT_NE(list, nullptr);
  EXPECT_THAT(*list, IsEmpty());
  EXPECT_EQ(dummy.GetSize(), 0);

  std::thread run([&] { dummy.Run(); });
  dummy.Stop();  // returns once Run has taken the request (or before Run began: Run then ends)
  run.join();
}

TEST(StopSignalTest, StopBeforeRunEndsTheNextRunAtOnce) {
  ScratchDir dir;
  Events ev;
  // Even without links a load would call the callback, so an empty loads proves that none ran.
  EpgProgramInfo epg({}, 3600, dir.path().string(), ev.Changed(), ev.Failed());
  epg.Stop();  // not running: returns at once
  epg.Run();   // the pending request ends it before any load
  EXPECT_THAT(ev.loads, IsEmpty());
}

TEST(EpgProgramInfoTest, StopDuringTheFirstWaitEndsRunWithoutAnyLoad) {
  ScratchDir dir;
  Events ev;
  const std::string file = dir.Write("g.xml", Guide({"c"}, "t"));
  EpgProgramInfo epg({FileUrl(file)}, 3600, dir.path().string(), ev.Changed(), ev.Failed());
  // Run may not have begun when Stop is called. Both orders end the same way: Run takes the
  // request in its first wait, long before the default delay of 60 s is over.
  std::thread run([&] { epg.Run(); });
  epg.Stop();
  run.join();
  EXPECT_THAT(ev.loads, IsEmpty());
  EXPECT_THAT(ev.ErrorTexts(), IsEmpty());
  EXPECT_EQ(epg.GetSize(), 0);
}

TEST(EpgProgramInfoTest, RunLoadsOnItsScheduleAndStopsWhileWaiting) {
  ScratchDir dir;
  Events ev;
  const std::string file = dir.Write("g.xml", Guide({"c"}, "t"));
  EpgOptions options;
  options.first_load_delay = 0ms;
  // Period 1 s: load 0 at once, load 1 a second later, then Stop finds Run waiting.
  EpgProgramInfo epg({FileUrl(file)}, 1, dir.path().string(), ev.Changed(), ev.Failed(), options);
  std::thread run([&] { epg.Run(); });
  // The result is kept and checked only after the join, because a fatal assertion here would leave
  // with the thread still running.
  const bool loaded = ev.WaitLoads(2);
  epg.Stop();
  run.join();
  ASSERT_TRUE(loaded);
  // A third load may have finished before Stop took effect, so only the first two numbers are
  // compared.
  EXPECT_THAT(std::vector<std::int64_t>(ev.loads.begin(), ev.loads.begin() + 2), ElementsAre(0, 1));
  EXPECT_EQ(TitleOf(epg, "c"), "t");
}

TEST(EpgProgramInfoTest, LoadsLocalFilesInPlace) {
  ScratchDir dir;
  Events ev;
  const std::string plain = dir.Write("plain.xml", Guide({"p1", "p2"}, "plain"));
  const std::string gz = dir.Write("packed.xml.gz", Gzip(Guide({"g1"}, "gzip")));
  const std::string missing = (dir.path() / "missing.xml").string();
  // The upper-case scheme has to be read as a local file as well; otherwise it would be handed to
  // the downloader.
  EpgProgramInfo epg({FileUrl(plain), "FILE://" + gz, FileUrl(missing)}, 3600, dir.path().string(),
                     ev.Changed(), ev.Failed());
  epg.Load(0);

  EXPECT_THAT(ev.loads, ElementsAre(0));
  EXPECT_EQ(epg.GetSize(), 3);
  EXPECT_EQ(TitleOf(epg, "p1"), "plain");
  EXPECT_EQ(TitleOf(epg, "p2"), "plain");
  EXPECT_EQ(TitleOf(epg, "g1"), "gzip");
  auto [list, found] = epg.GetProgrammsByID("nowhere");
  EXPECT_FALSE(found);
  EXPECT_THAT(*list, IsEmpty());

  auto errors = ev.ErrorTexts();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[FileUrl(missing)], HasSubstr("No such file or directory"));
  // Local files are never deleted.
  EXPECT_EQ(FilesIn(dir.path()), (std::set<std::string>{"plain.xml", "packed.xml.gz"}));
}

TEST(EpgProgramInfoTest, FailedRefreshKeepsThePreviousGuide) {
  ScratchDir dir;
  Events ev;
  const std::string a = dir.Write("a.xml", Guide({"a1", "a2"}, "first"));
  const std::string b = dir.Write("b.gz", Gzip(Guide({"b1"}, "first")));
  EpgProgramInfo epg({FileUrl(a), FileUrl(b)}, 3600, dir.path().string(), ev.Changed(),
                     ev.Failed());
  epg.Load(0);
  ASSERT_THAT(ev.ErrorTexts(), IsEmpty());
  // Holding this pointer lets the test tell an untouched list from an equal copy, and see that
  // later loads do not alter it.
  auto [kept, found] = epg.GetProgrammsByID("a1");
  ASSERT_TRUE(found);

  // Broken XML and a cut-short gzip stream: nothing of theirs is stored.
  const std::string broken = Guide({"a1", "a2"}, "second");
  // The last 26 characters are the closing tags and the newline, so cutting 30 leaves the title of
  // a2 at "se". The programme of a1 is still complete, yet it must not be stored either.
  dir.Write("a.xml", broken.substr(0, broken.size() - 30));
  const std::string packed = Gzip(Guide({"b1"}, "second"));
  dir.Write("b.gz", packed.substr(0, packed.size() / 2));
  epg.Load(1);
  auto errors = ev.ErrorTexts();
  EXPECT_THAT(errors[FileUrl(a)], HasSubstr("XML syntax error"));
  EXPECT_THAT(errors[FileUrl(b)], HasSubstr("gzip: unexpected EOF"));
  EXPECT_THAT(ev.loads, ElementsAre(0, 1));
  EXPECT_EQ(TitleOf(epg, "a1"), "first");
  EXPECT_EQ(TitleOf(epg, "b1"), "first");
  EXPECT_EQ(epg.GetProgrammsByID("a1").first, kept);  // the very same list
  // A list handed out earlier is not changed by a later load.
  dir.Write("a.xml", Guide({"a1"}, "third"));
  epg.Load(2);
  EXPECT_EQ(TitleOf(epg, "a1"), "third");
  EXPECT_EQ(TitleOf(epg, "a2"), "first");  // gone from the source, kept in the guide
  EXPECT_EQ(kept->front().title, "first");
}

TEST(EpgProgramInfoTest, ChannelWhoseProgrammesAllFailKeepsItsList) {
  ScratchDir dir;
  Events ev;
  const std::string f = dir.Write("g.xml", Guide({"c", "d"}, "old"));
  EpgProgramInfo epg({FileUrl(f)}, 3600, dir.path().string(), ev.Changed(), ev.Failed());
  epg.Load(0);
  // The start time of the programme for c lacks its offset, so that entry is dropped while the
  // document itself is well formed. The source counts as loaded, and c is left with no new list
  // rather than an empty one.
  dir.Write("g.xml",
            "<tv><channel id=\"c\"/><channel id=\"d\"/>"
            "<programme start=\"20260101000000\" stop=\"20260101010000 +0000\" channel=\"c\">"
            "<title>bad</title></programme>"
            "<programme start=\"20260101000000 +0000\" stop=\"20260101010000 +0000\" "
            "channel=\"d\"><title>new</title></programme></tv>");
  epg.Load(1);
  EXPECT_THAT(ev.ErrorTexts(), IsEmpty());
  EXPECT_EQ(TitleOf(epg, "c"), "old");
  EXPECT_EQ(TitleOf(epg, "d"), "new");
}

TEST(EpgProgramInfoTest, LinksThatAreNoUsableUrlAreReported) {
  ScratchDir dir;
  Events ev;
  // The first link fails in the URL parser. The other two parse and go to Download, the bare path
  // with an empty scheme, and fail there.
  EpgProgramInfo epg({"http://[bad", "/plain/path/guide.xml", "ftp://host/guide.xml"}, 3600,
                     dir.path().string(), ev.Changed(), ev.Failed());
  epg.Load(0);
  auto errors = ev.ErrorTexts();
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_THAT(errors["http://[bad"], HasSubstr("parse \"http://[bad\""));
  EXPECT_THAT(ev.loads, ElementsAre(0));
  EXPECT_THAT(FilesIn(dir.path()), IsEmpty());
}

TEST(EpgLogTest, CallbackLines) {
  auto sink = std::make_shared<platform::log::MemorySink>();
  // The logger is shared by the whole process, so the earlier output is kept and put back before
  // the checks.
  auto previous = platform::log::Default().SetOutput(sink);
  platform::log::Default().SetFormatter([](auto, platform::log::Level level, std::string_view m) {
    return std::string(platform::log::LevelName(level)) + " " + std::string(m);
  });
  LogEpgUpdated(3, 120);
  LogEpgLinkError("http://epg/guide.xml", platform::Error("wrong status code"));
  platform::log::Default().SetOutput(previous);
  platform::log::Default().SetFormatter({});
  EXPECT_THAT(sink->Lines(),
              ElementsAre("info EPG has been updated (3), programs count: 120",
                          "warning EPG failed to get data from link: http://epg/guide.xml, "
                          "error: wrong status code"));
}

// Loopback sources: the loader downloads into its folder, parses and deletes.
class EpgHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = http_test_server::Server::Start(
        [this](const http_test_server::Request& r) { return Handle(r); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // A handler may still be waiting in /hang, so it is let go before the server is taken down.
    Release();
    server_.reset();
  }

  // Runs on the server's side while a test may call Serve or Release, hence mu_ around bodies_ and
  // released_.
  http_test_server::Response Handle(const http_test_server::Request& r) {
    if (r.path.starts_with("/hop/")) {
      // "/hop/N/<target>": N redirects (301, 302, 307, 308 in turn), then the target.
      const std::size_t slash = r.target.find('/', 5);
      // For "/hop/5/g.xml" the search from index 5 finds the slash at 6, so n is 5, the status is
      // kStatuses[1] = 302 and the next target is "/hop/4/g.xml". At n = 1 the Location is
      // "/g.xml" itself.
      const int n = std::stoi(r.target.substr(5, slash - 5));
      static constexpr int kStatuses[] = {301, 302, 307, 308};
      auto out = http_test_server::Response::Text(kStatuses[n % 4], "moved");
      out.headers.emplace_back("Location",
                               n == 1 ? r.target.substr(slash)
                                      : "/hop/" + std::to_string(n - 1) + r.target.substr(slash));
      return out;
    }
    if (r.path == "/hang") {
      std::unique_lock lock(mu_);
      // The wait gives mu_ up, so other requests and Serve can go on while this one hangs.
      // released_ is never reset: after Release each later call answers at once.
      cv_.wait(lock, [&] { return released_; });
      return http_test_server::Response::Text(200, Guide({"h"}, "late"));
    }
    std::lock_guard lock(mu_);
    auto it = bodies_.find(r.target);
    if (it == bodies_.end()) return http_test_server::Response::Text(404, "not found");
    // One content type for plain and packed bodies alike; the loader goes by content and name
    // instead.
    return http_test_server::Response::Text(200, it->second, "application/octet-stream");
  }
  void Serve(const std::string& target, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[target] = std::move(body);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Url(const std::string& target) const { return server_->base_url() + target; }

  ScratchDir dir_;
  Events ev_;
  std::unique_ptr<http_test_server::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, std::string> bodies_;
};

TEST_F(EpgHttpTest, DownloadsParsesAndDeletes) {
  // A gzip file name; an XML body with a declaration under a name without extension (sniffed:
  // plain); a plain body without declaration under an .xml name; two sources whose files would
  // get the same name; a gzip body under a name with a query string.
  Serve("/guide.xml.gz", Gzip(Guide({"gz"}, "gzip")));
  // The bodies in this test are shorter than the sniffing window, so their files are created in
  // Finish, not while data arrives.
  Serve("/export", Guide({"decl"}, "declared"));
  Serve("/nodecl.xml", Guide({"nodecl"}, "undeclared", false));
  // Without a declaration both are named after the link, "same.xml", and only their separate
  // folders keep them apart.
  Serve("/a/same.xml", Guide({"same-a"}, "a", false));
  Serve("/b/same.xml", Guide({"same-b"}, "b", false));
  // The saved name ends in "?day=1", not in .xml, so the file is read as gzip.
  Serve("/epg.xml?day=1", Gzip(Guide({"query"}, "q")));
  Serve("/empty", "");
  const std::vector<std::string> links = {
      Url("/guide.xml.gz"), Url("/export"),        Url("/nodecl.xml"), Url("/a/same.xml"),
      Url("/b/same.xml"),   Url("/epg.xml?day=1"), Url("/missing"),    Url("/empty")};
  EpgProgramInfo epg(links, 3600, dir_.path().string(), ev_.Changed(), ev_.Failed());
  epg.Load(0);

  auto errors = ev_.ErrorTexts();
  EXPECT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[Url("/missing")], "wrong status code");
  EXPECT_EQ(errors[Url("/empty")], "empty body");
  EXPECT_THAT(ev_.loads, ElementsAre(0));
  EXPECT_EQ(TitleOf(epg, "gz"), "gzip");
  EXPECT_EQ(TitleOf(epg, "decl"), "declared");
  EXPECT_EQ(TitleOf(epg, "nodecl"), "undeclared");
  EXPECT_EQ(TitleOf(epg, "same-a"), "a");
  EXPECT_EQ(TitleOf(epg, "same-b"), "b");
  EXPECT_EQ(TitleOf(epg, "query"), "q");
  // Eight links, of which six give one channel each; the 404 and the empty body give none.
  EXPECT_EQ(epg.GetSize(), 6);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());  // every download is gone after the load
}

TEST_F(EpgHttpTest, UnwritableRuntimeFolderFailsTheDownload) {
  Serve("/g.xml", Guide({"c"}, "t"));
  // mkdtemp does not create missing parents, so the load fails before any request is sent.
  EpgProgramInfo epg({Url("/g.xml")}, 3600, (dir_.path() / "missing").string(), ev_.Changed(),
                     ev_.Failed());
  epg.Load(0);
  EXPECT_THAT(ev_.ErrorTexts()[Url("/g.xml")], HasSubstr("No such file or directory"));
  EXPECT_THAT(ev_.ErrorTexts()[Url("/g.xml")], HasSubstr("mkdir "));
  EXPECT_EQ(epg.GetSize(), 0);
}

TEST_F(EpgHttpTest, PlainBodyWithoutDeclarationUnderOtherNameIsReadAsGzip) {
  // With no declaration to sniff, the file is named "export", and a name without .xml means gzip.
  Serve("/export", Guide({"x"}, "t", false));
  EpgProgramInfo epg({Url("/export")}, 3600, dir_.path().string(), ev_.Changed(), ev_.Failed());
  epg.Load(0);
  EXPECT_THAT(ev_.ErrorTexts()[Url("/export")], HasSubstr("gzip: incorrect header check"));
  EXPECT_EQ(epg.GetSize(), 0);
}

TEST_F(EpgHttpTest, HangingSourceTimesOutAndThePreviousGuideStays) {
  Serve("/ok.xml", Guide({"ok"}, "first"));
  EpgOptions options;
  options.download_timeout = 300ms;
  EpgProgramInfo epg({Url("/ok.xml"), Url("/hang")}, 3600, dir_.path().string(), ev_.Changed(),
                     ev_.Failed(), options);
  epg.Load(0);
  // Each source stores for itself: ok is in the guide although /hang failed in the same load.
  ASSERT_EQ(TitleOf(epg, "ok"), "first");

  Serve("/ok.xml", "<tv><channel id=");  // broken on the next refresh
  epg.Load(1);
  std::vector<std::pair<std::string, platform::Error>> errors;
  {
    std::lock_guard lock(ev_.mu);
    errors = ev_.errors;
  }
  // One for /hang in load 0, then one for each source in load 1. ErrorTexts would fold the two of
  // /hang into one entry.
  ASSERT_EQ(errors.size(), 3u);
  int timeouts = 0;
  for (auto& [link, e] : errors) {
    if (link == Url("/hang")) {
      EXPECT_TRUE(e.Is(platform::ErrorKind::kTimeout)) << e.message();
      ++timeouts;
    }
  }
  EXPECT_EQ(timeouts, 2);
  EXPECT_THAT(ev_.loads, ElementsAre(0, 1));
  EXPECT_EQ(TitleOf(epg, "ok"), "first");
  EXPECT_EQ(TitleOf(epg, "h"), "<none>");
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
}

TEST_F(EpgHttpTest, RedirectsFollowedUpToFive) {
  Serve("/g.xml", Guide({"moved"}, "arrived"));
  // Five hops take the statuses 302, 301, 308, 307 and 302, so each of the four kinds is followed
  // at least once.
  EpgProgramInfo epg({Url("/hop/5/g.xml")}, 3600, dir_.path().string(), ev_.Changed(),
                     ev_.Failed());
  epg.Load(0);
  EXPECT_THAT(ev_.ErrorTexts(), IsEmpty());
  EXPECT_EQ(TitleOf(epg, "moved"), "arrived");

  EpgProgramInfo too_far({Url("/hop/6/g.xml")}, 3600, dir_.path().string(), ev_.Changed(),
                         ev_.Failed());
  too_far.Load(0);
  EXPECT_EQ(ev_.ErrorTexts()[Url("/hop/6/g.xml")],
            "Number of redirects hit maximum amount: Maximum (5) redirects followed");
  EXPECT_EQ(too_far.GetSize(), 0);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
}

TEST_F(EpgHttpTest, InflatedSizeBoundFromTheOptions) {
  const std::string guide = Guide({"c"}, std::string(4000, 't'));
  Serve("/g.xml.gz", Gzip(guide));
  EpgOptions options;
  // The title alone has 4000 characters, twice the limit, while max_download_bytes is left at its
  // default and cannot be what fails.
  options.max_inflated_bytes = 2000;  // the gzip body itself is far smaller
  EpgProgramInfo epg({Url("/g.xml.gz")}, 3600, dir_.path().string(), ev_.Changed(), ev_.Failed(),
                     options);
  epg.Load(0);
  EXPECT_EQ(ev_.ErrorTexts()[Url("/g.xml.gz")], "xml: document exceeds the limit of 2000 bytes");
  EXPECT_EQ(epg.GetSize(), 0);
}

// A source that stalls after its headers does not hold Stop until the download time-out (five
// minutes here): the download is aborted, and nothing of the load is stored or reported.
TEST_F(EpgHttpTest, StopAbortsAStalledDownload) {
  EpgOptions options;
  options.first_load_delay = 0ms;
  EpgProgramInfo epg({Url("/hang")}, 3600, dir_.path().string(), ev_.Changed(), ev_.Failed(),
                     options);
  std::thread run([&] { epg.Run(); });
  // Wait until the download has reached the server, then ask to stop while it hangs.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       server_->requests() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(server_->requests(), 1u);
  // Stop blocks, so it runs on a thread of its own where its return can be timed.
  auto stopped = std::async(std::launch::async, [&] { epg.Stop(); });
  // The source stays silent; Stop returns all the same (curl asks about once a second).
  const bool returned = stopped.wait_for(20s) == std::future_status::ready;
  // Only now may the server answer. Should the abort not work, this still lets the load end, and
  // the test fails on returned instead of hanging.
  Release();
  stopped.get();
  run.join();
  EXPECT_TRUE(returned);
  EXPECT_THAT(ev_.loads, IsEmpty());
  EXPECT_THAT(ev_.ErrorTexts(), IsEmpty());
  EXPECT_EQ(TitleOf(epg, "h"), "<none>");
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
}

// The guide streams through a FIFO: the parse is under way for as long as the writer goes on,
// so Stop has to cancel it in the middle.
TEST(EpgProgramInfoTest, StopCancelsAParseInProgress) {
  ScratchDir dir;
  const std::string fifo = (dir.path() / "guide.xml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the cancel by EPIPE
  Events ev;
  EpgOptions options;
  options.first_load_delay = 0ms;
  EpgProgramInfo epg({FileUrl(fifo)}, 3600, dir.path().string(), ev.Changed(), ev.Failed(),
                     options);

  constexpr std::size_t kTotal = 64 * 1024 * 1024;  // what the writer would send at most
  std::mutex mu;
  std::condition_variable cv;
  std::size_t written = 0;
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the loader
    if (fd < 0) return;
    std::string block = "<tv><channel id=\"c\"/>";
    while (block.size() < 64 * 1024) {
      block +=
          "<programme start=\"20260101000000 +0000\" stop=\"20260101010000 +0000\" "
          "channel=\"c\"><title>t</title></programme>\n";
    }
    for (std::size_t sent = 0; sent < kTotal;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
      // True only after the first write, when sent and n are equal. The opening tags are cut off
      // then, and each later block starts at a programme and continues the same document.
      if (sent == static_cast<std::size_t>(n)) block.erase(0, block.find("<programme"));
      std::lock_guard lock(mu);
      written = sent;
      cv.notify_all();
    }
    ::close(fd);
  });
  std::thread run([&] { epg.Run(); });
  {
    // Well past what the pipe holds: the loader is reading and parsing.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return written > 1024 * 1024; }));
  }
  // Returns after the load has ended and the FIFO has lost its reader, which makes the writer's
  // next write fail and its loop end.
  epg.Stop();
  run.join();
  writer.join();
  // Less than the whole amount shows that the parse was cut off, not finished. The writer has been
  // joined, so written needs no lock.
  EXPECT_LT(written, kTotal);
  EXPECT_THAT(ev.loads, IsEmpty());
  EXPECT_THAT(ev.ErrorTexts(), IsEmpty());
  // Many programmes for c had been read by then, but lists are stored only from a complete parse.
  EXPECT_EQ(TitleOf(epg, "c"), "<none>");
}

}  // namespace
}  // namespace program_info
