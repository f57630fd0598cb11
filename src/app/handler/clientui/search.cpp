/*
 * Searches and pages channels, films and serials across the nodes of many packages. The client
 * searches cover the packages in the subscriber's server list and merge in saved state; the public
 * ones cover the visible packages and remove stream addresses where a package is not public_sso.
 * Both choose their packages first and hand pointers to GatherItems, which asks the nodes, drops
 * the failed ones and joins the rest in package order. The public season and episode lookups
 * instead try nodes one by one until one answers.
 */
#include "src/app/handler/clientui/search.h"

#include <algorithm>
#include <limits>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/clientui/item_state.h"

namespace clientui {
namespace {

using brivkit::ott::PageQuery;

// The offset is 0 and the limit goes to each node separately: a limit of 10 over three packages
// asks for up to 30 items in all.
PageQuery SearchQuery(std::string_view name, std::int64_t limit) {
  return NodePageQuery(0, limit, name, {});
}

// Overloads picked by item type for GatherItems. The one for serials does nothing but must exist
// for the template to compile with that type.
void Strip(player::ChannelInfo& c) { c.epg.urls.SetEmpty(); }
void Strip(player::VodInfo& v) { v.vod.urls.SetEmpty(); }
void Strip(player::SerialInfo&) {}

// One node's search (or whole catalogue with limit -1) of a kind, converted.
template <class Item>
platform::Result<std::vector<Item>> NodeItems(const ContentServices& s, const DBPackage& pack,
                                              std::string_view name, std::int64_t limit,
                                              const Caller& caller) {
  auto node = NodeFor(s, pack, caller);
  const std::optional<std::string> pid = pack.id.Hex();
  std::vector<Item> out;
  // Generic because the three page types hold different items. The package id goes into every
  // converted item, so the player can tell which package it came from after the lists are joined.
  auto convert = [&](const auto& items) {
    out.reserve(items.size());
    for (const auto& i : items) out.push_back(player::ToPlayer(i, pid));
  };
  // Must be if constexpr: the pages have different members, so the branches not chosen would not
  // compile. The last branch takes any type other than channels and films.
  if constexpr (std::is_same_v<Item, player::ChannelInfo>) {
    auto page = node->PaginateLivesOTT(SearchQuery(name, limit));
    if (!page) return platform::Fail(std::move(page.error()));
    convert(page->streams);
  } else if constexpr (std::is_same_v<Item, player::VodInfo>) {
    auto page = node->PaginateVodsOTT(SearchQuery(name, limit));
    if (!page) return platform::Fail(std::move(page.error()));
    convert(page->vods);
  } else {
    auto page = node->PaginateSerialsOTT(SearchQuery(name, limit));
    if (!page) return platform::Fail(std::move(page.error()));
    convert(page->serials);
  }
  return out;
}

// The nodes of `packs` in one bounded gather, joined in their order; failures left out.
template <class Item>
std::vector<Item> GatherItems(const ContentServices& s, const std::vector<const DBPackage*>& packs,
                              std::string_view name, std::int64_t limit, const Caller& caller,
                              const DBSubscriber* subscriber, bool public_route) {
  // One slot per package, sized before the gather starts. A task writes only its own index, so the
  // tasks need no lock here and the output order does not depend on which node answers first.
  std::vector<std::vector<Item>> slots(packs.size());
  Gather(packs.size(), [&](std::size_t i) {
    auto items = NodeItems<Item>(s, *packs[i], name, limit, caller);
    if (!items) {
      LogNodeFailure(*packs[i], items.error());
      // The slot stays empty, so a failing node shortens the result and does not fail the search.
      return;
    }
    for (auto& item : *items) {
      // On the public route the subscriber passed here is null.
      MergeSavedState(subscriber, item);
      // A client search keeps the addresses; a public one keeps them for public_sso packages
      // alone.
      if (public_route && !packs[i]->public_sso) Strip(item);
    }
    slots[i] = std::move(*items);
  });
  std::vector<Item> out;
  // Relies on Gather returning after all its tasks have ended, since the slots are read and moved
  // from without further waiting.
  for (auto& slot : slots) std::move(slot.begin(), slot.end(), std::back_inserter(out));
  return out;
}

template <class Item>
std::vector<Item> ClientSearch(const ContentServices& s, const Ctx& ctx,
                               const DBSubscriber& subscriber, std::string_view name,
                               std::int64_t limit, const Caller& caller) {
  auto found = s.packages->FindByIDs(ctx, subscriber.servers);
  // A store failure gives an empty list, which the caller cannot tell from a search without
  // matches; the log line is the one trace of it.
  if (!found) {
    platform::log::Warning("search of subscriber {}: packages: {}", subscriber.id.Hex(),
                           found.error().message());
    return {};
  }
  // These point into the map held by found, which therefore has to stay alive and unchanged until
  // GatherItems returns.
  std::vector<const DBPackage*> packs;
  // Walks the subscriber's list, not the map, so results follow the subscriber's own order. Ids
  // without a stored package are skipped, and an id listed twice is searched twice.
  for (const auto& id : subscriber.servers) {
    auto it = found->find(id);
    if (it != found->end() && IsAvailablePackage(s, ctx, it->second, subscriber))
      packs.push_back(&it->second);
  }
  return GatherItems<Item>(s, packs, name, limit, caller, &subscriber, false);
}

// The result points into the given vector, so callers keep that vector in a named variable while
// they use it.
std::vector<const DBPackage*> Visible(const std::vector<DBPackage>& all) {
  std::vector<const DBPackage*> out;
  for (const auto& p : all)
    if (p.visible) out.push_back(&p);
  return out;
}

template <class Item>
platform::Result<std::vector<Item>> PublicSearch(const ContentServices& s, const Ctx& ctx,
                                                 std::string_view name, const Caller& caller) {
  auto all = s.packages->List(ctx);
  if (!all) {
    // The kinds answer a store failure differently: channels give the bare code -5000 without a
    // log line, the others log it and give the invalid-input body. The status is 400 in both
    // cases.
    if constexpr (std::is_same_v<Item, player::ChannelInfo>) {
      return platform::Fail(common::Answer(std::move(all.error()), 400, -5000));
    } else {
      platform::log::Error("database error: {}", all.error().message());
      return platform::Fail(common::Answer(
          std::move(all.error()), 400,
          common::MakeErrorJsonInvalidInput(std::string("Database operation failed"))));
    }
  }
  // Limit -1 asks for every match, as this search offers its caller no limit.
  return GatherItems<Item>(s, Visible(*all), name, -1, caller, nullptr, true);
}

// Fetches the whole catalogue of the visible packages and cuts the page in memory, because an
// offset counts through the joined list and no single node could apply it. Even a small page
// therefore costs a full gather.
template <class Out>
platform::Result<Out> PublicPage(const ContentServices& s, const Ctx& ctx, std::int64_t offset,
                                 std::int64_t limit, const Caller& caller, std::int64_t now_ms) {
  using Item = typename decltype(Out::items)::value_type;
  auto all = s.packages->List(ctx);
  if (!all)
    return platform::Fail(
        common::Answer(std::move(all.error()), 500,
                       common::MakeErrorJsonInternal(std::string("failed to fetch packages"))));
  auto items = GatherItems<Item>(s, Visible(*all), "", -1, caller, nullptr, true);
  const auto n = static_cast<std::int64_t>(items.size());
  offset = std::max<std::int64_t>(offset, 0);
  Out out;
  // The total before the cut, without the items of nodes that failed.
  out.count = n;
  out.version = now_ms;
  out.items.SetEmpty();
  // A negative limit returns everything and the offset cuts nothing, though it is reported back.
  // With 50 items, offset 80 and limit -1, the reply holds all 50 with offset 80 and limit 50.
  if (limit < 0) {
    out.offset = offset;
    out.limit = n;
    std::move(items.begin(), items.end(), std::back_inserter(out.items));
    return out;
  }
  const std::int64_t from = std::min(offset, n);
  // Compares with the remaining count before adding, so a huge limit cannot overflow from + limit.
  // With 50 items, offset 45 and limit 10, 5 remain, so the page is items 45 to 49. Offset 80 is
  // cut to 50 and gives an empty page.
  const std::int64_t to = limit > n - from ? n : from + limit;
  out.offset = from;
  out.limit = limit;
  std::move(items.begin() + from, items.begin() + to, std::back_inserter(out.items));
  return out;
}

}  // namespace

// The named functions from here on fix the item type for the templates above, which are local to
// this source.
std::vector<player::ChannelInfo> ClientSearchLive(const ContentServices& s, const Ctx& ctx,
                                                  const DBSubscriber& subscriber,
                                                  std::string_view name, std::int64_t limit,
                                                  const Caller& caller) {
  return ClientSearch<player::ChannelInfo>(s, ctx, subscriber, name, limit, caller);
}
std::vector<player::VodInfo> ClientSearchVod(const ContentServices& s, const Ctx& ctx,
                                             const DBSubscriber& subscriber, std::string_view name,
                                             std::int64_t limit, const Caller& caller) {
  return ClientSearch<player::VodInfo>(s, ctx, subscriber, name, limit, caller);
}
std::vector<player::SerialInfo> ClientSearchSerial(const ContentServices& s, const Ctx& ctx,
                                                   const DBSubscriber& subscriber,
                                                   std::string_view name, std::int64_t limit,
                                                   const Caller& caller) {
  return ClientSearch<player::SerialInfo>(s, ctx, subscriber, name, limit, caller);
}

platform::Result<std::vector<player::ChannelInfo>> SearchLive(const ContentServices& s,
                                                              const Ctx& ctx, std::string_view name,
                                                              const Caller& caller) {
  return PublicSearch<player::ChannelInfo>(s, ctx, name, caller);
}
platform::Result<std::vector<player::VodInfo>> SearchVod(const ContentServices& s, const Ctx& ctx,
                                                         std::string_view name,
                                                         const Caller& caller) {
  return PublicSearch<player::VodInfo>(s, ctx, name, caller);
}
platform::Result<std::vector<player::SerialInfo>> SearchSerial(const ContentServices& s,
                                                               const Ctx& ctx,
                                                               std::string_view name,
                                                               const Caller& caller) {
  return PublicSearch<player::SerialInfo>(s, ctx, name, caller);
}

std::int64_t ParsePublicNumber(std::optional<std::string_view> text) { return ParseOffset(text); }

// The reply type alone selects the kind, since PublicPage derives the item type from its items
// list.
platform::Result<PaginateLiveStreams> PublicPaginateLives(const ContentServices& s, const Ctx& ctx,
                                                          std::int64_t offset, std::int64_t limit,
                                                          const Caller& caller,
                                                          std::int64_t now_ms) {
  return PublicPage<PaginateLiveStreams>(s, ctx, offset, limit, caller, now_ms);
}
platform::Result<PaginateVods> PublicPaginateVods(const ContentServices& s, const Ctx& ctx,
                                                  std::int64_t offset, std::int64_t limit,
                                                  const Caller& caller, std::int64_t now_ms) {
  return PublicPage<PaginateVods>(s, ctx, offset, limit, caller, now_ms);
}
platform::Result<PaginateSerials> PublicPaginateSerials(const ContentServices& s, const Ctx& ctx,
                                                        std::int64_t offset, std::int64_t limit,
                                                        const Caller& caller, std::int64_t now_ms) {
  return PublicPage<PaginateSerials>(s, ctx, offset, limit, caller, now_ms);
}

// The id comes without a package, so the visible packages are asked in list order and the first
// node that answers without an error decides the result. An empty list from the store failing
// looks the same as no node answering.
std::vector<player::SeasonInfo> PublicGetSerialSeasons(const ContentServices& s, const Ctx& ctx,
                                                       std::string_view sid, const Caller& caller) {
  auto all = s.packages->List(ctx);
  if (!all) return {};
  for (const DBPackage* p : Visible(*all)) {
    auto seasons = NodeFor(s, *p, caller)->GetSerialSeasonsOTT(sid);
    // Only an error moves on to the next package; a successful but empty answer ends the search.
    if (!seasons) continue;
    std::vector<player::SeasonInfo> out;
    for (const auto& season : *seasons) out.push_back(ToPlayerSeason(season, p->id.Hex()));
    return out;
  }
  return {};
}

// Works like PublicGetSerialSeasons, with the first successful node deciding, but episodes carry
// stream addresses and need the public_sso rule as well.
std::vector<player::VodInfo> PublicGetSeasonEpisodes(const ContentServices& s, const Ctx& ctx,
                                                     std::string_view sid, const Caller& caller) {
  auto all = s.packages->List(ctx);
  if (!all) return {};
  for (const DBPackage* p : Visible(*all)) {
    auto episodes = NodeFor(s, *p, caller)->GetSeasonEpisodesOTT(sid);
    if (!episodes) continue;
    std::vector<player::VodInfo> out;
    const std::optional<std::string> pid = p->id.Hex();
    for (const auto& e : *episodes) {
      auto& v = out.emplace_back(player::ToPlayer(e, pid));
      // The same rule Strip applies in GatherItems, repeated because this path does not go through
      // it.
      if (!p->public_sso) v.vod.urls.SetEmpty();
    }
    return out;
  }
  return {};
}

}  // namespace clientui
