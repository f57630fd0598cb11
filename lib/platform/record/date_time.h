// The date-time of stored records: a UTC instant with the millisecond precision of a BSON
// date-time.
//
// There is no separate "unset" time: the zero value is the Unix epoch (0 ms), stored in BSON as
// the date-time 0 and written in JSON as "1970-01-01T00:00:00Z". This keeps the converters to
// UtcTimeMsec exact (a zero date becomes 0 ms, which the expiry test reads as "period not begun")
// and never produces the out-of-range instants that a year-1 "zero time" would. A date that may
// be missing from a document is declared as std::optional<DateTime>.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace platform::record {

class DateTime {
 public:
  constexpr DateTime() = default;
  static constexpr DateTime FromUnixMillis(std::int64_t ms) {
    DateTime t;
    t.ms_ = ms;
    return t;
  }
  static DateTime FromTimePoint(std::chrono::system_clock::time_point tp);
  static DateTime Now() { return FromTimePoint(std::chrono::system_clock::now()); }

  constexpr std::int64_t UnixMillis() const { return ms_; }
  std::chrono::system_clock::time_point TimePoint() const;
  constexpr bool IsZero() const { return ms_ == 0; }

  // RFC 3339 in UTC ("2026-12-21T13:57:01.25Z"): fractional seconds only when not zero, trailing
  // zeros dropped. Years outside 0000..9999 cannot be written and fail.
  Result<std::string> Rfc3339() const;
  // Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; "t"/"z" in lower case too. Digits
  // of the fraction beyond milliseconds are dropped (toward the past).
  static Result<DateTime> ParseRfc3339(std::string_view text);

  constexpr auto operator<=>(const DateTime&) const = default;
  constexpr bool operator==(const DateTime&) const = default;

 private:
  std::int64_t ms_ = 0;
};

}  // namespace platform::record
