/*
 * Converts between HTTP Basic header values and pairs of user and password, with nullopt for a
 * value that does not parse.
 */
#include "lib/platform/http/basic_auth.h"

#include "lib/platform/crypto/crypto.h"

namespace platform::http {

std::optional<BasicCredentials> ParseBasicAuthHeader(std::string_view v) {
  constexpr std::string_view kPrefix = "Basic ";
  // The prefix ends in a space, so a bare "Basic" is too short and is refused.
  if (v.size() < kPrefix.size() || !Headers::EqualsIgnoreCase(v.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto decoded = crypto::Base64Decode(v.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  // The first colon splits the pair: "a:b:c" gives user "a" and password "b:c".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<BasicCredentials> ParseBasicAuth(const Request& request) {
  if (!request.headers.Has("Authorization")) return std::nullopt;
  return ParseBasicAuthHeader(request.headers.Get("Authorization"));
}

std::string BasicAuthHeader(std::string_view user, std::string_view password) {
  return "Basic " + crypto::Base64Encode(std::string(user) + ":" + std::string(password));
}

}  // namespace platform::http
