// Levelled logging for the whole process.
//
// One process-wide Logger (Default()) receives every entry. An entry is (time, level, message);
// the Formatter turns it into one complete line (trailing newline included) and the Sink
// writes that line. Both are replaceable at any time from any thread: the server installs its
// own line format at start-up and points the output at its log file for each configuration
// cycle. Nothing is formatted when the level is off: the fmt-style helpers below check the
// level before they build the message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/base/result.h"

namespace platform::log {

// Lower values are more severe; a logger at level L writes entries of level <= L.
enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// The same names in upper case ("WARNING").
std::string_view LevelNameUpper(Level level);
// A level name in any letter case; "warn" is accepted for warning. Unknown names give nullopt.
std::optional<Level> ParseLevel(std::string_view name);

using Clock = std::chrono::system_clock;

// One entry in, one complete line out (newline included). Must not log itself.
using Formatter = std::function<std::string(Clock::time_point, Level, std::string_view message)>;

// The built-in line: "2026-12-19 13:44:37.125 [warning] message\n", time in UTC.
std::string DefaultFormat(Clock::time_point time, Level level, std::string_view message);

// Where formatted lines go. Implementations are safe for concurrent Write calls.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error, unbuffered.
class StderrSink final : public Sink {
 public:
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
};

// A log file opened for appending. Reopen() swaps in a freshly opened file of the same path
// (the old one stays in use when that fails); after Close() lines go to standard error, so a
// late entry is never lost silently.
class FileSink final : public Sink {
 public:
  // Opens (creating with mode 0640, less the umask) for appending.
  static Result<std::shared_ptr<FileSink>> Open(const std::filesystem::path& path);
  // Takes ownership of an already open descriptor; `path` is what Reopen() opens.
  static std::shared_ptr<FileSink> Adopt(int fd, std::filesystem::path path);

  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void Write(std::string_view line) override;
  Result<void> Reopen();
  void Close();
  bool IsOpen() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  FileSink(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  mutable std::mutex mu_;
  int fd_;
  std::filesystem::path path_;
};

// Keeps every line in memory; for tests.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // Level info, DefaultFormat, standard error.
  Logger();

  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // An empty formatter restores DefaultFormat.
  void SetFormatter(Formatter formatter);
  // A null sink restores standard error. Returns the sink that was in use.
  std::shared_ptr<Sink> SetOutput(std::shared_ptr<Sink> sink);
  std::shared_ptr<Sink> Output() const;

  // Writes the entry when its level is enabled.
  void Log(Level level, std::string_view message);

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    Log(level, fmt::vformat(format, fmt::make_format_args(args...)));
  }

 private:
  std::atomic<int> level_;
  mutable std::mutex mu_;
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<Sink> sink_;
};

// The process-wide logger.
Logger& Default();

// fmt-style helpers on the process-wide logger: log::Info("loaded {} items", n). A message
// that is not a literal goes through fmt::runtime(text) or Default().Log(level, text).
template <class... Args>
void Panic(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kPanic, format, std::forward<Args>(args)...);
}
// Only logs: ending the process is the caller's decision (see LogFatalAndExit).
template <class... Args>
void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kFatal, format, std::forward<Args>(args)...);
}
template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kError, format, std::forward<Args>(args)...);
}
template <class... Args>
void Warning(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kWarning, format, std::forward<Args>(args)...);
}
template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kInfo, format, std::forward<Args>(args)...);
}
template <class... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kDebug, format, std::forward<Args>(args)...);
}
template <class... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kTrace, format, std::forward<Args>(args)...);
}

// Logs at fatal level on the process-wide logger and ends the process with `status`.
template <class... Args>
[[noreturn]] void LogFatalAndExit(int status, fmt::format_string<Args...> format, Args&&... args) {
  Default().Logf(Level::kFatal, format, std::forward<Args>(args)...);
  std::exit(status);
}

}  // namespace platform::log
