/*
 * Works out which client address a request came from, believing forwarding headers only if the
 * direct peer lies in a trusted proxy range. Addresses and ranges are held as 16 bytes, with IPv4
 * in its IPv6-mapped form, so one prefix comparison serves both families. GetIPFromRequest splits
 * the remote address, consults the headers for a trusted peer, and otherwise falls back to the
 * peer itself. Its one-argument form uses a process-wide set that starts as loopback and that
 * SetTrustedProxies replaces.
 */
#include "lib/quenkit/client_ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "lib/quenkit/types.h"

namespace quenkit {

using platform::Fail;
using platform::Result;

namespace {

// Parses an IP text into 16 bytes (IPv4 mapped).
std::optional<std::array<std::uint8_t, 16>> ParseIp16(std::string_view text) {
  if (!IsIP(text)) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    out[10] = out[11] = 0xff;
    if (inet_pton(AF_INET, s.c_str(), out.data() + 12) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::mutex& ProxiesMutex() {
  static std::mutex mu;
  return mu;
}
TrustedProxies& Proxies() {
  // Built on first use, so it does not depend on the initialisation order of other globals.
  static TrustedProxies proxies = TrustedProxies::Loopback();
  return proxies;
}

}  // namespace

TrustedProxies TrustedProxies::Loopback() { return *Parse({"127.0.0.0/8", "::1"}); }

// One bad entry fails the whole list. An empty list gives a set that contains no address.
Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& e : entries) {
    std::string_view text = e;
    // Stays -1 when the entry has no slash, which later means a single address (/32 or /128).
    int bits = -1;
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      std::string_view b = text.substr(slash + 1);
      auto r = std::from_chars(b.data(), b.data() + b.size(), bits);
      // The whole suffix must be a number: "/" is empty, "/8x" leaves text over, "/-1" parses but
      // is negative.
      if (b.empty() || r.ec != std::errc() || r.ptr != b.data() + b.size() || bits < 0)
        return Fail(fmt::format("invalid trusted proxy '{}'", e));
      text = text.substr(0, slash);
    }
    auto addr = ParseIp16(text);
    if (!addr) return Fail(fmt::format("invalid trusted proxy '{}'", e));
    const bool v4 = text.find(':') == std::string_view::npos;
    if (bits < 0) bits = v4 ? 32 : 128;
    if ((v4 && bits > 32) || bits > 128) return Fail(fmt::format("invalid trusted proxy '{}'", e));
    // An IPv4 prefix is shifted past the 96 mapped bits, so /8 is stored as 104. Host bits left in
    // the address do no harm, as Contains masks both sides.
    out.ranges_.push_back(Range{*addr, v4 ? bits + 96 : bits});
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  auto a = ParseIp16(ip);
  if (!a) return false;
  for (const auto& r : ranges_) {
    // An IPv4 range only holds IPv4 (and mapped) addresses, as its first 96 bits say.
    int bits = r.prefix;
    bool match = true;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
      if ((r.addr[i] & mask) != ((*a)[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

void SetTrustedProxies(TrustedProxies proxies) {
  std::lock_guard<std::mutex> g(ProxiesMutex());
  Proxies() = std::move(proxies);
}

const TrustedProxies& GetTrustedProxies() { return Proxies(); }

// Splits "[::1]:80" into "::1" and "80". An IPv6 host needs its brackets, since "::1:80" would be
// ambiguous. The port may come back empty or non-numeric; callers must check it.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  const size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket; in "[::1]:80" the bracket is at 4 and the
    // colon at 5.
    if (end + 1 != colon)
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos)
    return fail("unexpected '[' or ']' in address");
  return std::make_pair(std::string(host), std::string(port));
}

Result<ClientAddress> GetIPFromRequest(const platform::http::Request* request,
                                       const TrustedProxies& proxies) {
  if (!request) return Fail("invalid request");
  auto hp = SplitHostPort(request->remote_addr);
  if (!hp)
    return Fail(fmt::format("failed to parse remote address '{}': {}", request->remote_addr,
                            hp.error().message()));
  const std::string& peer = hp->first;
  // For any other peer the headers are ignored, because a client can put whatever it likes in
  // them.
  if (IsIP(peer) && proxies.Contains(peer)) {
    const std::string real = request->headers.Get("X-Real-Ip");
    // A valid X-Real-Ip wins over X-Forwarded-For; an absent or malformed one falls through.
    // Header results carry no port.
    if (IsIP(real)) return ClientAddress{real, std::nullopt};
    const std::string forwarded = request->headers.Get("X-Forwarded-For");
    if (!forwarded.empty()) {
      // The entries are views into forwarded, which must outlive them.
      std::vector<std::string_view> entries;
      std::string_view rest = forwarded;
      while (true) {
        const size_t comma = rest.find(',');
        std::string_view e = rest.substr(0, comma);
        const size_t b = e.find_first_not_of(" \t");
        const size_t en = e.find_last_not_of(" \t");
        entries.push_back(b == std::string_view::npos ? std::string_view()
                                                      : e.substr(b, en - b + 1));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (IsIP(*it) && proxies.Contains(*it)) continue;
        if (IsIP(*it)) return ClientAddress{std::string(*it), std::nullopt};
        break;
      }
    }
  }
  if (!IsIP(peer)) return Fail("no valid IP found in request");
  std::uint16_t port = 0;
  const std::string& p = hp->second;
  // Parsing into 16 bits makes 65536 an error instead of wrapping to 0.
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size())
    return Fail(
        fmt::format("failed to parse port from remote address '{}': strconv.ParseUint: "
                    "parsing \"{}\": invalid syntax",
                    request->remote_addr, p));
  return ClientAddress{peer, port};
}

Result<ClientAddress> GetIPFromRequest(const platform::http::Request* request) {
  return GetIPFromRequest(request, GetTrustedProxies());
}

}  // namespace quenkit
