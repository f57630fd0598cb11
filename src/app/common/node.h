// The one way to get a media-node client: NewBrivaneNodeWithDevice, called per request with the
// package's node record (URL, login, password, local flag) and the end user's address and
// device id when there are any.
//
// A BrivaneFactory is built once per configuration cycle from the settings
// (`settings.node_connect_timeout`, `settings.node_timeout`, `settings.node_max_reply_bytes`)
// and shared by every handler. It owns the keep-alive pools: one for every remote node and
// every local http node, and one per local https node (whose connection goes to 127.0.0.1 while
// the certificate is checked against the configured host name). The clients it hands out share
// those pools, so making one per request opens no connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/brivkit/ott/ott.h"
#include "lib/brivkit_http/brivane.h"
#include "lib/platform/httpclient/httpclient.h"

namespace common {

struct NodeClientSettings {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{30'000};  // connect, request and the whole reply
  std::size_t max_reply_bytes = 64 * 1024 * 1024;
  std::string ca_file{};  // PEM bundle trusted instead of the system's (tests); empty: system
};

class BrivaneFactory {
 public:
  explicit BrivaneFactory(NodeClientSettings settings = {});
  BrivaneFactory(const BrivaneFactory&) = delete;
  BrivaneFactory& operator=(const BrivaneFactory&) = delete;

  // Never fails. With `local` set and a URL that parses, has a scheme and an explicit numeric
  // port, the endpoint becomes "<scheme>://127.0.0.1:<port>" (any path dropped); otherwise the
  // URL is kept unchanged and a URL that does not parse fails each operation.
  std::unique_ptr<brivkit::ott::LomviraRequirement> NewBrivaneNodeWithDevice(
      std::string url, std::optional<std::string> login, std::optional<std::string> password,
      bool local, std::optional<std::string> client_ip, std::optional<std::string> device_id) const;

  // The same client with the node's further operations (administration, statistics).
  std::unique_ptr<brivkit_http::Brivane> NewBrivane(std::string url,
                                                    std::optional<std::string> login,
                                                    std::optional<std::string> password, bool local,
                                                    std::optional<std::string> client_ip,
                                                    std::optional<std::string> device_id) const;

  const NodeClientSettings& settings() const { return settings_; }

 private:
  platform::httpclient::Options ClientOptions() const;
  std::shared_ptr<const platform::httpclient::Client> LocalTlsClient(const std::string& host,
                                                                     int port) const;

  NodeClientSettings settings_;
  std::shared_ptr<const platform::httpclient::Client> shared_;
  mutable std::mutex mu_;
  mutable std::map<std::pair<std::string, int>, std::shared_ptr<const platform::httpclient::Client>>
      local_tls_;
};

}  // namespace common
