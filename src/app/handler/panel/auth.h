// The panel's sign-in token and password digest.
//
// A provider token is an HS256 JSON Web Token under settings.jwt.provider_secret_key with the
// claims `email` and `exp` and nothing else. The panel's parser takes only that shape: a token
// must carry `exp` (an unexpiring token would be a permanent credential) and no claim of the
// player or portal tokens (`device`, `sub`, `type`), so even a token signed under the panel key
// by mistake cannot pass as another kind. The daemon also refuses to start when the panel key
// equals the subscriber key.
//
// Used from any thread without locking; error texts are for the log only (the guard shows
// "Validation failed").
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace panel {

// SHA-256 of the password's bytes as 64 lower-case hex characters, unsalted: the form stored
// provider records hold.
std::string GetHash(std::string_view password);

// Constant-time comparison of a password with a stored digest.
bool PasswordMatches(std::string_view password, std::string_view stored_digest);

class ProvAuthManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ProvAuthManager(std::string signing_key, std::chrono::seconds lifetime, Clock clock = {});

  // {"email": email, "exp": now + lifetime}.
  platform::Result<std::string> NewJWT(std::string_view email) const;
  // The `email` claim of a valid token. Errors: the verifier's ("unexpected signing method" for
  // any algorithm outside HS256/384/512, "none" included; a bad signature or shape), "token has
  // no exp claim", the expiry's ("token is expired"), "invalid token claims" (a claim other than
  // email and exp), "email claim missing or invalid".
  platform::Result<std::string> ParseToken(std::string_view token) const;
  // The same with the token's `exp` (the panel WebSocket is closed then).
  struct Claims {
    std::string email;
    std::chrono::system_clock::time_point expires;
  };
  platform::Result<Claims> ParseTokenClaims(std::string_view token) const;

 private:
  const std::string signing_key_;  // never logged or returned
  const std::chrono::seconds lifetime_;
  Clock clock_;
};

}  // namespace panel
