// The client connection for each stream (plain TCP or TLS) and its opening sequence. Each
// stream type instantiates every Beast WebSocket operation, the heaviest code of the tree to
// compile, so each is compiled in a file of its own (client_plain.cpp, client_tls.cpp) and
// client.cpp only calls DialPlain and DialTls.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lib/platform/ws/client.h"
#include "lib/platform/log/log.h"

namespace platform::ws::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Where to connect and what to ask for. `host` serves name lookup, the TLS server name and the
// certificate check, while `host_header` and `path_and_query` go into the upgrade request as they
// stand.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
  std::string printable;  // the URL without its query, for error texts
};

// When a proxy is given, the TCP connection goes to it, and the target's host and port appear in
// the CONNECT request instead.
struct ProxyTarget {
  std::string host;
  std::string port;
  // The whole value of the Proxy-Authorization header; when empty, the header is left out.
  std::string authorization;
};

// Connects, does TLS for wss and the opening handshake (client_plain.cpp, client_tls.cpp).
Result<std::unique_ptr<ClientConnection>> DialPlain(const Target& t,
                                                    std::optional<ProxyTarget> proxy,
                                                    const DialOptions& o);
Result<std::unique_ptr<ClientConnection>> DialTls(std::unique_ptr<asio::ssl::context> tls,
                                                  const Target& t, std::optional<ProxyTarget> proxy,
                                                  const DialOptions& o);

// Owns what the stream refers to; as a base it is built before the stream and outlives it.
struct ClientResources {
  std::unique_ptr<asio::io_context> io_holder_ = std::make_unique<asio::io_context>();
  // MakeStream dereferences this for a TLS stream, so it must be set there; the plain branch does
  // not touch it.
  std::unique_ptr<asio::ssl::context> tls_holder_;
};

template <class Stream>
class ClientImpl final : private ClientResources, public ClientConnection {
 public:
  // The base is initialized before `ws_`, so both holders are filled by the time MakeStream reads
  // them.
  explicit ClientImpl(std::unique_ptr<asio::ssl::context> tls)
      : ClientResources{MakeIo(), std::move(tls)}, ws_(MakeStream()) {}

  static std::unique_ptr<asio::io_context> MakeIo() { return std::make_unique<asio::io_context>(); }
  websocket::stream<Stream> MakeStream() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return websocket::stream<Stream>(asio::make_strand(*io_holder_));
    } else {
      return websocket::stream<Stream>(asio::make_strand(*io_holder_), *tls_holder_);
    }
  }
  using ClientResources::io_holder_;

  // The order matters: Drop needs the I/O thread still running to close the socket, then the loop
  // is stopped, and the join makes sure no handler runs while the members are destroyed.
  ~ClientImpl() override {
    Drop();
    work_.reset();
    // Timers of the stream (a handshake deadline, say) may still be pending; they do not matter.
    io_holder_->stop();
    if (thread_.joinable()) thread_.join();
  }

  websocket::stream<Stream> ws_;
  // Keeps `run()` from returning while no operation is pending, as between two calls of Read;
  // without it the I/O thread would end and later calls would wait forever.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // Blocks the caller until a whole message, a close or an error arrives. The handlers may capture
  // locals by reference because `fut.get()` holds this frame until they have run. Use one reader
  // at a time: `buffer_` has no lock, and Beast allows a single outstanding read.
  Result<Message> Read() override {
    if (close_done_.load()) {
      // Our close handshake has run to its end: report how the peer closed.
      int code =
          ws_.reason().code == websocket::close_code::none ? kCloseNoStatus : ws_.reason().code;
      return Fail(
          Error(CloseErrorText(code, ws_.reason().reason.c_str()), ErrorKind::kUnavailable, code));
    }
    std::promise<std::pair<beast::error_code, Message>> done;
    auto fut = done.get_future();
    // Beast streams are not thread-safe, so each operation is started on the stream's strand and
    // not on the caller's thread.
    asio::post(ws_.get_executor(), [&] {
      ws_.async_read(buffer_, [&](beast::error_code ec, size_t) {
        Message m;
        if (!ec) {
          m.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
          m.data = beast::buffers_to_string(buffer_.data());
          // Beast appends to the buffer, so without this the next message would start with the
          // bytes of this one.
          buffer_.consume(buffer_.size());
        }
        // This wakes the caller, whose frame holds what the handler refers to, so nothing may
        // follow it.
        done.set_value({ec, std::move(m)});
      });
    });
    auto [ec, message] = fut.get();
    if (!ec) return message;
    if (ec == websocket::error::closed) {
      // A close frame may carry no status; Beast then gives `none`, which is reported as
      // `kCloseNoStatus`.
      int code =
          ws_.reason().code == websocket::close_code::none ? kCloseNoStatus : ws_.reason().code;
      return Fail(
          Error(CloseErrorText(code, ws_.reason().reason.c_str()), ErrorKind::kUnavailable, code));
    }
    // The transport ended without a close frame: `eof` is the plain TCP case, `stream_truncated` a
    // TLS connection cut without its closing alert.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated) {
      return Fail(Error(CloseErrorText(kCloseAbnormal, "unexpected EOF"), ErrorKind::kUnavailable,
                        kCloseAbnormal));
    }
    return Fail(Error(fmt::format("websocket: read: {}", ec.message()), ErrorKind::kUnavailable,
                      kCloseAbnormal));
  }

  // Returns once the write has completed, so `text` need not be copied. The lock is held for that
  // whole time, not just for the post, because Beast allows one write at a time.
  Result<void> WriteText(std::string_view text) override {
    std::lock_guard lock(write_mu_);
    std::promise<beast::error_code> done;
    asio::post(ws_.get_executor(), [&] {
      ws_.text(true);
      ws_.async_write(asio::buffer(text),
                      [&](beast::error_code ec, size_t) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    if (ec) return Fail(fmt::format("websocket: write: {}", ec.message()), ErrorKind::kUnavailable);
    return Ok();
  }

  // Waits for a running WriteText, then sends the close frame and waits for the peer's answer as
  // well, so success means the whole close handshake is done. The stream's handshake time-out, 30
  // seconds once the connection is open, bounds that wait.
  Result<void> WriteClose(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    std::promise<beast::error_code> done;
    asio::post(ws_.get_executor(), [&] {
      websocket::close_reason r;
      r.code = static_cast<uint16_t>(code);
      {
        // A control frame holds at most 125 bytes and the code takes 2, which leaves 123: a reason
        // of 200 bytes loses its last 77.
        std::string_view rs = reason.substr(0, 123);
        r.reason.assign(rs.data(), rs.size());
      }  // a control frame's room
      ws_.async_close(r, [&](beast::error_code ec) {
        // Set before the promise, so a Read that follows a successful WriteClose sees it and does
        // not start a read on a closed stream.
        if (!ec) close_done_ = true;
        done.set_value(ec);
      });
    });
    auto ec = done.get_future().get();
    if (ec) return Fail(fmt::format("websocket: close: {}", ec.message()), ErrorKind::kUnavailable);
    return Ok();
  }

  // Cuts the connection without a close frame; pending reads and writes then end with an error. It
  // does not take `write_mu_`, so it can free a WriteText stuck on a peer that has stopped
  // reading. Calling it on the I/O thread would deadlock, as it waits for a handler of that
  // thread.
  void Drop() override {
    std::promise<void> done;
    asio::post(ws_.get_executor(), [&] {
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
      }
      done.set_value();
    });
    // Before DialWith has started the thread nobody would run the handler, so waiting would not
    // end.
    if (thread_.joinable()) done.get_future().wait();
  }

 private:
  beast::flat_buffer buffer_;
  std::mutex write_mu_;
  std::atomic<bool> close_done_{false};
};

using PlainClient = ClientImpl<beast::tcp_stream>;
using TlsClient = ClientImpl<beast::ssl_stream<beast::tcp_stream>>;

// GCC 12 pairs the coroutine frame's operator delete (Asio's recycling allocator, which frees
// with free) with the aligned_alloc inlined from its operator new and warns of a mismatch
// that is not there, depending on what it inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The whole opening sequence as one coroutine on the client's I/O thread.
template <class Client>
asio::awaitable<Result<void>> Open(Client& c, const Target& t, std::optional<ProxyTarget> proxy,
                                   const DialOptions& o,
                                   std::chrono::steady_clock::time_point deadline) {
  // Errors come back as the first tuple element instead of being thrown, so each step can give its
  // own error text.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto& lowest = beast::get_lowest_layer(c.ws_);
  std::string where = t.printable;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  std::string connect_host = proxy ? proxy->host : t.host;
  std::string connect_port = proxy ? proxy->port : std::to_string(t.port);
  auto [rec, results] = co_await resolver.async_resolve(connect_host, connect_port, token);
  if (rec)
    co_return Fail(fmt::format("dial tcp {}: {}", connect_host, rec.message()),
                   ErrorKind::kUnavailable);
  // One absolute deadline covers the connect, the proxy exchange and the TLS handshake, so a slow
  // step leaves less time for the next.
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(results, token);
  if (cec) {
    co_return Fail(cec == beast::error::timeout ? std::string("websocket: handshake timed out")
                                                : fmt::format("dial tcp {}:{}: {}", connect_host,
                                                              connect_port, cec.message()),
                   cec == beast::error::timeout ? ErrorKind::kTimeout : ErrorKind::kUnavailable);
  }
  lowest.socket().set_option(tcp::no_delay(true));
  if (proxy) {
    // A colon in the host means an IPv6 address, which needs its brackets back: `::1` with port
    // 443 becomes `[::1]:443`.
    std::string authority = t.host.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", t.host, t.port)
                                : fmt::format("{}:{}", t.host, t.port);
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!proxy->authorization.empty())
      req += "Proxy-Authorization: " + proxy->authorization + "\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(lowest, asio::buffer(req), token);
    if (wec) co_return Fail(fmt::format("proxy: {}", wec.message()), ErrorKind::kUnavailable);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    // A successful reply to CONNECT has no body, whatever its headers say; what follows the head
    // belongs to the tunnel.
    parser.skip(true);
    auto [pec, pn] = co_await bhttp::async_read_header(lowest, buf, parser, token);
    if (pec) co_return Fail(fmt::format("proxy: {}", pec.message()), ErrorKind::kUnavailable);
    if (parser.get().result_int() != 200) {
      co_return Fail(
          fmt::format("proxy: CONNECT {} answered {}", authority, parser.get().result_int()),
          ErrorKind::kUnavailable);
    }
    (void)wn;
    (void)pn;
  }
  // TLS starts after the tunnel is up, so with a proxy it still runs end to end with the target,
  // and both names set here are the target's.
  if constexpr (std::is_same_v<Client, TlsClient>) {
    auto& ssl = c.ws_.next_layer();
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str())) {
      co_return Fail("websocket: TLS server name", ErrorKind::kOther);
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
    auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, token);
    if (hec) co_return Fail(fmt::format("tls: {}", hec.message()), ErrorKind::kUnavailable);
  }
  // The WebSocket layer has its own timer; if the old deadline stayed, it would later cut the open
  // connection.
  lowest.expires_never();
  websocket::stream_base::timeout to{};
  // The upgrade gets what is left: with 10 seconds allowed and 3 used, 7 remain. The 1 ms floor
  // keeps a spent deadline from giving a zero or negative time-out.
  to.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  c.ws_.set_option(to);
  c.ws_.read_message_max(o.max_message_bytes);
  http::Headers headers = o.headers;
  // Beast stores the decorator and calls it while building the request, so it holds its own copy
  // of the headers.
  c.ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers.items()) req.insert(k, v);
  }));
  websocket::response_type res;
  auto [wsec] = co_await c.ws_.async_handshake(res, t.host_header, t.path_and_query, token);
  if (wsec) {
    if (wsec == beast::error::timeout)
      co_return Fail("websocket: handshake timed out", ErrorKind::kTimeout);
    if (wsec == websocket::error::upgrade_declined) {
      // The HTTP status of the refusal, 403 for example, travels as the error's code.
      co_return Fail(Error("websocket: bad handshake", ErrorKind::kUnavailable,
                           static_cast<int>(res.result_int())));
    }
    co_return Fail(fmt::format("websocket: handshake: {}", wsec.message()),
                   ErrorKind::kUnavailable);
  }
  // After the handshake only the close handshake is timed.
  to.handshake_timeout = std::chrono::seconds(30);
  c.ws_.set_option(to);
  (void)where;
  co_return Ok();
}
#pragma GCC diagnostic pop

// Starts the I/O thread, runs Open on it and blocks for the outcome. Open holds `t` and `o` by
// reference, which works because `fut.get()` waits for it to end. On failure `c` is destroyed on
// return, and its destructor closes the socket and joins the thread.
template <class Client>
Result<std::unique_ptr<ClientConnection>> DialWith(std::unique_ptr<Client> c, const Target& t,
                                                   std::optional<ProxyTarget> proxy,
                                                   const DialOptions& o) {
  auto deadline = std::chrono::steady_clock::now() + o.handshake_timeout;
  // Must come before the thread starts, or `run()` could find no work and return at once.
  c->work_.emplace(c->io_holder_->get_executor());
  c->thread_ = std::thread([io = c->io_holder_.get()] {
    // The reply heads are read with Beast's default 8 KiB bound, far inside what its header
    // store holds; should a handler throw anyway, it is logged and the loop goes on.
    for (;;) {
      // Asio allows `run()` to be called again after a handler has thrown, without a restart; a
      // normal return means it was stopped or ran out of work.
      try {
        io->run();
        return;
      } catch (const std::exception& e) {
        log::Error("websocket client: I/O thread: {}", e.what());
      }
    }
  });
  auto fut =
      asio::co_spawn(*c->io_holder_, Open(*c, t, std::move(proxy), o, deadline), asio::use_future);
  Result<void> r = Fail("websocket: dial failed");
  try {
    // Rethrows whatever escaped the coroutine, which the handler below turns into an ordinary
    // error.
    r = fut.get();
  } catch (const std::exception& e) {
    r = Fail(fmt::format("websocket: {}", e.what()), ErrorKind::kUnavailable);
  }
  if (!r) return Fail(r.error());
  return std::unique_ptr<ClientConnection>(std::move(c));
}

}  // namespace platform::ws::internal
