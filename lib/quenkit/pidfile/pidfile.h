// The pid file that keeps a second daemon from starting while the first one runs.
#pragma once

#include <string>

#include "lib/platform/base/result.h"

namespace quenkit::pidfile {

// Creates `dir` (and parents, 0777 before the umask); refuses with "process is running" when
// `file` names a live process; otherwise writes the own pid as "%d\n" (0644). Contents that do
// not parse block the start with "pidfile has invalid contents".
platform::Result<void> Write(const std::string& dir, const std::string& file);

// The pid in the file (white space around it allowed). A read failure is returned as it is
// (a missing file has kind kNotFound); anything unparsable: "pidfile has invalid contents".
platform::Result<int> ReadContents(const std::string& file);

// Whether the process exists and may be signalled by us (null signal). Pids below 1 never run.
bool IsRunning(int pid);

}  // namespace quenkit::pidfile
