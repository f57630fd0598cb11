#include "lib/platform/ws/client.h"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>

#include "lib/platform/base/text.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/ws/internal/client_impl.h"

namespace platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using internal::ProxyTarget;
using internal::Target;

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
    return internal::DialPlain(*t, std::move(*proxy), options);
  }
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  if (!options.ca_file.empty()) {
    boost::system::error_code ec;
    tls->load_verify_file(options.ca_file, ec);
    if (ec) return Fail(fmt::format("tls: load {}: {}", options.ca_file, ec.message()));
  }
  tls->set_verify_mode(asio::ssl::verify_peer);
  return internal::DialTls(std::move(tls), *t, std::move(*proxy), options);
}

}  // namespace platform::ws
