#include "lib/platform/http/internal/worker_pool.h"

#include <algorithm>
#include <memory>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::http::internal {

namespace {

// A private futex per worker: the waker knows whom it wakes, so it never wakes a crowd.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

void Wake(std::atomic<uint32_t>& word) {
  word.store(1, std::memory_order_release);
  FutexWake(word);
}

}  // namespace

WorkerPool::WorkerPool(int threads, size_t max_queued, int max_waking)
    : max_queued_(max_queued), max_waking_(std::max(max_waking, 1)) {
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) threads_.emplace_back([this, w = w.get()] { Run(w); });
}

WorkerPool::~WorkerPool() { Join(); }

WorkerPool::PostResult WorkerPool::Post(std::function<void()> task, bool bounded) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return PostResult::kStopped;
    if (!idle_.empty() && waking_ < max_waking_) {
      wake = idle_.back();
      idle_.pop_back();
      wake->task = std::move(task);
      ++running_;
      ++waking_;
    } else if (!idle_.empty()) {
      // Enough wake-ups are on their way: queue it. The first of those workers to start hands
      // it to a sleeper (below), unless a worker that finishes takes it first, which under
      // load is the usual case and saves the wake-up.
      queue_.push_back({std::move(task), bounded});
      if (bounded) ++queued_bounded_;
    } else if (bounded && queued_bounded_ >= max_queued_ + (workers_.size() - running_)) {
      // Every worker runs a task (those neither running nor idle, starting or just done, are
      // about to take from the queue) and max_queued already wait.
      return PostResult::kFull;
    } else {
      queue_.push_back({std::move(task), bounded});
      if (bounded) ++queued_bounded_;
    }
  }
  if (wake) Wake(wake->state);
  return PostResult::kOk;
}

void WorkerPool::Run(Worker* self) {
  std::function<void()> task;
  bool after_task = false;
  while (true) {
    std::unique_lock lock(mu_);
    if (after_task) --running_;
    after_task = true;
    if (!queue_.empty()) {
      task = TakeFront();
      ++running_;
      lock.unlock();
    } else if (stopping_) {
      return;
    } else {
      self->state.store(0, std::memory_order_relaxed);
      idle_.push_back(self);
      lock.unlock();
      // Post sets the task, then the word (release); a wake-up before the wait is not lost
      // because the wait returns at once when the word is no longer 0.
      while (self->state.load(std::memory_order_acquire) == 0) FutexWait(self->state, 0);
      task = std::move(self->task);
      self->task = nullptr;
      if (!task) return;  // Join: nothing is queued any more
      // Before this worker's own task (which may block for long), pass on what was queued
      // behind the wake-ups in flight.
      Worker* next = nullptr;
      {
        std::lock_guard relock(mu_);
        --waking_;
        if (!queue_.empty() && !idle_.empty()) {
          next = idle_.back();
          idle_.pop_back();
          next->task = TakeFront();
          ++running_;
          ++waking_;
        }
      }
      if (next) Wake(next->state);
    }
    task();
    task = nullptr;
  }
}

std::function<void()> WorkerPool::TakeFront() {
  Entry& front = queue_.front();
  if (front.bounded) --queued_bounded_;
  std::function<void()> task = std::move(front.task);
  queue_.pop_front();
  return task;
}

void WorkerPool::Join() {
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    // Idle workers exist only while nothing is queued; each is woken with no task and ends.
    sleepers.swap(idle_);
  }
  for (Worker* w : sleepers) Wake(w->state);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t WorkerPool::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t WorkerPool::Idle() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace platform::http::internal
