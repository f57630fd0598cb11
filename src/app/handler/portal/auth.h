// The portal's tokens and the credentials it reads from requests.
//
// Portal tokens are HS256 JSON Web Tokens under settings.jwt.subscriber_secret_key, the key of
// the player apps' tokens too. What keeps the families apart is the `type` claim: each portal
// parser takes only its own type, and the player and panel parsers refuse a `type` they do not
// know (src/app/handler/clientui/client_auth.h, src/app/handler/panel/auth.h).
//
//   kind      claims                                   lifetime
//   login     email, type="portal_login", exp          settings.exp_time
//   reset     email, type="portal_reset", exp, pwd     900 s
//   sign-up   email, type="portal_signup", exp         72 h
//
// `pwd` binds a reset token to the password it replaces: HMAC-SHA256 under the key of
// "portal_reset" ‖ e-mail ‖ stored digest, hex. Once the password has changed the token no
// longer matches (ResetTokenMatches), so a reset link works once. A sign-up token expires so
// that an old confirmation mail cannot re-activate an account an operator has suspended since.
//
// The manager holds only the key, the lifetime and a clock; it is used from any thread without
// locking. Error texts are for the log; the routes show their own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/types.h"

namespace portal {

inline constexpr std::string_view kLoginType = "portal_login";
inline constexpr std::string_view kResetType = "portal_reset";
inline constexpr std::string_view kSignupType = "portal_signup";
inline constexpr quenkit::DurationSec kResetTokenLifetime = 900;
inline constexpr quenkit::DurationSec kSignupTokenLifetime = 72 * 3600;

// What a reset token names: the address and the binding to the password it was issued for.
struct ResetClaims {
  std::string email;
  std::string pwd;
};

class SubscriberAuthManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty key: "subscriber JWT secret key is required".
  static platform::Result<SubscriberAuthManager> New(std::string signing_key,
                                                     quenkit::DurationSec lifetime,
                                                     Clock clock = {});

  platform::Result<std::string> NewSubscriberJWT(std::string_view email) const;
  // Bound to `password_digest`, the stored digest at the time of issue.
  platform::Result<std::string> NewSubscriberTempJWT(std::string_view email,
                                                     quenkit::DurationSec seconds,
                                                     std::string_view password_digest) const;
  platform::Result<std::string> NewSingUpToken(std::string_view email) const;

  // The e-mail of a valid token of the kind. Errors: the verifier's ("unexpected signing
  // method" for anything but HS256/384/512, a bad signature or shape), the expiry's, "not valid
  // Token" (another kind, no `exp`, no text `email`).
  platform::Result<std::string> ParseSubscriberToken(std::string_view token) const;
  platform::Result<ResetClaims> ParseSubscriberTempJWT(std::string_view token) const;
  platform::Result<std::string> ParseSingUpToken(std::string_view token) const;

  // Whether a reset token's binding is that of the stored digest now (constant time).
  bool ResetTokenMatches(const ResetClaims& claims, std::string_view password_digest) const;

 private:
  SubscriberAuthManager(std::string key, quenkit::DurationSec lifetime, Clock clock);
  platform::Result<boost::json::object> Parse(std::string_view token, std::string_view type) const;
  std::int64_t ExpiresAt(quenkit::DurationSec lifetime) const;
  std::string ResetBinding(std::string_view email, std::string_view digest) const;

  std::string signingKey;  // never logged or returned
  quenkit::DurationSec lifetime_;
  Clock clock_;
};

// Basic credentials (RFC 7617) of the Authorization header, the user name lower-cased, the
// password unchanged; none or malformed (not Base64, no ":", an empty half): "invalid input
// authorization".
struct userCreds {
  std::string User;
  std::string Password;
};
platform::Result<userCreds> parseBasicAuthFromHeader(const platform::http::Request& request);
platform::Result<userCreds> parseBasicAuthValue(std::string_view header_value);

// The token of an Authorization header "<scheme> <token>": exactly two parts split on single
// blanks (the scheme word is not examined). Errors: "missing authorization header", "invalid
// authorization format".
platform::Result<std::string> BearerToken(std::string_view header_value);

}  // namespace portal
