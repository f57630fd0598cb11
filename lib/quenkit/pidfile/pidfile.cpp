/*
 * Guards a daemon's start with a file that holds its process id. Write() creates the directory,
 * reads any earlier file through ReadContents(), asks IsRunning() about the pid found there, and
 * then replaces the contents with its own pid. A missing file or a pid that is not running lets
 * the start go on; other read errors stop it.
 */
#include "lib/quenkit/pidfile/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quenkit::pidfile {

using platform::ErrorKind;
using platform::Fail;
using platform::Result;

Result<void> Write(const std::string& dir, const std::string& file) {
  std::error_code ec;
  // A directory that already exists is no error.
  std::filesystem::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return Fail(fmt::format("create dir error: mkdir {}: {}", dir, ec.message()));

  // This must come before the open below, whose O_TRUNC would wipe the old pid.
  auto pid = ReadContents(file);
  if (pid) {
    if (IsRunning(*pid)) return Fail("process is running");
  } else if (!pid.error().Is(ErrorKind::kNotFound)) {
    return platform::Fail(pid.error());
  }

  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
  const std::string text = fmt::format("{}\n", ::getpid());
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved at once, because close() may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return Fail(
        fmt::format("write {}: {}", file, n < 0 ? std::strerror(write_errno) : "short write"));
  return platform::Ok();
}

Result<int> ReadContents(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Fail(fmt::format("open {}: {}", file, std::strerror(e)),
                e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  }
  std::string text;
  char buf[256];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", file, std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;  // no pid file is that long
  }
  ::close(fd);
  const size_t b = text.find_first_not_of(" \t\n\r\v\f");
  const size_t e = text.find_last_not_of(" \t\n\r\v\f");
  // An empty file and one with only white space both end here.
  if (b == std::string::npos) return Fail("pidfile has invalid contents");
  std::string_view s(text.data() + b, e - b + 1);
  // from_chars accepts a minus sign but no plus sign, so "+42" needs this step to read as 42.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int pid = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), pid);
  // The whole text must be one number that fits an int: "42 43" is refused.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Fail("pidfile has invalid contents");
  return pid;
}

bool IsRunning(int pid) {
  // kill() gives 0 and negative pids a different meaning, such as the caller's process group, and
  // could report success for them.
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0;
}

}  // namespace quenkit::pidfile
