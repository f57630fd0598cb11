// The pool that runs request handlers. Workers spin briefly before sleeping, so that under load
// handing a request over costs no system call on either side; an idle pool sleeps.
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
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Join has begun; the task is then not run.
  bool Post(std::function<void()> task);
  // Runs what is queued, then stops the threads.
  void Join();

 private:
  void Run();
  bool TryPop(std::function<void()>& task);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::atomic<size_t> queued_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> spinners_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::http::internal
