/*
 * Opens the size-capped log file and turns configured paths into usable ones. InitLogFile checks
 * the size once, at opening, and hands the descriptor to a FileSink. StableDirPath builds on
 * PreparePath, which expands "~" through HomeDir and tidies the result with CleanPath. CleanPath
 * works on the text alone, so symbolic links are not followed.
 */
#include "lib/quenkit/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quenkit {

using platform::Fail;
using platform::Result;

namespace {

std::string Errno(std::string_view op, const std::string& path, int e) {
  return fmt::format("{} {}: {}", op, path, std::strerror(e));
}

Result<std::string> HomeDir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fixed fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // pw_dir points into buf, so it is copied before buf goes away. HOME is consulted only when the
  // user database gives no directory.
  if (rc == 0 && found && found->pw_dir && *found->pw_dir) return std::string(found->pw_dir);
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  return Fail(fmt::format("user: unknown userid {}", ::getuid()));
}

// The log names users, addresses and failures: owner and group only.
constexpr mode_t kLogFileMode = 0640;

}  // namespace

Result<std::shared_ptr<platform::log::FileSink>> InitLogFile(const std::string& path,
                                                             std::int64_t max_size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int e = errno;
    if (e != ENOENT)
      return Fail(fmt::format("failed to stat log file '{}': {}", path, Errno("stat", path, e)));
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd < 0)
      return Fail(
          fmt::format("failed to create log file '{}': {}", path, Errno("open", path, errno)));
    return platform::log::FileSink::Adopt(fd, path);
  }
  // A file of exactly max_size is kept. An oversized one is unlinked, so the open below creates an
  // empty file with kLogFileMode; a kept file retains its own mode.
  if (static_cast<std::int64_t>(st.st_size) > max_size && ::unlink(path.c_str()) != 0)
    return Fail(fmt::format("failed to remove oversized log file '{}': {}", path,
                            Errno("remove", path, errno)));
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0)
    return Fail(fmt::format("failed to open log file '{}': {}", path, Errno("open", path, errno)));
  return platform::log::FileSink::Adopt(fd, path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // "/a/./b/../../c/" pushes a and b, pops both, then pushes c, giving "/c". With nothing left
      // to pop, ".." is dropped at the root but kept in a relative path, so "a/../.." gives "..".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> PreparePath(std::string_view path) {
  if (!path.empty() && path.front() == '~') {
    auto home = HomeDir();
    if (!home)
      return Fail("failed to get current user for path expansion: " + home.error().message());
    // Whatever follows "~" is placed under the running user's home, so "~name" means home/name and
    // not another user's directory.
    return CleanPath(*home + "/" + std::string(path.substr(1)));
  }
  if (!path.empty() && path.front() == '/') return std::string(path);
  return Fail(fmt::format("invalid path format '{}'", path));
}

Result<std::string> StableDirPath(std::string_view path) {
  auto p = PreparePath(path);
  if (!p)
    return platform::Fail(std::move(p.error()).Wrap("failed to create stable directory path"));
  if (p->empty() || p->back() != '/') *p += '/';
  return p;
}

}  // namespace quenkit
