// The tokens of the player apps: the short first-step token of the two-step login, the access
// token sent on every call, the refresh token that renews it, and the e-mail confirmation token
// of sign-up. All are HMAC-signed JSON Web Tokens under the installation's subscriber key.
//
// The portal signs its tokens with the same key, so what keeps the kinds apart is their claim
// sets; each parser takes its own kind only:
//
//   kind             claims                              lifetime
//   auth             sub, email, type="auth", exp        300 s
//   access           email, device, exp                  the configured exp_time
//   refresh          email, device                       none (a banned device is the revocation)
//   sign-up          email, exp                          72 h
//   session          sub, email, device, type="session", exp
//   session refresh  sub, email, device, type="refresh"
//
// Sign-up tokens expire: the confirmation link would otherwise activate an account forever,
// also one a provider has since deactivated. Identifiers are 24 lower-case hex digits.
//
// The manager holds only the key and a clock; it is used from any thread without locking. Error
// texts here are for logs and for the callers' mapping, never shown to a client as they stand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "lib/platform/base/result.h"
#include "lib/quenkit/types.h"

namespace clientui {

inline constexpr quenkit::DurationSec kAuthTokenLifetime = 300;
inline constexpr quenkit::DurationSec kSignUpTokenLifetime = 72 * 3600;

struct EmailAndDevice {
  std::string email;
  std::string device;  // hex id
};

struct SubscriberAndEmail {
  std::string sub;  // hex id
  std::string email;
};

class ClientAuth {
 public:
  virtual ~ClientAuth() = default;
  virtual platform::Result<std::string> NewAuthJWT(std::string_view sub,
                                                   std::string_view email) const = 0;
  virtual platform::Result<std::string> NewClientAccessJWT(std::string_view email,
                                                           std::string_view device,
                                                           quenkit::DurationSec lifetime) const = 0;
  virtual platform::Result<std::string> NewRefreshToken(std::string_view email,
                                                        std::string_view device) const = 0;
  virtual platform::Result<std::string> NewSessionJWT(std::string_view sub, std::string_view email,
                                                      std::string_view device,
                                                      quenkit::DurationSec lifetime) const = 0;
  virtual platform::Result<std::string> NewSessionRefreshToken(std::string_view sub,
                                                               std::string_view email,
                                                               std::string_view device) const = 0;
  virtual platform::Result<std::string> NewSingUpToken(std::string_view email) const = 0;
  virtual platform::Result<EmailAndDevice> ParseAccessToken(std::string_view token) const = 0;
  virtual platform::Result<SubscriberAndEmail> ParseAuthJWT(std::string_view token) const = 0;
  virtual platform::Result<EmailAndDevice> ParseRefreshToken(std::string_view token) const = 0;
  virtual platform::Result<std::string> ParseSingUpToken(std::string_view token) const = 0;
};

class ClientAuthManager final : public ClientAuth {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit ClientAuthManager(std::string signing_key, Clock clock = {})
      : signingKey(std::move(signing_key)),
        clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

  platform::Result<std::string> NewAuthJWT(std::string_view sub,
                                           std::string_view email) const override;
  platform::Result<std::string> NewClientAccessJWT(std::string_view email, std::string_view device,
                                                   quenkit::DurationSec lifetime) const override;
  platform::Result<std::string> NewRefreshToken(std::string_view email,
                                                std::string_view device) const override;
  platform::Result<std::string> NewSessionJWT(std::string_view sub, std::string_view email,
                                              std::string_view device,
                                              quenkit::DurationSec lifetime) const override;
  platform::Result<std::string> NewSessionRefreshToken(std::string_view sub, std::string_view email,
                                                       std::string_view device) const override;
  platform::Result<std::string> NewSingUpToken(std::string_view email) const override;
  platform::Result<EmailAndDevice> ParseAccessToken(std::string_view token) const override;
  platform::Result<SubscriberAndEmail> ParseAuthJWT(std::string_view token) const override;
  platform::Result<EmailAndDevice> ParseRefreshToken(std::string_view token) const override;
  platform::Result<std::string> ParseSingUpToken(std::string_view token) const override;

  // The shared verification step: signature under any HMAC algorithm ("unexpected signing
  // method" for others, "none" included), then `exp` when present; the claims, or the error.
  // The request guard calls it directly.
  platform::Result<boost::json::object> parseToken(std::string_view token) const;

 private:
  platform::Result<std::string> Sign(boost::json::object claims) const;
  std::int64_t ExpiresAt(quenkit::DurationSec lifetime) const;

  const std::string signingKey;  // never logged or returned
  Clock clock_;
};

}  // namespace clientui
