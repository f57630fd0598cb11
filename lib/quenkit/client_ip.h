// The client's IP address behind reverse proxies. Proxy headers are believed only when the
// direct peer is a trusted proxy (by default the loopback addresses).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"

namespace quenkit {

// A set of addresses and ranges ("127.0.0.0/8", "::1", "10.1.2.3").
class TrustedProxies {
 public:
  // 127.0.0.0/8 and ::1.
  static TrustedProxies Loopback();
  // Each entry an address or a CIDR range; an invalid entry fails with
  // "invalid trusted proxy '%s'".
  static platform::Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Contains(std::string_view ip) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
    int prefix = 0;                       // over the 128 bits
  };
  std::vector<Range> ranges_;
};

// The process-wide set used by GetIPFromRequest(request); set once at start-up, read-only
// while the server runs.
void SetTrustedProxies(TrustedProxies proxies);
const TrustedProxies& GetTrustedProxies();

struct ClientAddress {
  std::string ip;                     // exactly as found, not normalised
  std::optional<std::uint16_t> port;  // only when the address is the direct peer's
};

// Errors: "invalid request", "failed to parse remote address '%s': %w", "no valid IP found in
// request", "failed to parse port from remote address '%s': %w".
platform::Result<ClientAddress> GetIPFromRequest(const platform::http::Request* request,
                                                 const TrustedProxies& proxies);
platform::Result<ClientAddress> GetIPFromRequest(const platform::http::Request* request);

// "host:port" split as network addresses are ("[v6]:port" included).
platform::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace quenkit
