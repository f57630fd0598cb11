// What the player apps send that the logins read: the device description and token-renewal
// bodies, Telegram's signed init data, and the request context the client guard fills. Kept
// apart from the handler so that these parsers stand alone (tests/fuzz).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace clientui {

using brivkit_models::DBDevice;
using brivkit_models::DBSubscriber;
using platform::Result;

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

struct TelegramUser {
  std::int64_t id = 0;
  std::string first_name;
  std::string last_name;
  std::string username;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&TelegramUser::id, "id"),
                               platform::record::Field(&TelegramUser::first_name, "first_name"),
                               platform::record::Field(&TelegramUser::last_name, "last_name"),
                               platform::record::Field(&TelegramUser::username, "username"));
};

struct InstagramUser {
  std::string id;
  std::string username;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&InstagramUser::id, "id"),
                               platform::record::Field(&InstagramUser::username, "username"));
};

// Telegram's Web App init-data check: the data-check string of every key but "hash", signed
// under HMAC-SHA256("WebAppData", bot token), compared in constant time; then the age of
// "auth_date" and the "user" record.
Result<TelegramUser> verifyTelegramInitData(std::string_view init_data, std::string_view bot_token,
                                            std::chrono::system_clock::time_point now,
                                            std::chrono::seconds max_age);

// The mail host of generated addresses: the landing address's host without port or user, or
// the fallback.
std::string MailHost(std::string_view landing, std::string_view fallback);

}  // namespace clientui
