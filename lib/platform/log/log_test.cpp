/*
 * Exercises the logger through an in-memory sink and, for reopening, through real files. The
 * fixture gives each test a fresh logger with a time-free format, so whole lines can be compared
 * exactly. The process-wide logger is shared state, so the test that uses it puts back the output
 * it replaced and resets the formatter.
 */
#include "lib/platform/log/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace platform::log {
namespace {

// A missing file reads as "", the same as an empty one, so the tests compare contents rather than
// rely on this to report an error.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A formatter that keeps only level and message, so tests need not know the time.
std::string BareFormat(Clock::time_point, Level level, std::string_view message) {
  return fmt::format("{}|{}\n", LevelName(level), message);
}

// Counts how often fmt had to turn it into text.
struct Costly {
  // A pointer, because fmt formats through a const reference and the count must outlive the
  // temporary argument.
  int* formatted;
};

}  // namespace
}  // namespace platform::log

// The specialisation sits outside platform::log because it belongs to fmt's namespace, and it must
// appear before the first Logf call that takes a Costly.
template <>
struct fmt::formatter<platform::log::Costly> : fmt::formatter<std::string_view> {
  auto format(const platform::log::Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    // Delegating to the string_view formatter puts "costly" in the output, so a test can see that
    // the argument really reached the line.
    return fmt::formatter<std::string_view>::format("costly", ctx);
  }
};

namespace platform::log {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.SetFormatter(BareFormat);
    logger_.SetOutput(sink_);
  }
  Logger logger_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST(LogLevel, NamesParseInAnyCaseAndWarnMeansWarning) {
  struct Case {
    std::string_view text;
    // nullopt means the text must be refused. "warnings" is in the table to show that a known name
    // followed by more letters does not match.
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"Error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"info", Level::kInfo},
      {"DeBuG", Level::kDebug},  {"trace", Level::kTrace},     {"", std::nullopt},
      {"verbose", std::nullopt}, {"warnings", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelNameUpper(Level::kWarning), "WARNING");
}

TEST_F(LoggerTest, WritesOnlyEntriesAtOrAboveTheLevel) {
  logger_.SetLevel(Level::kWarning);
  // Walks the enum by number, which relies on the levels being consecutive, from kPanic as the
  // lowest to kTrace as the highest. At kWarning the first four pass.
  for (int l = static_cast<int>(Level::kPanic); l <= static_cast<int>(Level::kTrace); ++l)
    logger_.Log(static_cast<Level>(l), "m");
  EXPECT_EQ(sink_->Lines(),
            (std::vector<std::string>{"panic|m\n", "fatal|m\n", "error|m\n", "warning|m\n"}));

  // Without clearing, the four earlier lines would still be in the sink and the exact comparison
  // below would fail.
  sink_->Clear();
  logger_.SetLevel(Level::kTrace);
  logger_.Log(Level::kTrace, "t");
  EXPECT_EQ(sink_->Lines(), std::vector<std::string>{"trace|t\n"});
}

TEST_F(LoggerTest, ArgumentsAreNotFormattedWhenTheLevelIsOff) {
  int formatted = 0;
  logger_.SetLevel(Level::kInfo);
  logger_.Logf(Level::kDebug, "value {}", Costly{&formatted});
  // Zero shows that the level is checked before any text is built, so a disabled call does not pay
  // for its arguments.
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(sink_->Lines().empty());

  logger_.Logf(Level::kInfo, "value {} and {}", Costly{&formatted}, 7);
  // Exactly one more: an enabled entry formats its argument a single time.
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(sink_->Lines(), std::vector<std::string>{"info|value costly and 7\n"});
}

TEST_F(LoggerTest, FormatterCanBeSwappedAndRestored) {
  logger_.SetFormatter([](Clock::time_point, Level level, std::string_view message) {
    return fmt::format("\33[33m[{}]\33[0m {}\n", LevelNameUpper(level), message);
  });
  logger_.Log(Level::kWarning, "x");
  ASSERT_EQ(sink_->Lines(), std::vector<std::string>{"\33[33m[WARNING]\33[0m x\n"});

  // Null brings back the default format instead of leaving the logger without one.
  logger_.SetFormatter(nullptr);
  logger_.Log(Level::kInfo, "back");
  auto line = sink_->Lines().back();
  // Only the end is compared, because the default line begins with the current time.
  EXPECT_TRUE(line.ends_with(" [info] back\n")) << line;
}

TEST(LogFormat, DefaultLineHasUtcMillisecondTime) {
  using namespace std::chrono;
  // 2026-12-19 13:44:37.125 UTC
  Clock::time_point t{sys_days{year{2026} / 12 / 19} + hours{13} + minutes{44} + seconds{37} +
                      milliseconds{125}};
  // The milliseconds are part of the expected text: 125 ms appears as ".125".
  EXPECT_EQ(DefaultFormat(t, Level::kWarning, "x"), "2026-12-19 13:44:37.125 [warning] x\n");
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        logger_.Logf(Level::kInfo, "thread {} line {}", t, i);
        // Each thread swaps once, at i = 250. The new formatter equals the old one, so the
        // expected text stays the same whichever write comes first.
        if (i == kPerThread / 2) logger_.SetFormatter(BareFormat);  // swaps race with writes
      }
    });
  for (auto& th : threads) th.join();
  auto lines = sink_->Lines();
  // 8 threads times 500 entries makes 4000 lines; a lost or split entry would change the count.
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("info|thread ") && l.ends_with("\n")) << l;
}

TEST_F(LoggerTest, FileOutputIsReopenedAtTheSamePath) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "log_test_reopen";
  // Leftovers of an earlier run must go, since opening appends and old lines would spoil the
  // comparisons.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "lomvirad.log";

  auto file = FileSink::Open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  logger_.SetOutput(*file);
  logger_.Log(Level::kInfo, "first cycle");

  // Someone moved the file away (log rotation); the next cycle reopens the configured path.
  std::filesystem::rename(path, dir / "old.log");
  // The open descriptor follows the renamed file, so this line lands in old.log until Reopen.
  logger_.Log(Level::kInfo, "still the old file");
  ASSERT_TRUE((*file)->Reopen().has_value());
  logger_.Log(Level::kInfo, "second cycle");

  // Read while the sink is still in use, so this also checks that entries reach the file without a
  // close.
  EXPECT_EQ(ReadFile(dir / "old.log"), "info|first cycle\ninfo|still the old file\n");
  EXPECT_EQ(ReadFile(path), "info|second cycle\n");

  // A new cycle appends to what is there.
  (*file)->Close();
  EXPECT_FALSE((*file)->IsOpen());
  auto again = FileSink::Open(path);
  ASSERT_TRUE(again.has_value());
  auto previous = logger_.SetOutput(*again);
  // SetOutput hands back the sink it replaced, which lets a caller restore or close it.
  EXPECT_EQ(previous, *file);
  logger_.Log(Level::kError, "third cycle");
  EXPECT_EQ(ReadFile(path), "info|second cycle\nerror|third cycle\n");
  logger_.SetOutput(nullptr);
}

TEST(LogFile, OpenFailureNamesThePath) {
  auto r = FileSink::Open("/nonexistent-dir-for-log-test/x.log");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to open log file '/nonexistent-dir-for-log-test/x.log': No such file or "
            "directory");
}

TEST(LogDefault, HelpersWriteToTheProcessLogger) {
  auto sink = std::make_shared<MemorySink>();
  auto old = Default().SetOutput(sink);
  Default().SetFormatter(BareFormat);
  Default().SetLevel(Level::kInfo);
  Info("hello {}", "world");
  Debug("hidden {}", 1);
  // A format string known only at run time cannot pass fmt's compile-time check, hence
  // fmt::runtime.
  std::string runtime_text = "disk {} is full";
  Error(fmt::runtime(runtime_text), "/");
  Default().SetOutput(old);
  Default().SetFormatter(nullptr);
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"info|hello world\n", "error|disk / is full\n"}));
}

}  // namespace
}  // namespace platform::log
