#include "src/app/rate_limiter.h"

#include <gtest/gtest.h>

namespace app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class RateLimiterTest : public ::testing::Test {
 protected:
  std::unique_ptr<IpRateLimiter> Make(std::size_t max_entries = IpRateLimiter::kMaxEntries) {
    return std::make_unique<IpRateLimiter>(IpRateLimiter::kBurst, IpRateLimiter::kRate,
                                           [this] { return now_; }, max_entries, false);
  }
  IpRateLimiter::Clock::time_point now_ = IpRateLimiter::Clock::time_point(seconds(1000));
};

TEST_F(RateLimiterTest, TenAtOnceThenOneEverySixSeconds) {
  auto limiter = Make();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter->Allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter->Allow("10.0.0.1"));
  // Refusals take no token: hammering does not push the next token further away.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter->Allow("10.0.0.1"));
  now_ += milliseconds(5999);
  EXPECT_FALSE(limiter->Allow("10.0.0.1"));
  now_ += milliseconds(1);
  EXPECT_TRUE(limiter->Allow("10.0.0.1"));
  EXPECT_FALSE(limiter->Allow("10.0.0.1"));
  // A minute later the bucket is full again, never fuller.
  now_ += seconds(600);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter->Allow("10.0.0.1")) << i;
  EXPECT_FALSE(limiter->Allow("10.0.0.1"));
}

TEST_F(RateLimiterTest, AddressesDoNotShareBuckets) {
  auto limiter = Make();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter->Allow("10.0.0.1"));
  EXPECT_FALSE(limiter->Allow("10.0.0.1"));
  EXPECT_TRUE(limiter->Allow("10.0.0.2"));
  EXPECT_TRUE(limiter->Allow("[::1]"));
}

TEST_F(RateLimiterTest, SweepDropsAddressesIdleOverFifteenMinutes) {
  auto limiter = Make();
  ASSERT_TRUE(limiter->Allow("quiet"));
  now_ += seconds(100);
  for (int i = 0; i < 10; ++i) limiter->Allow("busy");
  EXPECT_FALSE(limiter->Allow("busy"));
  now_ += seconds(800);  // quiet: 900 s idle exactly, busy: 800 s
  limiter->Sweep();
  EXPECT_EQ(limiter->Size(), 2u);
  now_ += seconds(1);
  limiter->Sweep();
  EXPECT_EQ(limiter->Size(), 1u);
  // busy keeps its entry: its last (refused) lookups count as activity.
  now_ += seconds(99);
  limiter->Sweep();
  EXPECT_EQ(limiter->Size(), 1u);
  now_ += seconds(1);
  limiter->Sweep();
  EXPECT_EQ(limiter->Size(), 0u);
}

TEST_F(RateLimiterTest, AFullTableDropsTheAddressIdleLongest) {
  auto limiter = Make(3);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter->Allow("a"));
  now_ += seconds(1);
  limiter->Allow("b");
  now_ += seconds(1);
  limiter->Allow("c");
  now_ += seconds(1);
  ASSERT_FALSE(limiter->Allow("a"));  // a is now the most recent
  limiter->Allow("d");                // b made room
  EXPECT_EQ(limiter->Size(), 3u);
  EXPECT_FALSE(limiter->Allow("a"));  // a kept its empty bucket
  limiter->Allow("e");                // c made room
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter->Allow("b")) << i;  // b starts afresh
}

TEST_F(RateLimiterTest, StopEndsTheCleanerAtOnce) {
  IpRateLimiter limiter(IpRateLimiter::kBurst, IpRateLimiter::kRate);
  EXPECT_TRUE(limiter.Allow("x"));
  limiter.Stop();
  limiter.Stop();
}

}  // namespace
}  // namespace app
