#include "lib/platform/http/internal/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace platform::http::internal {

namespace {

// How long an idle worker looks for work before it sleeps; long enough to bridge the gap
// between two requests under load, short enough not to matter when idle.
constexpr auto kSpin = std::chrono::microseconds(50);

// A spin-wait hint: spinning without a system call (sched_yield is one) and without starving
// the sibling hyper-thread.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

WorkerPool::WorkerPool(int threads, int max_spinners) : max_spinners_(std::max(max_spinners, 1)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Post(std::function<void()> task) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // A spinner will take it: wake nobody. Waking a sleeper from here cost the I/O thread a
    // futex call per request, for a task a spinner usually took first. A spinner that finds
    // more work queued than there are spinners left wakes the next worker itself.
    wake = spinners_.load(std::memory_order_relaxed) == 0 &&
           sleepers_.load(std::memory_order_relaxed) > 0;
  }
  if (wake) cv_.notify_one();
  return true;
}

bool WorkerPool::TakeLocked(std::function<void()>& task, bool spinning) {
  task = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_release);
  // Leave the spinners in the same step, so that Post never counts on one that is busy.
  if (spinning) spinners_.fetch_sub(1, std::memory_order_relaxed);
  return queue_.size() > static_cast<size_t>(spinners_.load(std::memory_order_relaxed)) &&
         sleepers_.load(std::memory_order_relaxed) > 0;
}

bool WorkerPool::TryPop(std::function<void()>& task, bool spinning) {
  if (queued_.load(std::memory_order_acquire) == 0) return false;
  bool wake;
  {
    // A spinner does not queue up on the lock behind the posting I/O threads (a contended
    // lock sleeps in the kernel); it polls again.
    std::unique_lock lock(mu_, std::defer_lock);
    if (spinning) {
      if (!lock.try_lock()) return false;
    } else {
      lock.lock();
    }
    if (queue_.empty()) return false;
    wake = TakeLocked(task, spinning);
  }
  if (wake) cv_.notify_one();
  return true;
}

bool WorkerPool::Spin(std::function<void()>& task) {
  if (spinners_.load(std::memory_order_relaxed) >= max_spinners_) return false;
  {
    std::lock_guard lock(mu_);
    if (spinners_.load(std::memory_order_relaxed) >= max_spinners_) return false;
    spinners_.fetch_add(1, std::memory_order_relaxed);
  }
  auto spin_until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    if (TryPop(task, true)) return true;
    CpuRelax();
    // Reading the clock costs more than a poll; look at it now and then.
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
  }
  // Give up under the lock; the caller then looks at the queue under it before sleeping, so a
  // task posted while this worker still counted as a spinner is not left waiting.
  std::lock_guard lock(mu_);
  spinners_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void WorkerPool::Run() {
  std::function<void()> task;
  while (true) {
    if (!TryPop(task, false) && !Spin(task)) {
      std::unique_lock lock(mu_);
      sleepers_.fetch_add(1, std::memory_order_relaxed);
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      sleepers_.fetch_sub(1, std::memory_order_relaxed);
      if (queue_.empty()) return;  // stopping and drained
      bool wake = TakeLocked(task, false);
      lock.unlock();
      if (wake) cv_.notify_one();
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
