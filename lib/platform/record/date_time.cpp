/*
 * Converts DateTime values between Unix milliseconds, system-clock time points and RFC 3339 text.
 * Writing splits the milliseconds into a day number and the rest of that day, then turns the day
 * number into a calendar date. Parsing checks the text field by field from left to right, then
 * runs the opposite day arithmetic and subtracts the zone offset. Both directions work in integers
 * only, and failures come back as a Result.
 */
#include "lib/platform/record/date_time.h"

#include <fmt/format.h>

namespace platform::record {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so month lengths before it never vary.
  // 2000-02-29 becomes year 1999, day-of-year 365, and yields day 11016.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of DaysFromCivil. The z - 146096 adjustment makes the division round down for days
// before year 0.
constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections remove leap days before dividing by 365; the last day of an era, doe 146096,
  // gives 145999 / 365 = 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Requires m in 1..12, since it indexes the table directly.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Rounds toward negative infinity, where plain division truncates toward zero. For -1 ms this
// gives day -1 and leaves a rest of 86399999, which is 23:59:59.999 on 1969-12-31.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Floors rather than truncates, so instants before 1970 also round toward the past.
DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point tp) {
  return FromUnixMillis(
      std::chrono::floor<std::chrono::milliseconds>(tp).time_since_epoch().count());
}

std::chrono::system_clock::time_point DateTime::TimePoint() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms_));
}

Result<std::string> DateTime::Rfc3339() const {
  const std::int64_t days = FloorDiv(ms_, kMsPerDay);
  const std::int64_t rest = ms_ - days * kMsPerDay;
  const Civil c = CivilFromDays(days);
  if (c.y < 0 || c.y > 9999) return Fail("date-time year outside of range [0,9999]");
  const auto secs = rest / 1000, millis = rest % 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (millis != 0) {
    // Since millis is not zero, stripping zeros stops at a digit before reaching the dot: 10 gives
    // ".010", then ".01".
    std::string frac = fmt::format(".{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<DateTime> DateTime::ParseRfc3339(std::string_view text) {
  auto bad = [&] {
    return Fail(fmt::format("cannot parse \"{}\" as an RFC 3339 date-time", text),
                ErrorKind::kInvalidInput);
  };
  int y, mo, d, h, mi, s;
  // The length test must precede the direct indexing of text[4] and later separators.
  if (!Digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, h) || text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' ||
      !Digits(text, 17, 2, s))
    return bad();
  // The month is checked first because DaysInMonth indexes by it. A seconds value of 60 is
  // rejected.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, mo) || h > 23 ||
      mi > 59 || s > 59)
    return bad();
  size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // scale runs 100, 10, 1, then stays 0, so ".25" gives 250 and digits past the third are only
      // consumed.
      if (scale > 0) millis += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  std::int64_t offset_min = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset_min = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Local time minus its offset is UTC: 23:13:20+01:00 becomes 22:13:20.
  std::int64_t ms = DaysFromCivil(y, mo, d) * kMsPerDay + ((h * 60 + mi) * 60 + s) * 1000LL +
                    millis - offset_min * 60'000;
  return FromUnixMillis(ms);
}

}  // namespace platform::record
