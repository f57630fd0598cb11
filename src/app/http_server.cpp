/*
 * Assembles the API server from caller options, middleware and optional TLS, and supplies the
 * helpers around it. HttpsFor decides whether NewHttpServer receives a certificate record,
 * ListenAddress turns the configured address and the port actually bound into one to report, and
 * CountConnectionState updates shared statistics under the state's mutex.
 */
#include "src/app/http_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/http/compress.h"
#include "lib/platform/http/cors.h"
#include "lib/platform/log/log.h"
#include "src/app/common/request.h"

namespace app {

namespace http = platform::http;
namespace log = platform::log;

http::ServerOptions DefaultServerOptions() {
  http::ServerOptions o;
  o.error_log = [](std::string_view text) { log::Error("{}", text); };
  return o;
}

std::optional<quenkit::HttpsConfig> HttpsFor(const std::string& preferred_url_scheme,
                                             const std::optional<quenkit::HttpsConfig>& https) {
  // The comparison is case-sensitive, so "HTTPS" gives no record.
  if (preferred_url_scheme != "https") return std::nullopt;
  return https;
}

platform::Result<std::unique_ptr<http::Server>> NewHttpServer(
    const std::string& address, bool cors, http::Handler router,
    std::function<void(const http::ConnInfo&, http::ConnState)> on_conn_state,
    const std::optional<quenkit::HttpsConfig>& https, http::ServerOptions options) {
  std::vector<http::Middleware> layers;
  http::CompressOptions compress;
  compress.level = 5;
  layers.push_back(http::Compress(compress));
  if (cors) {
    http::CorsOptions c;
    c.allow_origin = [](const http::Request& r, std::string_view origin) {
      return common::CheckCORSOrigin(r, origin);
    };
    c.allowed_methods = {"GET", "POST", "PATCH", "DELETE", "HEAD"};
    c.allowed_headers = {"Authorization", "Accept",           "Accept-Language",
                         "Content-Type",  "Content-Language", "Origin"};
    c.options_success_status = 204;
    layers.push_back(http::Cors(std::move(c)));
  }
  // The address and callback arguments replace whatever the passed options held.
  options.address = address;
  options.on_conn_state = std::move(on_conn_state);
  if (https) {
    options.tls_cert_file = https->cert;
    options.tls_key_file = https->key;
  }
  // options is moved away here; the messages below read the paths from https, which still has
  // them.
  auto server = http::Server::Create(std::move(options), http::Chain(layers, std::move(router)));
  if (!server) {
    if (https) {
      return platform::Fail(fmt::format("Failed to load SSL certificates (key: {}, cert: {}): {}",
                                        https->key, https->cert, server.error().message()));
    }
    return server;
  }
  if (https) log::Info("HTTPS enabled with certificate: {}", https->cert);
  return server;
}

std::string ListenAddress(std::string_view configured, std::uint16_t bound_port) {
  // Cuts at the last colon, so "[::1]:0" gives "[::1]", whose brackets come off next. Without a
  // colon the whole text is the host.
  std::string_view host = configured.substr(0, std::min(configured.rfind(':'), configured.size()));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return http::JoinHostPort(host, bound_port);
}

void CountConnectionState(ServerState& state, http::ConnState conn_state) {
  std::lock_guard lock(state.mu);
  auto& c = state.stats.runtime().http;
  // A connection that serves two requests goes new, active, idle, active, closed: one connection,
  // two requests, and online back where it began.
  switch (conn_state) {
    case http::ConnState::kNew:
      ++c.connections_count;
      ++c.online_clients;
      break;
    case http::ConnState::kActive:
      ++c.requests_count;
      break;
    case http::ConnState::kHijacked:
    case http::ConnState::kClosed:
      // The check keeps the online count from going below zero.
      if (c.online_clients > 0) --c.online_clients;
      break;
    case http::ConnState::kIdle:
      break;
  }
}

}  // namespace app
