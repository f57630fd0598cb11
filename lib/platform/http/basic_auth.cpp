#include "lib/platform/http/basic_auth.h"

#include <openssl/evp.h>

namespace platform::http {

namespace {

std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  for (char c : in) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  if (in.substr(0, in.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthHeader(std::string_view v) {
  constexpr std::string_view kPrefix = "Basic ";
  if (v.size() < kPrefix.size() || !Headers::EqualsIgnoreCase(v.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  auto decoded = DecodeBase64(v.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<BasicCredentials> ParseBasicAuth(const Request& request) {
  if (!request.headers.Has("Authorization")) return std::nullopt;
  return ParseBasicAuthHeader(request.headers.Get("Authorization"));
}

std::string BasicAuthHeader(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace platform::http
