// A caller's deadline for one operation; the default carries none. Passed down from a request
// to the store and the clients it calls, so every wait below it ends by the same time.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline() = default;
  Deadline(Clock::time_point at) : at_(at) {}  // NOLINT: a time point is a deadline
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }
  const std::optional<Clock::time_point>& at() const { return at_; }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace platform
