#include "lib/quenkit/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quenkit {
namespace {

using namespace std::chrono_literals;

// Counts events and lets the test wait for them with a deadline (never a guessed sleep).
class Events {
 public:
  void Add(int v) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back(v);
    cv_.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::seconds deadline = 10s) {
    return WaitUntil([n](const std::vector<int>& seen) { return seen.size() >= n; }, deadline);
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::seconds deadline = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return pred(seen_); });
  }
  std::vector<int> Seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

// A gate a job waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class LoopTest : public ::testing::Test {
 protected:
  void StartLoop() {
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    loop_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  EventLoop loop_{clock_};
  std::thread thread_;
  Events events_;
};

TEST_F(LoopTest, ImmediateJobsQueuedBeforeRunRunFirstInOrder) {
  loop_.ExecInLoopThread([this] { events_.Add(1); });
  std::thread other([this] { loop_.ExecInLoopThread([this] { events_.Add(2); }); });
  other.join();
  StartLoop();
  ASSERT_TRUE(events_.WaitCount(2));
  EXPECT_EQ(events_.Seen(), (std::vector<int>{1, 2}));
  // A job may queue further jobs; they run after it.
  loop_.ExecInLoopThread([this] {
    loop_.ExecInLoopThread([this] { events_.Add(4); });
    events_.Add(3);
  });
  ASSERT_TRUE(events_.WaitCount(4));
  EXPECT_EQ(events_.Seen(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(LoopTest, TimeoutRunsOnceWhenDueAndNeverWhenCancelled) {
  StartLoop();
  loop_.AddTimeout([this] { events_.Add(1); }, 5s);
  auto cancel = loop_.AddTimeout([this] { events_.Add(2); }, 5s);
  cancel();
  loop_.AddTimeout([this] { events_.Add(3); }, -1s);  // fires at once
  ASSERT_TRUE(events_.WaitCount(1));
  EXPECT_EQ(events_.Seen(), (std::vector<int>{3}));
  clock_->Advance(5s);
  ASSERT_TRUE(events_.WaitCount(2));
  loop_.Stop();  // waits for every timer task
  EXPECT_EQ(events_.Seen(), (std::vector<int>{3, 1}));
}

TEST_F(LoopTest, TimerCancelledWhileWaitingForTheBusyLoopIsDropped) {
  StartLoop();
  Gate gate;
  loop_.ExecInLoopThread([&] {
    events_.Add(0);
    gate.Wait();
  });
  ASSERT_TRUE(events_.WaitCount(1));
  auto cancel = loop_.AddTimeout([this] { events_.Add(1); }, 1s);
  clock_->Advance(1s);  // fires; the hand-over waits for the busy loop
  cancel();
  gate.Open();
  loop_.ExecInLoopThread([this] { events_.Add(2); });
  ASSERT_TRUE(events_.WaitCount(2));
  loop_.Stop();
  EXPECT_EQ(events_.Seen(), (std::vector<int>{0, 2}));
}

TEST_F(LoopTest, IntervalOverrunIsFollowedByTwoQuickRunsThenThePeriod) {
  StartLoop();
  Gate gate;
  std::atomic<int> runs{0};
  // Each run records the clock (ms) it saw, so a surplus catch-up shows as an extra early run
  // whether it is taken before or after the test moves the clock on.
  loop_.AddInterval(
      [&] {
        const int n = ++runs;
        events_.Add(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
                .count()));
        if (n == 1) gate.Wait();  // the first run lasts three and a half periods
      },
      1s);
  clock_->Advance(1s);
  ASSERT_TRUE(events_.WaitCount(1));
  clock_->Advance(3500ms);
  gate.Open();
  ASSERT_TRUE(events_.WaitCount(3));  // the waiting hand-over, then one catch-up
  clock_->Advance(500ms);             // the schedule resumes at 5 s
  ASSERT_TRUE(events_.WaitCount(4));
  clock_->Advance(1s);  // and goes on at 6 s; every earlier run has finished by then
  ASSERT_TRUE(events_.WaitUntil(
      [](const std::vector<int>& seen) { return !seen.empty() && seen.back() >= 6000; }));
  loop_.Stop();
  EXPECT_EQ(events_.Seen(), (std::vector<int>{1000, 4500, 4500, 5000, 6000}));
}

TEST_F(LoopTest, NothingRunsAfterStopAndStopTwiceReturns) {
  StartLoop();
  loop_.AddInterval([this] { events_.Add(1); }, 1s);
  loop_.AddTimeout([this] { events_.Add(2); }, 2s);
  clock_->Advance(1s);
  ASSERT_TRUE(events_.WaitCount(1));
  loop_.Stop();
  thread_.join();
  clock_->Advance(10s);
  loop_.AddTimeout([this] { events_.Add(3); }, 0s);
  loop_.AddInterval([this] { events_.Add(4); }, 1s);
  loop_.ExecInLoopThread([this] { events_.Add(5); });
  clock_->Advance(10s);
  loop_.Stop();
  EXPECT_EQ(events_.Seen(), (std::vector<int>{1}));
}

TEST(EventLoop, RealClockTimers) {
  EventLoop loop;
  Events events;
  std::thread t([&] { loop.Run(); });
  loop.AddTimeout([&] { events.Add(1); }, 1ms);
  loop.AddInterval([&] { events.Add(2); }, 1ms);
  EXPECT_TRUE(events.WaitCount(3));
  loop.Stop();
  t.join();
}

}  // namespace
}  // namespace quenkit
