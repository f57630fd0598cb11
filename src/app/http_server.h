// The listening side of the API server: the outer request layers (compression, then CORS when
// enabled, then the router), TLS when the configuration asks for it, and the connection-state
// callback that keeps the connection counters of the server statistics.
//
// TLS is all or nothing: when it is configured and the certificate cannot be loaded, or TLS
// serving fails, the caller ends the process. Falling back to plain HTTP would send tokens and
// passwords in clear on a port that clients expect to be TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/http/server.h"
#include "lib/quenkit/types.h"
#include "src/app/jobs.h"

namespace app {

// The server options the daemon uses; tests lower the thread counts.
platform::http::ServerOptions DefaultServerOptions();

// compression(level 5) -> CORS (when `cors`) -> router. With `https` the server speaks TLS
// with that certificate; a certificate or key that cannot be loaded fails with "Failed to
// load SSL certificates (key: %s, cert: %s): %v".
platform::Result<std::unique_ptr<platform::http::Server>> NewHttpServer(
    const std::string& address, bool cors, platform::http::Handler router,
    std::function<void(const platform::http::ConnInfo&, platform::http::ConnState)> on_conn_state,
    const std::optional<quenkit::HttpsConfig>& https,
    platform::http::ServerOptions options = DefaultServerOptions());

// The HTTPS record passed on: the configured one only when the scheme is exactly "https".
std::optional<quenkit::HttpsConfig> HttpsFor(const std::string& preferred_url_scheme,
                                             const std::optional<quenkit::HttpsConfig>& https);

// The address a server bound to the configured "host:port" serves on: the configured host
// with the bound port (port 0 picks one), "127.0.0.1:8080"; an empty host stays empty (":8080").
std::string ListenAddress(std::string_view configured, std::uint16_t bound_port);

// Counts connections and requests into `state` (new: connections and online + 1; active:
// requests + 1; hijacked or closed: online - 1).
void CountConnectionState(ServerState& state, platform::http::ConnState conn_state);

}  // namespace app
