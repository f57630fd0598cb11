// Device forms of the API: add, edit, info, the login view of the panel and the apps, the
// statistics row of the online-user feed, login places and provider check points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_models::front {

namespace rec = platform::record;

// The panel may store any number; only 2 counts as banned and only 0 as not active.
enum class DeviceStatus : std::int32_t {
  kNotActive = 0,
  kActive = 1,
  kBanned = 2,
};

// The CPU brand name a device reports.
using CPUBrand = std::string;

struct DeviceAddFront {
  std::string name;
  DeviceStatus status = DeviceStatus::kNotActive;
  static constexpr auto kFields = rec::Fields(rec::Field(&DeviceAddFront::name, "name"),
                                              rec::Field(&DeviceAddFront::status, "status"));
};

struct DeviceInfoFront : DeviceAddFront {
  std::string id;  // ObjectID in hex
  quenkit::CostType balance = 0;
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<DeviceAddFront>(), rec::Field(&DeviceInfoFront::id, "id"),
                  rec::Field(&DeviceInfoFront::balance, "balance"),
                  rec::Field(&DeviceInfoFront::created_date, "created_date"));
};

// The panel's device edit body. Only name, status and id are read; balance and created_date stay
// zero whatever the body holds.
struct DeviceEditFront : DeviceInfoFront {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<DeviceInfoFront>());
  static constexpr std::string_view kJsonParsePrefix = "invalid DeviceEditFront JSON";
  static platform::Result<DeviceEditFront> DecodeJson(const boost::json::value& v);
};

struct DeviceLoginInfoFront {
  std::string ip;
  quenkit::UtcTimeMsec timestamp = 0;
  std::string loc;  // "lat,lng"
  std::string city;
  std::string country;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DeviceLoginInfoFront::ip, "ip"),
                  rec::Field(&DeviceLoginInfoFront::timestamp, "timestamp"),
                  rec::Field(&DeviceLoginInfoFront::loc, "loc"),
                  rec::Field(&DeviceLoginInfoFront::city, "city"),
                  rec::Field(&DeviceLoginInfoFront::country, "country"));
};

// A device as the panel and the apps see it.
struct DeviceLoginFront : DeviceInfoFront {
  std::string sid;  // the owning subscriber's ObjectID in hex, not its SID
  std::optional<quenkit::OperationSystem> os;
  std::optional<quenkit::ProjectInfo> project;
  std::optional<CPUBrand> cpu_brand;
  std::optional<quenkit::DurationMsec> active_duration;
  // Present (0 included) whenever the converter filled it.
  std::optional<quenkit::UtcTimeMsec> last_active;
  std::int64_t logins_count = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&DeviceLoginFront::sid, "sid"), rec::EmbedBase<DeviceInfoFront>(),
      rec::Field(&DeviceLoginFront::os, "os", rec::kOmitEmpty),
      rec::Field(&DeviceLoginFront::project, "project", rec::kOmitEmpty),
      rec::Field(&DeviceLoginFront::cpu_brand, "cpu_brand", rec::kOmitEmpty),
      rec::Field(&DeviceLoginFront::active_duration, "active_duration", rec::kOmitEmpty),
      rec::Field(&DeviceLoginFront::last_active, "last_active", rec::kOmitEmpty),
      rec::Field(&DeviceLoginFront::logins_count, "logins_count"));
};

struct SubscriberDevice {
  std::string sid;  // the subscriber's ObjectID in hex
  std::string device_id;
  std::string device_name;
  quenkit::PlatformType device_os;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriberDevice::sid, "sid"),
                  rec::Field(&SubscriberDevice::device_id, "device_id"),
                  rec::Field(&SubscriberDevice::device_name, "device_name"),
                  rec::Field(&SubscriberDevice::device_os, "device_os"));
};

// One row of device statistics (the panel's online-user feed).
struct DeviceStatFront : SubscriberDevice {
  std::optional<quenkit::DurationMsec> active_duration;
  std::int64_t logins_count = 0;
  std::optional<DeviceLoginInfoFront> last_place;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<SubscriberDevice>(),
                  rec::Field(&DeviceStatFront::active_duration, "active_duration", rec::kOmitEmpty),
                  rec::Field(&DeviceStatFront::logins_count, "logins_count"),
                  rec::Field(&DeviceStatFront::last_place, "last_place", rec::kOmitEmpty));
};

// One audit check point of a provider: the panel route after its "provider/" prefix, and where
// the call came from.
struct CheckPointFront : DeviceLoginInfoFront {
  std::string route;
  static constexpr auto kFields = rec::Fields(rec::Field(&CheckPointFront::route, "route"),
                                              rec::EmbedBase<DeviceLoginInfoFront>());
};

}  // namespace brivkit_models::front
