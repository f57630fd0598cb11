// Collection "snapshots" and their files: the daily usage snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lib/brivkit_models/snapshot.h"
#include "lib/platform/record/date_time.h"
#include "lib/quenkit/machine.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

namespace rec = platform::record;

using brivkit_models::DBSubDeviceLink;
using brivkit_models::SnapshotDB;

class SnapshotRepository {
 public:
  virtual ~SnapshotRepository() = default;

  // Stores a snapshot of the arguments made now, with the machine sample converted to its
  // stored form.
  virtual platform::Result<void> Create(const Ctx& ctx, std::int64_t allocated_users,
                                        std::int64_t active_users, std::int64_t devices_count,
                                        rec::List<DBSubDeviceLink> paid_devices,
                                        rec::List<DBSubDeviceLink> free_devices,
                                        std::int64_t allocated_devices,
                                        const quenkit::HttpMachine& machine) const = 0;
  // Stores the snapshot as given: file first, then its summary.
  virtual platform::Result<void> CreateWithGridFS(const Ctx& ctx,
                                                  const SnapshotDB& snapshot) const = 0;

  // Snapshots made from `from` to `to`, both inclusive, oldest first, each loaded from its file.
  virtual platform::Result<std::vector<SnapshotDB>> InRange(const Ctx& ctx, rec::DateTime from,
                                                            rec::DateTime to) const = 0;
  // Every snapshot, oldest first.
  virtual platform::Result<std::vector<SnapshotDB>> List(const Ctx& ctx) const = 0;
  // The estimated count of summaries.
  virtual platform::Result<std::int64_t> Count(const Ctx& ctx) const = 0;
  // The newest summary's creation time; nothing (and no error) when there is none.
  virtual platform::Result<std::optional<rec::DateTime>> GetLastSnapshotTime(
      const Ctx& ctx) const = 0;
};

}  // namespace interfaces
