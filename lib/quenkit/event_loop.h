// A single loop thread that runs jobs one at a time: immediate jobs queued from any thread and
// the jobs of one-shot and interval timers as they fall due.
//
// Timer tasks hand their job over by rendezvous: a task offering a job waits until the loop
// thread takes it (or the timer is cancelled, or the loop stops). Interval timers behave like a
// ticker with room for one tick: while a hand-over waits, at most one further tick is kept, so
// a job that overruns several periods is followed by at most two quick runs, and runs of one
// interval job never overlap. Each timer task has a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quenkit {

// The time source of the loop's timers. Tests inject ManualClock.
class LoopClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~LoopClock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks on `cv` (whose mutex `lock` holds) until notified or `deadline` passes, whichever
  // comes first; spurious returns are allowed.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
  // The loop registers the condition it waits on, so that a manual clock can wake it.
  virtual void Watch(std::mutex*, std::condition_variable*) {}
  virtual void Unwatch(std::mutex*, std::condition_variable*) {}
};

class SteadyLoopClock final : public LoopClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// A clock that moves only when told to.
class ManualClock final : public LoopClock {
 public:
  TimePoint Now() const override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override;
  void Watch(std::mutex* mu, std::condition_variable* cv) override;
  void Unwatch(std::mutex* mu, std::condition_variable* cv) override;
  void Advance(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
  std::vector<std::pair<std::mutex*, std::condition_variable*>> watchers_;
};

class EventLoop {
 public:
  using Job = std::function<void()>;
  using Cancel = std::function<void()>;

  // Not running until Run. The clock defaults to the steady clock.
  explicit EventLoop(std::shared_ptr<LoopClock> clock = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on the calling thread until Stop. Called once.
  void Run();
  // Cancels the loop and waits until Run has returned and every timer task has finished. A
  // second call returns at once. Called from another thread than the loop's; called from the
  // loop thread or before Run it only cancels (it cannot wait for itself).
  void Stop();

  // Queues an immediate job; returns at once. Jobs queued after Stop are never run.
  void ExecInLoopThread(Job job);
  // A one-shot timer; a delay of zero or less fires at once.
  Cancel AddTimeout(Job job, std::chrono::steady_clock::duration delay);
  // An interval timer, first run one period after the call. A non-positive period is treated
  // as the smallest one (1 ms).
  Cancel AddInterval(Job job, std::chrono::steady_clock::duration period);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

inline std::unique_ptr<EventLoop> NewEventLoop() { return std::make_unique<EventLoop>(); }

}  // namespace quenkit
