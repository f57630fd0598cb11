/*
 * Formats log entries and writes them to standard error, a file or memory. Logger::Log drops
 * entries above the current level, stamps the time, copies the formatter and sink pointers under
 * the logger's mutex, and formats and writes after releasing it. The sinks here serialise their
 * writes with a mutex of their own. Replacing a formatter or sink affects later entries, while a
 * line in progress finishes with the old pair.
 */
#include "lib/platform/log/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::log {
namespace {

// Indexed by the numeric value of Level, in both directions: LevelName reads by it and ParseLevel
// casts the index back. The order must follow the enum, here and in kUpperNames.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};
constexpr std::string_view kUpperNames[] = {"PANIC", "FATAL", "ERROR", "WARNING",
                                            "INFO",  "DEBUG", "TRACE"};

// Writes all of `data`, retrying short writes and interrupted calls. Failures are dropped:
// there is nowhere left to report them.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A log names users, addresses and failures: owner and group only.
int OpenForAppend(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, even if another descriptor has added
  // to it. O_CLOEXEC keeps the descriptor out of programs started with exec.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

// Folds `a` alone, so `b` must already be lower case. The folding covers ASCII letters and ignores
// the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

const std::shared_ptr<const Formatter>& DefaultFormatter() {
  static const std::shared_ptr<const Formatter> f =
      std::make_shared<const Formatter>(DefaultFormat);
  return f;
}

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kNames) ? kNames[i] : std::string_view("unknown");
}

std::string_view LevelNameUpper(Level level) {
  auto i = static_cast<size_t>(level);
  return i < std::size(kUpperNames) ? kUpperNames[i] : std::string_view("UNKNOWN");
}

std::optional<Level> ParseLevel(std::string_view name) {
  if (EqualsIgnoreCase(name, "warn")) return Level::kWarning;
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (EqualsIgnoreCase(name, kNames[i])) return static_cast<Level>(i);
  return std::nullopt;
}

std::string DefaultFormat(Clock::time_point time, Level level, std::string_view message) {
  // C++ division rounds toward zero, so -1 ms gives second 0 and remainder -1; the adjustment
  // below turns that into second -1 and 999 ms, or 23:59:59.999 on the last day of 1969.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {  // before the epoch: borrow a second so the fraction stays positive
    millis += 1000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                     LevelName(level), message);
}

void StderrSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  WriteAll(STDERR_FILENO, line);
}

Result<std::shared_ptr<FileSink>> FileSink::Open(const std::filesystem::path& path) {
  int fd = OpenForAppend(path);
  if (fd < 0)
    return Fail(
        fmt::format("failed to open log file '{}': {}", path.string(), std::strerror(errno)));
  return std::shared_ptr<FileSink>(new FileSink(fd, path));
}

std::shared_ptr<FileSink> FileSink::Adopt(int fd, std::filesystem::path path) {
  return std::shared_ptr<FileSink>(new FileSink(fd, std::move(path)));
}

FileSink::~FileSink() { Close(); }

void FileSink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // The descriptor is chosen under the lock, so Reopen or Close cannot close it, and let its
  // number be reused, in the middle of a write.
  WriteAll(fd_ >= 0 ? fd_ : STDERR_FILENO, line);
}

Result<void> FileSink::Reopen() {
  // Opened before the lock is taken, so a failure leaves fd_ untouched and writers do not wait for
  // the open.
  int fd = OpenForAppend(path_);
  if (fd < 0)
    return Fail(
        fmt::format("failed to open log file '{}': {}", path_.string(), std::strerror(errno)));
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Ok();
}

void FileSink::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second Close, such as the one in the destructor, do nothing.
  fd_ = -1;
}

bool FileSink::IsOpen() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)),
      formatter_(DefaultFormatter()),
      sink_(std::make_shared<StderrSink>()) {}

void Logger::SetFormatter(Formatter formatter) {
  auto f = formatter ? std::make_shared<const Formatter>(std::move(formatter)) : DefaultFormatter();
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

std::shared_ptr<Sink> Logger::SetOutput(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  std::lock_guard lock(mu_);
  std::swap(sink_, sink);
  return sink;
}

std::shared_ptr<Sink> Logger::Output() const {
  std::lock_guard lock(mu_);
  return sink_;
}

void Logger::Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  auto now = Clock::now();
  std::shared_ptr<const Formatter> formatter;
  std::shared_ptr<Sink> sink;
  {
    // Copies keep both alive even if another thread swaps them while this line is written.
    std::lock_guard lock(mu_);
    formatter = formatter_;
    sink = sink_;
  }
  // Runs without the logger's mutex, so a slow write does not block calls such as SetOutput. Lines
  // from two threads may therefore land out of time order.
  sink->Write((*formatter)(now, level, message));
}

Logger& Default() {
  // Never destroyed: static destructors of other objects may still log at exit.
  static Logger* logger = new Logger;
  return *logger;
}

}  // namespace platform::log
