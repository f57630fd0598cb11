// Deadlines against a server that completes the handshake and then never answers: every call
// must end with the deadline (or the operation time-out), retries and pool waits included. The
// pools here have a long operation time-out, so a call that only stopped at that time-out would
// report the driver's socket error instead of the deadline, long after the test's deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <bson/bson.h>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/mongo/gridfs.h"

namespace platform::mongo {
namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;

std::int32_t ReadI32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutI32(std::string& out, std::int32_t v) { out.append(reinterpret_cast<char*>(&v), 4); }

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Answers hello (the handshake and the monitor's checks) and nothing else: every other command
// is read and left without a reply, the connection kept open.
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
    acceptor_ = std::thread([this] { Accept(); });
  }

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
    for (int fd : connections_) ::close(fd);
  }

  std::string Uri() const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?directConnection=true";
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    for (;;) {
      std::uint8_t header[16];
      if (!ReadFull(fd, header, sizeof header)) return;
      const std::int32_t length = ReadI32(header);
      if (length < 16 || length > (48 << 20)) return;
      std::vector<std::uint8_t> body(static_cast<std::size_t>(length - 16));
      if (!ReadFull(fd, body.data(), body.size())) return;
      const std::int32_t request_id = ReadI32(header + 4);
      const std::int32_t opcode = ReadI32(header + 12);
      const std::uint8_t* doc = nullptr;
      if (opcode == kOpQuery) {
        // flags, full collection name, skip, limit, query
        const auto* name_end = std::memchr(body.data() + 4, 0, body.size() - 4);
        if (name_end == nullptr) return;
        doc = static_cast<const std::uint8_t*>(name_end) + 1 + 8;
      } else if (opcode == kOpMsg) {
        doc = body.data() + 5;  // flags, section kind 0
      } else {
        return;
      }
      if (doc + 5 > body.data() + body.size()) return;
      bson_t command;
      if (!bson_init_static(&command, doc, static_cast<std::size_t>(ReadI32(doc)))) return;
      bson_iter_t it;
      if (!bson_iter_init(&it, &command) || !bson_iter_next(&it)) return;
      const std::string name = bson_iter_key(&it);
      if (name != "hello" && name != "isMaster" && name != "ismaster") continue;  // silence
      const std::string reply = Hello(opcode, request_id);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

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
    if (opcode == kOpQuery) {
      PutI32(payload, 0);       // response flags
      payload.append(8, '\0');  // cursor id
      PutI32(payload, 0);       // starting from
      PutI32(payload, 1);       // documents returned
    } else {
      payload.append(4, '\0');  // flags
      payload.push_back('\0');  // section kind 0
    }
    payload.append(reinterpret_cast<const char*>(bson_get_data(hello)), hello->len);
    bson_destroy(hello);
    std::string out;
    PutI32(out, static_cast<std::int32_t>(16 + payload.size()));
    PutI32(out, 1);
    PutI32(out, response_to);
    PutI32(out, opcode == kOpQuery ? kOpReply : kOpMsg);
    return out + payload;
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

// The default operation time-out is long enough that a call bounded only by it would outlast
// the test's deadline by far.
std::shared_ptr<ClientPool> PoolFor(const SilentServer& server,
                                    const PoolOptions& options = {.operation_timeout = 60s}) {
  auto pool = ClientPool::Create(server.Uri(), options);
  EXPECT_TRUE(pool.has_value()) << pool.error().message();
  return *pool;
}

Document Doc(std::string_view json) { return *Document::FromJson(json); }

template <class T>
Error ErrorOf(const Result<T>& r) {
  if (r) return Error("unexpected success");
  return r.error();
}

TEST(MongoDeadline, EveryCallEndsWithTheCallersDeadline) {
  SilentServer server;
  auto pool = PoolFor(server);
  const Collection coll = pool->database("ott").collection("subscribers");
  struct Case {
    const char* name;
    std::function<Error(const Deadline&)> call;
  };
  const Case cases[] = {
      {"ping", [&](const Deadline& d) { return ErrorOf(pool->Ping(d)); }},
      {"command",
       [&](const Deadline& d) {
         return ErrorOf(pool->database("ott").RunCommand(d, Doc(R"({"buildInfo": 1})")));
       }},
      {"find one", [&](const Deadline& d) { return ErrorOf(coll.FindOne(d, View())); }},
      {"cursor",
       [&](const Deadline& d) {
         auto cursor = coll.Find(d, View());
         while (cursor.Next()) {
         }
         return ErrorOf(cursor.status());
       }},
      {"insert", [&](const Deadline& d) { return ErrorOf(coll.InsertOne(d, Doc(R"({"a": 1})"))); }},
      {"update",
       [&](const Deadline& d) {
         return ErrorOf(coll.UpdateOne(d, View(), Doc(R"({"$set": {"a": 2}})")));
       }},
      {"count", [&](const Deadline& d) { return ErrorOf(coll.CountDocuments(d, View())); }},
      {"file download",
       [&](const Deadline& d) {
         return ErrorOf(pool->database("ott").bucket().DownloadByName(d, "x"));
       }},
  };
  for (const Case& c : cases) {
    const Error e = c.call(Deadline::After(300ms));
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << c.name << ": " << e.message();
    EXPECT_EQ(e.message(), "context deadline exceeded") << c.name;
  }
}

TEST(MongoDeadline, TheOperationTimeOutBoundsACallWithoutDeadline) {
  SilentServer server;
  auto pool = PoolFor(server, {.operation_timeout = 300ms});
  auto found = pool->database("ott").collection("subscribers").FindOne({}, View());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(found.error().message(), "context deadline exceeded");
}

TEST(MongoDeadline, WaitingForAFreeConnectionEndsWithTheDeadline) {
  SilentServer server;
  // Far beyond the test's time limit: only the deadline can end the wait.
  auto pool = PoolFor(server, {.max_pool_size = 1, .operation_timeout = 1h});
  auto held = pool->Acquire();
  ASSERT_TRUE(held) << held.error().message();
  auto second = pool->Acquire(Deadline::After(300ms));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(second.error().message(), "mongo: no pooled connection became free in time");
  // The connection handed back is free again at once.
  held = Result<Client>(std::unexpected(Error("released")));
  EXPECT_TRUE(pool->Acquire(Deadline::After(300ms)));
}

}  // namespace
}  // namespace platform::mongo
