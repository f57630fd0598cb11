/*
 * Signs and checks the portal's tokens and splits Authorization headers into credentials. The
 * three issuing methods differ in their type claim and lifetime, and each has a parser that passes
 * its type to the shared Parse, where signature, time and claims are checked in that order. Reset
 * tokens need a second step: ParseSubscriberTempJWT proves only that the token is genuine and
 * current, and the caller must then pass its claims with the digest stored now to
 * ResetTokenMatches. Issuing and expiry checks read the same injected clock, so a test can move
 * both together.
 */
#include "src/app/handler/portal/auth.h"

#include <utility>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/jwt/jwt.h"
#include "lib/quenkit/validate.h"

namespace portal {

namespace jwt = platform::jwt;
using platform::Fail;
using platform::Result;

namespace {

platform::Error NotValid() {
  return platform::Error("not valid Token", platform::ErrorKind::kInvalidInput);
}

// Gives null both for a missing key and for a value that is not text, so one test covers both. The
// pointer reaches into `claims` and is valid only while that object lives unchanged.
const boost::json::string* Text(const boost::json::object& claims, std::string_view key) {
  const auto* v = claims.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// An empty std::function would throw when called, so it is replaced by the system clock here and
// clock_ can be called without a check.
SubscriberAuthManager::SubscriberAuthManager(std::string key, quenkit::DurationSec lifetime,
                                             Clock clock)
    : signingKey(std::move(key)),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// The constructor is private, which makes this the way in for callers and keeps a manager with an
// empty key from being built.
Result<SubscriberAuthManager> SubscriberAuthManager::New(std::string signing_key,
                                                         quenkit::DurationSec lifetime,
                                                         Clock clock) {
  if (signing_key.empty()) return Fail("subscriber JWT secret key is required");
  return SubscriberAuthManager(std::move(signing_key), lifetime, std::move(clock));
}

// Whole seconds since the epoch; the fraction is cut off. With the clock at 1000.6 s and a
// lifetime of 900 the result is 1900.
std::int64_t SubscriberAuthManager::ExpiresAt(quenkit::DurationSec lifetime) const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count() +
         lifetime;
}

// The line breaks keep the fields apart; without them, "ab" with "c" and "a" with "bc" would give
// the same input. Changing the order, the separators or the type text invalidates every reset
// token already issued.
std::string SubscriberAuthManager::ResetBinding(std::string_view email,
                                                std::string_view digest) const {
  std::string data(kResetType);
  data += '\n';
  data += email;
  data += '\n';
  data += digest;
  return platform::crypto::HmacSha256Hex(signingKey, data);
}

Result<std::string> SubscriberAuthManager::NewSubscriberJWT(std::string_view email) const {
  return jwt::Sign({{"email", email}, {"type", kLoginType}, {"exp", ExpiresAt(lifetime_)}},
                   signingKey, jwt::Algorithm::kHS256);
}

// The digest itself does not go into the token, whose claims anyone holding it can read; only the
// keyed hash over it does.
Result<std::string> SubscriberAuthManager::NewSubscriberTempJWT(
    std::string_view email, quenkit::DurationSec seconds, std::string_view password_digest) const {
  return jwt::Sign({{"email", email},
                    {"type", kResetType},
                    {"exp", ExpiresAt(seconds)},
                    {"pwd", ResetBinding(email, password_digest)}},
                   signingKey, jwt::Algorithm::kHS256);
}

Result<std::string> SubscriberAuthManager::NewSingUpToken(std::string_view email) const {
  return jwt::Sign(
      {{"email", email}, {"type", kSignupType}, {"exp", ExpiresAt(kSignupTokenLifetime)}},
      signingKey, jwt::Algorithm::kHS256);
}

Result<boost::json::object> SubscriberAuthManager::Parse(std::string_view token,
                                                         std::string_view type) const {
  auto claims = jwt::Verify(token, signingKey, jwt::kAllHmac);
  if (!claims) return Fail(std::move(claims.error()));
  // Runs after the signature check, so the times compared are ones signed under this key. A token
  // without `exp` can get past this step, which is why its presence is tested separately below.
  if (auto valid = jwt::ValidateTimeClaims(*claims, clock_()); !valid)
    return Fail(std::move(valid.error()));
  const auto* kind = Text(*claims, "type");
  // Every portal token expires; one without `exp` was not made here.
  if (kind == nullptr || *kind != type || !claims->contains("exp") ||
      Text(*claims, "email") == nullptr)
    return Fail(NotValid());
  return claims;
}

Result<std::string> SubscriberAuthManager::ParseSubscriberToken(std::string_view token) const {
  auto claims = Parse(token, kLoginType);
  if (!claims) return Fail(std::move(claims.error()));
  // Dereferenced without a test because Parse has already refused tokens whose email is missing or
  // not text.
  return std::string(*Text(*claims, "email"));
}

Result<ResetClaims> SubscriberAuthManager::ParseSubscriberTempJWT(std::string_view token) const {
  auto claims = Parse(token, kResetType);
  if (!claims) return Fail(std::move(claims.error()));
  // Parse knows nothing of this claim, as only reset tokens carry it, so it is checked here.
  const auto* pwd = Text(*claims, "pwd");
  if (pwd == nullptr) return Fail(NotValid());
  return ResetClaims{std::string(*Text(*claims, "email")), std::string(*pwd)};
}

Result<std::string> SubscriberAuthManager::ParseSingUpToken(std::string_view token) const {
  auto claims = Parse(token, kSignupType);
  if (!claims) return Fail(std::move(claims.error()));
  return std::string(*Text(*claims, "email"));
}

// Recomputes the binding from the token's email and the digest given. Pass the digest read from
// the store at the time of use; one remembered from the time of issue would match even after a
// password change.
bool SubscriberAuthManager::ResetTokenMatches(const ResetClaims& claims,
                                              std::string_view password_digest) const {
  return platform::crypto::ConstantTimeEquals(ResetBinding(claims.email, password_digest),
                                              claims.pwd);
}

// All refusals share one error, so the caller cannot tell a malformed header from an empty user or
// password.
Result<userCreds> parseBasicAuthValue(std::string_view header_value) {
  auto creds = platform::http::ParseBasicAuthHeader(header_value);
  if (!creds || creds->user.empty() || creds->password.empty())
    return Fail("invalid input authorization", platform::ErrorKind::kInvalidInput);
  return userCreds{quenkit::NormalizeEmail(creds->user), std::move(creds->password)};
}

Result<userCreds> parseBasicAuthFromHeader(const platform::http::Request& request) {
  return parseBasicAuthValue(request.headers.Get("Authorization"));
}

Result<std::string> BearerToken(std::string_view header_value) {
  if (header_value.empty())
    return Fail("missing authorization header", platform::ErrorKind::kUnauthorized);
  // "Bearer abc" has its blank at 6 and yields the text from 7. A second blank anywhere, even
  // directly after the first as in "Bearer  abc", is refused.
  const std::size_t blank = header_value.find(' ');
  if (blank == std::string_view::npos ||
      header_value.find(' ', blank + 1) != std::string_view::npos)
    return Fail("invalid authorization format", platform::ErrorKind::kUnauthorized);
  return std::string(header_value.substr(blank + 1));
}

}  // namespace portal
