// lomvirad: the daemon entry. Reads the command line, answers the one-shot commands (version,
// stop), loads the configuration, writes the pid file, starts the signal watcher and drives one
// APIserver through Initialize/Run/DeInitialize cycles until a stop signal. SIGHUP re-reads
// the configuration and ends the cycle, so a reload is a full rebuild with the new file.
//
// Choices of our own:
//   - the pid folder is created 0755, the file 0644; `--pid-file` moves both (tests, and
//     installations without /var/run/lomvirad);
//   - `stop` signals only a process whose /proc/<pid>/exe has our executable's file name;
//   - a pid file naming a live process that is not lomvirad is stale (the pid was reused) and
//     is replaced;
//   - `--daemon` re-opens the standard streams on /dev/null instead of closing them, so a
//     later write to stderr cannot land in a reused descriptor;
//   - a cycle whose Run fails (address taken) is followed by a pause before the next one:
//     1 s doubling to 30 s, back to 1 s after a cycle that served for a minute; a signal ends
//     the pause at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/http/server.h"
#include "lib/platform/log/log.h"
#include "lib/quenkit/pidfile/pidfile.h"
#include "src/app/api_server.h"
#include "src/app/config/config.h"
#include "src/app/log_formatter.h"

namespace {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPidFile = "/var/run/lomvirad/lomvirad.pid";
constexpr std::chrono::seconds kFirstPause{1};
constexpr std::chrono::seconds kLongestPause{30};
constexpr std::chrono::seconds kHealthyCycle{60};

// The plain logger of the entry's own messages: "2026/12/19 13:44:37 text" on stderr.
void Plain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Ends the process at once with status 1: other threads are running, so no static
// destructors; every line was written unbuffered.
[[noreturn]] void PlainFatal(std::string_view text) {
  Plain(text);
  std::_Exit(1);
}

// A fatal failure of a cycle: the levelled log (which may be the log file), and stderr too
// when the log goes elsewhere, so whoever started the daemon sees why it ended.
[[noreturn]] void CycleFatal(std::string_view text) {
  log::Default().Log(log::Level::kFatal, text);
  if (!std::dynamic_pointer_cast<log::StderrSink>(log::Default().Output())) Plain(text);
  std::_Exit(1);
}

struct Flags {
  bool version = false;
  bool stop = false;
  bool daemon = false;
  bool no_pid_file = false;
  std::string config = std::string(config::kDefaultConfigPath);
  std::string pid_file = std::string(kDefaultPidFile);
};

void Usage(FILE* out) {
  std::fprintf(out,
               "Usage: lomvirad [options]\n"
               "  --config FILE      service config (default \"%s\")\n"
               "  --daemon           run server as daemon\n"
               "  --no-pid-file      do not create pid file\n"
               "  --pid-file FILE    pid file path (default \"%s\")\n"
               "  --stop             stop server\n"
               "  --version          display version\n"
               "  --help             show this text\n",
               config::kDefaultConfigPath.data(), kDefaultPidFile.data());
}

[[noreturn]] void BadUsage(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  Usage(stderr);
  std::exit(2);
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      BadUsage(fmt::format("unexpected argument: {}", arg));
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage(stdout);
      std::fflush(stdout);
      std::exit(0);
    }
    bool* sw = name == "version"       ? &f.version
               : name == "stop"        ? &f.stop
               : name == "daemon"      ? &f.daemon
               : name == "no-pid-file" ? &f.no_pid_file
                                       : nullptr;
    if (sw) {
      auto b = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!b) BadUsage(fmt::format("invalid boolean value \"{}\" for --{}", *value, name));
      *sw = *b;
      continue;
    }
    std::string* text = name == "config" ? &f.config : name == "pid-file" ? &f.pid_file : nullptr;
    if (!text) BadUsage(fmt::format("flag provided but not defined: --{}", name));
    if (!value) {
      if (i + 1 >= argc) BadUsage(fmt::format("flag needs an argument: --{}", name));
      value = argv[++i];
    }
    *text = std::string(*value);
  }
  return f;
}

// The file name of the executable a process runs, or an error text.
std::optional<std::string> ExeName(const std::string& proc_exe, std::string* error) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(proc_exe, ec);
  if (ec) {
    *error = ec.message();
    return std::nullopt;
  }
  std::string name = target.filename().string();
  // A replaced binary shows as "lomvirad (deleted)".
  if (auto cut = name.find(" (deleted)"); cut != std::string::npos) name.resize(cut);
  return name;
}

bool IsOurProgram(int pid) {
  std::string err;
  auto self = ExeName("/proc/self/exe", &err);
  auto other = ExeName(fmt::format("/proc/{}/exe", pid), &err);
  return self && other && *self == *other;
}

[[noreturn]] void StopRunning(const Flags& f) {
  auto pid = quenkit::pidfile::ReadContents(f.pid_file);
  if (!pid) PlainFatal(fmt::format("failed to read pid file: {}", pid.error().message()));
  if (!quenkit::pidfile::IsRunning(*pid)) {
    PlainFatal("failed to send signal: os: process already finished");
  }
  std::string err;
  auto self = ExeName("/proc/self/exe", &err);
  auto other = ExeName(fmt::format("/proc/{}/exe", *pid), &err);
  if (!other) {
    PlainFatal(fmt::format("failed to find process: process {} cannot be checked: {}", *pid, err));
  }
  if (!self || *self != *other) {
    PlainFatal(fmt::format("refusing to stop process {}: it runs {}, not {}", *pid, *other,
                           self.value_or("lomvirad")));
  }
  if (::kill(*pid, SIGTERM) != 0) {
    PlainFatal(fmt::format("failed to send signal: {}", std::strerror(errno)));
  }
  Plain(fmt::format("Stop signal sent to process {}", *pid));
  std::exit(0);
}

void ReopenStdOnDevNull() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) PlainFatal(fmt::format("open /dev/null: {}", std::strerror(errno)));
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(fd, target) < 0) PlainFatal(fmt::format("dup2: {}", std::strerror(errno)));
  }
  if (fd > STDERR_FILENO) ::close(fd);
}

void WritePidFile(const std::string& file) {
  std::filesystem::path parent = std::filesystem::path(file).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  // Created here first so the folder gets 0755 (the writer would make it 0777).
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      PlainFatal(fmt::format("pid file error: create dir error: mkdir {}: {}", dir, ec.message()));
    }
    ::chmod(dir.c_str(), 0755);
  }
  if (auto old = quenkit::pidfile::ReadContents(file);
      old && *old != ::getpid() && quenkit::pidfile::IsRunning(*old) && !IsOurProgram(*old)) {
    Plain(fmt::format("pid file {} names process {}, which is not lomvirad: replacing it", file,
                      *old));
    std::filesystem::remove(file, ec);
  }
  if (auto r = quenkit::pidfile::Write(dir, file); !r) {
    PlainFatal(fmt::format("pid file error: {}", r.error().message()));
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

// Shared between the main thread and the signal watcher.
struct Shared {
  std::atomic<int> quit{0};
  std::mutex mu;
  std::condition_variable wake;  // ends a pause between cycles
  int signals = 0;               // counts signals, so a pause sees one that came meanwhile
  std::shared_ptr<const config::Config> current;
};

void WatchSignals(sigset_t set, Shared* shared, app::APIserver* server, std::string path) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      Plain("Received reload config command");
      auto loaded = config::LoadConfig(path);
      if (!loaded) {
        PlainFatal(fmt::format("App::Initialize load config error: {}", loaded.error().message()));
      }
      {
        std::lock_guard lock(shared->mu);
        shared->current = std::make_shared<const config::Config>(std::move(*loaded));
        ++shared->signals;
      }
    } else {
      Plain(fmt::format("Received signal: {}", SignalName(sig)));
      shared->quit.store(1);
      std::lock_guard lock(shared->mu);
      ++shared->signals;
    }
    shared->wake.notify_all();
    server->Stop();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = ParseFlags(argc, argv);
  if (flags.version) {
    std::printf("%s version %s\n", app::kProjectName.data(), app::VersionText().data());
    return 0;
  }
  if (flags.stop) StopRunning(flags);

  auto loaded = config::LoadConfig(flags.config);
  if (!loaded) {
    PlainFatal(fmt::format("App::Initialize load config error: {}", loaded.error().message()));
  }
  Shared shared;
  shared.current = std::make_shared<const config::Config>(std::move(*loaded));

  // Before any thread exists, so every thread inherits the mask and only the watcher takes
  // these signals.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    // A shell starts background jobs with SIGINT and SIGQUIT ignored; an ignored signal is
    // dropped before sigwait could see it.
    ::signal(s, SIG_DFL);
    sigaddset(&set, s);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed client connection must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: take all the kernel allows. The HTTP server caps its
  // connections below this limit, keeping room for outgoing calls and files.
  std::string fd_limit_text;
  if (auto fds = platform::http::RaiseFdLimit(); !fds) {
    fd_limit_text = fmt::format("Open-file limit not raised: {}", fds.error().message());
  } else {
    auto shown = [](uint64_t n) { return n == 0 ? std::string("unlimited") : std::to_string(n); };
    fd_limit_text = fds->before != fds->now ? fmt::format("Open-file limit raised from {} to {}",
                                                          shown(fds->before), shown(fds->now))
                                            : fmt::format("Open-file limit: {}", shown(fds->now));
  }

  auto server = std::make_unique<app::APIserver>(flags.config);
  if (flags.daemon) ReopenStdOnDevNull();
  Plain(fd_limit_text);
  if (!flags.no_pid_file) WritePidFile(flags.pid_file);

  std::thread(WatchSignals, set, &shared, server.get(), flags.config).detach();

  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
  while (shared.quit.load() != 1) {
    std::shared_ptr<const config::Config> cfg;
    int signals_before;
    {
      std::lock_guard lock(shared.mu);
      cfg = shared.current;
      signals_before = shared.signals;
    }
    if (auto r = server->Initialize(*cfg); !r) CycleFatal(r.error().message());
    log::Info("{}", fd_limit_text);  // in every cycle's log file too
    auto began = Clock::now();
    auto result = server->Run();
    auto served = Clock::now() - began;
    if (auto r = server->DeInitialize(); !r) CycleFatal(r.error().message());
    if (result.fatal) CycleFatal(result.error);
    if (served >= kHealthyCycle) pause = kFirstPause;
    if (!result.failed) continue;
    std::unique_lock lock(shared.mu);
    shared.wake.wait_for(lock, pause, [&] { return shared.signals != signals_before; });
    pause = std::min<Clock::duration>(pause * 2, kLongestPause);
  }

  if (!flags.no_pid_file) {
    std::error_code ec;
    std::filesystem::remove(flags.pid_file, ec);
    if (ec) PlainFatal(fmt::format("pid file error: {}", ec.message()));
  }
  // The watcher thread still waits for signals; end without unwinding it.
  std::fflush(stdout);
  std::_Exit(0);
}
