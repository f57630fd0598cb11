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

#include "lib/brivkit_models/snapshot.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/date_time.h"
#include "lib/quenkit/machine.h"
#include "src/app/handler/interfaces/snapshot_repository.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

inline constexpr std::string_view kErrSnapshotMissingFileText =
    "snapshot missing GridFS file reference";
inline constexpr std::string_view kErrInvalidCreatedDateText = "invalid created_date type";

using brivkit_models::DBSubDeviceLink;
using brivkit_models::SnapshotDB;
using brivkit_models::SnapshotFront;
using brivkit_models::UsersDataFields;
using brivkit_models::UsersDataFieldsDB;

class SnapshotCollection final : public interfaces::SnapshotRepository {
 public:
  SnapshotCollection() = default;  // no handle: every operation answers "invalid input"
  // Collection "snapshots" of `database`, and its file bucket "fs".
  explicit SnapshotCollection(const platform::mongo::Database& database,
                              Clock clock = SystemClock())
      : repo_(database.collection("snapshots")), files_(database), clock_(std::move(clock)) {}

  // What each operation does: interfaces::SnapshotRepository.
  platform::Result<void> Create(const Ctx& ctx, std::int64_t allocated_users,
                                std::int64_t active_users, std::int64_t devices_count,
                                rec::List<DBSubDeviceLink> paid_devices,
                                rec::List<DBSubDeviceLink> free_devices,
                                std::int64_t allocated_devices,
                                const quenkit::HttpMachine& machine) const override;
  platform::Result<void> CreateWithGridFS(const Ctx& ctx,
                                          const SnapshotDB& snapshot) const override;

  platform::Result<std::vector<SnapshotDB>> InRange(const Ctx& ctx, rec::DateTime from,
                                                    rec::DateTime to) const override;
  platform::Result<std::vector<SnapshotDB>> List(const Ctx& ctx) const override;
  platform::Result<std::int64_t> Count(const Ctx& ctx) const override;
  platform::Result<std::optional<rec::DateTime>> GetLastSnapshotTime(const Ctx& ctx) const override;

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
