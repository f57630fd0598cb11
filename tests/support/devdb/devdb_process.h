// Runs tools/devdb as a child process on a free loopback port, for tests of code that talks to
// MongoDB through the real driver.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"

namespace testsupport {

struct DevdbOptions {
  std::string data_dir;                 // passed as --data when not empty
  std::vector<std::string> extra_args;  // more flags, e.g. {"--max-connections", "4"}
  uint64_t address_space_limit = 0;     // RLIMIT_AS of the server in bytes; 0: inherited
  // RLIMIT_FSIZE in bytes (0: inherited): writes past it fail with EFBIG (SIGXFSZ ignored).
  uint64_t file_size_limit = 0;
  std::string stderr_path;  // the server's stderr goes to this file when set
};

class DevdbProcess {
 public:
  // Starts devdb with `--port 0` (or the port of a Restart) and waits for its
  // "listening on HOST:PORT" line. A non-empty data_dir is passed as --data.
  static platform::Result<std::unique_ptr<DevdbProcess>> Start(std::string data_dir = "");
  static platform::Result<std::unique_ptr<DevdbProcess>> StartWith(DevdbOptions options);

  DevdbProcess(const DevdbProcess&) = delete;
  DevdbProcess& operator=(const DevdbProcess&) = delete;
  ~DevdbProcess();  // SIGTERM, wait; SIGKILL after a deadline

  int port() const { return port_; }
  // "mongodb://127.0.0.1:PORT/?serverSelectionTimeoutMS=5000&connectTimeoutMS=5000"
  std::string uri() const;
  // Stops the server and starts it again on the same port and data dir.
  platform::Result<void> Restart();
  // Whether the server process has ended (crashed or exited) on its own.
  bool Exited();

 private:
  explicit DevdbProcess(DevdbOptions options) : options_(std::move(options)) {}
  platform::Result<void> Launch(int port);
  void Stop();

  DevdbOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
