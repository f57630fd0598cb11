// The daily usage snapshots: a small summary document in collection "snapshots" (counters,
// creation time, machine sample; what the time-range query runs on) and the whole snapshot as
// one JSON file in the database's default GridFS bucket "fs", named by the 24 lower-case hex
// characters of the summary's _id. Reading a snapshot back always loads its file; the summary's
// counters are not merged in.
//
// The file is uploaded completely (its close included) before the summary is inserted, so a
// failed upload leaves no summary without a file, and a list never meets a summary whose file
// is not there yet. A failed insert after a good upload leaves an unreferenced file, which no
// read ever reaches.
//
// Errors: "invalid input" without a handle; "snapshot missing GridFS file reference" for a
// summary without a text `gridfs_file`; "invalid created_date type" from GetLastSnapshotTime;
// file-store, JSON and database failures unchanged. A list stops at the first snapshot that
// fails and returns no partial list.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/front/device.h"
#include "lib/brivkit_models/provider.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

namespace rec = platform::record;

inline constexpr std::string_view kErrSnapshotMissingFileText =
    "snapshot missing GridFS file reference";
inline constexpr std::string_view kErrInvalidCreatedDateText = "invalid created_date type";

// One device line of a snapshot. Lines live only in the snapshot file, under the field names
// (the JSON keys below); the BSON keys are the record's declared ones.
struct DBSubDeviceLink {
  platform::ObjectId sid;  // the subscriber
  platform::ObjectId did;  // the device
  std::string device_name;
  quenkit::PlatformType device_os;
  std::optional<quenkit::DurationMsec> active_duration;  // null in the file when absent
  std::int64_t logins_count = 0;
  std::optional<brivkit_models::DBDeviceLoginInfo> last_place;  // null in the file when absent

  static constexpr auto kFields = std::make_tuple(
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
  brivkit_models::front::DeviceStatFront ToDeviceStatFront() const;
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
      std::make_tuple(rec::Field(&UsersDataFieldsDB::allocated_users, "allocated_users"),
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
  rec::List<brivkit_models::front::DeviceStatFront> paid_devices;
  rec::List<brivkit_models::front::DeviceStatFront> free_devices;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&UsersDataFields::allocated_users, "allocated_users"),
                      rec::Field(&UsersDataFields::active_users, "active_users"),
                      rec::Field(&UsersDataFields::allocated_devices, "allocated_devices"),
                      rec::Field(&UsersDataFields::devices_count, "devices_count"),
                      rec::Field(&UsersDataFields::paid_devices, "paid_devices"),
                      rec::Field(&UsersDataFields::free_devices, "free_devices"));
};

struct SnapshotFront : UsersDataFields {
  quenkit::UtcTimeMsec created_date = 0;
  quenkit::HttpMachine machine;
  static constexpr auto kFields = std::make_tuple(
      rec::EmbedBase<UsersDataFields>(), rec::Field(&SnapshotFront::created_date, "created_date"),
      rec::Field(&SnapshotFront::machine, "machine"));
};

// One snapshot: its JSON form is the snapshot file (field names for the creation date, the
// lines and every machine key), its BSON keys the stored ones.
struct SnapshotDB : UsersDataFieldsDB {
  rec::DateTime created_date;
  brivkit_models::DBMachine machine;
  static constexpr auto kFields =
      std::make_tuple(rec::EmbedBase<UsersDataFieldsDB>(),
                      rec::Field(&SnapshotDB::created_date, "CreatedDate").Bson("created_date"),
                      rec::Field(&SnapshotDB::machine, "Machine").Bson("machine"));

  SnapshotFront ToFront() const;
};

class SnapshotCollection {
 public:
  SnapshotCollection() = default;  // no handle: every operation answers "invalid input"
  // Collection "snapshots" of `database`, and its file bucket "fs".
  explicit SnapshotCollection(const platform::mongo::Database& database,
                              Clock clock = SystemClock())
      : repo_(database.collection("snapshots")), files_(database), clock_(std::move(clock)) {}

  // Stores a snapshot of the arguments made now, with the machine sample converted to its
  // stored form.
  platform::Result<void> Create(const Ctx& ctx, std::int64_t allocated_users,
                                std::int64_t active_users, std::int64_t devices_count,
                                rec::List<DBSubDeviceLink> paid_devices,
                                rec::List<DBSubDeviceLink> free_devices,
                                std::int64_t allocated_devices,
                                const quenkit::HttpMachine& machine) const;
  // Stores the snapshot as given: file first, then its summary.
  platform::Result<void> CreateWithGridFS(const Ctx& ctx, const SnapshotDB& snapshot) const;

  // Snapshots made from `from` to `to`, both inclusive, oldest first, each loaded from its file.
  platform::Result<std::vector<SnapshotDB>> InRange(const Ctx& ctx, rec::DateTime from,
                                                    rec::DateTime to) const;
  // Every snapshot, oldest first.
  platform::Result<std::vector<SnapshotDB>> List(const Ctx& ctx) const;
  // The estimated count of summaries.
  platform::Result<std::int64_t> Count(const Ctx& ctx) const;
  // The newest summary's creation time; nothing (and no error) when there is none.
  platform::Result<std::optional<rec::DateTime>> GetLastSnapshotTime(const Ctx& ctx) const;

  // The handle of collection "snapshots"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  // The handle and the file bucket, or "invalid input".
  platform::Result<const platform::mongo::Collection*> Bound() const;
  platform::Result<std::vector<SnapshotDB>> LoadAll(const Ctx& ctx, const Doc& filter) const;

  Repository repo_;
  // The database whose default bucket holds the files.
  std::optional<platform::mongo::Database> files_;
  Clock clock_ = SystemClock();
};

}  // namespace store
