/*
 * Runs the daemon binary as a child of the test and observes it from outside, through its files
 * and its exit status. A test picks a port, writes the YAML text to a configuration file,
 * constructs the process and polls the log until the address line appears. The constructor returns
 * right after the fork, so readiness has to be awaited separately. The exit status is collected
 * once and cached, and the destructor relies on that cache to decide whether there is still a
 * child to kill.
 */
#include "tests/support/daemon/daemon_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace testsupport {

// Binds to port 0, since the address is zero-initialised, lets the kernel choose a port and reads
// it back with getsockname. Closing the socket gives the port up again, so use it soon.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string DaemonConfig::Yaml() const {
  return fmt::format(
      "settings:\n"
      "  host: 127.0.0.1:{}\n"
      "  log_level: info\n"
      "  log_path: {}\n"
      "  share_folder: {}\n"
      "  jwt:\n"
      "    provider_secret_key: p\n"
      "    subscriber_secret_key: {}\n"
      "{}"
      "db_path: {}\n"
      "{}",
      port, log.string(), share.string(), kSubscriberKey, settings_extra, db_uri, extra);
}

// The log is read afresh on each poll, and a file that does not exist yet reads as "", so this may
// be called before the daemon has created it.
bool WaitListening(const std::filesystem::path& log, int port, std::chrono::milliseconds within) {
  const std::string line = fmt::format("listening on 127.0.0.1:{}", port);
  return Eventually([&] { return ReadFile(log).find(line) != std::string::npos; }, within);
}

DaemonProcess::DaemonProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                             std::string name, std::optional<std::pair<rlim_t, rlim_t>> fd_limit)
    : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
  std::vector<std::string> argv = {LOMVIRAD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string home = "HOME=" + (dir / "home").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (fd_limit) {
      rlimit l{fd_limit->first, fd_limit->second};
      // Exit code 126 marks a refused limit, 127 below a failed exec.
      if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(126);
    }
    std::vector<char*> cargv;
    // These pointers refer to the strings in argv, which must stay unchanged until execve.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The driver sets up shared-memory counters when the library loads, before main, and says
    // "Falling back to malloc for counters." on stderr when /dev/shm is short (a loaded test
    // machine): without them the streams hold only what the daemon itself wrote.
    std::vector<char*> env = {const_cast<char*>(home.c_str()), const_cast<char*>("TZ=UTC"),
                              const_cast<char*>("MONGOC_DISABLE_SHM=1"), nullptr};
    ::execve(cargv[0], cargv.data(), env.data());
    ::_exit(127);
  }
  // A pidfd becomes readable when the process ends, which lets Wait poll with a timeout.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

DaemonProcess::~DaemonProcess() {
  // A set status means the child was reaped and its pid may belong to another process, so no
  // signal is sent.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void DaemonProcess::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> DaemonProcess::Wait(std::chrono::milliseconds within) {
  // A child can be reaped once, so later calls answer from the cached status.
  if (status_) return status_;
  pollfd p{pidfd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  // An exit with code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace testsupport
