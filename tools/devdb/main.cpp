// devdb: a MongoDB-compatible server for development and tests.
//   devdb --port 27017 [--bind 127.0.0.1] [--data DIR] [--max-connections N]
//         [--idle-timeout SECONDS]
// Prints "listening on HOST:PORT" on stdout when ready; logs go to stderr.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tools/devdb/commands.h"
#include "tools/devdb/server.h"
#include "tools/devdb/storage.h"

namespace {

int Usage() {
  fmt::print(stderr,
             "usage: devdb --port PORT [--bind ADDRESS] [--data DIR] [--max-connections N] "
             "[--idle-timeout SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bind = "127.0.0.1";
  std::string data;
  int port = 27017;
  size_t max_connections = devdb::kDefaultMaxConnections;
  int idle_timeout = devdb::kDefaultIdleTimeoutSeconds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (*end != 0 || p < 0 || p > 65535) return Usage();
      port = static_cast<int>(p);
    } else if (a == "--bind") {
      bind = v;
    } else if (a == "--data") {
      data = v;
    } else if (a == "--max-connections") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end != 0 || n < 1 || n > 1000000) return Usage();
      max_connections = static_cast<size_t>(n);
    } else if (a == "--idle-timeout") {
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (*end != 0 || n < 1 || n > 86400 * 365) return Usage();
      idle_timeout = static_cast<int>(n);
    } else {
      return Usage();
    }
  }

  // Signals are taken by one thread with sigwait; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  devdb::Storage storage(data);
  if (auto r = storage.LoadAll(); !r) {
    fmt::print(stderr, "devdb: loading {}: {}\n", data, r.error().message);
    return 1;
  }
  devdb::Dispatcher dispatcher(storage);
  devdb::Server server(dispatcher, max_connections, idle_timeout);
  auto listening = server.Listen(bind, port);
  if (!listening) {
    fmt::print(stderr, "{}\n", listening.error().message);
    return 1;
  }
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    fmt::print(stderr, "devdb: stopping on signal {}\n", sig);
    server.Stop();
  });
  fmt::print("listening on {}:{}\n", bind, *listening);
  std::fflush(stdout);
  server.Serve();
  storage.CloseAll();
  // The signal thread has returned once Serve has; without a signal Serve never returns.
  signals.join();
  return 0;
}
