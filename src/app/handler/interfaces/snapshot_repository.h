// Collection "snapshots" and their files: the daily usage snapshots.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/snapshot.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

namespace rec = platform::record;

using brivkit_models::DBSubDeviceLink;
using brivkit_models::SnapshotDB;

// A subscriber as the daily snapshot reads it: the stored keys it counts, nothing else.
struct SnapshotSubscriber {
  platform::ObjectId id;
  brivkit_models::front::StatusSubscriber status =
      brivkit_models::front::StatusSubscriber::kNotActive;
  rec::DateTime exp_date;
  std::uint64_t max_devices_count = 0;
  std::vector<platform::ObjectId> servers;
  std::vector<platform::ObjectId> subscriptions;
  std::vector<brivkit_models::DBDevice> devices;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&SnapshotSubscriber::id, "_id"), rec::Field(&SnapshotSubscriber::status, "status"),
      rec::Field(&SnapshotSubscriber::exp_date, "exp_date"),
      rec::Field(&SnapshotSubscriber::max_devices_count, "max_devices_count"),
      rec::Field(&SnapshotSubscriber::servers, "servers"),
      rec::Field(&SnapshotSubscriber::subscriptions, "subscriptions"),
      rec::Field(&SnapshotSubscriber::devices, "devices"));
};

// Collection "subscribers" read page by page for the snapshot, so its memory is one page's.
class SnapshotSubscriberReader {
 public:
  using Page = std::function<platform::Result<void>(std::span<const SnapshotSubscriber>)>;
  virtual ~SnapshotSubscriberReader() = default;
  // Every subscriber, in the collection's natural order, read through one cursor and handed to
  // `page` up to `page_size` (above 0) at a time. A failing read or `page` ends the scan with
  // that error.
  virtual platform::Result<void> ScanSnapshotPages(const Ctx& ctx, std::int64_t page_size,
                                                   const Page& page) const = 0;
};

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
