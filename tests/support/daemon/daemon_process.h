// lomvirad as a child process for end-to-end tests, started the way scripts/run starts it: a
// configuration written for the test, HOME set to a folder of the test (the runtime folder and
// brand file live under it), stdout and stderr into files.
//
//   testsupport::DaemonConfig c;
//   c.port = testsupport::FreePort();
//   c.log = dir / "lomvirad.log";
//   c.share = LOMVIRA_SHARE_DIR;
//   c.db_uri = devdb->uri();
//   std::ofstream(dir / "lomvirad.conf") << c.Yaml();
//   testsupport::DaemonProcess d(dir, {"--config", (dir / "lomvirad.conf").string(),
//                                      "--no-pid-file"});
//   ASSERT_TRUE(testsupport::WaitListening(c.log, c.port));
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A loopback port that was free a moment ago.
int FreePort();

// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Polls `f` until it is true or `within` has passed; whether it became true.
template <class F>
bool Eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the deadline bounds it
  }
  return true;
}

// A daemon configuration of the tests: listen on 127.0.0.1:port, log into `log`, the share
// folder `share`, fixed JWT keys, the database `db_uri`. `settings_extra` is appended to the
// settings section as it stands (indented two spaces), `extra` after the last top-level key.
struct DaemonConfig {
  int port = 0;
  std::filesystem::path log;
  std::filesystem::path share;
  std::string db_uri;
  std::string settings_extra;
  std::string extra;
  static constexpr const char* kSubscriberKey = "s";
  std::string Yaml() const;
};

// Waits for the daemon's "listening on 127.0.0.1:PORT" line in its log (said once the address
// is bound); whether it came within `within`.
bool WaitListening(const std::filesystem::path& log, int port,
                   std::chrono::milliseconds within = std::chrono::seconds(20));

// One run of lomvirad with `args`; HOME is dir/home, stdout and stderr go to dir/<name>.out and
// dir/<name>.err. `fd_limit`, when given, sets the child's soft and hard open-file limits (soft
// first). The destructor kills a daemon still running.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& dir, std::vector<std::string> args,
                std::string name = "d",
                std::optional<std::pair<rlim_t, rlim_t>> fd_limit = std::nullopt);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status (128 + signal when killed), or nullopt when it still runs after `within`.
  std::optional<int> Wait(std::chrono::milliseconds within = std::chrono::seconds(20));
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
