/*
 * Answers questions about a request or a peer: whether an account has run out, a signature fits, a
 * URL may carry secrets or an origin is allowed, which URL leads back to this server, and how many
 * credits are handed out. Nothing is kept between calls; results come from the arguments, and in
 * one NotExpired overload also from the clock. The origin checks that take a request pass its host
 * and header text to CheckOrigin, which holds the rules.
 */
#include "src/app/common/request.h"

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/quenkit/client_ip.h"

namespace common {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// `text` is `prefix` optionally followed by ":" and decimal digits.
bool PrefixWithOptionalPort(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  return rest.empty() || (rest.front() == ':' && AllDigits(rest.substr(1)));
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

bool NotExpired(platform::record::DateTime expiry, platform::record::DateTime now) {
  const std::int64_t ms = expiry.UnixMillis();
  // Both markers lie far in the past, so they must be tested before the comparison. A value of 1
  // ms is no marker and counts as expired.
  if (ms == 0 || ms == 10) return true;
  return expiry > now;
}

bool NotExpired(platform::record::DateTime expiry) {
  return NotExpired(expiry, platform::record::DateTime::Now());
}

std::string GetHashMD5(std::string_view text) { return platform::crypto::Md5Hex(text); }

platform::Result<void> ValidateSignatureFromHook(std::string_view body, std::string_view signature,
                                                 std::string_view secret) {
  // Without a configured secret anyone could sign with the empty key.
  if (secret.empty()) return platform::Fail("invalid signature");
  // The MAC covers the body's exact bytes, so callers must pass it as received; JSON parsed and
  // written again may differ. The comparison is on Base64 text, so the same MAC in hex does not
  // match.
  const std::string expected =
      platform::crypto::Base64Encode(platform::crypto::HmacSha256(secret, body));
  if (!platform::crypto::ConstantTimeEquals(expected, signature))
    return platform::Fail("invalid signature");
  return platform::Ok();
}

bool SecureOrLoopbackUrl(std::string_view url) {
  // Split by hand, as the client will read it: Boost.URL 1.81 takes "http://127.0.0.1.evil.com"
  // for host 127.0.0.1 with the path ".evil.com", while curl asks the resolver for the whole
  // name.
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view authority = url.substr(sep + 3);
  // When none of the three characters occurs, find_first_of returns npos and substr keeps the
  // whole text.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Anything before "@" is user information and not the host, so such URLs are refused, https
  // included. The empty check also makes host.front() below valid.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view host = authority, port;
  // Brackets are handled first because an IPv6 address contains colons itself: "[::1]:9000" splits
  // into host "::1" and port ":9000".
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The port keeps its colon, so a lone ":" can be told from no port at all and is refused
    // below, as is ":80x".
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty() && (port.front() != ':' || port.size() == 1 ||
                        port.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return false;
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || quenkit::TrustedProxies::Loopback().Contains(lower);
}

std::string GetSchemeFromRequest(const platform::http::Request& request) {
  // TLS on the connection itself outranks the headers: a request over TLS with X-Forwarded-Proto
  // "http" still gives "https".
  if (request.tls) return "https";
  if (std::string proto = request.headers.Get("X-Forwarded-Proto"); !proto.empty()) return proto;
  if (!request.headers.Get("X-Forwarded-For").empty()) return "https";
  return "http";
}

std::string MakeSelfUrl(const platform::http::Request& request, std::string_view path) {
  // The parts are joined without a separator, so the configured URL must not end in a slash and
  // the path must begin with one.
  if (const auto* base = request.context.Get<SelfBaseURL>()) {
    return fmt::format("{}{}{}", base->url, kApiPrefix, path);
  }
  return fmt::format("{}://{}{}{}", GetSchemeFromRequest(request), request.host, kApiPrefix, path);
}

std::string GetBaseDomain(std::string_view host) {
  const size_t last = host.rfind('.');
  if (last == std::string_view::npos) return "";
  // For a host such as ".com" last is 0, and last - 1 would wrap to the largest size_t. In
  // "a.b.example.com" the dots found are at 11 and 3, which leaves "example.com".
  const size_t prev = last == 0 ? std::string_view::npos : host.rfind('.', last - 1);
  return std::string(prev == std::string_view::npos ? host : host.substr(prev + 1));
}

bool CheckOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  const std::string_view bare = host.substr(0, host.find(':'));
  // Same host: scheme "://" bare host [":" digits].
  if (const size_t sep = origin.find("://"); sep != std::string_view::npos && sep > 0) {
    bool scheme_ok = true;
    for (char c : origin.substr(0, sep)) scheme_ok = scheme_ok && IsSchemeChar(c);
    if (scheme_ok && PrefixWithOptionalPort(origin.substr(sep + 3), bare) && !bare.empty())
      return true;
  }
  // The base domain itself and every sub-domain of it.
  if (const std::string base = GetBaseDomain(bare); !base.empty()) {
    if (origin.ends_with("." + base) || origin.ends_with("://" + base)) return true;
  }
  // Local development.
  return PrefixWithOptionalPort(origin, "http://localhost") ||
         PrefixWithOptionalPort(origin, "http://127.0.0.1");
}

bool CheckWebSocketOrigin(const platform::http::Request& request) {
  return CheckOrigin(request.headers.Get("Origin"), request.host);
}

bool CheckCORSOrigin(const platform::http::Request& request, std::string_view origin) {
  return CheckOrigin(origin, request.host);
}

std::uint64_t CalcInUseCredits(
    std::span<const platform::ObjectId> child_providers,
    std::span<const platform::ObjectId> own_subscribers,
    std::span<const std::pair<platform::ObjectId, std::uint64_t>> provider_credits,
    std::span<const std::pair<platform::ObjectId, std::uint64_t>> subscriber_max_devices) {
  std::unordered_map<platform::ObjectId, std::uint64_t> credits, devices;
  for (const auto& [id, c] : provider_credits) credits[id] = c;  // the later record counts
  for (const auto& [id, d] : subscriber_max_devices) devices[id] = d;
  std::uint64_t sum = 0;
  // Walks the id list and not the map, so records of providers that are not children add nothing;
  // find keeps an unknown id from creating an entry.
  for (const auto& id : child_providers)
    if (auto it = credits.find(id); it != credits.end()) sum += it->second;
  for (const auto& id : own_subscribers)
    if (auto it = devices.find(id); it != devices.end()) sum += it->second;
  return sum;
}

}  // namespace common
