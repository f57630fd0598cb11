// The player-app handler: the client request guard, the one-step, two-step and social logins,
// and what every player route shares (the request bodies describing a device, the subscriber
// and device the guard puts into the request).
//
// The API server fills the fields once while it initialises and only reads them afterwards,
// so the handler is used from any request thread without locking. Refusals are errors whose
// reply() states the answer (src/app/common/README.md); routes answer them through
// common::Adapt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/response.h"
#include "lib/quenkit/types.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/repositories.h"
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
};

// The gate of the daemon's brand services.
class FacadeBrandGate final : public BrandGate {
 public:
  explicit FacadeBrandGate(const services::BrandServiceFacade& facade) : facade_(facade) {}
  Result<std::string> ServiceCanWorkForClient(
      const platform::http::Request& request) const override {
    return facade_.ServiceCanWorkForClient(request);
  }
  Result<services::LocationInfo> CheckIsWhiteListIP(std::string_view ip) const override {
    return facade_.CheckIsWhiteListIP(ip);
  }
  quenkit::UtcTimeMsec AddHours(std::optional<services::Hours> hours) const override {
    return facade_.AddHours(hours);
  }

 private:
  const services::BrandServiceFacade& facade_;
};

// ---- Request bodies

// How a player app describes its device at login. All four keys are required (null counts as
// missing), checked in this order after the nested records' own decoders; the values may be
// empty texts.
struct LoginInfo {
  std::string IDDevice;
  quenkit::OperationSystem OS;
  quenkit::ProjectInfo Project;
  std::string CPU;

  static Result<LoginInfo> Decode(std::string_view body);
  brivkit_models::DeviceOS ToDeviceOS() const;
  brivkit_models::DeviceProject ToDeviceProject() const;
};

// The device login of the two-step flow: an optional "name" beside the LoginInfo keys.
struct DeviceLoginRequest {
  std::string name;
  LoginInfo info;
  static Result<DeviceLoginRequest> Decode(std::string_view body);
};

struct GettingAccessToken {
  std::string RefreshToken;
  static Result<GettingAccessToken> Decode(std::string_view body);
};

// ---- Request context (what the client guard hands on)

// A copy of the request carrying the subscriber and the device.
platform::http::Request storeClientInContext(const platform::http::Request& request,
                                             DBSubscriber subscriber, DBDevice device);
const DBSubscriber* getClientFromContext(const platform::http::Request& request);
const DBDevice* getClientDeviceFromContext(const platform::http::Request& request);
// 24 lower-case hex characters, or nothing on a route without a device.
std::optional<std::string> getDeviceIDFromContext(const platform::http::Request& request);

// ---- The handler

struct SubscriberAndDevice {
  DBSubscriber subscriber;
  DBDevice device;
};

struct Handler final : interfaces::ClientAuthenticator {
  const ClientAuthManager* clientAuth = nullptr;
  const BrandGate* brandService = nullptr;
  // The lifetime of the ACCESS token (the configured exp_time), despite the name.
  quenkit::DurationSec refreshTokenExp = 0;
  const CRMIntegration* crmIntegration = nullptr;  // none: the local comparison alone
  const interfaces::SubscriberRepository* subscriberRepo = nullptr;
  // Marks a device active for the panel when it holds a live WebSocket; unset until the
  // WebSocket registry exists.
  std::function<void(const DBDevice&)> deviceCheckPoint;
  // Bound of each store call made for one request.
  std::chrono::milliseconds storeTimeout{10'000};

  // ---- The guard
  Result<interfaces::ClientAndDevice> authenticateClient(
      const platform::http::Request& request) const override;
  void DeviceCheckPoint(const DBDevice& device) const override;
  // The gate, authenticateClient (401), the check point, then `next` with the context set.
  platform::http::Middleware Middleware() const;
  // The WebSocket's entry: the token of the query parameter "token", with the header guard's
  // subscriber tests.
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
  platform::http::Handler Login() const;
  platform::http::Handler GetDevices() const;
  platform::http::Handler AddDevice() const;
  platform::http::Handler RefreshToken() const;

  // ---- Two-step login
  platform::http::Handler AuthCredentials() const;
  platform::http::Handler AuthCode() const;
  platform::http::Handler DevicesAuth() const;
  platform::http::Handler AddDeviceAuth() const;
  platform::http::Handler DeviceLogin() const;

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
  interfaces::Ctx Ctx() const { return platform::Deadline::After(storeTimeout); }
  Result<DBSubscriber> findByEmail(std::string_view email) const;
  Result<DBSubscriber> proofFromRequest(const platform::http::Request& request) const;
  Result<DBDevice> addNewDevice(const DBSubscriber& subscriber, std::string name,
                                const quenkit::ErrorJson& store_failure, int failure_status) const;
};

}  // namespace clientui
