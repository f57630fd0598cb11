// Request-side helpers shared by the handlers: account expiry, password digests, webhook
// signatures, links back to this server, origin checks, device-credit counts and the escaping
// of search texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/record/date_time.h"

namespace common {

// The API prefix of every route, and of the links MakeSelfUrl builds.
inline constexpr std::string_view kApiPrefix = "/panel_pro/api";

// An expiry of exactly 0 or 10 ms after the epoch marks an account whose period has not begun
// (true); otherwise true when the expiry lies strictly after now.
bool NotExpired(platform::record::DateTime expiry);
bool NotExpired(platform::record::DateTime expiry, platform::record::DateTime now);

// MD5 of the text as 32 lower-case hex characters (how subscriber passwords are stored).
std::string GetHashMD5(std::string_view text);

// Base64(HMAC-SHA256(secret, body)) compared in constant time with `signature`; else
// "invalid signature". An empty secret refuses every signature.
platform::Result<void> ValidateSignatureFromHook(std::string_view body, std::string_view signature,
                                                 std::string_view secret);

// Whether a peer's URL may carry credentials or players' passwords: https, or http to a
// loopback host ("localhost", 127.0.0.0/8, ::1). Scheme letters in any case.
bool SecureOrLoopbackUrl(std::string_view url);

// The installation's public base URL ("https://tv.example.com"), put into every request's
// context when settings.public_base_url is set; links are then built on it, never on Host.
struct SelfBaseURL {
  std::string url;
};

// The context's SelfBaseURL, else scheme "://" host (as the client sent it); then
// "/panel_pro/api" and the path.
std::string MakeSelfUrl(const platform::http::Request& request, std::string_view path);
// "https" over TLS; else X-Forwarded-Proto when not empty; else "https" when X-Forwarded-For is
// present; else "http".
std::string GetSchemeFromRequest(const platform::http::Request& request);

// Same host (any scheme, optional port), the host's base domain and its sub-domains (no
// port), and http://localhost / http://127.0.0.1 with an optional port. An empty origin passes.
bool CheckOrigin(std::string_view origin, std::string_view host);
// The last two labels of the host; "" for fewer than two.
std::string GetBaseDomain(std::string_view host);
bool CheckWebSocketOrigin(const platform::http::Request& request);
bool CheckCORSOrigin(const platform::http::Request& request, std::string_view origin);

// An allocation being changed: what the item holds now and how much of it is in use.
struct ChangeAllocation {
  std::uint64_t old = 0;
  std::uint64_t allocated = 0;
};

// Credits a provider has handed out: the credits of its child providers plus the device
// maxima of its own subscribers, by id (a later duplicate in the given lists wins; an unknown
// id adds 0; an id listed twice adds twice); unsigned, wrapping on overflow.
std::uint64_t CalcInUseCredits(
    std::span<const platform::ObjectId> child_providers,
    std::span<const platform::ObjectId> own_subscribers,
    std::span<const std::pair<platform::ObjectId, std::uint64_t>> provider_credits,
    std::span<const std::pair<platform::ObjectId, std::uint64_t>> subscriber_max_devices);

// The same over the records: a provider with `providers` and `subscribers` (id lists) and
// `credits`, subscribers with `id` and `max_devices_count`, providers with `id` and `credits`.
template <class Provider, class Subscriber>
std::uint64_t CalcProviderInUseCredits(const Provider& provider,
                                       std::span<const Subscriber> subscribers,
                                       std::span<const Provider> providers) {
  std::vector<std::pair<platform::ObjectId, std::uint64_t>> credits, devices;
  credits.reserve(providers.size());
  devices.reserve(subscribers.size());
  for (const auto& p : providers) credits.emplace_back(p.id, p.credits);
  for (const auto& s : subscribers) devices.emplace_back(s.id, s.max_devices_count);
  return CalcInUseCredits(provider.providers, provider.subscribers, credits, devices);
}

}  // namespace common
