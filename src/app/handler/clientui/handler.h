// The player-app handler: the client request guard, the one-step, two-step and social logins,
// and what every player route shares (the request bodies describing a device, the subscriber
// and device the guard puts into the request).
//
// Built once from its Deps while the API server initialises and only read afterwards, so the
// handler is used from any request thread without locking. Refusals are errors whose reply()
// states the answer (src/app/common/README.md); the routes are bound with common::Bind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/response.h"
#include "lib/quenkit/types.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/clientui/requests.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/services/facade.h"

namespace clientui {

using brivkit_models::DBDevice;
using brivkit_models::DBSubscriber;
using platform::Result;

// The player API's own codes; their messages are the bare texts.
inline constexpr std::int64_t kWrongLoginCode = -5020;
inline constexpr std::int64_t kWrongCodeCode = -5021;
inline constexpr std::int64_t kBannedDeviceCode = -5022;
inline constexpr std::int64_t kExpiredAccountCode = -5023;
inline constexpr std::int64_t kMaxDevicesCode = -5024;
inline constexpr std::int64_t kNotActiveCode = -5025;
inline constexpr std::int64_t kDeviceNotFoundCode = -5026;

// The outside CRM, asked to confirm a password before the local comparison. An error counts
// as "no".
class CRMIntegration {
 public:
  virtual ~CRMIntegration() = default;
  virtual Result<bool> Authenticate(std::string_view email, std::string_view password) const = 0;
};

// What the logins and the guard use of the brand services: the client gate, the IP white
// list and the sign-up strategy's expiry.
class BrandGate {
 public:
  virtual ~BrandGate() = default;
  // The client address, or the refusal (answered 403 with its code and message).
  virtual Result<std::string> ServiceCanWorkForClient(
      const platform::http::Request& request) const = 0;
  virtual Result<services::LocationInfo> CheckIsWhiteListIP(std::string_view ip) const = 0;
  virtual quenkit::UtcTimeMsec AddHours(std::optional<services::Hours> hours) const = 0;
  virtual Result<std::string> GenerateSID() const = 0;
  // The subscriber's records at the configured payment providers.
  virtual Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view first_name, std::string_view last_name, std::string_view email) const = 0;
};

// The player sign-up's preparation of a new account: the sign-up packages, the strategy's
// defaults and the device-credit check.
class SignupPreparer {
 public:
  virtual ~SignupPreparer() = default;
  virtual Result<brivkit_models::front::SubscriberAdd> PrepareAndValidateSignup(
      const brivkit_models::front::SubscriberSignUpFront& form) const = 0;
};

// The outside login peers and the address of accounts they create.
struct SocialSettings {
  std::string instagram_oauth_url = "https://api.instagram.com";
  std::string instagram_graph_url = "https://graph.instagram.com";
  // For the token exchange and the profile read together.
  std::chrono::milliseconds instagram_timeout{10'000};
  std::size_t instagram_max_reply_bytes = 64 * 1024;
  // The mail host when the brand's landing address gives none.
  std::string fallback_mail_domain = "localhost";
  // Telegram init data older than this is refused.
  std::chrono::seconds telegram_max_age{24 * 3600};
};

// ---- The handler

struct SubscriberAndDevice {
  DBSubscriber subscriber;
  DBDevice device;
};

// What the player handler is built from.
struct HandlerDeps {
  const ClientAuthManager* clientAuth = nullptr;  // required
  const BrandGate* brandService = nullptr;        // required
  // The lifetime of the ACCESS token (the configured exp_time), despite the name.
  quenkit::DurationSec refreshTokenExp = 0;
  const CRMIntegration* crmIntegration = nullptr;  // none: the local comparison alone
  const interfaces::SubscriberHandlerRepository* subscriberRepo = nullptr;  // required
  // Marks a device active for the panel when it holds a live WebSocket; unset until the
  // WebSocket registry exists.
  std::function<void(const DBDevice&)> deviceCheckPoint;

  // Social logins: an empty bot token or application id switches that login off. Secrets:
  // never logged or returned.
  const interfaces::BrandConfigProvider* brandProvider = nullptr;
  // The account a first social login creates; none: "the player sign-up is not available".
  const SignupPreparer* signupPreparer = nullptr;
  std::function<void(const DBSubscriber&)> webhookNotifier;  // may be unset
  std::string telegramBotToken;
  std::string instagramAppID;
  std::string instagramAppSecret;
  SocialSettings social;
  std::shared_ptr<const platform::httpclient::Client> httpClient;  // the Instagram calls
};

class Handler final : public interfaces::ClientAuthenticator, private HandlerDeps {
 public:
  using Deps = HandlerDeps;
  static Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps d) : HandlerDeps(std::move(d)) {}
  // The CRM link, built after the player API at start; set before any request is served.
  void SetCrmIntegration(const CRMIntegration* crm) { crmIntegration = crm; }

  // ---- The guard
  Result<interfaces::ClientAndDevice> authenticateClient(
      const platform::http::Request& request) const override;
  void DeviceCheckPoint(const DBDevice& device) const override;
  // The gate, authenticateClient (401), the check point, then `next` with the context set.
  platform::http::Middleware Middleware() const;
  // The WebSocket's entry: the access token of the query parameter "token", its subscriber and
  // device (unknown ones and a banned device refused), then the check point. The subscriber's
  // status and expiry are not tested: an inactive or expired app stays reachable for the panel.
  Result<SubscriberAndDevice> currentSubscriberAndDeviceByRequestByQueryParams(
      const platform::http::Request& request) const;

  // ---- Lookups shared with the logins
  Result<SubscriberAndDevice> getSubscriberAndDevice(std::string_view email,
                                                     std::string_view device_id) const;
  Result<SubscriberAndDevice> getSubscriberAndDeviceAuth(std::string_view email,
                                                         std::string_view device_id) const;
  static Result<DBDevice> getDeviceFromSubscriber(const DBSubscriber& subscriber,
                                                  std::string_view device_id);
  static Result<DBDevice> getDeviceFromSubscriberAuth(const DBSubscriber& subscriber,
                                                      std::string_view device_id);

  // ---- One-step login
  Result<common::Ok> Login(platform::http::Request& r) const;
  Result<common::Ok> GetDevices(platform::http::Request& r) const;
  Result<common::Ok> AddDevice(platform::http::Request& r) const;
  Result<common::Ok> RefreshToken(platform::http::Request& r) const;

  // ---- Two-step login
  Result<common::Ok> AuthCredentials(platform::http::Request& r) const;
  Result<common::Ok> AuthCode(platform::http::Request& r) const;
  Result<common::Ok> DevicesAuth(platform::http::Request& r) const;
  Result<common::Ok> AddDeviceAuth(platform::http::Request& r) const;
  Result<common::Ok> DeviceLogin(platform::http::Request& r) const;

  // ---- Social logins (a first login creates the account through signupPreparer; its stated
  // 503 while the sign-up is not configured is kept)
  Result<common::Ok> AuthTelegram(platform::http::Request& r) const;
  Result<common::Ok> AuthInstagram(platform::http::Request& r) const;
  Result<InstagramUser> exchangeInstagramCode(std::string_view code,
                                              std::string_view redirect_uri) const;

  // Shared steps of the logins.
  Result<DBSubscriber> getIsHavePermissionsForPlayerSubscriber(std::string_view email,
                                                               std::string_view password) const;
  Result<DBSubscriber> getIsHaveCodeForPlayerSubscriber(std::string_view code) const;
  Result<void> validateAndActivateSubscriber(DBSubscriber& subscriber) const;
  struct AccessPair {
    std::string access_token;
    std::string refresh_token;
  };
  // Every caller answers its failure with 403.
  Result<AccessPair> respAccessTokenImpl(const DBSubscriber& subscriber, DBDevice device,
                                         const LoginInfo* info,
                                         const platform::http::Request& request) const;
  // The subscriber of the "Bearer" auth token, active and not expired.
  Result<DBSubscriber> parseJWT1AndGetSubscriber(const platform::http::Request& request) const;

 private:
  interfaces::Ctx Ctx() const { return common::StoreCtx(); }
  Result<DBSubscriber> findByEmail(std::string_view email) const;
  Result<DBSubscriber> proofFromRequest(const platform::http::Request& request) const;
  Result<DBSubscriber> socialLogin(brivkit_models::PaymentProvider type, std::string iid,
                                   std::string username, std::string first_name,
                                   std::string last_name, std::string_view mail_prefix) const;
  Result<common::Ok> AddDeviceFromBody(const DBSubscriber& subscriber,
                                       const platform::http::Request& request) const;
  Result<DBDevice> addNewDevice(const DBSubscriber& subscriber, std::string name,
                                const quenkit::ErrorJson& store_failure, int failure_status) const;
};

}  // namespace clientui
