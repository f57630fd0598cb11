// The pool that runs request handlers (they may block on the database or outgoing calls).
//
// Idle workers sleep, each on its own futex, on a stack: a task posted while a worker is idle
// goes straight to the worker that went idle last and wakes that one alone. So an idle pool
// costs no CPU, a hand-over costs at most one wake-up, and a pool of 256 hands work to the same
// few warm threads as a pool of 16: only as many workers run as there is work. A task posted
// while every worker is busy waits in a queue, bounded for requests, and a worker that finishes
// takes the next queued task before it sleeps.
//
// On a busy machine a woken worker may wait a while for a CPU, and waking one per request then
// costs more CPU than the requests (and more the larger the pool). So at most max_waking
// wake-ups are in flight: a task posted beyond them is queued, taken by a worker that finishes
// meanwhile (no wake-up at all) or, at the latest, handed on to a sleeper by the first woken
// worker as it starts, before its own task: a handler that blocks never holds up queued work
// while a worker is idle.
//
// Idle workers do not poll: on a machine with more runnable threads than cores, polling takes
// the CPU from the I/O threads and costs more than the wake-ups it saves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::internal {

class WorkerPool {
 public:
  // max_queued bounds the tasks waiting for a worker that Post(task, bounded=true) may add.
  // max_waking bounds the wake-ups in flight (the server passes its I/O thread count).
  WorkerPool(int threads, size_t max_queued, int max_waking);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class PostResult { kOk, kFull, kStopped };
  // kStopped once Join has begun; kFull when bounded, no worker is idle and max_queued bounded
  // tasks already wait. The task is not run then. Unbounded posts (connection work that must
  // run: WebSocket messages and the accounting when one closes) are never refused for being
  // full, and do not count against the bound: thousands of WebSockets closing at once must not
  // turn requests away.
  PostResult Post(std::function<void()> task, bool bounded = true);
  // Runs what is queued, then stops the threads.
  void Join();

  // Tasks waiting for a worker now (for tests and metrics).
  size_t Queued();
  // Workers asleep now.
  size_t Idle();

 private:
  struct Worker {
    std::atomic<uint32_t> state{0};  // futex word: 0 asleep, 1 woken
    std::function<void()> task;      // handed over by Post with the wake-up; empty: stop
  };
  struct Entry {
    std::function<void()> task;
    bool bounded;
  };
  void Run(Worker* self);
  std::function<void()> TakeFront();  // mu_ held, queue_ not empty

  const size_t max_queued_;
  const int max_waking_;
  std::mutex mu_;
  std::deque<Entry> queue_;
  size_t queued_bounded_ = 0;  // the queued tasks that were posted bounded
  std::vector<Worker*> idle_;  // a stack: the last one to go idle is woken first
  size_t running_ = 0;         // workers running a task
  int waking_ = 0;             // woken, not yet started
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::http::internal
