/*
 * Checks DateTime's RFC 3339 text against fixed millisecond values, first writing and reading
 * back, then reading forms the writer does not produce and rejecting malformed input.
 */
#include "lib/platform/record/date_time.h"

#include <gtest/gtest.h>

namespace platform::record {
namespace {

// The cases cover trimmed fractions, an instant before the epoch, the leap day of a century year
// divisible by 400, and the last millisecond of year 9999.
TEST(DateTime, Rfc3339Writing) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {10, "1970-01-01T00:00:00.01Z"},
               {1700000000123, "2023-11-14T22:13:20.123Z"},
               {-1, "1969-12-31T23:59:59.999Z"},
               {951782400000, "2000-02-29T00:00:00Z"},
               {253402300799999, "9999-12-31T23:59:59.999Z"}};
  for (const auto& c : cases) {
    auto text = DateTime::FromUnixMillis(c.ms).Rfc3339();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = DateTime::ParseRfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->UnixMillis(), c.ms);
  }
  // One millisecond past the last case falls in year 10000, which cannot be written.
  EXPECT_FALSE(DateTime::FromUnixMillis(253402300800000).Rfc3339());
}

TEST(DateTime, Rfc3339Reading) {
  struct Case {
    const char* text;
    std::int64_t ms;
  } cases[] = {{"2023-11-14T23:13:20.123456789+01:00", 1700000000123},
               {"2023-11-14t22:13:20z", 1700000000000},
               {"2023-11-14T17:13:20-05:00", 1700000000000}};
  for (const auto& c : cases) {
    auto t = DateTime::ParseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixMillis(), c.ms) << c.text;
  }
  // Each string breaks one rule, such as a missing zone, a dot without digits or trailing text.
  for (const char* bad : {"", "2023-11-14", "2023-02-29T00:00:00Z", "2023-11-14T22:13:20",
                          "2023-11-14T22:13:20.Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20Zx"})
    EXPECT_FALSE(DateTime::ParseRfc3339(bad)) << bad;
}

}  // namespace
}  // namespace platform::record
