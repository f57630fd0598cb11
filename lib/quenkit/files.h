// File-system helpers of the daemon's start: the log file with its size cap, and "~" expansion
// of configured paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/log/log.h"

namespace quenkit {

// The maximum log-file size the server passes to InitLogFile (10 MiB).
inline constexpr std::int64_t kMaxLogFileSize = 10 * 1024 * 1024;

// Opens the log file for appending (0666 before the umask), after deleting it when it is
// strictly larger than `max_size`. The directory is not created. The caller owns the sink and
// points the logger at it.
platform::Result<std::shared_ptr<platform::log::FileSink>> InitLogFile(const std::string& path,
                                                                       std::int64_t max_size);

// "~..." -> the running user's home joined with the rest, in canonical form; "/..." unchanged;
// anything else (the empty text included): "invalid path format '%s'".
platform::Result<std::string> PreparePath(std::string_view path);

// PreparePath with a final "/".
platform::Result<std::string> StableDirPath(std::string_view path);

// Lexical clean of a slash path: duplicate separators, "." and ".." resolved, no final "/".
std::string CleanPath(std::string_view path);

}  // namespace quenkit
