/*
 * Turns the CRM token settings into an immutable verifier and reads the subscriber's address out
 * of tokens with it. NewTokenVerifier compares the keys, then New checks the method and key; Email
 * later checks signature, times and address, in that order. An unset hmac_ is the only mark of
 * RS256 and picks the verify call.
 */
#include "src/app/handler/crm/token.h"

#include <fmt/format.h>

#include "lib/platform/log/log.h"

namespace crm {

namespace jwt = platform::jwt;

platform::Result<std::shared_ptr<const TokenVerifier>> TokenVerifier::New(
    std::string key, std::string_view method) {
  if (method.empty()) method = "HS256";
  std::optional<jwt::Algorithm> hmac;
  if (method == "RS256") {
    // An empty key skips the PEM check, since it means disabled, not malformed.
    if (!key.empty()) {
      if (auto checked = jwt::CheckRsaPublicKey(key); !checked)
        return platform::Fail("crm_token_key is not a PEM public key");
    }
  } else {
    hmac = jwt::ParseAlgorithm(method);
    if (!hmac)
      return platform::Fail(fmt::format(
          "crm_token_method {} is not one of HS256, HS384, HS512, RS256", method));
  }
  // Tested after the method, so a misspelt "HS265" is an error even with no key.
  if (key.empty()) return std::shared_ptr<const TokenVerifier>();
  return std::shared_ptr<const TokenVerifier>(new TokenVerifier(std::move(key), hmac));
}

platform::Result<std::string> TokenVerifier::Email(
    std::string_view token, std::chrono::system_clock::time_point now) const {
  auto claims = hmac_ ? jwt::Verify(token, key_, std::span(&*hmac_, 1))
                      : jwt::VerifyRS256(token, key_);
  if (!claims) return platform::Fail(std::move(claims.error()));
  // An endless token is never accepted.
  if (!claims->contains("exp")) return platform::Fail("token has no exp claim");
  if (auto times = jwt::ValidateTimeClaims(*claims, now); !times)
    return platform::Fail(std::move(times.error()));
  const auto* email = claims->if_contains("email");
  // A missing claim gives null, so the pointer is tested before its type.
  if (email == nullptr || !email->is_string()) return platform::Fail("invalid claims");
  return std::string(email->get_string());
}

platform::Result<std::shared_ptr<const TokenVerifier>> NewTokenVerifier(
    const std::string& crm_key, std::string_view method, std::string_view subscriber_key,
    std::string_view provider_key) {
  // Without the empty test, two unset keys would count as equal and fail instead of disabling the
  // API.
  if (!crm_key.empty() && (crm_key == subscriber_key || crm_key == provider_key))
    return platform::Fail("crm_token_key must differ from the player and panel keys");
  auto verifier = TokenVerifier::New(crm_key, method);
  if (!verifier) return verifier;
  // Success may hold a null pointer, so callers must test both levels.
  if (!*verifier) platform::log::Info("CRM device API is disabled: settings.crm_token_key is empty");
  return verifier;
}

}  // namespace crm
