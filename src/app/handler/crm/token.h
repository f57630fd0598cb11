// The tokens the CRM issues for its device API: a JWT naming the subscriber by its `email`
// claim, signed with the key and method of the settings (crm_token_key, crm_token_method).
// A token's alg must be exactly the configured method ("none" and every other one refused),
// `exp` is required and must lie ahead, `nbf` when present must have passed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/jwt/jwt.h"

namespace crm {

class TokenVerifier {
 public:
  // method: "HS256" (also for ""), "HS384", "HS512" or "RS256" (key: a PEM public key).
  // Errors: "crm_token_method %s is not one of HS256, HS384, HS512, RS256", for RS256
  // "crm_token_key is not a PEM public key". An empty key gives no verifier (nullptr).
  static platform::Result<std::shared_ptr<const TokenVerifier>> New(std::string key,
                                                                    std::string_view method);

  // The subscriber's e-mail of a valid token, or why it is refused ("invalid claims" when the
  // claims have no text `email`).
  platform::Result<std::string> Email(std::string_view token,
                                      std::chrono::system_clock::time_point now) const;

 private:
  TokenVerifier(std::string key, std::optional<platform::jwt::Algorithm> hmac)
      : key_(std::move(key)), hmac_(hmac) {}
  std::string key_;
  std::optional<platform::jwt::Algorithm> hmac_;  // none: RS256
};

// The start-up check of the CRM token settings against the other two token keys: a CRM key
// equal to either is refused ("crm_token_key must differ from the player and panel keys"),
// since the CRM would then forge the other kinds. Logs that the device API is disabled when
// the key is empty.
platform::Result<std::shared_ptr<const TokenVerifier>> NewTokenVerifier(
    const std::string& crm_key, std::string_view method, std::string_view subscriber_key,
    std::string_view provider_key);

}  // namespace crm
