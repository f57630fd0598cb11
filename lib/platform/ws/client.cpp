#include "lib/platform/ws/client.h"

#include <cstdlib>
#include <future>
#include <mutex>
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
#include <boost/url/parse.hpp>

#include "lib/platform/base/text.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/log/log.h"

namespace platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

bool InCidr(const asio::ip::address& a, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto net = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  if (ec || net.is_v4() != a.is_v4()) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  auto bytes_a =
      a.is_v4()
          ? std::vector<unsigned char>(a.to_v4().to_bytes().begin(), a.to_v4().to_bytes().end())
          : std::vector<unsigned char>(a.to_v6().to_bytes().begin(), a.to_v6().to_bytes().end());
  auto bytes_n = net.is_v4() ? std::vector<unsigned char>(net.to_v4().to_bytes().begin(),
                                                          net.to_v4().to_bytes().end())
                             : std::vector<unsigned char>(net.to_v6().to_bytes().begin(),
                                                          net.to_v6().to_bytes().end());
  for (int i = 0; i < bits && i / 8 < static_cast<int>(bytes_a.size()); ++i) {
    int mask = 0x80 >> (i % 8);
    if ((bytes_a[i / 8] & mask) != (bytes_n[i / 8] & mask)) return false;
  }
  return true;
}

bool NoProxyMatches(std::string_view no_proxy, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  while (!no_proxy.empty()) {
    size_t comma = no_proxy.find(',');
    std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (is_ip && entry.find('/') != std::string::npos) {
      if (InCidr(ip, entry)) return true;
      continue;
    }
    // Optional ":port" (not for bare IPv6 addresses).
    std::string entry_host = entry;
    if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_host = entry.substr(0, colon);
      if (entry.substr(colon + 1) != std::to_string(port)) continue;
    }
    if (entry_host.size() > 2 && entry_host.front() == '[' && entry_host.back() == ']')
      entry_host = entry_host.substr(1, entry_host.size() - 2);
    if (is_ip) {
      auto e = asio::ip::make_address(entry_host, ec);
      if (!ec && e == ip) return true;
      continue;
    }
    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    if (entry_host.front() == '.') {
      if (host.size() > entry_host.size() && host.ends_with(entry_host)) return true;
      continue;
    }
    if (host == entry_host) return true;
    if (host.size() > entry_host.size() && host.ends_with("." + entry_host)) return true;
  }
  return false;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
  std::string printable;  // the URL without its query, for error texts
};

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return Fail(fmt::format("websocket: parse {}: {}", url, u.error().message()),
                ErrorKind::kInvalidInput);
  Target t;
  std::string scheme = Lower(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Fail(fmt::format("websocket: unsupported scheme \"{}\"", scheme),
                ErrorKind::kInvalidInput);
  }
  t.host = std::string(u->host_address());
  if (t.host.empty()) return Fail("websocket: URL has no host", ErrorKind::kInvalidInput);
  t.port = t.tls ? 443 : 80;
  if (u->has_port()) t.port = u->port_number();
  std::string host_text = std::string(u->encoded_host());
  t.host_header = u->has_port() ? host_text + ":" + std::string(u->port()) : host_text;
  t.path_and_query = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path_and_query += "?" + std::string(u->encoded_query());
  t.printable = fmt::format("{}://{}{}", scheme, t.host_header,
                            u->encoded_path().empty() ? "/" : std::string(u->encoded_path()));
  return t;
}

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;
};

Result<std::optional<ProxyTarget>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<ProxyTarget>();
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto u = boost::urls::parse_uri(text);
  if (!u)
    return Fail(fmt::format("websocket: invalid proxy address {}", proxy),
                ErrorKind::kInvalidInput);
  if (Lower(u->scheme()) != "http") {
    return Fail(fmt::format("websocket: proxy scheme \"{}\" not supported", u->scheme()),
                ErrorKind::kInvalidInput);
  }
  ProxyTarget p;
  p.host = std::string(u->host_address());
  p.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    p.authorization = http::BasicAuthHeader(u->user(), u->password());
  }
  return std::optional<ProxyTarget>(std::move(p));
}

// Owns what the stream refers to; as a base it is built before the stream and outlives it.
struct ClientResources {
  std::unique_ptr<asio::io_context> io_holder_ = std::make_unique<asio::io_context>();
  std::unique_ptr<asio::ssl::context> tls_holder_;
};

template <class Stream>
class ClientImpl final : private ClientResources, public ClientConnection {
 public:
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

  ~ClientImpl() override {
    Drop();
    work_.reset();
    // Timers of the stream (a handshake deadline, say) may still be pending; they do not matter.
    io_holder_->stop();
    if (thread_.joinable()) thread_.join();
  }

  websocket::stream<Stream> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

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
    asio::post(ws_.get_executor(), [&] {
      ws_.async_read(buffer_, [&](beast::error_code ec, size_t) {
        Message m;
        if (!ec) {
          m.type = ws_.got_text() ? MessageType::kText : MessageType::kBinary;
          m.data = beast::buffers_to_string(buffer_.data());
          buffer_.consume(buffer_.size());
        }
        done.set_value({ec, std::move(m)});
      });
    });
    auto [ec, message] = fut.get();
    if (!ec) return message;
    if (ec == websocket::error::closed) {
      int code =
          ws_.reason().code == websocket::close_code::none ? kCloseNoStatus : ws_.reason().code;
      return Fail(
          Error(CloseErrorText(code, ws_.reason().reason.c_str()), ErrorKind::kUnavailable, code));
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated) {
      return Fail(Error(CloseErrorText(kCloseAbnormal, "unexpected EOF"), ErrorKind::kUnavailable,
                        kCloseAbnormal));
    }
    return Fail(Error(fmt::format("websocket: read: {}", ec.message()), ErrorKind::kUnavailable,
                      kCloseAbnormal));
  }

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

  Result<void> WriteClose(int code, std::string_view reason) override {
    std::lock_guard lock(write_mu_);
    std::promise<beast::error_code> done;
    asio::post(ws_.get_executor(), [&] {
      websocket::close_reason r;
      r.code = static_cast<uint16_t>(code);
      {
        std::string_view rs = reason.substr(0, 123);
        r.reason.assign(rs.data(), rs.size());
      }  // a control frame's room
      ws_.async_close(r, [&](beast::error_code ec) {
        if (!ec) close_done_ = true;
        done.set_value(ec);
      });
    });
    auto ec = done.get_future().get();
    if (ec) return Fail(fmt::format("websocket: close: {}", ec.message()), ErrorKind::kUnavailable);
    return Ok();
  }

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
    if (thread_.joinable()) done.get_future().wait();
  }

 private:
  beast::flat_buffer buffer_;
  std::mutex write_mu_;
  std::atomic<bool> close_done_{false};
};

using PlainClient = ClientImpl<beast::tcp_stream>;
using TlsClient = ClientImpl<beast::ssl_stream<beast::tcp_stream>>;

// The whole opening sequence as one coroutine on the client's I/O thread.
template <class Client>
asio::awaitable<Result<void>> Open(Client& c, const Target& t, std::optional<ProxyTarget> proxy,
                                   const DialOptions& o,
                                   std::chrono::steady_clock::time_point deadline) {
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
  if constexpr (std::is_same_v<Client, TlsClient>) {
    auto& ssl = c.ws_.next_layer();
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str())) {
      co_return Fail("websocket: TLS server name", ErrorKind::kOther);
    }
    ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
    auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, token);
    if (hec) co_return Fail(fmt::format("tls: {}", hec.message()), ErrorKind::kUnavailable);
  }
  lowest.expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  c.ws_.set_option(to);
  c.ws_.read_message_max(o.max_message_bytes);
  http::Headers headers = o.headers;
  c.ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers.items()) req.insert(k, v);
  }));
  websocket::response_type res;
  auto [wsec] = co_await c.ws_.async_handshake(res, t.host_header, t.path_and_query, token);
  if (wsec) {
    if (wsec == beast::error::timeout)
      co_return Fail("websocket: handshake timed out", ErrorKind::kTimeout);
    if (wsec == websocket::error::upgrade_declined) {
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

template <class Client>
Result<std::unique_ptr<ClientConnection>> DialWith(std::unique_ptr<Client> c, const Target& t,
                                                   std::optional<ProxyTarget> proxy,
                                                   const DialOptions& o) {
  auto deadline = std::chrono::steady_clock::now() + o.handshake_timeout;
  c->work_.emplace(c->io_holder_->get_executor());
  c->thread_ = std::thread([io = c->io_holder_.get()] {
    // The reply heads are read with Beast's default 8 KiB bound, far inside what its header
    // store holds; should a handler throw anyway, it is logged and the loop goes on.
    for (;;) {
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
    r = fut.get();
  } catch (const std::exception& e) {
    r = Fail(fmt::format("websocket: {}", e.what()), ErrorKind::kUnavailable);
  }
  if (!r) return Fail(r.error());
  return std::unique_ptr<ClientConnection>(std::move(c));
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(
    std::string_view scheme, std::string_view host_in, uint16_t port,
    const std::function<std::string(const char*)>& getenv_fn) {
  auto env = [&](const char* a, const char* b) -> std::string {
    auto get = [&](const char* name) -> std::string {
      if (getenv_fn) return getenv_fn(name);
      const char* v = std::getenv(name);
      return v ? v : "";
    };
    std::string v = get(a);
    return v.empty() ? get(b) : v;
  };
  std::string host = Lower(host_in);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_loopback()) return std::nullopt;
  std::string proxy =
      Lower(scheme) == "wss" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  if (NoProxyMatches(env("NO_PROXY", "no_proxy"), host, port)) return std::nullopt;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

Result<std::unique_ptr<ClientConnection>> ClientConnection::Dial(std::string_view url,
                                                                 const DialOptions& options) {
  auto t = ParseTarget(url);
  if (!t) return Fail(t.error());
  std::string proxy_text =
      options.proxy ? *options.proxy
                    : ProxyFromEnvironment(t->tls ? "wss" : "ws", t->host, t->port).value_or("");
  auto proxy = ParseProxy(proxy_text);
  if (!proxy) return Fail(proxy.error());
  if (!t->tls) {
    return DialWith(std::make_unique<PlainClient>(nullptr), *t, std::move(*proxy), options);
  }
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!options.ca_file.empty()) {
    boost::system::error_code ec;
    tls->load_verify_file(options.ca_file, ec);
    if (ec) return Fail(fmt::format("tls: load {}: {}", options.ca_file, ec.message()));
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  return DialWith(std::make_unique<TlsClient>(std::move(tls)), *t, std::move(*proxy), options);
}

}  // namespace platform::ws
