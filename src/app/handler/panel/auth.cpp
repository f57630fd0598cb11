/*
 * Issues and checks the panel's sign-in tokens and compares passwords with stored digests.
 * ParseToken is ParseTokenClaims with the expiry dropped, so both apply the same checks. The
 * signature is verified first, then the expiry, then the set of claims, and no claim is returned
 * unless all pass. Signing and checking read the same injected clock.
 */
#include "src/app/handler/panel/auth.h"

#include <algorithm>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/jwt/jwt.h"

namespace panel {

namespace jwt = platform::jwt;
using platform::Fail;
using platform::Result;

namespace {
constexpr double kLatestExpiry = 253'402'300'799.0;  // 9999-12-31T23:59:59Z
}  // namespace

std::string GetHash(std::string_view password) { return platform::crypto::Sha256Hex(password); }

// The hex texts are compared, so a stored digest written in upper case would not match.
bool PasswordMatches(std::string_view password, std::string_view stored_digest) {
  return platform::crypto::ConstantTimeEquals(GetHash(password), stored_digest);
}

// An empty clock, the default argument, becomes the system clock here, so clock_ can be called
// without a test.
ProvAuthManager::ProvAuthManager(std::string signing_key, std::chrono::seconds lifetime,
                                 Clock clock)
    : signing_key_(std::move(signing_key)),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<std::string> ProvAuthManager::NewJWT(std::string_view email) const {
  // Cut to whole seconds: a clock at 1000.9 s with a lifetime of 3600 s gives an exp of 4600.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return jwt::Sign({{"email", email}, {"exp", now + lifetime_.count()}}, signing_key_,
                   jwt::Algorithm::kHS256);
}

Result<std::string> ProvAuthManager::ParseToken(std::string_view token) const {
  auto claims = ParseTokenClaims(token);
  if (!claims) return Fail(std::move(claims.error()));
  return std::move(claims->email);
}

Result<ProvAuthManager::Claims> ProvAuthManager::ParseTokenClaims(std::string_view token) const {
  auto claims = jwt::Verify(token, signing_key_, jwt::kAllHmac);
  if (!claims) return Fail(std::move(claims.error()));
  if (!claims->contains("exp")) return Fail("token has no exp claim");
  if (auto valid = jwt::ValidateTimeClaims(*claims, clock_()); !valid) {
    return Fail(std::move(valid.error()));
  }
  // One extra key refuses the token even with a good signature, so a claim added in NewJWT must be
  // admitted here too.
  for (const auto& member : *claims) {
    if (member.key() != "email" && member.key() != "exp") return Fail("invalid token claims");
  }
  const auto* email = claims->if_contains("email");
  if (email == nullptr || !email->is_string()) return Fail("email claim missing or invalid");
  // ValidateTimeClaims has checked that exp is a number in the future; one past the year 9999
  // counts as that year (it would not fit the clock).
  boost::system::error_code ec;
  double exp = claims->at("exp").to_number<double>(ec);
  if (ec) return Fail("exp claim is not a number");
  exp = std::min(exp, kLatestExpiry);
  const auto expires = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(exp)));
  return Claims{std::string(email->as_string()), expires};
}

}  // namespace panel
