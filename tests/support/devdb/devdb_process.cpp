/*
 * Starts the database server as a child, learns its port from the line it prints on a pipe, and
 * stops it again. Both the first start and a restart go through Launch, which returns success only
 * after the ready line was parsed; its failures after the fork stop the child first. The pid is
 * the shared state: a positive value means a child that may still need signalling and reaping, and
 * Stop and Exited set it to -1 once done. The port outlives a stop, which is what lets a restart
 * reuse it.
 */
#include "tests/support/devdb/devdb_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

// A cold start under a loaded CI machine (sanitizers, many test binaries) can take a while.
constexpr auto kStartDeadline = std::chrono::seconds(30);
// Time a stopping server gets to flush its data before it is killed.
constexpr auto kStopDeadline = std::chrono::seconds(10);

// Clamped at 0 because poll takes a negative timeout as "wait for ever". A remainder under one
// millisecond is cut to 0 and counts as expired.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the child to exit until the deadline; true when it was reaped.
bool WaitExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for instance because it was already
    // reaped, so it counts as exited.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (pidfd >= 0) close(pidfd);
      return true;
    }
    int left = MillisLeft(deadline);
    if (left == 0) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      // The result is not needed: on exit, timeout or interruption the loop asks waitpid again.
      poll(&p, 1, left);
    } else {
      // No pidfd (old kernel): re-check the child at a short interval until the deadline.
      pollfd none{-1, 0, 0};
      // With no descriptors poll is a plain sleep: 500 ms left sleeps 20, 7 ms left sleeps 7.
      poll(&none, 0, left < 20 ? left : 20);
    }
  }
}

}  // namespace

platform::Result<std::unique_ptr<DevdbProcess>> DevdbProcess::Start(std::string data_dir) {
  DevdbOptions o;
  o.data_dir = std::move(data_dir);
  return StartWith(std::move(o));
}

platform::Result<std::unique_ptr<DevdbProcess>> DevdbProcess::StartWith(DevdbOptions options) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<DevdbProcess> p(new DevdbProcess(std::move(options)));
  if (auto r = p->Launch(0); !r) return platform::Fail(r.error());
  return p;
}

DevdbProcess::~DevdbProcess() { Stop(); }

std::string DevdbProcess::uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) +
         "/?serverSelectionTimeoutMS=5000&connectTimeoutMS=5000";
}

// Stop leaves port_ alone, so the new server gets the old port and URIs handed out earlier stay
// valid.
platform::Result<void> DevdbProcess::Restart() {
  Stop();
  return Launch(port_);
}

platform::Result<void> DevdbProcess::Launch(int port) {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of other programs the test starts; a stray copy of the
  // write end would hold back the end-of-file that reveals a dead server. The dup2 copy on stdout
  // does not carry the flag and survives the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return platform::Fail(std::string("devdb: pipe: ") + std::strerror(errno));
  }
  std::vector<std::string> args = {LOMVIRA_DEVDB_PATH, "--port", std::to_string(port), "--bind",
                                   "127.0.0.1"};
  if (!options_.data_dir.empty()) {
    args.push_back("--data");
    args.push_back(options_.data_dir);
  }
  for (const auto& a : options_.extra_args) args.push_back(a);
  int err_fd = -1;
  if (!options_.stderr_path.empty()) {
    // O_APPEND keeps the output of earlier runs across a Restart.
    err_fd = open(options_.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err_fd < 0) {
      close(fds[0]);
      close(fds[1]);
      return platform::Fail("devdb: open " + options_.stderr_path + ": " + std::strerror(errno));
    }
  }
  rlimit as{options_.address_space_limit, options_.address_space_limit};
  rlimit fsize{options_.file_size_limit, options_.file_size_limit};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on. Building it now
  // also keeps allocation out of the child.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // fork + exec rather than posix_spawn: the child asks to be stopped when the test process
  // dies, so a crashed or killed test leaves no server behind. Only async-signal-safe calls
  // run between fork and exec.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    if (err_fd >= 0) close(err_fd);
    return platform::Fail(std::string("devdb: fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    // The kernel ties this signal to the thread that forked, so start the server from a thread
    // that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    if (as.rlim_cur != 0) setrlimit(RLIMIT_AS, &as);
    if (fsize.rlim_cur != 0) {
      // An ignored signal stays ignored across execve, so the server sees a failed write instead
      // of being killed.
      signal(SIGXFSZ, SIG_IGN);
      setrlimit(RLIMIT_FSIZE, &fsize);
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  // While the parent held a write end, read below would never report end-of-file after the child's
  // death.
  close(fds[1]);
  if (err_fd >= 0) close(err_fd);
  // Set before the wait so that Stop can reach the child on the failure paths below.
  pid_ = pid;

  // Only the ready line is written to stdout; logs go to stderr, which the test inherits.
  auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  std::string out;
  constexpr std::string_view kReady = "listening on ";
  for (;;) {
    auto nl = out.find('\n');
    if (nl != std::string::npos) {
      std::string line = out.substr(0, nl);
      auto at = line.find(kReady);
      auto colon = line.rfind(':');
      if (at != std::string::npos && colon != std::string::npos && colon > at) {
        port_ = std::atoi(line.c_str() + colon + 1);
        close(fds[0]);
        if (port_ <= 0) break;
        return platform::Ok();
      }
      // Some other line: drop it and look for another complete one already buffered before reading
      // more.
      out.erase(0, nl + 1);
      continue;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int left = MillisLeft(deadline);
    if (left == 0 || poll(&pfd, 1, left) <= 0) {
      close(fds[0]);
      Stop();
      return platform::Fail("devdb: no \"listening on\" line before the start deadline",
                            platform::ErrorKind::kTimeout);
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      close(fds[0]);
      Stop();
      return platform::Fail("devdb: " + args[0] + " exited before it was listening",
                            platform::ErrorKind::kUnavailable);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  Stop();
  return platform::Fail("devdb: unreadable \"listening on\" line: " + out);
}

// Reaps the child if it has ended and forgets the pid, so a later Stop cannot signal a process
// that got the same number.
bool DevdbProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

// Does nothing without a child, so it can be called repeatedly and after a failed launch.
void DevdbProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitExit(pid_, std::chrono::steady_clock::now() + kStopDeadline)) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught; this second wait is there to reap the child.
    WaitExit(pid_, std::chrono::steady_clock::now() + kStopDeadline);
  }
  pid_ = -1;
}

}  // namespace testsupport
