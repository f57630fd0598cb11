#include "lib/platform/http/internal/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace platform::http::internal {
namespace {

using PostResult = WorkerPool::PostResult;

// Counts events and lets the test wait for a count, with a deadline.
class Events {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Tasks that hold their worker until Release.
class Gate {
 public:
  std::function<void()> Task() {
    return [this] {
      entered.Add();
      released_.wait_for(std::chrono::seconds(10));
      done.Add();
    };
  }
  void Release() { release_.set_value(); }
  Events entered, done;

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

bool WaitIdle(WorkerPool& pool, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.Idle() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPoolTest, RunsEveryTaskPostedFromManyThreads) {
  WorkerPool pool(8, 100000, 2);
  Events ran;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < 2500; ++i) ASSERT_EQ(pool.Post([&] { ran.Add(); }), PostResult::kOk);
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(ran.WaitFor(10000));
  EXPECT_TRUE(WaitIdle(pool, 8));  // done: every worker asleep, none polling
}

TEST(WorkerPoolTest, WorkGoesToTheWorkerThatWentIdleLast) {
  // A large pool hands sparse work to one warm thread instead of spreading it over all.
  WorkerPool pool(16, 16, 4);
  ASSERT_TRUE(WaitIdle(pool, 16));
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> id;
    ASSERT_EQ(pool.Post([&] { id.set_value(std::this_thread::get_id()); }), PostResult::kOk);
    threads.insert(id.get_future().get());
    ASSERT_TRUE(WaitIdle(pool, 16));
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(WorkerPoolTest, ABurstOfBlockingTasksReachesEveryIdleWorker) {
  // One wake-up in flight at a time, and nothing may queue past busy workers: the tasks queued
  // behind the wake-up are handed on to sleepers although every task blocks.
  WorkerPool pool(8, 0, 1);
  ASSERT_TRUE(WaitIdle(pool, 8));
  Gate gate;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk) << i;
  EXPECT_TRUE(gate.entered.WaitFor(8));
  EXPECT_EQ(pool.Post(gate.Task()), PostResult::kFull);
  gate.Release();
  EXPECT_TRUE(gate.done.WaitFor(8));
}

TEST(WorkerPoolTest, QueueIsBoundedForRequestsOnly) {
  WorkerPool pool(2, 2, 4);
  Gate gate;
  ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  ASSERT_TRUE(gate.entered.WaitFor(2));  // both workers held
  EXPECT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  EXPECT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  EXPECT_EQ(pool.Queued(), 2u);
  EXPECT_EQ(pool.Post(gate.Task()), PostResult::kFull);  // not run
  EXPECT_EQ(pool.Post(gate.Task(), /*bounded=*/false), PostResult::kOk);
  EXPECT_EQ(pool.Queued(), 3u);
  gate.Release();
  EXPECT_TRUE(gate.done.WaitFor(5));
  EXPECT_TRUE(WaitIdle(pool, 2));
  EXPECT_EQ(gate.done.count(), 5);
  // Room again once the queue has drained.
  EXPECT_EQ(pool.Post([] {}), PostResult::kOk);
}

TEST(WorkerPoolTest, ConnectionWorkDoesNotCountAgainstTheRequestBound) {
  // Thousands of WebSockets closing at once queue their accounting unbounded; a request that
  // arrives meanwhile still finds room.
  WorkerPool pool(2, 4, 4);
  Gate gate;
  ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  ASSERT_TRUE(gate.entered.WaitFor(2));
  Events closed;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(pool.Post([&] { closed.Add(); }, /*bounded=*/false), PostResult::kOk);
  }
  Events served;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pool.Post([&] { served.Add(); }), PostResult::kOk) << i;
  EXPECT_EQ(pool.Post([] {}), PostResult::kFull);  // the bound still holds for requests
  gate.Release();
  EXPECT_TRUE(closed.WaitFor(2000));
  EXPECT_TRUE(served.WaitFor(4));
  EXPECT_TRUE(WaitIdle(pool, 2));
  EXPECT_EQ(pool.Post([] {}), PostResult::kOk);
}

TEST(WorkerPoolTest, JoinRunsWhatIsQueuedThenRefuses) {
  WorkerPool pool(1, 10, 4);
  Gate gate;
  ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  ASSERT_TRUE(gate.entered.WaitFor(1));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.Post(gate.Task()), PostResult::kOk);
  auto joined = std::async(std::launch::async, [&] { pool.Join(); });
  // Join has begun once posting is refused.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.Post([] {}) != PostResult::kStopped) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  gate.Release();
  ASSERT_EQ(joined.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gate.done.count(), 4);
  EXPECT_EQ(pool.Post([] {}, /*bounded=*/false), PostResult::kStopped);
}

TEST(WorkerPoolTest, JoinOfAnIdlePoolEndsEveryWorker) {
  WorkerPool pool(64, 1, 4);
  ASSERT_TRUE(WaitIdle(pool, 64));
  pool.Join();
  pool.Join();  // a second Join is a no-op
  EXPECT_EQ(pool.Post([] {}), PostResult::kStopped);
}

}  // namespace
}  // namespace platform::http::internal
