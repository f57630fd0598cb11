#include "lib/platform/http/internal/worker_pool.h"

#include <chrono>

namespace platform::http::internal {

// How long an idle worker looks for work before it sleeps; long enough to bridge the gap
// between two requests under load, short enough not to matter when idle.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinners = 4;

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
  }
  if (sleepers_.load(std::memory_order_acquire) > 0) cv_.notify_one();
  return true;
}

bool WorkerPool::TryPop(std::function<void()>& task) {
  if (queued_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  if (queue_.empty()) return false;
  task = std::move(queue_.front());
  queue_.pop_front();
  queued_.fetch_sub(1, std::memory_order_release);
  return true;
}

void WorkerPool::Run() {
  std::function<void()> task;
  while (true) {
    bool got = TryPop(task);
    // A few workers spin at a time; a crowd of spinners would take the CPU from the I/O
    // threads (the pool is sized for handlers that block, not for spinning).
    if (!got && spinners_.fetch_add(1, std::memory_order_acq_rel) < kMaxSpinners) {
      auto spin_until = std::chrono::steady_clock::now() + kSpin;
      while (!(got = TryPop(task)) && std::chrono::steady_clock::now() < spin_until) {
        std::this_thread::yield();
      }
      spinners_.fetch_sub(1, std::memory_order_acq_rel);
    } else if (!got) {
      spinners_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (!got) {
      std::unique_lock lock(mu_);
      sleepers_.fetch_add(1, std::memory_order_acq_rel);
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      sleepers_.fetch_sub(1, std::memory_order_acq_rel);
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_release);
    }
    task();
    task = nullptr;
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace platform::http::internal
