#include "lib/platform/ws/ws.h"

#include <future>

#include <gtest/gtest.h>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "lib/platform/http/compress.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"
#include "lib/platform/ws/client.h"

namespace platform::ws {
namespace {

using http::test::Waiter;

// A server whose one route upgrades and echoes; it records what the connections saw.
class WsServerTest : public ::testing::Test {
 protected:
  void StartServer(AcceptOptions accept = {}, std::string cert = "", std::string key = "") {
    accept_ = std::move(accept);
    http::Handler h = [this](http::Request& r, http::ResponseWriter& w) {
      {
        std::lock_guard lock(waiter_.mu());
        seen_headers_ = r.headers.Get("X-Real-IP") + "|" + r.QueryParam("token");
      }
      auto conn = Accept(r, w, accept_);
      if (!conn) {
        waiter_.Notify([&] { accept_errors_.push_back(conn.error().message()); });
        return;
      }
      auto c = *conn;
      waiter_.Notify([&] { conns_.push_back(c); });
      c->Start({
          .on_message =
              [this](Connection& self, std::string msg, MessageType type) {
                waiter_.Notify([&] { messages_.push_back(msg); });
                if (msg == "close-please") return self.Close(4000, "bye");
                if (msg == "drop-please") return self.Drop();
                EXPECT_EQ(type, MessageType::kText);
                (void)self.Send("echo:" + msg);
              },
          .on_close =
              [this](Connection&, const CloseStatus& st) {
                waiter_.Notify([&] { closes_.push_back(st); });
              },
      });
    };
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.tls_cert_file = cert;
    o.tls_key_file = key;
    o.max_connections = max_connections_;
    o.on_conn_state = [this](const http::ConnInfo&, http::ConnState s) {
      waiter_.Notify([&] {
        if (s == http::ConnState::kNew) ++online_;
        if (s == http::ConnState::kHijacked || s == http::ConnState::kClosed) --online_;
        if (s == http::ConnState::kHijacked) ++hijacked_;
      });
    };
    // Compression in front, as in the daemon: upgrades must pass through it untouched.
    auto s = http::Server::Create(o, http::Chain({http::Compress()}, h));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::seconds(1));
  }
  std::string Url(std::string scheme = "ws") {
    return scheme + "://127.0.0.1:" + std::to_string(server_->port()) + "/updates?token=a%2Bb";
  }
  // A bare Beast client, for frames and silences our own client would not produce.
  void DialRaw(boost::beast::websocket::stream<boost::beast::tcp_stream>& raw) {
    boost::beast::get_lowest_layer(raw).connect(
        {boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    raw.handshake("127.0.0.1:" + std::to_string(server_->port()), "/updates");
  }
  bool WaitCloses(size_t n) {
    return waiter_.WaitFor([&] { return closes_.size() >= n; });
  }
  // The server side of the one connection dialled so far, once it is there (null otherwise).
  std::shared_ptr<Connection> OnlyConnection() {
    if (!waiter_.WaitFor([&] { return conns_.size() == 1; })) return nullptr;
    std::lock_guard lock(waiter_.mu());
    return conns_[0];
  }

  AcceptOptions accept_;
  size_t max_connections_ = http::ServerOptions{}.max_connections;
  Waiter waiter_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::string> messages_, accept_errors_;
  std::vector<CloseStatus> closes_;
  std::string seen_headers_;
  int online_ = 0, hijacked_ = 0;
  std::unique_ptr<http::Server> server_;
};

TEST_F(WsServerTest, EchoesAndReportsThePeersCloseCode) {
  StartServer();
  DialOptions d;
  d.headers.Set("X-Real-IP", "10.0.0.7");
  auto c = ClientConnection::Dial(Url(), d);
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*c)->WriteText("m" + std::to_string(i)));
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "echo:m" + std::to_string(i));
    EXPECT_EQ(m->type, MessageType::kText);
  }
  {
    std::lock_guard lock(waiter_.mu());
    EXPECT_EQ(seen_headers_, "10.0.0.7|a+b");
    EXPECT_EQ(hijacked_, 1);
    EXPECT_EQ(online_, 0);  // an upgraded connection is no longer an online HTTP client
  }
  ASSERT_TRUE((*c)->WriteClose(kCloseGoingAway));
  auto end = (*c)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), kCloseGoingAway);  // the server echoes the code
  ASSERT_TRUE(WaitCloses(1));
  std::lock_guard lock(waiter_.mu());
  EXPECT_EQ(closes_[0].code, kCloseGoingAway);
  EXPECT_TRUE(closes_[0].from_peer);
  EXPECT_EQ(closes_[0].error, "websocket: close 1001 (going away)");
  EXPECT_FALSE(conns_[0]->IsOpen());
  EXPECT_FALSE(conns_[0]->Send("late"));
}

TEST_F(WsServerTest, ServerCloseAndDrop) {
  StartServer();
  auto a = ClientConnection::Dial(Url());
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->WriteText("close-please"));
  auto r = (*a)->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 4000);
  EXPECT_EQ(r.error().message(), "websocket: close 4000: bye");

  auto b = ClientConnection::Dial(Url());
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->WriteText("drop-please"));
  r = (*b)->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kCloseAbnormal);
  ASSERT_TRUE(WaitCloses(2));
}

TEST_F(WsServerTest, RefusesBadOriginsAndNonHandshakes) {
  AcceptOptions o;
  o.check_origin = [](const http::Request& r) {
    return r.headers.Get("Origin") != "http://evil.example";
  };
  StartServer(o);
  DialOptions d;
  d.headers.Set("Origin", "http://evil.example");
  auto refused = ClientConnection::Dial(Url(), d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 403);
  EXPECT_EQ(refused.error().message(), "websocket: bad handshake");

  auto plain = http::test::Get("http://127.0.0.1:" + std::to_string(server_->port()) + "/updates");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Bad Request");
  ASSERT_TRUE(waiter_.WaitFor([&] { return accept_errors_.size() == 2; }));
  std::lock_guard lock(waiter_.mu());
  EXPECT_EQ(accept_errors_[0], "websocket: request origin not allowed");
  EXPECT_EQ(accept_errors_[1], "websocket: 'upgrade' token not found in 'Connection' header");
}

TEST(SameOriginTest, ComparesOriginWithHost) {
  struct Case {
    std::string origin, host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", "a.example", true},
      {"https://a.example", "a.example", true},
      {"http://A.example:8080", "a.example:8080", true},
      {"http://a.example:8080", "a.example", false},
      {"http://b.example", "a.example", false},
      {"not a url", "a.example", false},
      // The dotted-quad prefix of another host, a path, a query, credentials.
      {"http://127.0.0.1.evil.com", "127.0.0.1", false},
      {"http://127.0.0.1.evil.com:80", "127.0.0.1", false},
      {"http://a.example/x", "a.example", false},
      {"http://a.example?x", "a.example", false},
      {"http://u@a.example", "a.example", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.host = c.host;
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(SameOrigin(r), c.ok) << c.origin << " vs " << c.host;
  }
}

TEST_F(WsServerTest, SlowReaderIsDroppedInsteadOfStallingSenders) {
  AcceptOptions o;
  o.max_queued_bytes = 256 * 1024;
  StartServer(o);
  auto c = ClientConnection::Dial(Url());  // never reads
  ASSERT_TRUE(c);
  auto conn = OnlyConnection();
  ASSERT_TRUE(conn);
  std::string chunk(64 * 1024, 'x');
  Result<void> sent = Ok();
  for (int i = 0; i < 100000 && sent; ++i) sent = conn->Send(chunk);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "websocket: write queue full; slow reader dropped");
  ASSERT_TRUE(WaitCloses(1));
  std::lock_guard lock(waiter_.mu());
  EXPECT_EQ(closes_[0].code, kCloseAbnormal);
  EXPECT_EQ(closes_[0].error, "websocket: write queue full; slow reader dropped");
}

// A frame that cannot be written within the write time-out (the peer's buffers are full and it
// does not read) drops the connection, though the queue is within its bounds and the idle
// limit is off.
TEST_F(WsServerTest, AWriteThatStallsPastTheWriteTimeOutDropsTheConnection) {
  AcceptOptions o;
  o.max_queued_bytes = 128 * 1024 * 1024;
  o.ping_interval = std::chrono::milliseconds(0);
  o.idle_timeout = std::chrono::milliseconds(0);
  o.write_timeout = std::chrono::milliseconds(300);
  StartServer(o);
  auto c = ClientConnection::Dial(Url());  // never reads
  ASSERT_TRUE(c);
  auto conn = OnlyConnection();
  ASSERT_TRUE(conn);
  // Far more than the loopback socket buffers of both ends hold.
  ASSERT_TRUE(conn->Send(std::string(64 * 1024 * 1024, 'x')));
  ASSERT_TRUE(WaitCloses(1));
  std::lock_guard lock(waiter_.mu());
  EXPECT_EQ(closes_[0].code, kCloseAbnormal);
  EXPECT_EQ(closes_[0].error, "websocket: write time-out; slow reader dropped");
}

TEST_F(WsServerTest, PingsKeepLivePeersAndReapSilentOnes) {
  AcceptOptions o;
  o.ping_interval = std::chrono::milliseconds(20);
  o.idle_timeout = std::chrono::milliseconds(200);
  StartServer(o);
  // A peer that reads answers every ping (its pending read does).
  auto live = ClientConnection::Dial(Url());
  ASSERT_TRUE(live);
  ASSERT_TRUE(waiter_.WaitFor([&] { return conns_.size() == 1; }));
  auto reading = std::async(std::launch::async, [&] { return (*live)->Read(); });
  // A peer that is gone in all but its socket: it never reads, so it never answers.
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> silent(io);
  DialRaw(silent);
  ASSERT_TRUE(WaitCloses(1));
  // Once more, so that the live peer has sent no message for twice the limit.
  beast::websocket::stream<beast::tcp_stream> silent2(io);
  DialRaw(silent2);
  ASSERT_TRUE(WaitCloses(2));
  std::shared_ptr<Connection> kept;
  {
    std::lock_guard lock(waiter_.mu());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(closes_[i].code, kCloseAbnormal);
      EXPECT_EQ(closes_[i].error, "websocket: idle time-out; no frame from the peer");
    }
    ASSERT_EQ(conns_.size(), 3u);
    kept = conns_[0];
  }
  EXPECT_TRUE(kept->IsOpen());
  kept->Close(kCloseNormal, "done");
  auto end = reading.get();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), kCloseNormal);
  ASSERT_TRUE(WaitCloses(3));
}

// An interval close to the idle time-out: pings still go out at their interval, so a peer that
// answers them is never taken for idle. (Looking only every quarter of the time-out, the first
// ping would be due at the fourth look, the very moment the peer counts as idle.)
TEST_F(WsServerTest, PingsKeepTheirIntervalWhenItIsCloseToTheIdleTimeOut) {
  AcceptOptions o;
  o.ping_interval = std::chrono::milliseconds(950);
  o.idle_timeout = std::chrono::milliseconds(1200);
  StartServer(o);
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> peer(io);
  DialRaw(peer);
  int pings = 0;
  peer.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::ping) waiter_.Notify([&] { ++pings; });
  });
  // The pending read answers every ping and sends nothing else.
  auto reading = std::async(std::launch::async, [&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    peer.read(buffer, ec);
    return ec;
  });
  ASSERT_TRUE(waiter_.WaitFor([&] { return pings >= 3 || !closes_.empty(); }));
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(waiter_.mu());
    ASSERT_TRUE(closes_.empty()) << closes_[0].error;
    conn = conns_.at(0);
  }
  EXPECT_TRUE(conn->IsOpen());
  conn->Close(kCloseNormal, "done");
  EXPECT_EQ(reading.get(), beast::websocket::error::closed);
  ASSERT_TRUE(WaitCloses(1));
}

TEST_F(WsServerTest, UpgradedConnectionsCountTowardsTheConnectionCap) {
  max_connections_ = 1;
  StartServer();
  auto c = ClientConnection::Dial(Url());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(waiter_.WaitFor([&] { return hijacked_ == 1; }));
  // The WebSocket holds the one slot: an HTTP client is turned away.
  http::test::RawConn refused(server_->port());
  EXPECT_EQ(refused.ReadAll(), "");
  ASSERT_TRUE((*c)->WriteText("still"));
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "echo:still");
}

TEST_F(WsServerTest, OversizedAndInvalidFramesClose) {
  AcceptOptions o;
  o.max_message_bytes = 1000;
  StartServer(o);
  auto big = ClientConnection::Dial(Url());
  ASSERT_TRUE(big);
  ASSERT_TRUE((*big)->WriteText(std::string(2000, 'a')));
  // The server closes with 1009; the client may see that frame or, since the server never
  // read the rest of the oversized frame, a reset.
  auto r = (*big)->Read();
  ASSERT_FALSE(r);
  ASSERT_TRUE(WaitCloses(1));
  {
    std::lock_guard lock(waiter_.mu());
    EXPECT_EQ(closes_[0].code, kCloseTooBig);
    EXPECT_EQ(closes_[0].error, "websocket: close 1009 (message too big)");
  }

  // Invalid UTF-8 in a text frame, sent with a bare Beast client.
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> raw(io);
  DialRaw(raw);
  raw.text(true);
  beast::error_code ec;
  raw.write(boost::asio::buffer(std::string("\xff\xfe")), ec);
  beast::flat_buffer buf;
  raw.read(buf, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(raw.reason().code, kCloseInvalidPayload);
  ASSERT_TRUE(WaitCloses(2));
  std::lock_guard lock(waiter_.mu());
  EXPECT_EQ(closes_[1].code, kCloseInvalidPayload);
}

TEST_F(WsServerTest, ShutdownClosesUpgradedConnectionsWithoutWaiting) {
  StartServer();
  auto c = ClientConnection::Dial(Url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(waiter_.WaitFor([&] { return conns_.size() == 1; }));
  server_->Shutdown(std::chrono::seconds(30));  // returns at once: nothing in flight
  auto r = (*c)->Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kCloseAbnormal);
  ASSERT_TRUE(WaitCloses(1));
}

TEST_F(WsServerTest, SecureWebSocket) {
  http::test::SelfSignedCert cert;
  StartServer({}, cert.cert_file, cert.key_file);
  DialOptions d;
  d.ca_file = cert.cert_file;
  auto c = ClientConnection::Dial(
      "wss://localhost:" + std::to_string(server_->port()) + "/updates?token=t", d);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->WriteText("secure"));
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "echo:secure");

  // Without the trust anchor the certificate is refused.
  auto untrusted =
      ClientConnection::Dial("wss://localhost:" + std::to_string(server_->port()) + "/updates");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message().rfind("tls: ", 0), 0u) << untrusted.error().message();
}

}  // namespace
}  // namespace platform::ws
