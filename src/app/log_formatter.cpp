/*
 * Builds one log line from a time, a level and a message, with the level name in a terminal
 * colour.
 */
#include "src/app/log_formatter.h"

#include <ctime>

#include <fmt/format.h>

namespace app {

namespace log = platform::log;

// VersionText is in version.cpp, written at build time (cmake/version.cmake).

std::string ProjectFormat(log::Clock::time_point time, log::Level level, std::string_view message) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative rest. For -250 ms,
  // secs is 0 and frac -250; the correction gives -1 and 750, the same instant.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  // Info and any level not listed below keep this colour.
  int colour = 36;
  switch (level) {
    case log::Level::kPanic:
    case log::Level::kFatal:
    case log::Level::kError:
      colour = 31;
      break;
    case log::Level::kWarning:
      colour = 33;
      break;
    case log::Level::kDebug:
    case log::Level::kTrace:
      colour = 30;
      break;
    default:
      break;
  }
  std::string_view name = log::LevelNameUpper(level);
  // A level without a name still gets a readable tag.
  if (name.empty()) name = "UNKNOWN";
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}.{:03} {} \33[{}m[{}]\33[0m {}\n",
                     local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                     local.tm_min, local.tm_sec, frac, kProjectName, colour, name, message);
}

}  // namespace app
