/*
 * Answers the player's catalogue requests by asking a package's media node, converting what comes
 * back into player records and, where they have any, merging in the subscriber's saved state. The
 * page functions are the base: they return a node failure untouched, so the page routes can turn
 * it into a 500 while the full lists log it and carry on with the other packages. Full lists first
 * resolve the subscriber's packages in the store, then gather one unlimited page from each. Groups
 * and single items call the node directly and answer its failures as an unavailable external
 * service.
 */
#include "src/app/handler/clientui/catalogue.h"

#include <type_traits>
#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/clientui/item_state.h"

namespace clientui {
namespace {

using brivkit::ott::PageQuery;

// Page requests from this code filter by group and not by name, so the name is passed empty and
// left out of the query.
PageQuery Query(std::int64_t offset, std::int64_t limit, std::string_view group) {
  return NodePageQuery(offset, limit, {}, group);
}

// Shared by the three kinds of page: Member is a pointer to the node page's item vector, which is
// the part that differs by name. Count and version come from the node, while offset and limit echo
// the request, so a limit of -1 is reported as -1.
template <class Out, class NodePage, class Member>
Out ToPage(NodePage&& node, Member member, const DBSubscriber* subscriber,
           const std::optional<std::string>& pid, std::int64_t offset, std::int64_t limit) {
  Out out;
  out.count = node.count;
  out.version = node.version;
  out.offset = offset;
  out.limit = limit;
  out.items.SetEmpty();
  // NodePage&& also binds to lvalues, in which case NodePage deduces to a reference type.
  // Rejecting that at compile time keeps a caller from having its page emptied by the moves below
  // without having written std::move.
  static_assert(!std::is_lvalue_reference_v<NodePage>, "the node's page is moved out");
  auto& from = node.*member;
  out.items.reserve(from.size());
  for (auto& item : from) {
    // emplace_back returns the element in place, so the saved state is merged into the stored
    // record and not into a copy.
    auto& rec = out.items.emplace_back(player::ToPlayer(std::move(item), pid));
    MergeSavedState(subscriber, rec);
  }
  return out;
}

// The message is logged before the error is moved into the answer, which replaces the node's text
// with a general one for the player.
platform::Error External(platform::Error e) {
  platform::log::Error("external service error: {}", e.message());
  return common::Answer(std::move(e), 500,
                        common::MakeErrorJsonInternal(std::string("External service unavailable")));
}

// Every item of every available package, in `servers` order.
template <class Item, class Fetch>
std::vector<Item> FullList(const ContentServices& s, const Ctx& ctx, const DBSubscriber& subscriber,
                           Fetch fetch) {
  // Works in three steps: choose the packages, fetch them into separate slots, then join the slots
  // in order. A store failure ends it with an empty list, which the caller cannot tell from a
  // subscriber without content.
  std::vector<Item> out;
  auto found = s.packages->FindByIDs(ctx, subscriber.servers);
  if (!found) {
    platform::log::Warning("full list of subscriber {}: packages: {}", subscriber.id.Hex(),
                           found.error().message());
    return out;
  }
  // Holds pointers into the found map, so that map must stay unchanged until the gather is over.
  // The loop walks the subscriber's list and not the map, since the list sets the order of the
  // result. An id missing from the store is skipped, and an id listed twice is fetched twice.
  std::vector<const DBPackage*> fetchable;
  for (const auto& id : subscriber.servers) {
    auto it = found->find(id);
    if (it != found->end() && IsAvailablePackage(s, ctx, it->second, subscriber))
      fetchable.push_back(&it->second);
  }
  // One slot for each package, sized up front so that no task resizes the outer vector. Each task
  // writes just its own index, which needs no lock and makes the result independent of which node
  // answers first.
  std::vector<std::vector<Item>> slots(fetchable.size());
  Gather(fetchable.size(), [&](std::size_t i) {
    auto page = fetch(*fetchable[i]);
    if (page) {
      slots[i] = std::move(page->items);
    } else {
      // The slot stays empty, so a failing node costs its own items and nothing else. With slots
      // of 2, 0 and 1 items, the joined list has 3.
      LogNodeFailure(*fetchable[i], page.error());
    }
  });
  std::size_t total = 0;
  for (const auto& slot : slots) total += slot.size();
  out.reserve(total);
  for (auto& slot : slots) std::move(slot.begin(), slot.end(), std::back_inserter(out));
  return out;
}

// An item is added under each group it names, so one in two groups appears twice and one without
// groups does not appear. The map sorts the groups by name; inside a group the node's order is
// kept.
template <class Items>
GroupsReply Groups(const Items& items) {
  GroupsReply out;
  for (const auto& item : items)
    for (const auto& g : item.groups) out[g].push_back(item.ToNameIcon());
  return out;
}

template <class T>
platform::Result<T> OrExternal(platform::Result<T> r) {
  if (!r) return platform::Fail(External(std::move(r.error())));
  return r;
}

}  // namespace

// Empty strings leave the filter unset, which asks for everything and not for items whose name or
// group is empty. Hidden items are excluded here, so callers do not filter them again.
PageQuery NodePageQuery(std::int64_t offset, std::int64_t limit, std::string_view name,
                        std::string_view group) {
  PageQuery q;
  q.offset = offset;
  q.limit = limit;
  q.visible = true;
  if (!name.empty()) q.name = std::string(name);
  if (!group.empty()) q.group = std::string(group);
  return q;
}

// The node's error is passed on as it is because the callers treat it differently: OrInternal
// makes it an answer, FullList logs it. The pid comes from the package itself, not from the route.
platform::Result<PaginateLiveStreams> PaginateLiveStreamsPage(
    const ContentServices& s, const DBSubscriber* subscriber, const DBPackage& pack,
    std::int64_t offset, std::int64_t limit, std::string_view group, const Caller& caller) {
  auto page = NodeFor(s, pack, caller)->PaginateLivesOTT(Query(offset, limit, group));
  if (!page) return platform::Fail(std::move(page.error()));
  return ToPage<PaginateLiveStreams>(std::move(*page), &brivkit::ott::PaginateLives::streams,
                                     subscriber, pack.id.Hex(), offset, limit);
}

// Follows the same path as the live streams, with the film call and the vods member.
platform::Result<PaginateVods> PaginateVodsPage(const ContentServices& s,
                                                const DBSubscriber* subscriber,
                                                const DBPackage& pack, std::int64_t offset,
                                                std::int64_t limit, std::string_view group,
                                                const Caller& caller) {
  auto page = NodeFor(s, pack, caller)->PaginateVodsOTT(Query(offset, limit, group));
  if (!page) return platform::Fail(std::move(page.error()));
  return ToPage<PaginateVods>(std::move(*page), &brivkit::ott::PaginateVods::vods, subscriber,
                              pack.id.Hex(), offset, limit);
}

// The series counterpart; a change to one of the three page functions usually belongs in the
// others too.
platform::Result<PaginateSerials> PaginateSerialsPage(const ContentServices& s,
                                                      const DBSubscriber* subscriber,
                                                      const DBPackage& pack, std::int64_t offset,
                                                      std::int64_t limit, std::string_view group,
                                                      const Caller& caller) {
  auto page = NodeFor(s, pack, caller)->PaginateSerialsOTT(Query(offset, limit, group));
  if (!page) return platform::Fail(std::move(page.error()));
  return ToPage<PaginateSerials>(std::move(*page), &brivkit::ott::PaginateSerials::serials,
                                 subscriber, pack.id.Hex(), offset, limit);
}

namespace {
// Turns a raw node failure into a 500 answer with code -5001 and passes a success through
// unchanged. The page functions stay free of it so that the full lists see the original error.
template <class T>
platform::Result<T> OrInternal(platform::Result<T> r) {
  if (!r) return platform::Fail(common::Answer(std::move(r.error()), 500, -5001));
  return r;
}
}  // namespace

platform::Result<PaginateLiveStreams> PaginateLiveStreamList(const ContentServices& s,
                                                             const PaginateParams& p) {
  return OrInternal(
      PaginateLiveStreamsPage(s, p.subscriber, p.pack, p.offset, p.limit, p.group, p.caller));
}

platform::Result<PaginateVods> PaginateVodList(const ContentServices& s, const PaginateParams& p) {
  return OrInternal(
      PaginateVodsPage(s, p.subscriber, p.pack, p.offset, p.limit, p.group, p.caller));
}

platform::Result<PaginateSerials> PaginateSerialList(const ContentServices& s,
                                                     const PaginateParams& p) {
  return OrInternal(
      PaginateSerialsPage(s, p.subscriber, p.pack, p.offset, p.limit, p.group, p.caller));
}

// Asks each package for offset 0 and limit -1, the whole list, without a group. FullList keeps the
// items and drops the page's count and version. The lambda captures by reference, which holds
// because it runs before this call returns.
std::vector<player::ChannelInfo> GetLiveStreamList(const ContentServices& s, const Ctx& ctx,
                                                   const DBSubscriber& subscriber,
                                                   const Caller& caller) {
  return FullList<player::ChannelInfo>(s, ctx, subscriber, [&](const DBPackage& pack) {
    return PaginateLiveStreamsPage(s, &subscriber, pack, 0, -1, {}, caller);
  });
}

std::vector<player::VodInfo> GetVodList(const ContentServices& s, const Ctx& ctx,
                                        const DBSubscriber& subscriber, const Caller& caller) {
  return FullList<player::VodInfo>(s, ctx, subscriber, [&](const DBPackage& pack) {
    return PaginateVodsPage(s, &subscriber, pack, 0, -1, {}, caller);
  });
}

std::vector<player::SerialInfo> GetSerialList(const ContentServices& s, const Ctx& ctx,
                                              const DBSubscriber& subscriber,
                                              const Caller& caller) {
  return FullList<player::SerialInfo>(s, ctx, subscriber, [&](const DBPackage& pack) {
    return PaginateSerialsPage(s, &subscriber, pack, 0, -1, {}, caller);
  });
}

// The groups read the whole visible catalogue; items carry the route's pid and no saved state.
platform::Result<GroupsReply> GetLiveStreamGroups(const ContentServices& s,
                                                  const PackageParams& p) {
  // Bypasses PaginateLiveStreamsPage because grouping needs neither saved state nor the package's
  // own id: the items carry the pid given by the route, which may be absent.
  auto page = NodeFor(s, p.pack, p.caller)->PaginateLivesOTT(Query(0, -1, {}));
  if (!page) return platform::Fail(External(std::move(page.error())));
  std::vector<player::ChannelInfo> items;
  for (const auto& st : page->streams) items.push_back(player::ToPlayer(st, p.pid));
  return Groups(items);
}

platform::Result<GroupsReply> GetVodGroups(const ContentServices& s, const PackageParams& p) {
  auto page = NodeFor(s, p.pack, p.caller)->PaginateVodsOTT(Query(0, -1, {}));
  if (!page) return platform::Fail(External(std::move(page.error())));
  std::vector<player::VodInfo> items;
  for (const auto& v : page->vods) items.push_back(player::ToPlayer(v, p.pid));
  return Groups(items);
}

platform::Result<GroupsReply> GetSerialGroups(const ContentServices& s, const PackageParams& p) {
  auto page = NodeFor(s, p.pack, p.caller)->PaginateSerialsOTT(Query(0, -1, {}));
  if (!page) return platform::Fail(External(std::move(page.error())));
  std::vector<player::SerialInfo> items;
  for (const auto& r : page->serials) items.push_back(player::ToPlayer(r, p.pid));
  return Groups(items);
}

// The saved state is added after the conversion because it is written to the player record, not to
// the node's.
platform::Result<player::ChannelInfo> GetLiveStream(const ContentServices& s,
                                                    const PackageWithIDParams& p) {
  auto st = NodeFor(s, p.pack, p.caller)->GetLiveOTT(p.id);
  if (!st) return platform::Fail(External(std::move(st.error())));
  auto c = player::ToPlayer(*st, p.pid);
  AddUserStreamSettings(p.subscriber, c);
  return c;
}

// Catchups get no saved state, unlike the channel itself. The first failure ends the request; an
// empty list from the node is a success.
platform::Result<std::vector<player::CatchupInfo>> GetLiveCatchups(const ContentServices& s,
                                                                   const PackageWithIDParams& p) {
  auto list = NodeFor(s, p.pack, p.caller)->GetLiveCatchupsOTT(p.id);
  if (!list) return platform::Fail(External(std::move(list.error())));
  std::vector<player::CatchupInfo> out;
  out.reserve(list->size());
  for (const auto& c : *list) out.push_back(player::ToPlayer(c, p.pid));
  return out;
}

platform::Result<player::CatchupInfo> GetCatchup(const ContentServices& s,
                                                 const PackageWithIDParams& p) {
  auto c = NodeFor(s, p.pack, p.caller)->GetCatchupOTT(p.id);
  if (!c) return platform::Fail(External(std::move(c.error())));
  return player::ToPlayer(*c, p.pid);
}

// An episode is returned in the same record type as a film, so the choice of merge function is
// what separates them: this one must use the episodes' settings, and GetVod the films'.
platform::Result<player::VodInfo> GetEpisode(const ContentServices& s,
                                             const PackageWithIDParams& p) {
  auto e = NodeFor(s, p.pack, p.caller)->GetEpisodeOTT(p.id);
  if (!e) return platform::Fail(External(std::move(e.error())));
  auto v = player::ToPlayer(*e, p.pid);
  AddUserEpisodesSettings(p.subscriber, v);
  return v;
}

platform::Result<player::VodInfo> GetVod(const ContentServices& s, const PackageWithIDParams& p) {
  auto f = NodeFor(s, p.pack, p.caller)->GetVodOTT(p.id);
  if (!f) return platform::Fail(External(std::move(f.error())));
  auto v = player::ToPlayer(*f, p.pid);
  AddUserVodsSettings(p.subscriber, v);
  return v;
}

platform::Result<player::SerialInfo> GetSerial(const ContentServices& s,
                                               const PackageWithIDParams& p) {
  auto r = NodeFor(s, p.pack, p.caller)->GetSerialOTT(p.id);
  if (!r) return platform::Fail(External(std::move(r.error())));
  auto v = player::ToPlayer(*r, p.pid);
  AddUserSerialSettings(p.subscriber, v);
  return v;
}

// Copies the season field by field and adds the pid, which the node's record does not supply. A
// field added to the player's season stays at its default until it is copied here as well.
player::SeasonInfo ToPlayerSeason(const brivkit::front::SeasonFront& season,
                                  const std::optional<std::string>& pid) {
  player::SeasonInfo out;
  out.id = season.id;
  out.name = season.name;
  out.background_url = season.background_url;
  out.trailer_url = season.trailer_url;
  out.icon = season.icon;
  out.description = season.description;
  out.season = season.season;
  out.episodes = season.episodes;
  out.created_date = season.created_date;
  out.pid = pid;
  return out;
}

platform::Result<std::vector<player::SeasonInfo>> GetSerialSeasons(const ContentServices& s,
                                                                   const PackageWithIDParams& p) {
  auto list = NodeFor(s, p.pack, p.caller)->GetSerialSeasonsOTT(p.id);
  if (!list) return platform::Fail(External(std::move(list.error())));
  std::vector<player::SeasonInfo> out;
  out.reserve(list->size());
  for (const auto& season : *list) out.push_back(ToPlayerSeason(season, p.pid));
  return out;
}

platform::Result<player::SeasonInfo> GetSeason(const ContentServices& s,
                                               const PackageWithIDParams& p) {
  auto season = NodeFor(s, p.pack, p.caller)->GetSeasonOTT(p.id);
  if (!season) return platform::Fail(External(std::move(season.error())));
  return ToPlayerSeason(*season, p.pid);
}

// The bulk form of GetEpisode: the result has the node's order, and each episode gets its saved
// state in place through the reference from emplace_back.
platform::Result<std::vector<player::VodInfo>> GetSeasonEpisodes(const ContentServices& s,
                                                                 const PackageWithIDParams& p) {
  auto list = NodeFor(s, p.pack, p.caller)->GetSeasonEpisodesOTT(p.id);
  if (!list) return platform::Fail(External(std::move(list.error())));
  std::vector<player::VodInfo> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    auto& v = out.emplace_back(player::ToPlayer(e, p.pid));
    AddUserEpisodesSettings(p.subscriber, v);
  }
  return out;
}

}  // namespace clientui
