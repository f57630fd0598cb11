// The pool that runs request handlers. A few idle workers spin briefly before sleeping, so that
// under load handing a request over costs no system call on either side; an idle pool sleeps.
// The posting side wakes a sleeper only when nobody spins; a worker that takes a task and
// leaves more queued than spinners wakes the next one, so a burst still reaches sleepers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::internal {

class WorkerPool {
 public:
  // At most max_spinners idle workers spin at a time (the server passes its I/O thread count:
  // more spinners than posting threads only take CPU from them).
  explicit WorkerPool(int threads, int max_spinners = 4);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Join has begun; the task is then not run.
  bool Post(std::function<void()> task);
  // Runs what is queued, then stops the threads.
  void Join();

 private:
  void Run();
  bool TryPop(std::function<void()>& task, bool spinning);
  // Pops the front task under mu_; true when another worker should be woken for the rest.
  bool TakeLocked(std::function<void()>& task, bool spinning);
  bool Spin(std::function<void()>& task);

  const int max_spinners_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  // Mirrors queue_.size() so that spinners poll without the lock.
  std::atomic<size_t> queued_{0};
  // Both change under mu_ only (read without it for quick checks): a task Post wakes nobody
  // for has a spinner, counted under the same lock, that either takes a task (and wakes the
  // next worker if tasks are left over) or sees it when it gives up.
  std::atomic<int> sleepers_{0};
  std::atomic<int> spinners_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::http::internal
