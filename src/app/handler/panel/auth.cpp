#include "src/app/handler/panel/auth.h"

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/jwt/jwt.h"

namespace panel {

namespace jwt = platform::jwt;
using platform::Fail;
using platform::Result;

std::string GetHash(std::string_view password) { return platform::crypto::Sha256Hex(password); }

bool PasswordMatches(std::string_view password, std::string_view stored_digest) {
  return platform::crypto::ConstantTimeEquals(GetHash(password), stored_digest);
}

ProvAuthManager::ProvAuthManager(std::string signing_key, std::chrono::seconds lifetime,
                                 Clock clock)
    : signing_key_(std::move(signing_key)),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<std::string> ProvAuthManager::NewJWT(std::string_view email) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return jwt::Sign({{"email", email}, {"exp", now + lifetime_.count()}}, signing_key_,
                   jwt::Algorithm::kHS256);
}

Result<std::string> ProvAuthManager::ParseToken(std::string_view token) const {
  auto claims = jwt::Verify(token, signing_key_, jwt::kAllHmac);
  if (!claims) return Fail(std::move(claims.error()));
  if (!claims->contains("exp")) return Fail("token has no exp claim");
  if (auto valid = jwt::ValidateTimeClaims(*claims, clock_()); !valid) {
    return Fail(std::move(valid.error()));
  }
  for (const auto& member : *claims) {
    if (member.key() != "email" && member.key() != "exp") return Fail("invalid token claims");
  }
  const auto* email = claims->if_contains("email");
  if (email == nullptr || !email->is_string()) return Fail("email claim missing or invalid");
  return std::string(email->as_string());
}

}  // namespace panel
