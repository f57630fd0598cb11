// The line format of the levelled log (ProjectFormatter):
//   "19/12/2026 13:44:37.125 lomvirad \33[33m[WARNING]\33[0m message\n"
// local time; colour 31 for panic, fatal and error, 33 warning, 30 debug and trace, 36 info.
#pragma once

#include <string>
#include <string_view>

#include "lib/platform/log/log.h"

namespace app {

inline constexpr std::string_view kProjectName = "lomvirad";

std::string ProjectFormat(platform::log::Clock::time_point time, platform::log::Level level,
                          std::string_view message);

// The program's version text, set at build time: "1.28.0.68 Revision: <short hash>".
std::string_view VersionText();

}  // namespace app
