/*
 * Counts subscribers and devices for the daily usage snapshot and answers the panel's analytics
 * requests. DumpHistory calls CountSnapshot, which scans the subscribers page by page, looks up
 * the packages of each page's subscriptions and lets CountSnapshotPage add the page to running
 * totals; the snapshot is stored only when the whole scan succeeded. The request handlers start
 * with a role check; the view handlers then load the package named in the path and take titles and
 * icons from its node. Live and VOD views share one template, while serials are built from the
 * node's catalogue, because their views are counted per episode.
 */
#include "src/app/handler/panel/analytics/analytics.h"

#include <algorithm>

#include "lib/brivkit_models/front/player/player.h"
#include "lib/platform/log/log.h"
#include "lib/quenkit/client_ip.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/panel/analytics/segments.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
namespace player = brivkit_models::front::player;
using brivkit_models::DBPackage;
using brivkit_models::DBSubDeviceLink;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

namespace {

struct SnapshotsReply {
  std::vector<brivkit_models::SnapshotFront> snapshots;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&SnapshotsReply::snapshots, "snapshots"));
};

// The failure already holds the 403 answer, so a handler passes it on unchanged. Handlers call
// this before reading any parameter or touching the database.
Result<void> AdminOrAnalytics(const brivkit_models::DBProvider& p) {
  if (p.IsAdmin() || p.IsAnalytics()) return {};
  return Fail(
      common::Answer(403, common::MakeErrorJsonForbiddenAction("must be admin or analytics")));
}

// A time in milliseconds since the epoch, clamped to what a stored date-time can hold.
rec::DateTime FromMillis(std::int64_t ms) { return rec::DateTime::FromUnixMillis(ms); }

// An empty pid and one that does not parse as an object id are both 400, but with different error
// bodies.
Result<ObjectId> PathPid(const http::Request& r) {
  const std::string pid = r.PathParam("pid");
  if (pid.empty()) {
    return Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters pid not exists")));
  }
  auto id = ObjectId::FromHex(pid);
  if (!id) {
    return Fail(common::Answer(400, common::MakeErrorJsonBadRequestData("Validation failed")));
  }
  return *id;
}

// No address found is not an error: the node is then created without a client address.
std::optional<std::string> ClientIP(const http::Request& r) {
  auto ip = quenkit::GetIPFromRequest(&r);
  if (!ip) return std::nullopt;
  return ip->ip;
}

common::Ok StatList(std::vector<contentStat> lines) {
  rec::List<contentStat> out(std::move(lines));
  // Marked explicitly because the list may have no lines, as when a package has no views.
  out.MarkSet();
  return common::Ok{std::move(out)};
}

}  // namespace

// `sid` in the link is the subscriber's object id. A device without an os gets the unknown
// platform, and `last_place` keeps its default when the device has no last location.
DBSubDeviceLink MakeDeviceLink(const ObjectId& subscriber, const brivkit_models::DBDevice& device) {
  DBSubDeviceLink l;
  l.sid = subscriber;
  l.did = device.id;
  l.device_name = device.name;
  l.device_os = device.os ? device.os->name : quenkit::PlatformType(quenkit::kPlatformUnknown);
  l.active_duration = device.active_duration;
  l.logins_count = device.LoginsCount();
  if (const auto* last = device.LastLocation()) l.last_place = *last;
  return l;
}

// Adds to `counts` without resetting it, so one object collects all pages. `package_of` maps
// subscription id to package id and must cover the page's active, unexpired subscribers; an id
// missing from it cannot make anyone paid.
void CountSnapshotPage(std::span<const interfaces::SnapshotSubscriber> page,
                       const std::unordered_map<ObjectId, ObjectId>& package_of, rec::DateTime now,
                       SnapshotCounts& counts) {
  using brivkit_models::front::DeviceStatus;
  using brivkit_models::front::StatusSubscriber;
  for (const auto& s : page) {
    counts.allocated_users += 1;
    counts.allocated_devices += static_cast<std::int64_t>(s.max_devices_count);
    counts.devices_count += static_cast<std::int64_t>(s.devices.size());
    // The totals above include every subscriber, the rest only active, unexpired ones. An expired
    // subscriber with a limit of 5 and 2 devices adds 1 allocated user, 5 allocated devices and 2
    // devices, but no active user and no device line.
    if (s.status != StatusSubscriber::kActive || !common::NotExpired(s.exp_date, now)) continue;
    counts.active_users += 1;
    // Paid when one of its subscriptions is for one of its packages: the first package in
    // `servers` order that the per-package lookup would find.
    bool paid = false;
    // With servers A, B and subscriptions to C and B, A matches nothing and B matches the second
    // subscription, so the subscriber is paid.
    for (const auto& package : s.servers) {
      for (const auto& sub : s.subscriptions) {
        auto it = package_of.find(sub);
        if (it != package_of.end() && it->second == package) {
          paid = true;
          break;
        }
      }
      if (paid) break;
    }
    // Paid is decided per subscriber, so all its active devices go to the same list, even if just
    // one of its packages is paid. Devices in another status were counted in `devices_count` but
    // get no line.
    auto& lines = paid ? counts.paid_devices : counts.free_devices;
    for (const auto& d : s.devices) {
      if (d.status == DeviceStatus::kActive) lines.push_back(MakeDeviceLink(s.id, d));
    }
  }
}

// `now`, `checkpoint` and `page_size` are not listed because the code copes without them: the
// system clock is used, the call is skipped, and the size is raised to at least 1.
Result<void> Analytics::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Analytics", {{"subscribers", d.subscribers},
                                                {"subscriptions", d.subscriptions},
                                                {"snapshots", d.snapshots},
                                                {"packages", d.packages},
                                                {"views", d.views},
                                                {"nodes", d.nodes}});
}

Result<SnapshotCounts> Analytics::CountSnapshot(platform::Deadline deadline) const {
  // Read once for the whole scan, so a subscriber expiring meanwhile is judged alike by the filter
  // below and by CountSnapshotPage.
  const rec::DateTime now = d_.now ? d_.now() : rec::DateTime::Now();
  SnapshotCounts counts;
  std::unordered_map<ObjectId, ObjectId> package_of;
  std::vector<ObjectId> ids;
  // The reader requires a page size above 0, so 0 or a negative setting becomes 1.
  auto scanned = d_.subscribers->ScanSnapshotPages(
      deadline, std::max<std::int64_t>(d_.page_size, 1),
      [&](std::span<const interfaces::SnapshotSubscriber> page) -> Result<void> {
        // The subscriptions that can make one of the page's active subscribers paid.
        ids.clear();
        for (const auto& s : page) {
          // This filter must not be stricter than the one in CountSnapshotPage, or a paying
          // subscriber would be counted as free. Skipping those without servers is harmless, since
          // no package of theirs could match.
          if (s.status != brivkit_models::front::StatusSubscriber::kActive || s.servers.empty() ||
              !common::NotExpired(s.exp_date, now))
            continue;
          ids.insert(ids.end(), s.subscriptions.begin(), s.subscriptions.end());
        }
        package_of.clear();
        // A page without such ids needs no query, yet is still counted below for the overall
        // totals.
        if (!ids.empty()) {
          auto found = d_.subscriptions->FindByIDs(deadline, ids);
          // Ends the scan; CountSnapshot then returns this error and drops the partial counts.
          if (!found) return Fail(std::move(found.error()));
          for (const auto& sub : *found) package_of.emplace(sub.id, sub.package);
        }
        CountSnapshotPage(page, package_of, now, counts);
        return {};
      });
  if (!scanned) return Fail(std::move(scanned.error()));
  return counts;
}

// Returns the number of active devices held by active subscribers, not the number of active users.
Result<std::int64_t> Analytics::DumpHistory(platform::Deadline deadline,
                                            const quenkit::HttpMachine& sample) const {
  auto counts = CountSnapshot(deadline);
  if (!counts) return Fail(std::move(counts.error()));
  // Taken before the lists are moved out below; 3 paid and 4 free lines give 7.
  const auto active =
      static_cast<std::int64_t>(counts->paid_devices.size() + counts->free_devices.size());
  rec::List<DBSubDeviceLink> paid(std::move(counts->paid_devices));
  rec::List<DBSubDeviceLink> free(std::move(counts->free_devices));
  if (auto stored = d_.snapshots->Create(deadline, counts->allocated_users, counts->active_users,
                                         counts->devices_count, std::move(paid), std::move(free),
                                         counts->allocated_devices, sample);
      !stored) {
    return Fail(std::move(stored.error()));
  }
  return active;
}

Result<common::Ok> Analytics::FilterSnapshots(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrAnalytics(c.provider); !ok) return Fail(std::move(ok.error()));
  // Optional hook, run only for callers that passed the role check and before the query.
  if (d_.checkpoint) d_.checkpoint(r, c.provider);
  // Without `from` the range starts at the epoch; without `to` it ends now.
  const std::int64_t from = QueryInt64(r, "from").value_or(0);
  const std::optional<std::int64_t> to = QueryInt64(r, "to");
  auto found = d_.snapshots->InRange(common::StoreCtx(), FromMillis(from),
                                     to ? FromMillis(*to) : rec::DateTime::Now());
  if (!found) return Fail(DatabaseOperationFailed(std::move(found.error())));
  SnapshotsReply reply;
  reply.snapshots.reserve(found->size());
  for (const auto& s : *found) reply.snapshots.push_back(s.ToFront());
  return common::Ok{std::move(reply)};
}

// `trends` gives the package's views, `read` fetches one item from the node by its id, and `line`
// builds the reply line from the converted item and its view.
template <class Item, class Trends, class Read, class Line>
Result<common::Ok> Analytics::ItemViews(http::Request& r, const Caller& c, Trends trends, Read read,
                                        Line line) const {
  if (auto ok = AdminOrAnalytics(c.provider); !ok) return Fail(std::move(ok.error()));
  auto pid = PathPid(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto pack = d_.packages->FindByID(common::StoreCtx(), *pid);
  if (!pack) return Fail(DatabaseOperationFailed(std::move(pack.error())));
  std::vector<analytics::View> views = trends(*pid);
  std::vector<contentStat> out;
  // Without views the reply is an empty list and no node is created.
  if (views.empty()) return StatList(std::move(out));
  // Most viewed first, equal counts in the order `trends` gave them: 2, 5, 2 becomes 5, first 2,
  // second 2. The loop below keeps this order.
  std::stable_sort(
      views.begin(), views.end(),
      [](const analytics::View& a, const analytics::View& b) { return a.Count > b.Count; });
  auto node =
      d_.nodes->NewBrivaneNodeWithDevice(pack->host.url, pack->host.login, pack->host.password,
                                         pack->local, ClientIP(r), std::nullopt);
  const std::string hex = pid->Hex();
  for (const auto& v : views) {
    auto got = read(*node, v.Sid);
    // An item the node cannot return is left out, so the reply may have fewer lines than there are
    // views.
    if (!got) continue;
    const Item item = player::ToPlayer(std::move(*got), hex);
    out.push_back(line(item, v));
  }
  return StatList(std::move(out));
}

Result<common::Ok> Analytics::HandleGetPackageLivesViews(http::Request& r, const Caller& c) const {
  return ItemViews<player::ChannelInfo>(
      r, c, [&](const ObjectId& pid) { return d_.views->GetLiveTrends(pid); },
      [](brivkit::ott::LomviraRequirement& node, const std::string& id) {
        return node.GetLiveOTT(id);
      },
      [](const player::ChannelInfo& item, const analytics::View& v) {
        // The line carries the id the view was recorded under; only icon and name come from the
        // node.
        return contentStat{v.Sid, v.Count, item.epg.icon, item.epg.display_name};
      });
}

Result<common::Ok> Analytics::HandleGetPackageVodsViews(http::Request& r, const Caller& c) const {
  return ItemViews<player::VodInfo>(
      r, c, [&](const ObjectId& pid) { return d_.views->GetVodTrends(pid); },
      [](brivkit::ott::LomviraRequirement& node, const std::string& id) {
        return node.GetVodOTT(id);
      },
      [](const player::VodInfo& item, const analytics::View& v) {
        return contentStat{v.Sid, v.Count, item.vod.icon, item.vod.display_name};
      });
}

// Unlike ItemViews, this needs the node's list of serials before it can count anything, so a
// failure to list them fails the whole request with 500.
Result<common::Ok> Analytics::HandleGetPackageSerialsViews(http::Request& r,
                                                           const Caller& c) const {
  if (auto ok = AdminOrAnalytics(c.provider); !ok) return Fail(std::move(ok.error()));
  auto pid = PathPid(r);
  if (!pid) return Fail(std::move(pid.error()));
  auto pack = d_.packages->FindByID(common::StoreCtx(), *pid);
  if (!pack) return Fail(DatabaseOperationFailed(std::move(pack.error())));
  auto node =
      d_.nodes->NewBrivaneNodeWithDevice(pack->host.url, pack->host.login, pack->host.password,
                                         pack->local, ClientIP(r), std::nullopt);
  brivkit::ott::PageQuery all;
  all.offset = 0;
  all.limit = -1;
  all.visible = true;
  auto page = node->PaginateSerialsOTT(all);
  if (!page) {
    log::Error("external service error: {}", page.error().message());
    return Fail(common::Answer(std::move(page.error()), 500,
                               common::MakeErrorJsonInternal("External service unavailable")));
  }
  const std::string hex = pid->Hex();
  std::vector<contentStat> out;
  for (const auto& serial : page->serials) {
    std::int64_t sum = 0;
    for (const auto& season : serial.seasons) {
      auto episodes = node->GetSeasonEpisodesOTT(season);
      // A season whose episodes cannot be read adds nothing, and the other seasons still count.
      if (!episodes) continue;
      for (const auto& e : *episodes) sum += d_.views->GetEpisodeViewCount(*pid, e.id);
    }
    // Serials without views are left out; episodes with 3, 0 and 4 views give one line with 7.
    if (sum == 0) continue;
    const player::SerialInfo info = player::ToPlayer(serial, hex);
    out.push_back(contentStat{info.id, sum, info.icon, info.name});
  }
  // Sorted last because the sums exist only now; equal sums keep the node's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const contentStat& a, const contentStat& b) { return a.count > b.count; });
  return StatList(std::move(out));
}

}  // namespace panel
