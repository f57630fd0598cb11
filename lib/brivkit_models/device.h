// The stored player device (an element of a subscriber's `devices`) and its converters to the
// API's device forms.
//
// BSON keys are the stored layout. The JSON form is the one a portal reply sends of the stored
// record as it is: no key tags, so the keys are the field names ("IDDevice", "Name", ...), the
// optional parts are null instead of left out, and date-times are RFC 3339 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit_models/front/device.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_models {

namespace rec = platform::record;

struct DeviceOS {
  quenkit::PlatformType name;
  std::string version;
  std::string arch;
  std::uint64_t ram_total = 0;  // bytes
  std::uint64_t ram_free = 0;   // bytes
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DeviceOS::name, "Name").Bson("name"),
                  rec::Field(&DeviceOS::version, "Version").Bson("version"),
                  rec::Field(&DeviceOS::arch, "Arch").Bson("arch"),
                  rec::Field(&DeviceOS::ram_total, "RamTotalBytes").Bson("ram_total"),
                  rec::Field(&DeviceOS::ram_free, "RamFreeBytes").Bson("ram_free"));

  quenkit::OperationSystem ToOperationSystem() const;
};

struct DeviceProject {
  quenkit::ProjectAlias project;
  quenkit::HumanReadableVersion version;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DeviceProject::project, "Project").Bson("project"),
                  rec::Field(&DeviceProject::version, "Version").Bson("version"));

  quenkit::ProjectInfo ToProjectInfo() const;
};

// One login of a device: where and when. A provider's check point reuses these five keys.
struct DBDeviceLoginInfo {
  std::string ip;
  rec::DateTime timestamp;
  std::string location;  // "lat,lng"; "0.0,0.0" when the place is unknown
  std::string city;      // "Unknown" when the place is unknown
  std::string country;   // "UN" when the place is unknown
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DBDeviceLoginInfo::ip, "IP").Bson("ip"),
                  rec::Field(&DBDeviceLoginInfo::timestamp, "Timestamp").Bson("timestamp"),
                  rec::Field(&DBDeviceLoginInfo::location, "Location").Bson("loc"),
                  rec::Field(&DBDeviceLoginInfo::city, "City").Bson("city"),
                  rec::Field(&DBDeviceLoginInfo::country, "Country").Bson("country"));

  front::DeviceLoginInfoFront ToFront() const;
  bool operator==(const DBDeviceLoginInfo&) const = default;
};

struct DBDevice {
  platform::ObjectId id;
  std::string name;
  front::DeviceStatus status = front::DeviceStatus::kNotActive;
  quenkit::CostType balance = 0;
  std::optional<quenkit::DurationMsec> active_duration;
  rec::List<DBDeviceLoginInfo> logins;  // oldest first
  std::optional<DeviceOS> os;
  std::optional<DeviceProject> project;
  std::optional<front::CPUBrand> cpu_brand;
  std::optional<rec::DateTime> last_active;
  rec::DateTime created_date;

  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBDevice::id, "IDDevice").Bson("id"),
      rec::Field(&DBDevice::name, "Name").Bson("name"),
      rec::Field(&DBDevice::status, "Status").Bson("status"),
      rec::Field(&DBDevice::balance, "Balance").Bson("balance"),
      rec::Field(&DBDevice::active_duration, "ActiveDuration", rec::kOmitEmptyBson)
          .Bson("active_duration"),
      rec::Field(&DBDevice::logins, "Logins", rec::kOmitEmptyBson).Bson("logins"),
      rec::Field(&DBDevice::os, "OS", rec::kOmitEmptyBson).Bson("os"),
      rec::Field(&DBDevice::project, "Project", rec::kOmitEmptyBson).Bson("project"),
      rec::Field(&DBDevice::cpu_brand, "CPU", rec::kOmitEmptyBson).Bson("cpu_brand"),
      rec::Field(&DBDevice::last_active, "LastActiveTime", rec::kOmitEmptyBson).Bson("last_active"),
      rec::Field(&DBDevice::created_date, "CreatedDate").Bson("created_date"));

  // `sid` is the owning subscriber's id.
  front::DeviceLoginFront ToFront(const platform::ObjectId& sid) const;
  front::DeviceStatFront ToDeviceStatFront(const platform::ObjectId& sid) const;
  std::vector<front::DeviceLoginInfoFront> LoginsFront() const;
  std::int64_t LoginsCount() const { return static_cast<std::int64_t>(logins.size()); }
  // The entry inside the record (not a copy), or nullptr without logins.
  const DBDeviceLoginInfo* ActivationPlace() const;
  const DBDeviceLoginInfo* LastLocation() const;
};

// A device registered by a player app: fresh id, status 0, balance 0, no optional part.
DBDevice NewNotActiveDevice(std::string name, rec::DateTime created);

}  // namespace brivkit_models
