// The per-address throttle of the sign-in, sign-up and password-reset routes: a token bucket per
// client address (capacity 10, one token every 6 seconds: ten attempts at once, ten a minute
// sustained). A request that finds its bucket empty is refused before the route runs, and a
// refusal takes no token. The panel's and the portal's routes take their token before they run
// (Allow); the player's credential routes only look (HasToken) and are charged afterwards when
// the attempt was refused (Spend), see guards.h.
//
// The key is chosen by the middleware (LimiterKey in guards.h).
//
// The table is bounded: at most kMaxEntries addresses; when full, the address idle longest makes
// room (it would start with a full bucket soon anyway). A cleaner thread drops addresses idle
// for more than 900 s every 600 s. Thread-safe; the clock is injectable for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace app {

// A token bucket kept as the time at which it would be full again (integer clock ticks, so the
// sixth second gives its token exactly, with no floating-point drift).
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, int burst, Clock::time_point now);
  // Takes one token when there is one; a refusal takes nothing.
  bool Allow(Clock::time_point now);
  // True when a token is there; takes nothing.
  bool HasToken(Clock::time_point now);
  // Takes one token whether or not there is one: an empty bucket goes into debt, which the
  // refill pays back before the next token. Attempts charged after they ran (the player's
  // refused logins) so cost the same as attempts charged before, however many ran at once.
  void Spend(Clock::time_point now);

 private:
  std::mutex mu_;
  const Clock::duration interval_;  // time to earn one token
  const Clock::duration capacity_;  // burst * interval_
  Clock::time_point full_at_;       // when the bucket holds `burst` tokens again
};

class IpRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kBurst = 10;
  static constexpr double kRate = 1.0 / 6.0;
  static constexpr std::size_t kMaxEntries = 100'000;
  static constexpr std::chrono::seconds kSweepPeriod{600};
  static constexpr std::chrono::seconds kIdleLimit{900};

  // Starts the cleaner thread unless `start_cleaner` is false (tests sweep by hand).
  IpRateLimiter(int burst, double rate, Now now = {}, std::size_t max_entries = kMaxEntries,
                bool start_cleaner = true);
  ~IpRateLimiter();
  IpRateLimiter(const IpRateLimiter&) = delete;
  IpRateLimiter& operator=(const IpRateLimiter&) = delete;

  // One attempt from `key`: true when its bucket had a token.
  bool Allow(std::string_view key);
  // Whether `key` has a token, taking none (a lookup all the same: the address stays seen).
  bool HasToken(std::string_view key);
  // Charges `key` one token after the fact (TokenBucket::Spend).
  void Spend(std::string_view key);
  // Drops the addresses idle for more than kIdleLimit (exactly the limit stays).
  void Sweep();
  // Ends the cleaner; called once, by DeInitialize. Safe from any thread, more than once.
  void Stop();

  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<TokenBucket> bucket;
    Clock::time_point last_seen;
    std::list<std::string>::iterator lru;  // position in lru_ (front: idle longest)
  };
  std::shared_ptr<TokenBucket> getLimiter(std::string_view key, Clock::time_point now);
  void cleanup();

  const int burst_;
  const double rate_;
  const std::size_t max_entries_;
  Now now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> limiters_;
  std::list<std::string> lru_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread cleaner_;
};

}  // namespace app
