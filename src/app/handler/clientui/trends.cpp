/*
 * Builds the trend and recommendation lists by asking each available package for its share and
 * joining the shares, then exposes them as HTTP handlers. A request passes from the handler made
 * by Route to one of the Get functions, and from there to OverPackages, which runs a per-package
 * step in parallel. Trend items travel with their view count until Ranked sorts the joined list
 * and drops the counts, while recommendations are shuffled instead. Store and node failures are
 * logged and shorten the list, but a request without a client fails outright.
 */
#include "src/app/handler/clientui/trends.h"

#include <algorithm>
#include <random>
#include <utility>

#include "lib/brivkit_http/escape.h"
#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/catalogue.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/clientui/item_state.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

using Node = brivkit::ott::LomviraRequirement;

// Keeps the views beside the item, because the final ranking happens only after the packages are
// joined. Ranked strips the count, so it does not reach the reply.
template <class Item>
struct Counted {
  Item item;
  std::int64_t count = 0;
};

// Logs one item that could not be read while the rest of the package goes on. The node's URL goes
// through RedactUrl first, so the raw form stays out of the log.
void LogItemFailure(const DBPackage& pack, std::string_view id, const platform::Error& e) {
  platform::log::Warning("item {} of package {} left out: node {}: {}", id, pack.id.Hex(),
                         brivkit_http::RedactUrl(pack.host.url), e.message());
}

// The available packages of `servers`, in its order; nothing when the store fails (logged).
std::vector<DBPackage> AvailablePackages(const ContentServices& s, const Ctx& ctx,
                                         const DBSubscriber& subscriber) {
  std::vector<DBPackage> out;
  auto found = s.packages->FindByIDs(ctx, subscriber.servers);
  if (!found) {
    platform::log::Warning("shelves of subscriber {}: packages: {}", subscriber.id.Hex(),
                           found.error().message());
    return out;
  }
  // Walking `servers` rather than the result of the lookup is what gives the list its order. An id
  // without a stored package is skipped silently.
  for (const auto& id : subscriber.servers) {
    auto it = found->find(id);
    if (it != found->end() && IsAvailablePackage(s, ctx, it->second, subscriber))
      out.push_back(it->second);
  }
  return out;
}

// Runs `per_package` on every available package (bounded parallel, results kept in `servers`
// order) and concatenates what they give.
template <class Out, class PerPackage>
std::vector<Out> OverPackages(const ContentServices& s, const Ctx& ctx,
                              const DBSubscriber& subscriber, PerPackage per_package) {
  auto packs = AvailablePackages(s, ctx, subscriber);
  // One slot per package, sized before the parallel part starts, so each call writes to its own
  // element and needs no lock. Whatever `per_package` captures is shared by calls that may run at
  // the same time.
  std::vector<std::vector<Out>> slots(packs.size());
  Gather(packs.size(), [&](std::size_t i) { slots[i] = per_package(packs[i]); });
  std::vector<Out> out;
  // Joining by slot index makes the order independent of which package finished first. The slots
  // are read without further waiting, so Gather must have finished its calls by the time it
  // returns.
  for (auto& slot : slots) std::move(slot.begin(), slot.end(), std::back_inserter(out));
  return out;
}

// The sort is stable, so ties keep their incoming order: counts 3, 5, 3 for a, b, c give b, a, c.
// In the joined list this means that equal counts stay in `servers` order.
template <class Item>
void ByCountDescending(std::vector<Counted<Item>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Counted<Item>& a, const Counted<Item>& b) {
    return a.count > b.count;
  });
}

// Expects the joined list, already cut to the limit per package. Saved state is merged here, after
// the parallel part, so only items that made the cut are looked up in the subscriber.
template <class Item>
std::vector<Item> Ranked(std::vector<Counted<Item>> all, const DBSubscriber& subscriber) {
  ByCountDescending(all);
  std::vector<Item> out;
  out.reserve(all.size());
  for (auto& c : all) {
    MergeSavedState(&subscriber, c.item);
    out.push_back(std::move(c.item));
  }
  return out;
}

// Channels and films: the counters' pairs come most viewed first, so the package's first 10
// are the first 10 pairs the node still has; the rest are never asked for.
template <class Item, class Trends, class Read>
std::vector<Item> TrendingItems(const ContentServices& s, const Ctx& ctx,
                                const DBSubscriber& subscriber, const Caller& caller, Trends trends,
                                Read read) {
  auto all = OverPackages<Counted<Item>>(s, ctx, subscriber, [&](const DBPackage& pack) {
    std::vector<Counted<Item>> mine;
    auto pairs = trends(pack.id);
    // Leaving before NodeFor means that a package without views costs no node request.
    if (pairs.empty()) return mine;
    // The loop below stops at the tenth item it can read, so the pairs must be in descending order
    // before it starts.
    std::stable_sort(
        pairs.begin(), pairs.end(),
        [](const analytics::View& a, const analytics::View& b) { return a.Count > b.Count; });
    auto node = NodeFor(s, pack, caller);
    const std::string pid = pack.id.Hex();
    for (const auto& pair : pairs) {
      // The limit counts items read, not pairs tried: with 12 pairs of which the third fails,
      // pairs 1, 2 and 4 to 11 fill the ten and the twelfth is not requested.
      if (mine.size() == kTrendsPerPackage) break;
      auto got = read(*node, pair.Sid);
      if (!got) {
        LogItemFailure(pack, pair.Sid, got.error());
        continue;
      }
      // The node supplies the item and the counter supplies the number. The package id is attached
      // here because the joined list can hold the same item id from several packages.
      mine.push_back({player::ToPlayer(*got, pid), pair.Count});
    }
    return mine;
  });
  return Ranked(std::move(all), subscriber);
}

// The engine changes its state on each draw and has no locking, so each thread gets its own. It is
// seeded once, on the first use in that thread.
std::mt19937_64& Random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// Takes one page from offset 0 of each package. No saved state is merged here, unlike in Ranked:
// the subscriber is handed to `page` instead.
template <class Item, class Page>
std::vector<Item> Recommended(const ContentServices& s, const Ctx& ctx,
                              const DBSubscriber& subscriber, const Caller& caller, Page page) {
  auto all = OverPackages<Item>(s, ctx, subscriber, [&](const DBPackage& pack) {
    auto got = page(s, &subscriber, pack, 0, kRecommendedPerPackage, std::string_view{}, caller);
    if (!got) {
      LogNodeFailure(pack, got.error());
      return std::vector<Item>{};
    }
    return std::vector<Item>(std::make_move_iterator(got->items.begin()),
                             std::make_move_iterator(got->items.end()));
  });
  // Shuffling after the join mixes the packages with each other, not just the items inside each
  // one.
  std::shuffle(all.begin(), all.end(), Random());
  return all;
}

}  // namespace

std::vector<player::ChannelInfo> GetTrendingLiveStreams(const ContentServices& s,
                                                        const analytics::Viewer& viewer,
                                                        const Ctx& ctx,
                                                        const DBSubscriber& subscriber,
                                                        const Caller& caller) {
  return TrendingItems<player::ChannelInfo>(
      s, ctx, subscriber, caller,
      [&](const platform::ObjectId& pid) { return viewer.GetLiveTrends(pid); },
      [](Node& node, const std::string& id) { return node.GetLiveOTT(id); });
}

std::vector<player::VodInfo> GetTrendingVods(const ContentServices& s,
                                             const analytics::Viewer& viewer, const Ctx& ctx,
                                             const DBSubscriber& subscriber, const Caller& caller) {
  return TrendingItems<player::VodInfo>(
      s, ctx, subscriber, caller,
      [&](const platform::ObjectId& pid) { return viewer.GetVodTrends(pid); },
      [](Node& node, const std::string& id) { return node.GetVodOTT(id); });
}

std::vector<player::SerialInfo> GetTrendingSerials(const ContentServices& s,
                                                   const analytics::Viewer& viewer, const Ctx& ctx,
                                                   const DBSubscriber& subscriber,
                                                   const Caller& caller) {
  using Item = Counted<player::SerialInfo>;
  // Views are counted per episode, so the counters cannot name the top series as they do for
  // films. The series are therefore read from the node first and their episodes added up, which
  // costs one node request per season even when nothing was viewed.
  auto all = OverPackages<Item>(s, ctx, subscriber, [&](const DBPackage& pack) {
    std::vector<Item> mine;
    auto node = NodeFor(s, pack, caller);
    auto page = node->PaginateSerialsOTT(NodePageQuery(0, -1, {}, {}));
    if (!page) {
      LogNodeFailure(pack, page.error());
      return mine;
    }
    const std::string pid = pack.id.Hex();
    for (const auto& serial : page->serials) {
      std::int64_t count = 0;
      for (const auto& season : serial.seasons) {
        auto episodes = node->GetSeasonEpisodesOTT(season);
        // An unreadable season adds nothing, but the series stays in the running: seasons with 4
        // views, a failure and 3 views count as 7.
        if (!episodes) {
          LogItemFailure(pack, season, episodes.error());
          continue;
        }
        // The count is looked up by package and episode together, so views of the same episode id
        // in another package are not added.
        for (const auto& e : *episodes) count += viewer.GetEpisodeViewCount(pack.id, e.id);
      }
      if (count != 0) mine.push_back({player::ToPlayer(serial, pid), count});
    }
    // Sorting has to come before the cut, otherwise the resize would keep the first ten in the
    // node's order.
    ByCountDescending(mine);
    if (mine.size() > kTrendsPerPackage) mine.resize(kTrendsPerPackage);
    return mine;
  });
  return Ranked(std::move(all), subscriber);
}

std::vector<player::ChannelInfo> GetRecommendedLiveStreams(const ContentServices& s, const Ctx& ctx,
                                                           const DBSubscriber& subscriber,
                                                           const Caller& caller) {
  return Recommended<player::ChannelInfo>(s, ctx, subscriber, caller, PaginateLiveStreamsPage);
}
std::vector<player::VodInfo> GetRecommendedVods(const ContentServices& s, const Ctx& ctx,
                                                const DBSubscriber& subscriber,
                                                const Caller& caller) {
  return Recommended<player::VodInfo>(s, ctx, subscriber, caller, PaginateVodsPage);
}
std::vector<player::SerialInfo> GetRecommendedSerials(const ContentServices& s, const Ctx& ctx,
                                                      const DBSubscriber& subscriber,
                                                      const Caller& caller) {
  return Recommended<player::SerialInfo>(s, ctx, subscriber, caller, PaginateSerialsPage);
}

namespace {

namespace http = platform::http;
namespace rec = platform::record;
using Shared = std::shared_ptr<const ContentServices>;

// The key type supplies the JSON name of the list, so one template serves the replies of all three
// item kinds.
template <class Item, class Key>
struct Reply {
  rec::List<Item> items;
  static constexpr auto kFields = rec::Fields(rec::Field(&Reply::items, Key::kName));
};

// `get` is called with the services, the request context and the client's subscriber and
// caller.
template <class Key, class Get>
http::Handler Route(Shared s, Get get) {
  // `s` and `get` are captured by value because the handler outlives this call. The shared pointer
  // keeps the services alive for as long as the handler exists.
  return common::Adapt([s, get](http::Request& r) -> platform::Result<common::Ok> {
    const auto* client = r.context.Get<interfaces::ClientAndDevice>();
    // Without the guard's entry in the context there is no subscriber to read packages from, so
    // the request fails before any store or node is asked.
    if (client == nullptr) return platform::Fail(ClientNotInContext());
    Caller caller = CallerOfRequest(r);
    // The request's store calls carry no deadline of their own: the store's applies.
    auto items = get(*s, Ctx{}, client->subscriber, caller);
    Reply<typename decltype(items)::value_type, Key> out;
    out.items = std::move(items);
    out.items.MarkSet();  // [] rather than null
    return common::Ok{std::move(out)};
  });
}

}  // namespace

// The handlers share ownership of `services` but hold `viewer` as a plain pointer. It must outlive
// them and must not be null once a trend request arrives, since each one dereferences it.
TrendHandlers MakeTrendHandlers(Shared services, const analytics::Viewer* viewer) {
  TrendHandlers h;
  h.GetTrendingLiveStreams = Route<StreamsKey>(
      services,
      [viewer](const ContentServices& s, const Ctx& ctx, const DBSubscriber& sub, const Caller& c) {
        return GetTrendingLiveStreams(s, *viewer, ctx, sub, c);
      });
  h.GetTrendingVods = Route<VodsKey>(
      services, [viewer](const ContentServices& s, const Ctx& ctx, const DBSubscriber& sub,
                         const Caller& c) { return GetTrendingVods(s, *viewer, ctx, sub, c); });
  h.GetTrendingSerials = Route<SerialsKey>(
      services, [viewer](const ContentServices& s, const Ctx& ctx, const DBSubscriber& sub,
                         const Caller& c) { return GetTrendingSerials(s, *viewer, ctx, sub, c); });
  // The recommendations need no counters, so these functions already have the signature that Route
  // calls and are passed without a lambda.
  h.GetRecommendedLiveStreams = Route<StreamsKey>(services, GetRecommendedLiveStreams);
  h.GetRecommendedVods = Route<VodsKey>(services, GetRecommendedVods);
  h.GetRecommendedSerials = Route<SerialsKey>(services, GetRecommendedSerials);
  return h;
}

}  // namespace clientui
