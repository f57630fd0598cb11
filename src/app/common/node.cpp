/*
 * Builds media-node clients and decides for each one the address to connect to and the connection
 * pool to use. Remote nodes and local http nodes use the shared client made in the constructor; a
 * local https node gets a client cached by host and port. That cache is the only state that
 * changes after construction, and mu_ guards it, so one factory can serve concurrent requests.
 */
#include "src/app/common/node.h"

#include <fmt/format.h>

#include "lib/brivkit/front/server.h"
#include "lib/brivkit/media/stream.h"
#include "lib/platform/base/text.h"

namespace common {

namespace httpclient = platform::httpclient;

namespace {
// Local nodes are a handful per server; the cap only guards against a package list that keeps
// changing its host names.
constexpr std::size_t kMaxLocalTlsClients = 64;
}  // namespace

// shared_ is built from ClientOptions, which reads settings_, so settings_ must stay declared
// before shared_ in the class.
BrivaneFactory::BrivaneFactory(NodeClientSettings settings)
    : settings_(std::move(settings)),
      shared_(std::make_shared<const httpclient::Client>(ClientOptions())) {}

httpclient::Options BrivaneFactory::ClientOptions() const {
  httpclient::Options o;
  o.connect_timeout = settings_.connect_timeout;
  o.total_timeout = settings_.total_timeout;
  o.max_body_bytes = settings_.max_reply_bytes;
  o.ca_file = settings_.ca_file;
  return o;
}

std::shared_ptr<const httpclient::Client> BrivaneFactory::LocalTlsClient(const std::string& host,
                                                                         int port) const {
  // Held while the client is built too, so two requests for a new node can't each create a pool
  // for it.
  std::lock_guard lock(mu_);
  auto key = std::make_pair(host, port);
  if (auto it = local_tls_.find(key); it != local_tls_.end()) return it->second;
  // Dropping the whole map is enough: clients already handed out hold their own reference, and
  // later calls rebuild entries as needed.
  if (local_tls_.size() >= kMaxLocalTlsClients) local_tls_.clear();  // calls in flight keep theirs
  auto options = ClientOptions();
  // Connects to loopback for this host and port while the host name stays in use for the
  // certificate check.
  options.address_overrides.push_back({host, "127.0.0.1", port});
  auto client = std::make_shared<const httpclient::Client>(std::move(options));
  local_tls_.emplace(std::move(key), client);
  return client;
}

std::unique_ptr<brivkit_http::Brivane> BrivaneFactory::NewBrivane(
    std::string url, std::optional<std::string> login, std::optional<std::string> password,
    bool local, std::optional<std::string> client_ip, std::optional<std::string> device_id) const {
  // These defaults cover remote nodes and local URLs that fail the test below: URL unchanged,
  // empty request base, shared pool.
  std::string endpoint = url;
  std::string request_base;
  auto client = shared_;
  if (local) {
    auto parsed = brivkit::media::ParseUrl(url);
    brivkit::front::WSServerFront server;
    server.url = url;
    auto host_port = server.GetHostAndPort();
    // All three parts are needed to form the loopback address; if one is missing the URL is left
    // alone instead of a port being guessed.
    if (parsed && parsed->has_scheme() && host_port) {
      // Schemes are case-insensitive: "HTTPS://" is https, reached over TLS like any other.
      const std::string scheme = platform::Lower(parsed->scheme());
      endpoint = fmt::format("{}://127.0.0.1:{}", scheme, host_port->port);
      // Plain http has no certificate to match, so it can use the loopback endpoint with the
      // shared client.
      if (scheme == "https") {
        client = LocalTlsClient(std::string(parsed->host_address()), host_port->port);
        request_base =
            fmt::format("https://{}:{}", std::string_view(parsed->encoded_host()), host_port->port);
      }
    }
  }
  return std::make_unique<brivkit_http::Brivane>(
      std::move(endpoint), std::move(login), std::move(password), std::move(client_ip),
      std::move(device_id), std::move(client), std::move(request_base));
}

std::unique_ptr<brivkit::ott::LomviraRequirement> BrivaneFactory::NewBrivaneNodeWithDevice(
    std::string url, std::optional<std::string> login, std::optional<std::string> password,
    bool local, std::optional<std::string> client_ip, std::optional<std::string> device_id) const {
  // Same object as NewBrivane returns, narrowed to the interface, so both entry points follow the
  // same address and pool rules.
  return NewBrivane(std::move(url), std::move(login), std::move(password), local,
                    std::move(client_ip), std::move(device_id));
}

}  // namespace common
