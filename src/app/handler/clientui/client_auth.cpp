/*
 * Issues and reads the signed tokens of the player apps. Each New method builds a claim set and
 * passes it to `Sign`; the kinds that expire take their `exp` from `ExpiresAt`. Each Parse method
 * runs `parseToken` first, for signature and time claims, and then looks at which claims are
 * present to tell the kinds apart. Issuing and reading share one key and one clock, so a claim set
 * changed on one side has to be matched on the other.
 */
#include "src/app/handler/clientui/client_auth.h"

#include "lib/platform/jwt/jwt.h"

namespace clientui {

namespace jwt = platform::jwt;
using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kNotValidToken = "not valid Token";

// Absent and of another JSON type both give false, so a numeric `email` is refused like a missing
// one.
bool IsString(const boost::json::object& claims, std::string_view key) {
  const auto* v = claims.if_contains(key);
  return v != nullptr && v->is_string();
}

// Gives empty text for an absent or non-string claim; a parser that requires the claim must check
// it itself.
std::string StringClaim(const boost::json::object& claims, std::string_view key) {
  const auto* v = claims.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

auto NotValid() { return Fail(std::string(kNotValidToken), platform::ErrorKind::kInvalidInput); }

}  // namespace

Result<std::string> ClientAuthManager::Sign(boost::json::object claims) const {
  return jwt::Sign(claims, signingKey, jwt::Algorithm::kHS256);
}

// Fractions of a second are dropped before adding: at 1800000000.9 a lifetime of 300 gives
// 1800000300.
std::int64_t ClientAuthManager::ExpiresAt(quenkit::DurationSec lifetime) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return now + lifetime;
}

Result<std::string> ClientAuthManager::NewAuthJWT(std::string_view sub,
                                                  std::string_view email) const {
  return Sign(
      {{"sub", sub}, {"email", email}, {"type", "auth"}, {"exp", ExpiresAt(kAuthTokenLifetime)}});
}

Result<std::string> ClientAuthManager::NewClientAccessJWT(std::string_view email,
                                                          std::string_view device,
                                                          quenkit::DurationSec lifetime) const {
  return Sign({{"email", email}, {"device", device}, {"exp", ExpiresAt(lifetime)}});
}

// The missing `exp` marks this kind: with one added, `ParseRefreshToken` would refuse the token.
Result<std::string> ClientAuthManager::NewRefreshToken(std::string_view email,
                                                       std::string_view device) const {
  return Sign({{"email", email}, {"device", device}});
}

// `ParseAccessToken` ignores `type`, so this token passes there too and yields its email and
// device.
Result<std::string> ClientAuthManager::NewSessionJWT(std::string_view sub, std::string_view email,
                                                     std::string_view device,
                                                     quenkit::DurationSec lifetime) const {
  return Sign({{"sub", sub},
               {"email", email},
               {"device", device},
               {"type", "session"},
               {"exp", ExpiresAt(lifetime)}});
}

Result<std::string> ClientAuthManager::NewSessionRefreshToken(std::string_view sub,
                                                              std::string_view email,
                                                              std::string_view device) const {
  return Sign({{"sub", sub}, {"email", email}, {"device", device}, {"type", "refresh"}});
}

Result<std::string> ClientAuthManager::NewSingUpToken(std::string_view email) const {
  return Sign({{"email", email}, {"exp", ExpiresAt(kSignUpTokenLifetime)}});
}

Result<boost::json::object> ClientAuthManager::parseToken(std::string_view token) const {
  auto claims = jwt::Verify(token, signingKey, jwt::kAllHmac);
  if (!claims) return Fail(claims.error());
  // Runs after the signature check, so time claims are read only from a payload that matched the
  // key. It uses the injected clock, the same one `ExpiresAt` uses.
  if (auto valid = jwt::ValidateTimeClaims(*claims, clock_()); !valid) return Fail(valid.error());
  return claims;
}

Result<EmailAndDevice> ClientAuthManager::ParseAccessToken(std::string_view token) const {
  auto claims = parseToken(token);
  if (!claims) return Fail(claims.error());
  // `exp` is tested for presence only, as `parseToken` has already judged its value. Without this
  // test a refresh token, which has the same other claims, would pass as an access token.
  if (!claims->contains("exp") || !IsString(*claims, "email") || !IsString(*claims, "device")) {
    return NotValid();
  }
  return EmailAndDevice{StringClaim(*claims, "email"), StringClaim(*claims, "device")};
}

Result<EmailAndDevice> ClientAuthManager::ParseRefreshToken(std::string_view token) const {
  auto claims = parseToken(token);
  if (!claims) return Fail(claims.error());
  if (!IsString(*claims, "email") || !IsString(*claims, "device") || claims->contains("exp")) {
    return NotValid();
  }
  return EmailAndDevice{StringClaim(*claims, "email"), StringClaim(*claims, "device")};
}

Result<SubscriberAndEmail> ClientAuthManager::ParseAuthJWT(std::string_view token) const {
  auto claims = parseToken(token);
  if (!claims) return Fail(claims.error());
  const auto* type = claims->if_contains("type");
  // A wrong kind gets its own error text, ahead of the checks for missing claims.
  if (type == nullptr || !type->is_string() || type->as_string() != "auth") {
    return Fail("not an auth token", platform::ErrorKind::kInvalidInput);
  }
  if (!claims->contains("exp") || !IsString(*claims, "sub") ||
      StringClaim(*claims, "sub").empty()) {
    return NotValid();
  }
  // `email` is not required here; a token without it yields empty text.
  return SubscriberAndEmail{StringClaim(*claims, "sub"), StringClaim(*claims, "email")};
}

// The claims of a sign-up token are a subset of those of an access token, so the kinds can be told
// apart only by refusing the extra `device` and `type`.
Result<std::string> ClientAuthManager::ParseSingUpToken(std::string_view token) const {
  auto claims = parseToken(token);
  if (!claims) return Fail(claims.error());
  // `exp` is required: a confirmation token without one would never expire.
  if (!IsString(*claims, "email") || claims->contains("device") || claims->contains("type") ||
      !claims->contains("exp")) {
    return NotValid();
  }
  return StringClaim(*claims, "email");
}

}  // namespace clientui
