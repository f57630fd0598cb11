/*
 * Builds a subscriber's favourite and recent lists and serves them as HTTP handlers. Three thin
 * functions, one per kind of item, pass their list and their node call to one shared template,
 * which picks the entries, loads the packages in one query, checks availability, reads the items
 * in parallel and merges the saved state. A failure on the way shortens or empties the list and is
 * logged, but is not returned to the caller. The handlers take the subscriber from the request
 * context, so the client guard has to run before them.
 */
#include "src/app/handler/clientui/lists.h"

#include <unordered_map>
#include <utility>

#include "lib/brivkit_http/escape.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/fields.h"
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

// One entry can be in both lists: favorite set with recent 7 is taken by each, while favorite
// unset with recent 0 is taken by neither.
template <class Entry>
bool Taken(const Entry& e, SavedList which) {
  return which == SavedList::kFavorite ? e.favorite : e.recent != 0;
}

// The taken entries in stored order; each read on its own node client, at most
// kMaxParallelNodeCalls at a time, the results kept in the entries' order.
template <class Item, class Entry, class Read>
std::vector<Item> Saved(const ContentServices& s, const Ctx& ctx, const DBSubscriber& subscriber,
                        const std::vector<Entry>& list, SavedList which, const Caller& caller,
                        Read read) {
  // These point into the caller's list, which must stay unchanged until the function returns. pids
  // may hold the same package several times, once for each entry taken from it.
  std::vector<const Entry*> taken;
  std::vector<platform::ObjectId> pids;
  for (const auto& e : list) {
    if (!Taken(e, which)) continue;
    taken.push_back(&e);
    pids.push_back(e.pid);
  }
  // With nothing taken, neither the store nor a node is asked.
  if (taken.empty()) return {};
  // The return type has no room for an error, so a store failure looks like an empty list to the
  // caller and shows only in the log.
  auto found = s.packages->FindByIDs(ctx, pids);
  if (!found) {
    platform::log::Warning("saved list of subscriber {}: packages: {}", subscriber.id.Hex(),
                           found.error().message());
    return {};
  }
  // Availability once per package: it may ask the store for the subscriptions.
  std::unordered_map<platform::ObjectId, bool> available;
  // The second pointer refers to a value inside found, so found must not be changed until the
  // reads are over.
  std::vector<std::pair<const Entry*, const DBPackage*>> fetch;
  for (const auto* e : taken) {
    auto it = found->find(e->pid);
    if (it == found->end()) continue;
    // try_emplace inserts only for a package not seen before. Five entries of one package lead to
    // one IsAvailablePackage call, and the other four reuse its answer.
    auto [a, fresh] = available.try_emplace(e->pid, false);
    if (fresh) a->second = IsAvailablePackage(s, ctx, it->second, subscriber);
    if (a->second) fetch.emplace_back(e, &it->second);
  }
  // Each read writes only the slot of its own index, so the parallel calls share no element and
  // the order does not depend on which node answers first.
  std::vector<std::optional<Item>> slots(fetch.size());
  Gather(fetch.size(), [&](std::size_t i) {
    const auto& [entry, pack] = fetch[i];
    auto got = read(*NodeFor(s, *pack, caller), entry->id);
    if (!got) {
      platform::log::Warning("saved item {} of package {} left out: node {}: {}", entry->id,
                             pack->id.Hex(), brivkit_http::RedactUrl(pack->host.url),
                             got.error().message());
      return;
    }
    // The item receives its package id before the merge, because two packages can offer the same
    // item id and the id alone would not tell their entries apart.
    auto& item = slots[i].emplace(player::ToPlayer(*got, pack->id.Hex()));
    MergeSavedState(&subscriber, item);
  });
  // Slots of failed reads are still empty and are skipped: if the second of three reads fails, the
  // first and third items remain, in that order.
  std::vector<Item> out;
  out.reserve(slots.size());
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

std::vector<player::ChannelInfo> GetSavedStreams(const ContentServices& s, const Ctx& ctx,
                                                 const DBSubscriber& subscriber, SavedList which,
                                                 const Caller& caller) {
  // The item type is named explicitly because it appears only in the return type and cannot be
  // deduced from the arguments.
  return Saved<player::ChannelInfo>(s, ctx, subscriber, subscriber.streams, which, caller,
                                    [](brivkit::ott::LomviraRequirement& node,
                                       const std::string& id) { return node.GetLiveOTT(id); });
}

std::vector<player::VodInfo> GetSavedVods(const ContentServices& s, const Ctx& ctx,
                                          const DBSubscriber& subscriber, SavedList which,
                                          const Caller& caller) {
  return Saved<player::VodInfo>(s, ctx, subscriber, subscriber.vods, which, caller,
                                [](brivkit::ott::LomviraRequirement& node, const std::string& id) {
                                  return node.GetVodOTT(id);
                                });
}

std::vector<player::SerialInfo> GetSavedSerials(const ContentServices& s, const Ctx& ctx,
                                                const DBSubscriber& subscriber, SavedList which,
                                                const Caller& caller) {
  return Saved<player::SerialInfo>(s, ctx, subscriber, subscriber.serials, which, caller,
                                   [](brivkit::ott::LomviraRequirement& node,
                                      const std::string& id) { return node.GetSerialOTT(id); });
}

namespace {

namespace http = platform::http;
namespace rec = platform::record;
using Shared = std::shared_ptr<const ContentServices>;

// Key::kName supplies the JSON field name, so one template answers for streams, vods and serials.
template <class Item, class Key>
struct Reply {
  rec::List<Item> items;
  static constexpr auto kFields = rec::Fields(rec::Field(&Reply::items, Key::kName));
};

template <class Key, class Get>
http::Handler Route(Shared s, SavedList which, Get get) {
  // The handler keeps its own copy of the shared pointer, so the services live at least as long as
  // the route that uses them.
  return common::Adapt([s, which, get](http::Request& r) -> platform::Result<common::Ok> {
    // The guard puts the client into the context. Without it there is no subscriber to read lists
    // from, and the request fails before any store call.
    const auto* client = r.context.Get<interfaces::ClientAndDevice>();
    if (client == nullptr) return platform::Fail(ClientNotInContext());
    Caller caller = CallerOfRequest(r);
    // The request's store calls carry no deadline of their own: the store's applies.
    auto items = get(*s, Ctx{}, client->subscriber, which, caller);
    Reply<typename decltype(items)::value_type, Key> out;
    out.items = std::move(items);
    out.items.MarkSet();  // [] rather than null
    return common::Ok{std::move(out)};
  });
}

}  // namespace

// Each handler pairs a key with the function of the same kind. The pairing is made by hand: a
// wrong key would still compile and put the items under another field name.
ListHandlers MakeListHandlers(Shared services) {
  ListHandlers h;
  h.GetFavoriteStreams = Route<StreamsKey>(services, SavedList::kFavorite, GetSavedStreams);
  h.GetFavoriteVods = Route<VodsKey>(services, SavedList::kFavorite, GetSavedVods);
  h.GetFavoriteSerials = Route<SerialsKey>(services, SavedList::kFavorite, GetSavedSerials);
  h.GetRecentStreams = Route<StreamsKey>(services, SavedList::kRecent, GetSavedStreams);
  h.GetRecentVods = Route<VodsKey>(services, SavedList::kRecent, GetSavedVods);
  h.GetRecentSerials = Route<SerialsKey>(services, SavedList::kRecent, GetSavedSerials);
  return h;
}

}  // namespace clientui
