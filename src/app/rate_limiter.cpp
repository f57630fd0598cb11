/*
 * Limits attempts per key with token buckets that store a single time instead of a count. Each
 * IpRateLimiter call reads the clock once, finds or creates the key's bucket under the table lock,
 * and then works on it under the bucket's own lock. A map and a list ordered by last use change
 * together, so eviction and sweeping both take from the front.
 */
#include "src/app/rate_limiter.h"

#include <algorithm>

namespace app {

// A rate of 1/6 gives an interval of 6 s, and a burst of 10 a capacity of 60 s. A rate of zero or
// less becomes one token in 1e9 s.
TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          rate > 0 ? 1.0 / rate : 1e9))),
      capacity_(interval_ * std::max(1, burst)),
      full_at_(now) {}

bool TokenBucket::Allow(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Taking a token moves the "full again" time one interval later; the bucket is empty when
  // that would lie more than its whole capacity ahead.
  auto next = std::max(full_at_, now) + interval_;
  // With those numbers the tenth token taken at once lands exactly 60 s ahead and passes; the
  // eleventh would be 66 s ahead.
  if (next - now > capacity_) return false;
  full_at_ = next;
  return true;
}

bool TokenBucket::HasToken(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::max(full_at_, now) + interval_ - now <= capacity_;
}

void TokenBucket::Spend(Clock::time_point now) {
  std::lock_guard lock(mu_);
  full_at_ = std::max(full_at_, now) + interval_;
}

IpRateLimiter::IpRateLimiter(int burst, double rate, Now now, std::size_t max_entries,
                             bool start_cleaner)
    : burst_(burst),
      rate_(rate),
      max_entries_(std::max<std::size_t>(1, max_entries)),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
  if (start_cleaner) cleaner_ = std::thread([this] { cleanup(); });
}

IpRateLimiter::~IpRateLimiter() { Stop(); }

void IpRateLimiter::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // The cleaner cannot join itself, so a call from its own thread only sets the flag.
  if (cleaner_.joinable() && cleaner_.get_id() != std::this_thread::get_id()) cleaner_.join();
}

std::shared_ptr<TokenBucket> IpRateLimiter::getLimiter(std::string_view key,
                                                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = limiters_.find(std::string(key));
  if (it != limiters_.end()) {
    it->second.last_seen = now;
    // Splicing moves the node without invalidating the iterator kept in the entry.
    lru_.splice(lru_.end(), lru_, it->second.lru);
    return it->second.bucket;
  }
  if (limiters_.size() >= max_entries_) {
    limiters_.erase(lru_.front());
    lru_.pop_front();
  }
  auto bucket = std::make_shared<TokenBucket>(rate_, burst_, now);
  lru_.emplace_back(key);
  limiters_.emplace(std::string(key), Entry{bucket, now, std::prev(lru_.end())});
  return bucket;
}

bool IpRateLimiter::Allow(std::string_view key) {
  auto now = now_();
  // The token is taken outside the table's lock, under the bucket's own.
  return getLimiter(key, now)->Allow(now);
}

bool IpRateLimiter::HasToken(std::string_view key) {
  auto now = now_();
  return getLimiter(key, now)->HasToken(now);
}

void IpRateLimiter::Spend(std::string_view key) {
  auto now = now_();
  getLimiter(key, now)->Spend(now);
}

void IpRateLimiter::Sweep() {
  auto now = now_();
  std::lock_guard lock(mu_);
  // lru_ is ordered by last use, so the idle ones are at the front.
  while (!lru_.empty()) {
    auto it = limiters_.find(lru_.front());
    if (now - it->second.last_seen <= kIdleLimit) break;
    limiters_.erase(it);
    lru_.pop_front();
  }
}

std::size_t IpRateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return limiters_.size();
}

void IpRateLimiter::cleanup() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, kSweepPeriod, [this] { return stopped_; })) {
    // Released while sweeping so that Stop can set the flag; the predicate is checked again before
    // the next wait.
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

}  // namespace app
