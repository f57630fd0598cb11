#include "tools/devdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tools/devdb/wire.h"

namespace devdb {

namespace {

// False at the end of the stream, on an error, and when the socket's receive time-out passes.
bool ReadFull(int fd, uint8_t* buf, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  const char* p = data.data();
  size_t len = data.size();
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Res<int> Server::Listen(const std::string& bind, int port) {
  if (::pipe2(wake_, O_CLOEXEC) != 0)
    return Err(kInternalError, std::string("pipe: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1) {
    return Err(kBadValue, "devdb: --bind needs an IPv4 address, not " + bind);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Err(kInternalError, std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Err(kInternalError,
               fmt::format("devdb: bind {}:{}: {}", bind, port, std::strerror(errno)));
  }
  if (::listen(listen_fd_, 512) != 0)
    return Err(kInternalError, std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void Server::Stop() {
  stopping_ = true;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

void Server::Reap(bool all) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all) ::shutdown((*it)->fd, SHUT_RDWR);
      if (all || (*it)->done) {
        finished.splice(finished.end(), conns_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void Server::Serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The time-out only paces the reaping of finished connections.
    int r = ::poll(fds, 2, 1000);
    Reap(false);
    if (stopping_) break;
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Every read of the connection waits at most the idle time-out; past it recv fails and
    // the connection ends (also one that stops in the middle of a message).
    timeval idle{idle_timeout_seconds_, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::lock_guard lock(conns_mu_);
    if (conns_.size() >= max_connections_) {
      fmt::print(stderr, "devdb: connection refused: {} connections are open (--max-connections)\n",
                 conns_.size());
      ::close(fd);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->id = ++next_conn_id_;
    Conn* raw = conn.get();
    try {
      raw->thread = std::thread([this, raw] { Handle(raw); });
    } catch (const std::system_error& e) {
      // Out of threads or memory for a stack: this client goes, the others stay served.
      fmt::print(stderr, "devdb: connection refused: no thread for it: {}\n", e.what());
      ::close(fd);
      continue;
    }
    conns_.push_back(std::move(conn));
  }
  Reap(true);
}

void Server::Handle(Conn* conn) {
  Dispatcher::BindConnection(conn->id);
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t header[kHeaderSize];
    if (!ReadFull(conn->fd, header, sizeof header)) break;
    int32_t len;
    std::memcpy(&len, header, 4);
    // A length outside what hello announced cannot be framed safely: drop the client.
    if (len < kHeaderSize || len > kMaxMessageSizeBytes) break;
    // The buffer grows with the bytes that arrive, not with the length a client declares: a
    // client that announces 48 MB and sends 100 bytes holds a few KiB.
    buf.assign(header, header + sizeof header);
    size_t want = static_cast<size_t>(len);
    bool complete = true;
    while (buf.size() < want) {
      size_t have = buf.size();
      size_t step = std::min(want - have, std::max<size_t>(have, 64 * 1024));
      buf.resize(have + step);
      if (!ReadFull(conn->fd, buf.data() + have, step)) {
        complete = false;
        break;
      }
    }
    if (!complete) break;
    bool close = false;
    std::string reply = HandleMessage(dispatcher_, buf.data(), buf.size(), &close);
    if (!reply.empty() && !WriteFull(conn->fd, reply)) break;
    if (close) break;
    if (buf.capacity() > (1u << 20)) std::vector<uint8_t>().swap(buf);  // give back big buffers
  }
  ::shutdown(conn->fd, SHUT_RDWR);
  // Its cursors go with it, as in MongoDB: nobody else can continue them.
  dispatcher_.CloseConnection(conn->id);
  conn->done = true;
}

}  // namespace devdb
