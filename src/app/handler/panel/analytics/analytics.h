// The panel's usage analytics: the daily usage snapshot the midnight job stores (DumpHistory),
// the snapshot query over a time range, and the per-package view statistics of live channels,
// films and series. Everything is read afresh per call; nothing is kept between requests.
//
// The caller is the provider the panel guard put into the request context; admins and
// analytics providers only ("must be admin or analytics", 403 -5003). The snapshot query
// records an audit check point before it reads.
//
// The daily snapshot reads the subscribers through one cursor a page at a time (Deps::page_size)
// and the
// subscriptions of each page's active subscribers in one query, then decides paid or free in
// memory: a subscriber is paid when one of its subscription ids names a subscription for one of
// its packages (`servers`), which is what asking the store once per package of the subscriber
// answers, without the query per package. Memory is one page plus the device lines of the
// snapshot itself. A failing subscription read fails the snapshot (the per-package lookup would
// have counted the subscriber free, storing a wrong figure for the day); nothing is stored then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit_models/snapshot.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "src/app/analytics/viewer.h"
#include "src/app/common/handler.h"
#include "src/app/common/node.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/snapshot_repository.h"
#include "src/app/handler/interfaces/subscription_repository.h"
#include "src/app/handler/panel/servers/servers.h"

namespace panel {

// Subscribers read per page by the daily snapshot.
inline constexpr std::int64_t kSnapshotPageSize = 1000;

// One line of a views list.
struct contentStat {
  std::string id;
  std::int64_t count = 0;
  std::string icon;
  std::string name;
  static constexpr auto kFields =
      std::make_tuple(platform::record::Field(&contentStat::id, "id"),
                      platform::record::Field(&contentStat::count, "count"),
                      platform::record::Field(&contentStat::icon, "icon"),
                      platform::record::Field(&contentStat::name, "name"));
};

// The counters and device lines of one snapshot, before it is stored.
struct SnapshotCounts {
  std::int64_t allocated_users = 0;
  std::int64_t active_users = 0;
  std::int64_t allocated_devices = 0;
  std::int64_t devices_count = 0;
  std::vector<brivkit_models::DBSubDeviceLink> paid_devices;
  std::vector<brivkit_models::DBSubDeviceLink> free_devices;
};

// The snapshot's line of one device.
brivkit_models::DBSubDeviceLink MakeDeviceLink(const platform::ObjectId& subscriber,
                                               const brivkit_models::DBDevice& device);

// Adds one page of subscribers to `counts`. `package_of` names the package of every
// subscription of the page's active subscribers that the store holds. `now` decides expiry.
void CountSnapshotPage(std::span<const interfaces::SnapshotSubscriber> page,
                       const std::unordered_map<platform::ObjectId, platform::ObjectId>& package_of,
                       platform::record::DateTime now, SnapshotCounts& counts);

class Analytics {
 public:
  struct Deps {
    const interfaces::SnapshotSubscriberReader* subscribers = nullptr;
    const interfaces::SubscriptionRepository* subscriptions = nullptr;
    const interfaces::SnapshotRepository* snapshots = nullptr;
    const interfaces::PackageRepository* packages = nullptr;
    const analytics::ViewReader* views = nullptr;
    const common::BrivaneFactory* nodes = nullptr;
    CheckPoint checkpoint;  // none: no check point is recorded
    std::int64_t page_size = kSnapshotPageSize;
    // The snapshot's clock for expiry (tests); unset: the system clock.
    std::function<platform::record::DateTime()> now;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Analytics(Deps deps) : d_(std::move(deps)) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> FilterSnapshots(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> HandleGetPackageLivesViews(platform::http::Request& r,
                                                          const Caller& c) const;
  platform::Result<common::Ok> HandleGetPackageVodsViews(platform::http::Request& r,
                                                         const Caller& c) const;
  platform::Result<common::Ok> HandleGetPackageSerialsViews(platform::http::Request& r,
                                                            const Caller& c) const;

  // The day's snapshot, stored with `sample`; returns the number of paid and free device lines.
  // A read or store failure is returned and nothing is stored.
  platform::Result<std::int64_t> DumpHistory(platform::Deadline deadline,
                                             const quenkit::HttpMachine& sample) const;
  // The counts DumpHistory stores, without storing them.
  platform::Result<SnapshotCounts> CountSnapshot(platform::Deadline deadline) const;

 private:
  template <class Item, class Trends, class Read, class Line>
  platform::Result<common::Ok> ItemViews(platform::http::Request& r, const Caller& c, Trends trends,
                                         Read read, Line line) const;

  Deps d_;
};

}  // namespace panel
