#include "lib/platform/http/server.h"

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/platform/http/router.h"
#include "lib/platform/http/test_support.h"

namespace platform::http {
namespace {

using test::CurlOptions;
using test::RawConn;

struct Counters {
  test::Waiter waiter;
  uint64_t connections = 0, online = 0, requests = 0, closed = 0;
  void OnState(const ConnInfo&, ConnState s) {
    waiter.Notify([&] {
      switch (s) {
        case ConnState::kNew:
          ++connections;
          ++online;
          break;
        case ConnState::kActive:
          ++requests;
          break;
        case ConnState::kHijacked:
          --online;
          break;
        case ConnState::kClosed:
          --online;
          ++closed;
          break;
        case ConnState::kIdle:
          break;
      }
    });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions o = {}) {
    o.address = "127.0.0.1:0";
    o.io_threads = 2;
    if (o.worker_threads == ServerOptions{}.worker_threads) o.worker_threads = 4;
    o.on_conn_state = [this](const ConnInfo& i, ConnState s) { counters_.OnState(i, s); };
    o.error_log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      errors_.emplace_back(line);
      log_cv_.notify_all();
    };
    auto s = Server::Create(o, std::move(h));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(1));
  }
  // After connections at the cap have ended: their slots are freed as they unwind, a little
  // after they report closed, so a new connection may still be turned away for a moment.
  test::Reply GetOnceThereIsRoom(std::string_view path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    test::Reply r;
    do {
      r = test::Get(Url(path));
    } while (r.status != 200 && std::chrono::steady_clock::now() < deadline);
    return r;
  }

  Counters counters_;
  std::unique_ptr<Server> server_;
  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::vector<std::string> errors_;
};

Handler Echo() {
  return [](Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain");
    w.SetHeader("X-Path", r.path);
    w.SetHeader("X-Query", r.raw_query);
    w.SetHeader("X-Host", r.host);
    w.SetHeader("X-Peer", r.remote_addr);
    w.SetHeader("X-Method", r.method);
    (void)w.Write(r.body);
  };
}

TEST_F(ServerTest, ServesRequestFacadeAndKeepAliveCounters) {
  StartServer(Echo());
  {
    test::Curl curl;
    for (int i = 0; i < 3; ++i) {
      auto r = curl.Do(Url("/a%20b/c?x=1&y=%20"),
                       test::Opt("POST", "hello " + std::to_string(i), {"Host: Example.COM:81"}));
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "hello " + std::to_string(i));
      EXPECT_EQ(r.Header("X-Path"), "/a b/c");
      EXPECT_EQ(r.Header("X-Query"), "x=1&y=%20");
      EXPECT_EQ(r.Header("X-Host"), "Example.COM:81");
      EXPECT_EQ(r.Header("X-Method"), "POST");
      EXPECT_EQ(r.Header("X-Peer").rfind("127.0.0.1:", 0), 0u) << r.Header("X-Peer");
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    }
    std::lock_guard lock(counters_.waiter.mu());
    EXPECT_EQ(counters_.connections, 1u);
    EXPECT_EQ(counters_.requests, 3u);
    EXPECT_EQ(counters_.online, 1u);
  }
  EXPECT_TRUE(counters_.waiter.WaitFor([&] { return counters_.online == 0; }));
}

TEST_F(ServerTest, RouterRepliesOverTheWire) {
  static Router router;  // outlives the server's handler
  router.Handle({"GET", "POST"}, "/x", Echo());
  StartServer(router.AsHandler());
  auto nf = test::Get(Url("/nope"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found");
  EXPECT_EQ(nf.Header("Content-Type"), "text/plain; charset=utf-8");
  auto na = test::Get(Url("/x"), test::Opt("DELETE"));
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.Headers("Allow"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(na.body, "");
}

TEST_F(ServerTest, BadInputGetsTheRightReplyAndCloses) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  o.max_header_bytes = 2000;
  StartServer(Echo(), o);
  struct Case {
    std::string name, request, status_line;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"declared body over limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked body over limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("3e8\r\n") +
           std::string(1000, 'a') + "\r\n3e8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"broken chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->port());
    conn.Send(c.request);
    std::string reply = conn.ReadAll();  // ends: the server closed the connection
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.name;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
  }
  // The server still serves.
  EXPECT_EQ(test::Get(Url("/ok")).status, 200);
}

// The header store keeps each field's length in 16 bits: a longer field is an oversized
// header, not an exception that ends the process.
TEST_F(ServerTest, FieldsPastTheHeaderStoreGet431) {
  StartServer(Echo());  // the default 1 MiB header limit
  struct Case {
    size_t value_bytes;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {65533, "HTTP/1.1 200 OK"},
      {65534, "HTTP/1.1 431 Request Header Fields Too Large"},
      {70000, "HTTP/1.1 431 Request Header Fields Too Large"},
      {1024 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->port());
    conn.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
              std::string(c.value_bytes, 'a') + "\r\n\r\n");
    std::string reply = conn.ReadAll();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.value_bytes;
  }
  // A name as long is refused the same way.
  RawConn named(server_->port());
  named.Send("GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n");
  std::string reply = named.ReadAll();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(test::Get(Url("/fresh")).status, 200);
}

// Only a lone final "chunked" frames a body; any other Transfer-Encoding is refused with 400
// and the connection closed, so the bytes behind it are never read as another request.
TEST_F(ServerTest, TransferEncodingOtherThanChunkedIsRefused) {
  StartServer(Echo());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::string te : {"chunked, identity", "identity", "gzip", "xchunked", "\"chunked\"",
                         "gzip, chunked", "chunked, chunked", ""}) {
    RawConn conn(server_->port());
    conn.Send("POST /first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" +
              smuggled);
    std::string reply = conn.ReadAll();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request") << te;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << te;
    EXPECT_EQ(reply.find("/smuggled"), std::string::npos) << te;
  }
  struct Case {
    std::string name, request, status_line;
  };
  const std::vector<Case> cases = {
      {"chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"letter case",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked \r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->port());
    conn.Send(c.request.substr(0, c.request.find("\r\n\r\n")) + "\r\nConnection: close" +
              c.request.substr(c.request.find("\r\n\r\n")));
    std::string reply = conn.ReadAll();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.name;
  }
}

TEST_F(ServerTest, RouteGroupsHaveTheirOwnBodyLimit) {
  Router router;
  auto json = router.Group("/json", {}).MaxBodyBytes(10);
  json.Post("/in", Echo());
  router.Post("/upload", Echo());
  ServerOptions o;
  o.max_body_bytes = 1000;
  o.max_body_bytes_for = router.BodyLimits();
  StartServer(router.AsHandler(), o);
  struct Case {
    std::string name, path, head, body, status_line;
  };
  auto chunked = [](const std::string& data) {
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", data.size(), data);
  };
  const std::vector<Case> cases = {
      {"at the group's limit", "/json/in", "Content-Length: 10\r\n", std::string(10, 'a'),
       "HTTP/1.1 200 OK"},
      {"declared past it", "/json/in", "Content-Length: 11\r\n", std::string(11, 'a'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunked past it", "/json/in", "Transfer-Encoding: chunked\r\n",
       chunked(std::string(11, 'a')), "HTTP/1.1 413 Request Entity Too Large"},
      {"no group limit", "/upload", "Content-Length: 11\r\n", std::string(11, 'a'),
       "HTTP/1.1 200 OK"},
      {"the server's limit still holds", "/upload", "Content-Length: 1001\r\n",
       std::string(1001, 'a'), "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->port());
    conn.Send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + c.head + "\r\n" +
              c.body);
    std::string reply = conn.ReadAll();
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.name;
  }
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosed) {
  ServerOptions o;
  o.max_connections = 2;
  StartServer(Echo(), o);
  auto first = std::make_unique<RawConn>(server_->port());
  RawConn second(server_->port());
  ASSERT_TRUE(counters_.waiter.WaitFor([&] { return counters_.connections == 2; }));
  RawConn third(server_->port());
  EXPECT_EQ(third.ReadAll(), "");  // closed without a reply
  second.Send("GET /still HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(second.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
  {
    std::lock_guard lock(counters_.waiter.mu());
    EXPECT_EQ(counters_.connections, 2u);  // the third never became one
  }
  // Once connections have ended there is room again.
  first.reset();
  auto r = GetOnceThereIsRoom("/again");
  EXPECT_EQ(r.status, 200) << r.error;
}

// Lowers the process's soft open-file limit for one test.
class FdLimitFor {
 public:
  explicit FdLimitFor(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FdLimitFor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(ConnectionCapTest, KeepsTheReserveBelowTheFdLimit) {
  struct Case {
    size_t configured;
    uint64_t fd_limit, want;
  };
  const std::vector<Case> cases = {
      {20000, 20000, 20000 - kFdReserve},
      {20000, 1048576, 20000},
      {0, 4096, 4096 - kFdReserve},
      {20000, 0, 20000},
      {20000, 300, 75},
      {0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCap(c.configured, c.fd_limit), c.want) << c.configured << " " << c.fd_limit;
  }
}

// At a low open-file limit the cap engages before descriptors run out: a connection past it is
// closed at once, the ones held are still served, and room returns when they end.
TEST_F(ServerTest, CapFollowsALoweredFdLimit) {
  FdLimitFor limit(320);  // a cap of 80: a quarter, more than the 64 the reserve leaves
  ASSERT_TRUE(limit.ok());
  StartServer(Echo());  // the default cap of 20,000 is far past this limit
  // Plain sockets: a RawConn holds an I/O context's descriptors besides its socket.
  auto first = std::make_unique<RawConn>(server_->port());
  std::vector<int> held;
  for (int i = 1; i < 80; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    held.push_back(fd);
  }
  ASSERT_TRUE(counters_.waiter.WaitFor([&] { return counters_.connections == 80; }));
  RawConn over(server_->port());
  over.Send("GET /over HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(over.ReadAll(), "");  // closed without a reply
  first->Send("GET /held HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = first->ReadAll();
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  first.reset();
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(counters_.waiter.WaitFor([&] { return counters_.online == 0; }));
  auto r = GetOnceThereIsRoom("/again");
  EXPECT_EQ(r.status, 200) << r.error;
}

// Out of descriptors, accepting fails and is retried; the error is reported at most once a
// second, and the next report counts the failures in between.
TEST_F(ServerTest, AcceptErrorsAreReportedOnceASecond) {
  StartServer(Echo());
  RawConn waiting(server_->port() /* connected below, once no descriptor is left */, false);
  {
    FdLimitFor none(3);  // only the standard streams fit
    ASSERT_TRUE(none.ok());
    waiting.Connect();
    std::unique_lock lock(log_mu_);
    log_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return errors_.size() >= 2; });
  }
  std::vector<std::string> errors;
  {
    std::lock_guard lock(log_mu_);
    errors = errors_;
  }
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "http: Accept error: Too many open files; retrying");
  EXPECT_THAT(errors[1], ::testing::MatchesRegex(
                             "http: Accept error: Too many open files; retrying \\([1-9][0-9]* "
                             "more since the last report\\)"));
  // With descriptors back, the connection that waited is served.
  waiting.Send("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(waiting.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, ExpectContinueAndHttp10) {
  StartServer(Echo());
  std::string big(5000, 'b');
  auto r = test::Get(Url("/"), test::Opt("POST", big, {"Expect: 100-continue"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, big);

  RawConn conn(server_->port());
  conn.Send("GET /ten HTTP/1.0\r\n\r\n");
  std::string reply = conn.ReadAll();
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, StreamsLargeAndFlushedBodiesChunked) {
  StartServer([](Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/octet-stream");
    if (r.path == "/flush") {
      (void)w.Write("first;");
      EXPECT_TRUE(w.Flush());
      (void)w.Write("second");
      return;
    }
    for (int i = 0; i < 100; ++i)
      (void)w.Write(std::string(10000, static_cast<char>('a' + i % 26)));
  });
  auto big = test::Get(Url("/big"));
  ASSERT_EQ(big.body.size(), 1000000u);
  EXPECT_EQ(big.body[0], 'a');
  EXPECT_EQ(big.body[999999], 'a' + 99 % 26);
  EXPECT_EQ(big.Header("Transfer-Encoding"), "chunked");
  auto flushed = test::Get(Url("/flush"));
  EXPECT_EQ(flushed.body, "first;second");
  EXPECT_EQ(flushed.Header("Transfer-Encoding"), "chunked");
}

// A handler that announces the length of a large body (a file) keeps it: the body goes out
// unframed, and the connection stays usable. One that sends fewer or more bytes than it
// announced cannot leave the connection in a state the peer misreads: it is closed.
TEST_F(ServerTest, LargeBodiesWithTheirOwnLengthKeepIt) {
  StartServer([](Request& r, ResponseWriter& w) {
    std::size_t announced = 200000, sent = 200000;
    if (r.path == "/short") sent = 150000;
    if (r.path == "/long") sent = 250000;
    w.SetHeader("Content-Length", std::to_string(announced));
    for (std::size_t done = 0; done < sent; done += 10000) {
      (void)w.Write(std::string(10000, static_cast<char>('a' + done / 10000 % 26)));
    }
  });
  auto exact = test::Get(Url("/exact"));
  ASSERT_EQ(exact.body.size(), 200000u);
  EXPECT_EQ(exact.Header("Content-Length"), "200000");
  EXPECT_EQ(exact.Header("Transfer-Encoding"), "");
  EXPECT_EQ(exact.body[199999], 't');

  for (std::string path : {"/short", "/long"}) {
    RawConn conn(server_->port());
    conn.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /exact HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = conn.ReadAll();
    auto head_end = all.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << path;
    EXPECT_NE(all.find("Content-Length: 200000"), std::string::npos) << path;
    // The body never runs past what was announced, and no second reply follows it.
    EXPECT_LE(all.size() - head_end - 4, 200000u) << path;
    EXPECT_EQ(all.find("HTTP/1.1", head_end), std::string::npos) << path;
  }
}

TEST_F(ServerTest, HeadAndNoBodyStatuses) {
  StartServer([](Request& r, ResponseWriter& w) {
    if (r.path == "/204") {
      w.WriteHeader(204);
      (void)w.Write("ignored");
      return;
    }
    w.SetHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
    (void)w.Write("twelve bytes");
  });
  auto head = test::Get(Url("/"), test::Opt("HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "12");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Set-Cookie"), "");
  auto none = test::Get(Url("/204"));
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.Header("Content-Length"), "");
}

TEST_F(ServerTest, ThrowingHandlerGets500AndIsLogged) {
  StartServer([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  auto r = test::Get(Url("/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error");
  std::lock_guard lock(log_mu_);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("boom"), std::string::npos);
}

TEST_F(ServerTest, IdleAndSlowClientsHoldNoWorkerAndTimeOut) {
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(200);
  o.header_read_timeout = std::chrono::milliseconds(200);
  StartServer(Echo(), o);
  RawConn idle(server_->port());
  RawConn slow(server_->port());
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its header
  // Both are closed by the server without a reply; meanwhile others are served.
  EXPECT_EQ(test::Get(Url("/")).status, 200);
  EXPECT_EQ(idle.ReadAll(), "");
  EXPECT_EQ(slow.ReadAll(), "");
}

TEST_F(ServerTest, GracefulShutdownLetsInFlightRequestsFinish) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  StartServer([&](Request&, ResponseWriter& w) {
    entered.set_value();
    released.wait();
    (void)w.Write("finished");
  });
  RawConn idle(server_->port());  // waiting for a request: closed at once
  auto inflight = std::async(std::launch::async, [&] { return test::Get(Url("/slow")); });
  entered.get_future().wait();
  uint16_t port = server_->port();
  auto shutdown =
      std::async(std::launch::async, [&] { server_->Shutdown(std::chrono::seconds(10)); });
  EXPECT_EQ(idle.ReadAll(), "");
  release.set_value();
  auto r = inflight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Header("Connection"), "close");
  shutdown.get();
  EXPECT_NE(test::Get("http://127.0.0.1:" + std::to_string(port) + "/").error, "");
}

// Handlers that block until the test releases them; every other path answers at once.
struct Blocker {
  test::Waiter waiter;
  int entered = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path == "/block") {
        waiter.Notify([&] { ++entered; });
        released.wait_for(std::chrono::seconds(10));
      }
      (void)w.Write(r.path);
    };
  }
  bool WaitEntered(int n) {
    return waiter.WaitFor([&] { return entered == n; });
  }
};

TEST_F(ServerTest, BlockedHandlersDelayNoOtherConnection) {
  Blocker blocker;
  ServerOptions o;
  o.worker_threads = 4;
  StartServer(blocker.handler(), o);
  std::vector<std::future<test::Reply>> blocked;
  for (int i = 0; i < 3; ++i)
    blocked.push_back(std::async(std::launch::async, [&] { return test::Get(Url("/block")); }));
  ASSERT_TRUE(blocker.WaitEntered(3));
  // Three of four workers are held; requests on other connections still go through, one after
  // the other and at once.
  for (int i = 0; i < 20; ++i) {
    auto r = test::Get(Url("/fast"));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "/fast");
  }
  std::vector<std::future<test::Reply>> parallel;
  for (int i = 0; i < 8; ++i)
    parallel.push_back(std::async(std::launch::async, [&] { return test::Get(Url("/fast")); }));
  for (auto& f : parallel) EXPECT_EQ(f.get().status, 200);
  for (auto& f : blocked) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  blocker.release.set_value();
  for (auto& f : blocked) EXPECT_EQ(f.get().body, "/block");
}

TEST_F(ServerTest, RequestsPastTheQueueBoundGet503) {
  Blocker blocker;
  ServerOptions o;
  o.worker_threads = 1;
  o.max_queued_requests = 0;
  StartServer(blocker.handler(), o);
  auto held = std::async(std::launch::async, [&] { return test::Get(Url("/block")); });
  ASSERT_TRUE(blocker.WaitEntered(1));
  // The one worker is held and nothing may wait: refused at once, the connection closed.
  RawConn conn(server_->port());
  conn.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = conn.ReadAll();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "503 Service Unavailable");
  blocker.release.set_value();
  EXPECT_EQ(held.get().status, 200);
  // Served again once the worker is free.
  auto r = test::Get(Url("/fast"));
  EXPECT_EQ(r.status, 200) << r.error;
}

TEST_F(ServerTest, ShutdownGraceEndsStuckConnections) {
  // A client that sends half a header keeps its connection past the grace period only until
  // the server gives up on it.
  StartServer(Echo());
  RawConn slow(server_->port());
  slow.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(counters_.waiter.WaitFor([&] { return counters_.requests == 1; }));
  server_->Shutdown(std::chrono::milliseconds(50));
  EXPECT_EQ(slow.ReadAll(), "");
  std::lock_guard lock(counters_.waiter.mu());
  EXPECT_EQ(counters_.online, 0u);
}

// Whatever throws on an I/O thread (here the connection-state hook) costs that connection
// only: it is logged, and the next connection is served.
TEST(ServerIoThreadTest, AThrowOnAnIoThreadIsLoggedAndServingGoesOn) {
  std::atomic<int> accepted{0};
  test::Waiter waiter;
  std::vector<std::string> errors;
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.io_threads = 1;
  o.on_conn_state = [&](const ConnInfo&, ConnState s) {
    if (s == ConnState::kNew && accepted.fetch_add(1) == 0) throw std::runtime_error("hook boom");
  };
  o.error_log = [&](std::string_view line) { waiter.Notify([&] { errors.emplace_back(line); }); };
  auto server = Server::Create(o, Echo());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start());
  RawConn first((*server)->port());
  EXPECT_EQ(first.ReadAll(), "");  // its connection went with the exception
  auto r = test::Get("http://127.0.0.1:" + std::to_string((*server)->port()) + "/next");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(waiter.WaitFor([&] { return !errors.empty(); }));
  {
    std::lock_guard lock(waiter.mu());
    EXPECT_EQ(errors.at(0), "http: I/O thread: hook boom");
  }
  (*server)->Shutdown(std::chrono::seconds(1));
}

TEST(ServerTlsTest, ServesTlsFromPemFiles) {
  test::SelfSignedCert cert;
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls_cert_file = cert.cert_file;
  o.tls_key_file = cert.key_file;
  auto s = Server::Create(o, Echo());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Start());
  EXPECT_TRUE((*s)->tls());
  std::string url = "https://localhost:" + std::to_string((*s)->port()) + "/secure";
  auto r = test::Get(url, test::Opt("POST", "over tls", {}, cert.cert_file));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.body, "over tls");
  EXPECT_EQ(r.Header("X-Path"), "/secure");
  // Plain HTTP to a TLS port gets nothing useful.
  auto plain = test::Get("http://127.0.0.1:" + std::to_string((*s)->port()) + "/");
  EXPECT_NE(plain.status, 200);
  (*s)->Shutdown(std::chrono::seconds(1));
}

TEST(ServerTlsTest, MissingOrMismatchedFilesFail) {
  test::SelfSignedCert a, b;
  struct Case {
    std::string cert, key, error_start;
  };
  const std::vector<Case> cases = {
      {a.cert_file, "/nonexistent/key.pem", "tls: load key /nonexistent/key.pem: "},
      {"/nonexistent/cert.pem", a.key_file, "tls: load certificate /nonexistent/cert.pem: "},
      {a.cert_file, b.key_file, "tls: load key "},
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.tls_cert_file = c.cert;
    o.tls_key_file = c.key;
    auto s = Server::Create(o, Echo());
    ASSERT_FALSE(s) << c.cert << " " << c.key;
    EXPECT_EQ(s.error().message().rfind(c.error_start, 0), 0u) << s.error().message();
  }
}

TEST(ServerAddressTest, Ipv6PeerInBracketsAndBindErrors) {
  ServerOptions o;
  o.address = "[::1]:0";
  auto s = Server::Create(o, Echo());
  ASSERT_TRUE(s);
  if (!(*s)->Start()) GTEST_SKIP() << "no IPv6 loopback here";
  auto r = test::Get("http://[::1]:" + std::to_string((*s)->port()) + "/");
  EXPECT_EQ(r.Header("X-Peer").rfind("[::1]:", 0), 0u) << r.Header("X-Peer");
  EXPECT_EQ(r.Header("X-Host"), "[::1]:" + std::to_string((*s)->port()));

  ServerOptions same = o;
  same.address = "[::1]:" + std::to_string((*s)->port());
  auto taken = Server::Create(same, Echo());
  ASSERT_TRUE(taken);
  auto err = (*taken)->Start();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("listen tcp [::1]:", 0), 0u) << err.error().message();
  (*s)->Shutdown(std::chrono::seconds(1));
}

TEST(ServerAddressTest, ListenAndServeReturnsServerClosed) {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  auto s = Server::Create(o, Echo());
  ASSERT_TRUE(s);
  Server* server = s->get();
  auto run = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->port() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_NE(server->port(), 0);
  server->Shutdown(std::chrono::seconds(1));
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kServerClosed);
}

}  // namespace
}  // namespace platform::http
