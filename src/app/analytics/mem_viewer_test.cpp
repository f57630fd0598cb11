/*
 * Runs the same cases over live, vod and episode counters through a table of member pointers, so a
 * public method wired to the wrong kind or helper shows up. Further tests cover what the kinds do
 * not share, namely counts and bounds, and the default limit. Time comes from a settable clock and
 * log lines go to a memory sink, so the warning's pace is checked without waiting.
 */
#include "src/app/analytics/mem_viewer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/log/log.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace analytics {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The three kinds behave alike; every case runs once per kind.
struct Kind {
  // Serves as the suffix of the test names and as the kind in the expected warning, so it must
  // match the name MemViewer gives that kind.
  const char* name;
  void (MemViewer::*inc)(const platform::ObjectId&, const StreamId&);
  std::int64_t (MemViewer::*count)(const platform::ObjectId&, const StreamId&) const;
  std::vector<View> (MemViewer::*trends)(const platform::ObjectId&) const;
};

const Kind kKinds[] = {
    {"live", &MemViewer::IncLiveView, &MemViewer::GetLiveViewCount, &MemViewer::GetLiveTrends},
    {"vod", &MemViewer::IncVodView, &MemViewer::GetVodViewCount, &MemViewer::GetVodTrends},
    {"episode", &MemViewer::IncEpisodeView, &MemViewer::GetEpisodeViewCount,
     &MemViewer::GetEpisodeTrends},
};

// Ids differ in byte 11 alone, so different numbers give different packages.
platform::ObjectId Pid(std::uint8_t n) {
  platform::ObjectId::Bytes b{};
  b[11] = n;
  return platform::ObjectId(b);
}

// The framework builds a new fixture for each test and kind, so `viewer` starts empty every time.
class MemViewerKindTest : public ::testing::TestWithParam<Kind> {
 protected:
  void Inc(const platform::ObjectId& pid, const StreamId& sid, int times = 1) {
    // The parentheses around the member access are needed, since a call binds tighter than the .*
    // operator.
    for (int i = 0; i < times; ++i) (viewer.*GetParam().inc)(pid, sid);
  }
  std::int64_t Count(const platform::ObjectId& pid, const StreamId& sid) const {
    return (viewer.*GetParam().count)(pid, sid);
  }
  std::vector<View> Trends(const platform::ObjectId& pid) const {
    return (viewer.*GetParam().trends)(pid);
  }
  MemViewer viewer;
};

TEST_P(MemViewerKindTest, UnviewedPackageHasZeroCountsAndEmptyTrends) {
  EXPECT_EQ(Count(Pid(1), "s1"), 0);
  EXPECT_TRUE(Trends(Pid(1)).empty());
  Inc(Pid(1), "s1");
  // The package is known by now but the stream is not, which is the second way to a count of zero.
  EXPECT_EQ(Count(Pid(1), "other"), 0);
}

TEST_P(MemViewerKindTest, IncrementsCountInPlaceAndAppendsNewStreams) {
  Inc(Pid(1), "a");
  EXPECT_EQ(Count(Pid(1), "a"), 1);
  Inc(Pid(1), "b");
  Inc(Pid(1), "a");
  EXPECT_EQ(Count(Pid(1), "a"), 2);
  EXPECT_EQ(Count(Pid(1), "b"), 1);
  // The order can be fixed here because the counts differ; equal counts have no promised order.
  EXPECT_THAT(Trends(Pid(1)), ElementsAre(View{"a", 2}, View{"b", 1}));
}

TEST_P(MemViewerKindTest, IdsDifferingInCaseAndPackagesAreSeparate) {
  Inc(Pid(1), "abc", 2);
  Inc(Pid(1), "ABC");
  Inc(Pid(2), "abc", 5);
  EXPECT_EQ(Count(Pid(1), "abc"), 2);
  EXPECT_EQ(Count(Pid(1), "ABC"), 1);
  EXPECT_EQ(Count(Pid(2), "abc"), 5);
}

TEST_P(MemViewerKindTest, TrendsSortHighestFirstAndAreNotCut) {
  Inc(Pid(1), "x", 5);
  Inc(Pid(1), "y", 9);
  Inc(Pid(1), "z", 5);
  auto trends = Trends(Pid(1));
  // ASSERT, because the element access and the iterator arithmetic below need a non-empty list.
  ASSERT_EQ(trends.size(), 3u);
  EXPECT_EQ(trends[0], (View{"y", 9}));
  // x and y's other rival z tie at 5, so they are compared without regard to order.
  EXPECT_THAT(std::vector<View>(trends.begin() + 1, trends.end()),
              UnorderedElementsAre(View{"x", 5}, View{"z", 5}));

  // The counts run from 1 to 7 and start over: stream 0 gets 1, stream 6 gets 7, stream 7 gets 1.
  // With so many ties, the check below asks only that no count is greater than the one before it.
  for (int i = 0; i < 300; ++i) Inc(Pid(3), "s" + std::to_string(i), i % 7 + 1);
  trends = Trends(Pid(3));
  ASSERT_EQ(trends.size(), 300u);
  for (size_t i = 1; i < trends.size(); ++i) EXPECT_GE(trends[i - 1].Count, trends[i].Count);
}

TEST_P(MemViewerKindTest, ClearEmptiesEverythingButEarlierTrendCopiesStay) {
  Inc(Pid(1), "a", 3);
  // Trends returns a copy, so this list must keep its count of 3 after the viewer is emptied.
  auto before = Trends(Pid(1));
  viewer.Clear();
  EXPECT_EQ(Count(Pid(1), "a"), 0);
  EXPECT_TRUE(Trends(Pid(1)).empty());
  EXPECT_THAT(before, ElementsAre(View{"a", 3}));
  // Counting starts again at 1, which shows that no old index entry survived the clearing.
  Inc(Pid(1), "a");
  EXPECT_EQ(Count(Pid(1), "a"), 1);
}

TEST_P(MemViewerKindTest, ConcurrentIncrementsAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // All threads hit one shared counter while each also adds a stream of its own, so
        // increments, inserts and the reads below compete for the same package.
        Inc(Pid(1), "shared");
        Inc(Pid(1), "own" + std::to_string(t));
        (void)Trends(Pid(1));
        (void)Count(Pid(1), "shared");
      }
    });
  }
  // Joined before the totals are read, so no increment is still under way: 8 threads times 2000
  // makes 16000 shared views.
  for (auto& th : threads) th.join();
  EXPECT_EQ(Count(Pid(1), "shared"), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(Count(Pid(1), "own" + std::to_string(t)), kPerThread);
  // Eight streams of the threads' own and the shared one make 9; a stream inserted twice would
  // make more.
  EXPECT_EQ(Trends(Pid(1)).size(), static_cast<size_t>(kThreads + 1));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MemViewerKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A full kind still counts the items it holds and takes none beyond; the warning comes at most
// once a minute per kind.
TEST_P(MemViewerKindTest, FullKindCountsOnlyKnownItemsAndWarnsOncePerMinute) {
  // The default logger is shared by the whole process, so its output is kept and put back at the
  // end. The checks in between are EXPECTs, which do not leave the test early and skip that step.
  auto sink = std::make_shared<platform::log::MemorySink>();
  auto previous = platform::log::Default().SetOutput(sink);
  // Leaves out the first argument, so a line is just the level and the message and can be compared
  // whole.
  platform::log::Default().SetFormatter([](auto, platform::log::Level level, std::string_view m) {
    return std::string(platform::log::LevelName(level)) + " " + std::string(m);
  });
  auto now = std::chrono::steady_clock::time_point{};
  // The clock reads `now` by reference, so time stands still until the test moves it.
  MemViewer capped(3, [&] { return now; });
  auto inc = [&](std::uint8_t pid, const StreamId& sid) {
    (capped.*GetParam().inc)(Pid(pid), sid);
  };
  auto count = [&](std::uint8_t pid, const StreamId& sid) {
    return (capped.*GetParam().count)(Pid(pid), sid);
  };
  inc(1, "a");
  inc(1, "b");
  inc(2, "a");  // the third item: the bound counts every package of the kind
  // The fourth distinct item is refused and logs the first warning; the next refusal, in another
  // package, comes at the same instant and stays silent.
  inc(1, "c");
  inc(3, "a");
  // Known items still count when the kind is full, so both of these reach 2.
  inc(1, "a");
  inc(2, "a");
  EXPECT_EQ(count(1, "a"), 2);
  EXPECT_EQ(count(2, "a"), 2);
  EXPECT_EQ(count(1, "c"), 0);
  EXPECT_EQ(count(3, "a"), 0);
  EXPECT_THAT((capped.*GetParam().trends)(Pid(1)), ElementsAre(View{"a", 2}, View{"b", 1}));
  // A refused stream must not leave its package behind with an empty or zero entry.
  EXPECT_TRUE((capped.*GetParam().trends)(Pid(3)).empty());
  const std::string warning = std::string("warning analytics: ") + GetParam().name +
                              " view counters hold 3 items, new ones are not counted";
  EXPECT_THAT(sink->Lines(), ElementsAre(warning));
  // One second short of the period, so the refusal adds no line.
  now += std::chrono::seconds(59);
  inc(1, "d");
  EXPECT_EQ(sink->Lines().size(), 1u);
  // Exactly 60 seconds after the first warning, which is enough because the period is compared
  // with >=.
  now += std::chrono::seconds(1);
  inc(1, "d");
  EXPECT_THAT(sink->Lines(), ElementsAre(warning, warning));
  // Clear makes room again.
  capped.Clear();
  inc(1, "d");
  EXPECT_EQ(count(1, "d"), 1);
  platform::log::Default().SetOutput(previous);
  platform::log::Default().SetFormatter({});
}

TEST(MemViewerTest, DefaultBoundIsOneHundredThousandItemsPerKind) {
  MemViewer viewer;
  // Even numbers go to package 0 and odd ones to package 1, 50,000 each, so the limit is reached
  // by their sum and not by either package alone.
  for (int i = 0; i < 100'000; ++i) viewer.IncLiveView(Pid(i % 2), "s" + std::to_string(i));
  viewer.IncLiveView(Pid(0), "one more");
  // Already counted once in the loop, so it goes to 2 although the kind is full.
  viewer.IncLiveView(Pid(0), "s0");
  EXPECT_EQ(viewer.GetLiveViewCount(Pid(0), "one more"), 0);
  EXPECT_EQ(viewer.GetLiveViewCount(Pid(0), "s0"), 2);
  EXPECT_EQ(viewer.GetLiveViewCount(Pid(1), "s99999"), 1);
  EXPECT_EQ(viewer.GetLiveTrends(Pid(0)).size(), 50'000u);
  // Another kind has a bound of its own.
  viewer.IncVodView(Pid(0), "one more");
  EXPECT_EQ(viewer.GetVodViewCount(Pid(0), "one more"), 1);
}

// The same package and stream ids are used for each kind, so any shared storage would mix the
// counts.
TEST(MemViewerTest, KindsKeepSeparateCounts) {
  MemViewer viewer;
  viewer.IncLiveView(Pid(1), "s");
  viewer.IncVodView(Pid(1), "s");
  viewer.IncVodView(Pid(1), "s");
  EXPECT_EQ(viewer.GetLiveViewCount(Pid(1), "s"), 1);
  EXPECT_EQ(viewer.GetVodViewCount(Pid(1), "s"), 2);
  EXPECT_EQ(viewer.GetEpisodeViewCount(Pid(1), "s"), 0);
  EXPECT_TRUE(viewer.GetEpisodeTrends(Pid(1)).empty());
}

}  // namespace
}  // namespace analytics
