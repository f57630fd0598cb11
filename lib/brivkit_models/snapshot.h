// The daily usage snapshot: counters, device lines and the machine sample. Stored as a small
// summary document and a whole-snapshot file by the store (src/app/store/snapshot_collection.h);
// SnapshotFront is the form of the panel's snapshot list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/front/device.h"
#include "lib/brivkit_models/provider.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace brivkit_models {

namespace rec = platform::record;

// One device line of a snapshot. Lines live only in the snapshot file, under the field names
// (the JSON keys below); the BSON keys are the record's declared ones.
struct DBSubDeviceLink {
  platform::ObjectId sid;  // the subscriber
  platform::ObjectId did;  // the device
  std::string device_name;
  quenkit::PlatformType device_os;
  std::optional<quenkit::DurationMsec> active_duration;  // null in the file when absent
  std::int64_t logins_count = 0;
  std::optional<DBDeviceLoginInfo> last_place;  // null in the file when absent

  static constexpr auto kFields = rec::Fields(
      rec::Field(&DBSubDeviceLink::sid, "SID").Bson("sid"),
      rec::Field(&DBSubDeviceLink::did, "DID").Bson("device_id"),
      rec::Field(&DBSubDeviceLink::device_name, "DeviceName").Bson("device_name"),
      rec::Field(&DBSubDeviceLink::device_os, "DeviceOS").Bson("device_os"),
      rec::Field(&DBSubDeviceLink::active_duration, "ActiveDuration", rec::kOmitEmptyBson)
          .Bson("active_duration"),
      rec::Field(&DBSubDeviceLink::logins_count, "LoginsCount").Bson("logins_count"),
      rec::Field(&DBSubDeviceLink::last_place, "LastPlace", rec::kOmitEmptyBson)
          .Bson("last_place"));

  // Ids as hex, last place with its time in milliseconds (absent when the line has none).
  front::DeviceStatFront ToDeviceStatFront() const;
  bool operator==(const DBSubDeviceLink&) const = default;
};

// The counters and device lists, under the same keys in BSON and in the file.
struct UsersDataFieldsDB {
  std::int64_t allocated_users = 0;         // subscribers
  std::int64_t active_users = 0;            // active subscribers whose expiry has not passed
  std::int64_t allocated_devices = 0;       // sum of the subscribers' device allowances
  std::int64_t devices_count = 0;           // devices of all subscribers
  rec::List<DBSubDeviceLink> paid_devices;  // null when never set
  rec::List<DBSubDeviceLink> free_devices;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&UsersDataFieldsDB::allocated_users, "allocated_users"),
                  rec::Field(&UsersDataFieldsDB::active_users, "active_users"),
                  rec::Field(&UsersDataFieldsDB::allocated_devices, "allocated_devices"),
                  rec::Field(&UsersDataFieldsDB::devices_count, "devices_count"),
                  rec::Field(&UsersDataFieldsDB::paid_devices, "paid_devices"),
                  rec::Field(&UsersDataFieldsDB::free_devices, "free_devices"));
};

// The API forms of the panel's snapshot list.
struct UsersDataFields {
  std::int64_t allocated_users = 0;
  std::int64_t active_users = 0;
  std::int64_t allocated_devices = 0;
  std::int64_t devices_count = 0;
  rec::List<front::DeviceStatFront> paid_devices;
  rec::List<front::DeviceStatFront> free_devices;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&UsersDataFields::allocated_users, "allocated_users"),
                  rec::Field(&UsersDataFields::active_users, "active_users"),
                  rec::Field(&UsersDataFields::allocated_devices, "allocated_devices"),
                  rec::Field(&UsersDataFields::devices_count, "devices_count"),
                  rec::Field(&UsersDataFields::paid_devices, "paid_devices"),
                  rec::Field(&UsersDataFields::free_devices, "free_devices"));
};

struct SnapshotFront : UsersDataFields {
  quenkit::UtcTimeMsec created_date = 0;
  quenkit::HttpMachine machine;
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<UsersDataFields>(), rec::Field(&SnapshotFront::created_date, "created_date"),
      rec::Field(&SnapshotFront::machine, "machine"));
};

// One snapshot: its JSON form is the snapshot file (field names for the creation date, the
// lines and every machine key), its BSON keys the stored ones.
struct SnapshotDB : UsersDataFieldsDB {
  rec::DateTime created_date;
  DBMachine machine;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<UsersDataFieldsDB>(),
                  rec::Field(&SnapshotDB::created_date, "CreatedDate").Bson("created_date"),
                  rec::Field(&SnapshotDB::machine, "Machine").Bson("machine"));

  SnapshotFront ToFront() const;
};

}  // namespace brivkit_models
