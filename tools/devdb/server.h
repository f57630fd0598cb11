// The TCP front: one thread per client connection, each reading whole messages and answering
// them through the dispatcher.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/devdb/commands.h"
#include "tools/devdb/error.h"

namespace devdb {

// The default of --max-connections.
constexpr size_t kDefaultMaxConnections = 1000;
// The default of --idle-timeout (seconds): a client silent this long is closed, so clients that
// connect and go quiet cannot hold the connection cap for ever. Drivers keep pooled
// connections far shorter than this, and reconnect when one was closed.
constexpr int kDefaultIdleTimeoutSeconds = 600;

class Server {
 public:
  // max_connections: clients served at once; one more is accepted and closed at once.
  // idle_timeout_seconds: a connection that sends nothing for this long is closed.
  Server(Dispatcher& dispatcher, size_t max_connections,
         int idle_timeout_seconds = kDefaultIdleTimeoutSeconds)
      : dispatcher_(dispatcher),
        max_connections_(max_connections),
        idle_timeout_seconds_(idle_timeout_seconds) {}
  ~Server();

  // Binds and listens; returns the port (the chosen one for port 0).
  Res<int> Listen(const std::string& bind, int port);
  // Accepts until Stop; then closes every connection and waits for their threads.
  void Serve();
  // Safe from any thread.
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Handle(Conn* conn);
  void Reap(bool all);

  Dispatcher& dispatcher_;
  size_t max_connections_;
  int idle_timeout_seconds_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex conns_mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  uint64_t next_conn_id_ = 0;  // accept thread only
};

}  // namespace devdb
