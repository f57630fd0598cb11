#include "src/app/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "lib/platform/http/router.h"
#include "tests/support/tls_cert/tls_cert.h"

namespace app {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

http::ServerOptions Small() {
  auto o = DefaultServerOptions();
  o.io_threads = 1;
  o.worker_threads = 2;
  return o;
}

// One raw keep-alive connection: the counters must see exactly one.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  // Sends one request and reads one reply whose body is `body` (Content-Length framing).
  std::string Exchange(const std::string& request, const std::string& body_end) {
    (void)!::write(fd_, request.data(), request.size());
    std::string got;
    char buf[4096];
    while (got.find(body_end) == std::string::npos) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

template <class F>
bool Eventually(F f) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ListenAddress, ConfiguredHostWithTheBoundPort) {
  struct Case {
    const char* configured;
    std::uint16_t port;
    const char* said;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", 8080, "127.0.0.1:8080"},
      {"127.0.0.1:0", 41234, "127.0.0.1:41234"},
      {":8080", 8080, ":8080"},
      {"[::1]:0", 5000, "[::1]:5000"},
      {"localhost:80", 80, "localhost:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenAddress(c.configured, c.port), c.said) << c.configured;
}

TEST(ConnectionCounters, OneKeepAliveConnectionThreeRequests) {
  ServerState state;
  auto router = std::make_shared<http::Router>();
  auto server = NewHttpServer(
      "127.0.0.1:0", false,
      [router](http::Request& r, http::ResponseWriter& w) { router->Serve(r, w); },
      [&](const http::ConnInfo&, http::ConnState s) { CountConnectionState(state, s); },
      std::nullopt, Small());
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Start());
  auto counters = [&] {
    std::lock_guard lock(state.mu);
    return state.stats.runtime().http;
  };
  {
    RawConn c((*server)->port());
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 3; ++i) {
      auto reply = c.Exchange("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "404 page not found");
      ASSERT_NE(reply.find("404 page not found"), std::string::npos) << reply;
    }
    ASSERT_TRUE(Eventually([&] { return counters().requests_count == 3; }));
    EXPECT_EQ(counters().connections_count, 1u);
    EXPECT_EQ(counters().online_clients, 1u);
  }
  EXPECT_TRUE(Eventually([&] { return counters().online_clients == 0; }));
  EXPECT_EQ(counters().connections_count, 1u);
  (*server)->Shutdown(1s);
}

// What DeInitialize relies on: the graceful shutdown returns only after a running handler has
// finished, so nothing is torn down under it.
TEST(Shutdown, ReturnsOnlyAfterTheRunningHandlerFinished) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  auto server = NewHttpServer(
      "127.0.0.1:0", false,
      [&](http::Request&, http::ResponseWriter& w) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        w.WriteHeader(200);
        finished = true;
      },
      {}, std::nullopt, Small());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start());
  RawConn c((*server)->port());
  std::thread client([&] { c.Exchange("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::atomic<bool> shut{false};
  std::thread stopper([&] {
    (*server)->Shutdown(5s);
    shut = true;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(shut.load());  // still waiting for the handler
    release = true;
    cv.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(finished.load());
  client.join();
}

TEST(ConnectionCounters, HijackedAndClosedLeaveTheOnlineCount) {
  ServerState state;
  CountConnectionState(state, http::ConnState::kNew);
  CountConnectionState(state, http::ConnState::kNew);
  CountConnectionState(state, http::ConnState::kActive);
  CountConnectionState(state, http::ConnState::kHijacked);
  CountConnectionState(state, http::ConnState::kIdle);
  EXPECT_EQ(state.stats.runtime().http.online_clients, 1u);
  CountConnectionState(state, http::ConnState::kClosed);
  CountConnectionState(state, http::ConnState::kClosed);  // never below zero
  EXPECT_EQ(state.stats.runtime().http.online_clients, 0u);
  EXPECT_EQ(state.stats.runtime().http.connections_count, 2u);
  EXPECT_EQ(state.stats.runtime().http.requests_count, 1u);
}

TEST(Https, OnlyTheExactSchemePassesTheRecord) {
  quenkit::HttpsConfig tls{"k.pem", "c.pem"};
  EXPECT_TRUE(HttpsFor("https", tls));
  EXPECT_FALSE(HttpsFor("HTTPS", tls));
  EXPECT_FALSE(HttpsFor("http", tls));
  EXPECT_FALSE(HttpsFor("https", std::nullopt));
}

TEST(Https, UnloadableCertificateIsAnErrorNotPlainHttp) {
  auto server = NewHttpServer(
      "127.0.0.1:0", false, [](http::Request&, http::ResponseWriter&) {}, {},
      quenkit::HttpsConfig{"/nonexistent/k.pem", "/nonexistent/c.pem"}, Small());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message().rfind(
                "Failed to load SSL certificates (key: /nonexistent/k.pem, cert: "
                "/nonexistent/c.pem): ",
                0),
            0u)
      << server.error().message();
  EXPECT_EQ(server.error().message().find("Falling back"), std::string::npos);
}

TEST(Https, LoadedCertificateServesTls) {
  auto material = tls_cert::MakeSelfSigned("127.0.0.1");
  ASSERT_TRUE(material);
  auto cert = tls_cert::WriteTempFile(material->cert_pem, "cert");
  auto key = tls_cert::WriteTempFile(material->key_pem, "key");
  ASSERT_TRUE(cert && key);
  auto server = NewHttpServer(
      "127.0.0.1:0", false, [](http::Request&, http::ResponseWriter&) {}, {},
      quenkit::HttpsConfig{*key, *cert}, Small());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->tls());
  ::unlink(cert->c_str());
  ::unlink(key->c_str());
}

TEST(Layers, PreflightAnsweredByCorsAndRepliesCompressed) {
  std::atomic<int> reached{0};
  auto handler = [&](http::Request&, http::ResponseWriter& w) {
    ++reached;
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(std::string(2000, 'a'));
  };
  for (bool cors : {true, false}) {
    auto server = NewHttpServer("127.0.0.1:0", cors, handler, {}, std::nullopt, Small());
    ASSERT_TRUE(server);
    ASSERT_TRUE((*server)->Start());
    RawConn c((*server)->port());
    reached = 0;
    auto pre = c.Exchange(
        "OPTIONS /x HTTP/1.1\r\nHost: a.example.com\r\nOrigin: https://evil.test\r\n"
        "Access-Control-Request-Method: GET\r\n\r\n",
        "\r\n\r\n");
    if (cors) {
      EXPECT_EQ(pre.rfind("HTTP/1.1 204", 0), 0u) << pre;
      EXPECT_EQ(reached.load(), 0);
    } else {
      EXPECT_EQ(pre.rfind("HTTP/1.1 200", 0), 0u) << pre;
    }
    RawConn g((*server)->port());
    auto got =
        g.Exchange("GET /x HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n", "\r\n\r\n");
    EXPECT_NE(got.find("Content-Encoding: gzip"), std::string::npos) << got;
    (*server)->Shutdown(1s);
  }
}

}  // namespace
}  // namespace app
