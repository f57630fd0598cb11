// The player catalogue inside and across packages: one node page of channels, films or series,
// the full lists over every available package, a package's groups, and single items. Each
// reads the package's media node afresh; the subscriber's saved state is merged into every
// record (none without a subscriber, as on the public routes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/packages.h"

namespace clientui {

namespace rec = platform::record;

// A page reply: the node's total and version, the asked offset and limit, the items.
template <class Item, class Key>
struct Page {
  std::int64_t count = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  rec::List<Item> items;
  std::int64_t version = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Page::count, "count"), rec::Field(&Page::limit, "limit"),
                  rec::Field(&Page::offset, "offset"), rec::Field(&Page::items, Key::kName),
                  rec::Field(&Page::version, "version"));
};
struct StreamsKey {
  static constexpr std::string_view kName = "streams";
};
struct VodsKey {
  static constexpr std::string_view kName = "vods";
};
struct SerialsKey {
  static constexpr std::string_view kName = "serials";
};
// The list routes' reply, {Key::kName: [...]}: an empty list written as [], never null.
template <class Item, class Key>
struct KeyedListReply {
  rec::List<Item> items;
  static constexpr auto kFields = std::make_tuple(rec::Field(&KeyedListReply::items, Key::kName));
};
template <class Key, class Item>
common::Ok KeyedList(std::vector<Item> items) {
  KeyedListReply<Item, Key> out;
  out.items = std::move(items);
  out.items.MarkSet();
  return common::Ok{std::move(out)};
}

using PaginateLiveStreams = Page<player::ChannelInfo, StreamsKey>;
using PaginateVods = Page<player::VodInfo, VodsKey>;
using PaginateSerials = Page<player::SerialInfo, SerialsKey>;

// The node query of visible items: a name and a group only when not empty.
brivkit::ott::PageQuery NodePageQuery(std::int64_t offset, std::int64_t limit,
                                      std::string_view name, std::string_view group);

// One node page of visible items of the group (none when empty), pid = the package's hex id.
// A node failure is returned.
platform::Result<PaginateLiveStreams> PaginateLiveStreamsPage(
    const ContentServices& s, const DBSubscriber* subscriber, const DBPackage& pack,
    std::int64_t offset, std::int64_t limit, std::string_view group, const Caller& caller);
platform::Result<PaginateVods> PaginateVodsPage(const ContentServices& s,
                                                const DBSubscriber* subscriber,
                                                const DBPackage& pack, std::int64_t offset,
                                                std::int64_t limit, std::string_view group,
                                                const Caller& caller);
platform::Result<PaginateSerials> PaginateSerialsPage(const ContentServices& s,
                                                      const DBSubscriber* subscriber,
                                                      const DBPackage& pack, std::int64_t offset,
                                                      std::int64_t limit, std::string_view group,
                                                      const Caller& caller);

// The page routes after their checks: a node failure answers 500 -5001 with the caller-safe
// text ("Internal server error", the failure logged).
platform::Result<PaginateLiveStreams> PaginateLiveStreamList(const ContentServices& s,
                                                             const PaginateParams& p);
platform::Result<PaginateVods> PaginateVodList(const ContentServices& s, const PaginateParams& p);
platform::Result<PaginateSerials> PaginateSerialList(const ContentServices& s,
                                                     const PaginateParams& p);

// Every item of every available package in `servers` order, the nodes asked in one bounded
// gather; a store failure gives an empty list, a failing node contributes nothing (logged).
std::vector<player::ChannelInfo> GetLiveStreamList(const ContentServices& s, const Ctx& ctx,
                                                   const DBSubscriber& subscriber,
                                                   const Caller& caller);
std::vector<player::VodInfo> GetVodList(const ContentServices& s, const Ctx& ctx,
                                        const DBSubscriber& subscriber, const Caller& caller);
std::vector<player::SerialInfo> GetSerialList(const ContentServices& s, const Ctx& ctx,
                                              const DBSubscriber& subscriber, const Caller& caller);

// Group name -> the short forms of the package's items in it. A node failure is logged
// "external service error: %v" and answers 500 -5001 "External service unavailable".
using GroupsReply = std::map<std::string, std::vector<player::NameIcon>>;
platform::Result<GroupsReply> GetLiveStreamGroups(const ContentServices& s, const PackageParams& p);
platform::Result<GroupsReply> GetVodGroups(const ContentServices& s, const PackageParams& p);
platform::Result<GroupsReply> GetSerialGroups(const ContentServices& s, const PackageParams& p);

// Single items, converted with the route's pid, saved state merged where the record has one;
// node failures answer as the groups do.
platform::Result<player::ChannelInfo> GetLiveStream(const ContentServices& s,
                                                    const PackageWithIDParams& p);
platform::Result<std::vector<player::CatchupInfo>> GetLiveCatchups(const ContentServices& s,
                                                                   const PackageWithIDParams& p);
platform::Result<player::CatchupInfo> GetCatchup(const ContentServices& s,
                                                 const PackageWithIDParams& p);
platform::Result<player::VodInfo> GetEpisode(const ContentServices& s,
                                             const PackageWithIDParams& p);
platform::Result<player::VodInfo> GetVod(const ContentServices& s, const PackageWithIDParams& p);
platform::Result<player::SerialInfo> GetSerial(const ContentServices& s,
                                               const PackageWithIDParams& p);
platform::Result<std::vector<player::SeasonInfo>> GetSerialSeasons(const ContentServices& s,
                                                                   const PackageWithIDParams& p);
platform::Result<player::SeasonInfo> GetSeason(const ContentServices& s,
                                               const PackageWithIDParams& p);
platform::Result<std::vector<player::VodInfo>> GetSeasonEpisodes(const ContentServices& s,
                                                                 const PackageWithIDParams& p);

player::SeasonInfo ToPlayerSeason(const brivkit::front::SeasonFront& season,
                                  const std::optional<std::string>& pid);

}  // namespace clientui
