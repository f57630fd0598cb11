// Runs tools/devdb as a child process on a free loopback port, for tests of code that talks to
// MongoDB through the real driver.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "lib/platform/base/result.h"

namespace testsupport {

class DevdbProcess {
 public:
  // Starts devdb with `--port 0` (or the port of a Restart) and waits for its
  // "listening on HOST:PORT" line. A non-empty data_dir is passed as --data.
  static platform::Result<std::unique_ptr<DevdbProcess>> Start(std::string data_dir = "");

  DevdbProcess(const DevdbProcess&) = delete;
  DevdbProcess& operator=(const DevdbProcess&) = delete;
  ~DevdbProcess();  // SIGTERM, wait; SIGKILL after a deadline

  int port() const { return port_; }
  // "mongodb://127.0.0.1:PORT/?serverSelectionTimeoutMS=5000&connectTimeoutMS=5000"
  std::string uri() const;
  // Stops the server and starts it again on the same port and data dir.
  platform::Result<void> Restart();

 private:
  explicit DevdbProcess(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  platform::Result<void> Launch(int port);
  void Stop();

  std::string data_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
