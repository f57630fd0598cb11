/*
 * Checks the whole log line for seven levels at one fixed time, and the shape of the version text.
 */
#include "src/app/log_formatter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace app {
namespace {

namespace log = platform::log;

TEST(ProjectFormat, LineByLevel) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 19;
  t.tm_hour = 13;
  t.tm_min = 44;
  t.tm_sec = 37;
  // Lets mktime work out daylight saving itself. It reads the fields as local time and the
  // formatter converts back to local time, so the expected text does not depend on the machine's
  // zone.
  t.tm_isdst = -1;
  auto at =
      std::chrono::system_clock::from_time_t(std::mktime(&t)) + std::chrono::milliseconds(125);
  struct Case {
    log::Level level;
    const char* tag;
  };
  const Case cases[] = {
      {log::Level::kPanic, "\33[31m[PANIC]"}, {log::Level::kFatal, "\33[31m[FATAL]"},
      {log::Level::kError, "\33[31m[ERROR]"}, {log::Level::kWarning, "\33[33m[WARNING]"},
      {log::Level::kInfo, "\33[36m[INFO]"},   {log::Level::kDebug, "\33[30m[DEBUG]"},
      {log::Level::kTrace, "\33[30m[TRACE]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProjectFormat(at, c.level, "x"),
              std::string("19/12/2026 13:44:37.125 lomvirad ") + c.tag + "\33[0m x\n");
  }
}

TEST(Version, FourNumbersAndARevision) {
  // regex_match must cover the whole text, so extra characters at either end fail.
  EXPECT_TRUE(std::regex_match(std::string(VersionText()),
                               std::regex(R"(\d+\.\d+\.\d+\.\d+ Revision: [0-9a-f]{8})")))
      << VersionText();
}

}  // namespace
}  // namespace app
