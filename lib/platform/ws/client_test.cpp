#include "lib/platform/ws/client.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"

namespace platform::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ProxyFromEnvironmentTest, PicksTheProxyByScheme) {
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "proxy.local:3128"},
      {"https_proxy", "http://secure-proxy:8080"},
      {"NO_PROXY", "internal.example, .corp.example, node:9000, 10.0.0.0/8, 192.168.1.5"},
  };
  auto get = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
  struct Case {
    std::string scheme, host;
    uint16_t port;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ws", "node.example", 80, "http://proxy.local:3128"},
      {"wss", "node.example", 443, "http://secure-proxy:8080"},
      {"ws", "localhost", 80, std::nullopt},
      {"ws", "127.0.0.1", 80, std::nullopt},
      {"ws", "[::1]", 80, std::nullopt},
      {"ws", "internal.example", 80, std::nullopt},
      {"ws", "a.internal.example", 80, std::nullopt},
      {"ws", "corp.example", 80, "http://proxy.local:3128"},  // ".corp.example": subdomains only
      {"ws", "x.corp.example", 80, std::nullopt},
      {"ws", "node", 9000, std::nullopt},
      {"ws", "node", 9001, "http://proxy.local:3128"},
      {"ws", "10.1.2.3", 80, std::nullopt},
      {"ws", "11.1.2.3", 80, "http://proxy.local:3128"},
      {"ws", "192.168.1.5", 80, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host, c.port, get), c.want)
        << c.scheme << " " << c.host;
  }
  env["NO_PROXY"] = "*";
  EXPECT_EQ(ProxyFromEnvironment("ws", "node.example", 80, get), std::nullopt);
  env.clear();
  EXPECT_EQ(ProxyFromEnvironment("ws", "node.example", 80, get), std::nullopt);
}

// A WebSocket echo endpoint on a real server.
struct EchoServer {
  std::unique_ptr<http::Server> server;
  http::Router router;
  explicit EchoServer() {
    router.Get("/updates", [](http::Request& r, http::ResponseWriter& w) {
      auto c = Accept(r, w);
      if (!c) return;
      (*c)->Start(
          {.on_message = [](Connection& self, std::string m, MessageType) { (void)self.Send(m); },
           .on_close = nullptr});
    });
    router.Get("/denied", [](http::Request&, http::ResponseWriter& w) {
      w.WriteHeader(401);
      (void)w.Write("no");
    });
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    server = std::move(*http::Server::Create(o, router.AsHandler()));
    EXPECT_TRUE(server->Start());
  }
  ~EchoServer() { server->Shutdown(std::chrono::seconds(1)); }
  std::string Url(std::string_view path) {
    return "ws://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }
};

// An HTTP CONNECT proxy for one tunnel: it records the request head and relays bytes.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ConnectProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void Run() {
    boost::system::error_code ec;
    tcp::socket client(io_);
    acceptor_.accept(client, ec);
    if (ec) return;
    asio::streambuf buf;
    asio::read_until(client, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    size_t end = head.find("\r\n\r\n") + 4;
    std::string rest = head.substr(end);
    head = head.substr(0, end);
    {
      std::lock_guard lock(mu_);
      head_ = head;
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    size_t colon = target.rfind(':');
    tcp::socket upstream(io_);
    upstream.connect({asio::ip::make_address(target.substr(0, colon)),
                      static_cast<uint16_t>(std::stoi(target.substr(colon + 1)))},
                     ec);
    if (ec) return;
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    if (!rest.empty()) asio::write(upstream, asio::buffer(rest));
    auto pump = [](tcp::socket& from, tcp::socket& to) {
      char data[8192];
      boost::system::error_code e;
      while (true) {
        size_t n = from.read_some(asio::buffer(data), e);
        if (e) break;
        asio::write(to, asio::buffer(data, n), e);
        if (e) break;
      }
      to.shutdown(tcp::socket::shutdown_send, e);
    };
    std::thread back([&] { pump(upstream, client); });
    pump(client, upstream);
    back.join();
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

TEST(ClientTest, DialsThroughAConnectProxy) {
  EchoServer echo;
  ConnectProxy proxy;
  DialOptions o;
  o.proxy = "http://user:secret@127.0.0.1:" + std::to_string(proxy.port());
  auto c = ClientConnection::Dial(echo.Url("/updates"), o);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->WriteText("via proxy"));
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "via proxy");
  std::string want = "CONNECT 127.0.0.1:" + std::to_string(echo.server->port()) + " HTTP/1.1\r\n";
  EXPECT_EQ(proxy.head().substr(0, want.size()), want);
  EXPECT_NE(proxy.head().find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="), std::string::npos);
  ASSERT_TRUE((*c)->WriteClose(kCloseNormal));
  auto end = (*c)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), kCloseNormal);
  EXPECT_EQ(end.error().message(), "websocket: close 1000 (normal)");
}

TEST(ClientTest, DialErrors) {
  EchoServer echo;
  // A listener that accepts and never answers: the handshake times out.
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t silent_port = silent.local_endpoint().port();
  // A port with nothing listening.
  uint16_t closed_port;
  {
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  DialOptions quick;
  quick.handshake_timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string url;
    std::string message_start;
    int code;
  };
  const std::vector<Case> cases = {
      {echo.Url("/denied"), "websocket: bad handshake", 401},
      {echo.Url("/nothing"), "websocket: bad handshake", 404},
      {"ws://127.0.0.1:" + std::to_string(silent_port) + "/", "websocket: handshake timed out", 0},
      {"ws://127.0.0.1:" + std::to_string(closed_port) + "/", "dial tcp 127.0.0.1:", 0},
      {"http://127.0.0.1/", "websocket: unsupported scheme \"http\"", 0},
      {"::not a url", "websocket: parse ", 0},
  };
  for (const auto& c : cases) {
    auto r = ClientConnection::Dial(c.url, quick);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u)
        << c.url << ": " << r.error().message();
    EXPECT_EQ(r.error().code(), c.code) << c.url;
  }
}

// A peer that answers the first request head on one connection with fixed bytes.
class CannedPeer {
 public:
  explicit CannedPeer(std::string reply)
      : reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n", ec);
      asio::write(s, asio::buffer(reply_), ec);
      char c;
      s.read_some(asio::buffer(&c, 1), ec);  // until the client lets go
    });
  }
  ~CannedPeer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::string reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A node (or proxy) whose reply head holds a field past what a header store can keep fails the
// dial; it never throws out of the client's I/O thread.
TEST(ClientTest, OversizedReplyFieldsFailTheDial) {
  const std::string big = "X-Big: " + std::string(70000, 'a') + "\r\n";
  struct Case {
    std::string name, reply;
    bool via_proxy;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"handshake",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + big +
           "\r\n",
       false, "websocket: handshake: "},
      {"proxy", "HTTP/1.1 200 Connection established\r\n" + big + "\r\n", true, "proxy: "},
  };
  for (const auto& c : cases) {
    CannedPeer peer(c.reply);
    DialOptions o;
    std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/updates";
    if (c.via_proxy) {
      o.proxy = "http://127.0.0.1:" + std::to_string(peer.port());
      url = "ws://192.0.2.1:9/updates";
    } else {
      o.proxy = "";
    }
    auto r = ClientConnection::Dial(url, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0u)
        << c.name << ": " << r.error().message();
  }
}

TEST(ClientTest, DropEndsAPendingRead) {
  EchoServer echo;
  auto c = ClientConnection::Dial(echo.Url("/updates"));
  ASSERT_TRUE(c);
  std::thread dropper([&] { (*c)->Drop(); });
  auto r = (*c)->Read();
  dropper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kCloseAbnormal);
}

}  // namespace
}  // namespace platform::ws
