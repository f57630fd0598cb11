// A writer for the smallest useful tar archive: one regular file, built in memory. The Docker
// Engine takes files copied into a container only as a tar stream, and the one file we copy is
// a node's configuration, a few kilobytes.
//
// The archive is POSIX ustar: one 512-byte header, the contents padded to a 512-byte boundary,
// and the two zero blocks that end an archive. Owner and group are 0 (root); the receiver is
// told not to take ownership from the archive anyway.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace platform::tar {

// Names longer than the ustar name field (100 bytes) are refused rather than split into a
// prefix, since nothing we write needs them; so is a name holding NUL, or a size past the
// 11-digit octal size field (8 GiB).
Result<std::string> SingleFileArchive(std::string_view name, std::uint32_t mode,
                                      std::string_view contents, std::int64_t mtime_seconds = 0);

}  // namespace platform::tar
