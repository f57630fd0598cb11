// For tests: a MongoDB server on loopback that completes the handshake and then never
// answers. It replies to hello (the driver's handshake and its monitor's checks) and reads every
// other command without a reply, keeping the connection open, as a stalled server does.
#pragma once

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::mongo::testing {

namespace silent_detail {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;

// Copies through memcpy because p can point at any offset in a message, where a direct int32 load
// could be misaligned. The bytes are taken in host order, which equals the wire's little-endian
// order on a little-endian host.
inline std::int32_t ReadI32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void PutI32(std::string& out, std::int32_t v) { out.append(reinterpret_cast<char*>(&v), 4); }

// One recv may deliver only part of a message, so this loops until n bytes have arrived. It gives
// false on a closed connection or an error, and true at once for n = 0, which is how a message
// with an empty body passes.
inline bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace silent_detail

// One thread accepts and each connection gets its own serving thread. Sockets stay open until the
// destructor, even after their serving thread has returned, so the client never sees a close
// before then.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the port is already known and the socket is listening, so Uri() can be used as
    // soon as the constructor returns.
    acceptor_ = std::thread([this] { Accept(); });
  }

  // The order matters. Shutting down the listener wakes the blocked accept, and joining the
  // acceptor means no connection or thread can be added afterwards. Shutting down each connection
  // then wakes its recv so the serving threads can be joined.
  ~SilentServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    // Closed only after the joins, so no serving thread can still be using a descriptor number
    // that the system has handed out again.
    for (int fd : connections_) ::close(fd);
  }

  std::string Uri() const {
    // directConnection=true keeps the driver on this one address instead of looking for other
    // members.
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?directConnection=true";
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // Recorded before its thread starts, so the destructor can always wake that thread.
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    for (;;) {
      std::uint8_t header[16];
      if (!silent_detail::ReadFull(fd, header, sizeof header)) return;
      const std::int32_t length = silent_detail::ReadI32(header);
      // The length counts the 16-byte header itself, so 16 means an empty body and anything less
      // is malformed. The upper bound is checked before the body is allocated.
      if (length < 16 || length > (48 << 20)) return;
      std::vector<std::uint8_t> body(static_cast<std::size_t>(length - 16));
      if (!silent_detail::ReadFull(fd, body.data(), body.size())) return;
      const std::int32_t request_id = silent_detail::ReadI32(header + 4);
      const std::int32_t opcode = silent_detail::ReadI32(header + 12);
      const std::uint8_t* doc = nullptr;
      if (opcode == silent_detail::kOpQuery) {
        // flags, full collection name, skip, limit, query
        const auto* name_end = std::memchr(body.data() + 4, 0, body.size() - 4);
        if (name_end == nullptr) return;
        // Steps over the name's terminating zero, then skip and limit at 4 bytes each. For
        // "admin.$cmd" the document starts at 4 + 10 + 1 + 8 = 23.
        doc = static_cast<const std::uint8_t*>(name_end) + 1 + 8;
      } else if (opcode == silent_detail::kOpMsg) {
        doc = body.data() + 5;  // flags, section kind 0
      } else {
        return;
      }
      // Five bytes is the smallest BSON document: a 4-byte length and a closing zero.
      if (doc + 5 > body.data() + body.size()) return;
      bson_t command;
      // The bson_t only views the bytes in body, so it must not outlive this pass of the loop.
      if (!bson_init_static(&command, doc, static_cast<std::size_t>(silent_detail::ReadI32(doc))))
        return;
      bson_iter_t it;
      if (!bson_iter_init(&it, &command) || !bson_iter_next(&it)) return;
      // The command's name is the first key of its document.
      const std::string name = bson_iter_key(&it);
      if (name != "hello" && name != "isMaster" && name != "ismaster") continue;  // silence
      const std::string reply = Hello(opcode, request_id);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  // Answers in the format of the request: a legacy query gets a 20-byte reply prefix before the
  // document, a message gets 5 bytes.
  static std::string Hello(std::int32_t opcode, std::int32_t response_to) {
    bson_t* hello = bson_new();
    BSON_APPEND_BOOL(hello, "helloOk", true);
    BSON_APPEND_BOOL(hello, "ismaster", true);
    BSON_APPEND_BOOL(hello, "isWritablePrimary", true);
    BSON_APPEND_INT32(hello, "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(hello, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(hello, "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(hello, "localTime", 0);
    BSON_APPEND_INT32(hello, "logicalSessionTimeoutMinutes", 30);
    BSON_APPEND_INT32(hello, "connectionId", 1);
    BSON_APPEND_INT32(hello, "minWireVersion", 0);
    BSON_APPEND_INT32(hello, "maxWireVersion", 13);
    BSON_APPEND_BOOL(hello, "readOnly", false);
    BSON_APPEND_DOUBLE(hello, "ok", 1.0);
    std::string payload;
    if (opcode == silent_detail::kOpQuery) {
      silent_detail::PutI32(payload, 0);  // response flags
      payload.append(8, '\0');            // cursor id
      silent_detail::PutI32(payload, 0);  // starting from
      silent_detail::PutI32(payload, 1);  // documents returned
    } else {
      payload.append(4, '\0');  // flags
      payload.push_back('\0');  // section kind 0
    }
    payload.append(reinterpret_cast<const char*>(bson_get_data(hello)), hello->len);
    bson_destroy(hello);
    std::string out;
    // The total includes the header: a 100-byte document sent as a message gives 16 + 5 + 100 =
    // 121.
    silent_detail::PutI32(out, static_cast<std::int32_t>(16 + payload.size()));
    silent_detail::PutI32(out, 1);
    // Echoes the request's id, by which the driver pairs a reply with its request.
    silent_detail::PutI32(out, response_to);
    silent_detail::PutI32(
        out, opcode == silent_detail::kOpQuery ? silent_detail::kOpReply : silent_detail::kOpMsg);
    return out + payload;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destroying thread sets it while the acceptor reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::mongo::testing
