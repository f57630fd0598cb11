#include "lib/quenkit/event_loop.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace quenkit {

// ---------------------------------------------------------------------------------------------
// ManualClock

LoopClock::TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            TimePoint) {
  // Advance() notifies every watched condition under its mutex, so no wake-up is lost between
  // the caller's check and this wait.
  cv.wait(lock);
}

void ManualClock::Watch(std::mutex* mu, std::condition_variable* cv) {
  std::lock_guard<std::mutex> g(mu_);
  watchers_.emplace_back(mu, cv);
}

void ManualClock::Unwatch(std::mutex* mu, std::condition_variable* cv) {
  std::lock_guard<std::mutex> g(mu_);
  std::erase(watchers_, std::make_pair(mu, cv));
}

void ManualClock::Advance(std::chrono::steady_clock::duration d) {
  std::vector<std::pair<std::mutex*, std::condition_variable*>> watchers;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    watchers = watchers_;
  }
  for (auto [mu, cv] : watchers) {
    std::lock_guard<std::mutex> g(*mu);
    cv->notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// EventLoop

namespace {

// A timer's child context: ends when the timer is cancelled or the loop stops.
struct TimerCtx {
  std::atomic<bool> cancelled{false};
};

struct Offer {
  EventLoop::Job wrapper;
  bool taken = false;
  LoopClock::TimePoint taken_at{};  // when the loop thread took it (the hand-over time)
};

}  // namespace

struct EventLoop::State {
  std::shared_ptr<LoopClock> clock;
  std::mutex mu;
  std::condition_variable cv;  // the loop thread and every timer task wait on it
  std::vector<Job> aux;        // immediate jobs in queueing order
  bool wakeup = false;         // room for one signal
  bool stopped = false;        // the loop's context has ended
  std::atomic<bool> stopped_flag{false};
  bool running = false;
  bool done = false;
  std::thread::id loop_thread;
  std::vector<Offer*> offers;  // timer tasks waiting to hand a job over
  int tasks = 0;               // timer threads still alive
  std::minstd_rand rng{std::random_device{}()};

  bool Ended(const TimerCtx& ctx) const { return stopped || ctx.cancelled.load(); }

  Job Wrap(const std::shared_ptr<TimerCtx>& ctx, const std::shared_ptr<Job>& job) {
    return [this, ctx, job] {
      if (ctx->cancelled.load() || stopped_flag.load()) return;
      (*job)();
    };
  }

  // Offers a job on the rendezvous and waits until the loop takes it or the context ends.
  bool HandOver(std::unique_lock<std::mutex>& lk, const TimerCtx& ctx, Job wrapper,
                LoopClock::TimePoint* taken_at = nullptr) {
    if (Ended(ctx)) return false;
    Offer offer{std::move(wrapper)};
    offers.push_back(&offer);
    cv.notify_all();
    while (!offer.taken && !Ended(ctx)) cv.wait(lk);
    if (!offer.taken) {
      std::erase(offers, &offer);
      return false;
    }
    if (taken_at) *taken_at = offer.taken_at;
    return true;
  }

  // A timer task is counted from its creation, so the destructor waits for it. Returns when it
  // is first due: `delay` from now, not from when its thread gets going.
  LoopClock::TimePoint TaskStarted(std::chrono::steady_clock::duration delay) {
    std::lock_guard<std::mutex> g(mu);
    ++tasks;
    return clock->Now() + delay;
  }

  void TaskFinished() {
    --tasks;
    cv.notify_all();
  }

  // One timer's Cancel: marks it cancelled and wakes its task, which then ends.
  static Cancel Canceller(std::shared_ptr<State> state, std::shared_ptr<TimerCtx> ctx) {
    return [state = std::move(state), ctx = std::move(ctx)] {
      std::lock_guard<std::mutex> g(state->mu);
      ctx->cancelled = true;
      state->cv.notify_all();
    };
  }
};

EventLoop::EventLoop(std::shared_ptr<LoopClock> clock) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : std::make_shared<SteadyLoopClock>();
  state_->clock->Watch(&state_->mu, &state_->cv);
}

EventLoop::~EventLoop() {
  {
    std::unique_lock<std::mutex> lk(state_->mu);
    state_->stopped = true;
    state_->stopped_flag = true;
    state_->cv.notify_all();
    if (state_->loop_thread != std::this_thread::get_id())
      state_->cv.wait(lk, [&] { return state_->tasks == 0 && !state_->running; });
  }
  state_->clock->Unwatch(&state_->mu, &state_->cv);
}

void EventLoop::Run() {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.running = true;
  s.loop_thread = std::this_thread::get_id();
  bool run_immediate = true;
  while (true) {
    if (run_immediate) {
      std::vector<Job> jobs;
      jobs.swap(s.aux);
      lk.unlock();
      for (auto& job : jobs) job();
      lk.lock();
    }
    while (!s.wakeup && s.offers.empty() && !s.stopped) s.cv.wait(lk);
    // No priority among the ready events: pick one of them uniformly.
    enum Event { kWakeup, kJob, kEnd };
    Event ready[3];
    int n = 0;
    if (s.wakeup) ready[n++] = kWakeup;
    if (!s.offers.empty()) ready[n++] = kJob;
    if (s.stopped) ready[n++] = kEnd;
    const Event ev = ready[std::uniform_int_distribution<int>(0, n - 1)(s.rng)];
    if (ev == kEnd) break;
    if (ev == kWakeup) {
      s.wakeup = false;
      run_immediate = true;
      continue;
    }
    // Timer jobs that are due together go in no fixed order.
    const size_t i = std::uniform_int_distribution<size_t>(0, s.offers.size() - 1)(s.rng);
    Offer* offer = s.offers[i];
    s.offers.erase(s.offers.begin() + static_cast<std::ptrdiff_t>(i));
    Job job = std::move(offer->wrapper);
    offer->taken = true;
    offer->taken_at = s.clock->Now();
    s.cv.notify_all();
    lk.unlock();
    job();
    lk.lock();
    // Immediate jobs queued meanwhile run before the next wait.
    run_immediate = s.wakeup;
    s.wakeup = false;
  }
  s.running = false;
  s.done = true;
  s.cv.notify_all();
}

void EventLoop::Stop() {
  State& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.stopped = true;
  s.stopped_flag = true;
  s.cv.notify_all();
  if (s.loop_thread == std::this_thread::get_id()) return;  // cannot wait for itself
  if (s.running)
    s.cv.wait(lk, [&] { return s.done && s.tasks == 0; });
  else
    s.cv.wait(lk, [&] { return s.tasks == 0; });
}

void EventLoop::ExecInLoopThread(Job job) {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.mu);
  s.aux.push_back(std::move(job));
  s.wakeup = true;  // a pending signal absorbs further posts
  s.cv.notify_all();
}

EventLoop::Cancel EventLoop::AddTimeout(Job job, std::chrono::steady_clock::duration delay) {
  auto state = state_;
  auto ctx = std::make_shared<TimerCtx>();
  auto shared_job = std::make_shared<Job>(std::move(job));
  const LoopClock::TimePoint deadline = state->TaskStarted(delay);
  std::thread([state, ctx, shared_job, deadline] {
    State& s = *state;
    std::unique_lock<std::mutex> lk(s.mu);
    while (!s.Ended(*ctx) && s.clock->Now() < deadline) s.clock->WaitUntil(lk, s.cv, deadline);
    s.HandOver(lk, *ctx, s.Wrap(ctx, shared_job));
    s.TaskFinished();
  }).detach();
  return State::Canceller(state, ctx);
}

EventLoop::Cancel EventLoop::AddInterval(Job job, std::chrono::steady_clock::duration period) {
  if (period <= std::chrono::steady_clock::duration::zero()) period = std::chrono::milliseconds(1);
  auto state = state_;
  auto ctx = std::make_shared<TimerCtx>();
  auto shared_job = std::make_shared<Job>(std::move(job));
  const LoopClock::TimePoint first = state->TaskStarted(period);
  std::thread([state, ctx, shared_job, period, first] {
    State& s = *state;
    std::unique_lock<std::mutex> lk(s.mu);
    auto next = first;
    bool buffered = false;  // a tick kept while a hand-over waited
    while (true) {
      if (!buffered) {
        while (!s.Ended(*ctx) && s.clock->Now() < next) s.clock->WaitUntil(lk, s.cv, next);
        if (s.Ended(*ctx)) break;
        next += period;
      }
      buffered = false;
      LoopClock::TimePoint now;
      if (!s.HandOver(lk, *ctx, s.Wrap(ctx, shared_job), &now)) break;
      // Ticks that fell due before the hand-over completed: one is kept, the others are
      // dropped, and the schedule goes on from the original start.
      if (now >= next) {
        buffered = true;
        while (next <= now) next += period;
      }
    }
    s.TaskFinished();
  }).detach();
  return State::Canceller(state, ctx);
}

}  // namespace quenkit
