/*
 * Builds the content a subscriber sees from the packages listed in `servers`. `GetOttPackages` is
 * the core: it loads the packages, sorts them into available and merely offered, fetches the
 * available ones from their nodes and returns both lists in the order of `servers`.
 * `GetIptvPackages` regroups that result by item group, and `GetContentForSSO` flattens it into
 * plain lists. A package whose node fails is logged and left out, so one bad node does not cost
 * the subscriber the rest.
 */
#include "src/app/handler/clientui/content.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "lib/brivkit_http/escape.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/log/log.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/clientui/item_state.h"
#include "src/app/handler/clientui/text.h"

namespace clientui {
namespace {

// The packages of `servers` in their order, as the tree walks them (nullptr: no package).
std::vector<const DBPackage*> InServersOrder(
    const DBSubscriber& subscriber,
    const std::unordered_map<platform::ObjectId, DBPackage>& found) {
  // Entries point into `found`, which must stay alive and unchanged while they are used. The
  // result has one entry per id in `servers`, so an id listed twice gives the same pointer twice.
  std::vector<const DBPackage*> out;
  out.reserve(subscriber.servers.size());
  for (const auto& id : subscriber.servers) {
    auto it = found.find(id);
    out.push_back(it == found.end() ? nullptr : &it->second);
  }
  return out;
}

// Stands in for a real package where items are grouped by name. Each call generates a new id, so
// the id of a group differs from one request to the next.
player::OttPackageInfo MakeFakePackage(std::string name, std::string_view logo,
                                       std::int64_t now_ms) {
  player::OttPackageInfo p;
  p.id = platform::ObjectId::Generate().Hex();
  p.name = std::move(name);
  p.description = "Fake package";
  p.background_url = std::string(logo);
  p.prices.Reset();  // null: a made-up package has no prices of its own, not an empty list
  p.public_sso = false;
  p.created_date = now_ms;
  // Sets the lists to empty rather than null, so a group without films still has a list.
  p.streams.SetEmpty();
  p.vods.SetEmpty();
  p.serials.SetEmpty();
  return p;
}

}  // namespace

// Makes a new node client for each call, with the package's own host and credentials and the
// caller's address and device. The caller owns it.
std::unique_ptr<brivkit::ott::LomviraRequirement> NodeFor(const ContentServices& s,
                                                          const DBPackage& pack,
                                                          const Caller& caller) {
  return s.nodes->NewBrivaneNodeWithDevice(pack.host.url, pack.host.login, pack.host.password,
                                           pack.local, caller.ip, caller.device_id);
}

void LogNodeFailure(const DBPackage& pack, const platform::Error& error) {
  // The host address passes through `RedactUrl` first, and login and password stay out of the
  // message.
  platform::log::Warning("package {} left out: node {}: {}", pack.id.Hex(),
                         brivkit_http::RedactUrl(pack.host.url), error.message());
}

// Tests run from cheap to costly, and only a paid package of a subscriber with subscriptions
// reaches the lookup. A lookup that yields no value, for whatever reason, counts as not available.
bool IsAvailablePackage(const ContentServices& s, const Ctx& ctx, const DBPackage& pack,
                        const DBSubscriber& subscriber) {
  if (!pack.visible) return false;
  if (std::find(subscriber.servers.begin(), subscriber.servers.end(), pack.id) ==
      subscriber.servers.end())
    return false;
  if (!pack.IsPaid()) return true;
  if (subscriber.subscriptions.empty()) return false;
  return s.subscriptions->FindSubscription(ctx, subscriber.subscriptions, pack.id).has_value();
}

// Returns nothing for a hidden package or a failed node. It does not check payment or `servers`,
// so callers must have asked `IsAvailablePackage` before.
std::optional<player::OttPackageInfo> GetSafePackage(const ContentServices& s,
                                                     const DBSubscriber& subscriber,
                                                     const DBPackage& pack, bool strip,
                                                     const Caller& caller) {
  if (!pack.visible) return std::nullopt;
  const std::optional<std::string> pid = pack.id.Hex();
  // The node client is a temporary and is gone after this statement; the code below works on
  // `content` alone.
  auto content = NodeFor(s, pack, caller)->GetOttContent(true);
  if (!content) {
    LogNodeFailure(pack, content.error());
    return std::nullopt;
  }
  player::OttPackageInfo out;
  // Assigns just the base part of `out`, the public fields; the content lists and their versions
  // are filled in below.
  static_cast<PackagePublicFront&>(out) = pack.ToPublic();
  out.streams.SetEmpty();
  out.vods.SetEmpty();
  out.serials.SetEmpty();
  out.streams.reserve(content->streams.size());
  for (const auto& st : content->streams) {
    auto& c = out.streams.emplace_back(player::ToPlayer(st, pid));
    // Adds this subscriber's own settings to the item, so the result belongs to one subscriber and
    // must not be shared with another.
    AddUserStreamSettings(&subscriber, c);
    // `strip` keeps the item in the list but removes its addresses.
    if (strip) c.epg.urls.SetEmpty();
  }
  out.vods.reserve(content->vods.size());
  for (const auto& v : content->vods) {
    auto& f = out.vods.emplace_back(player::ToPlayer(v, pid));
    AddUserVodsSettings(&subscriber, f);
    if (strip) f.vod.urls.SetEmpty();
  }
  out.serials.reserve(content->serials.size());
  for (const auto& se : content->serials) {
    auto& r = out.serials.emplace_back(player::ToPlayer(se, pid));
    AddUserSerialSettings(&subscriber, r);
  }
  out.streams_version = content->streams_version;
  out.vods_version = content->vods_version;
  out.serials_version = content->serials_version;
  return out;
}

PackageTree GetOttPackages(const ContentServices& s, const Ctx& ctx, const DBSubscriber& subscriber,
                           const Caller& caller) {
  PackageTree tree;
  // One lookup for all ids. If it fails, the caller gets an empty tree and no error, so an empty
  // result can also mean a failed lookup.
  auto found = s.packages->FindByIDs(ctx, subscriber.servers);
  if (!found) {
    platform::log::Warning("content tree of subscriber {}: packages: {}", subscriber.id.Hex(),
                           found.error().message());
    return tree;
  }
  // Availability on the request thread, in order; then the nodes of the available ones.
  auto order = InServersOrder(subscriber, *found);
  std::vector<const DBPackage*> fetch;
  // One slot per entry of `order`, so the offered packages can be collected in that order at the
  // end.
  std::vector<std::optional<PackagePublicFront>> offered(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const DBPackage* p = order[i];
    if (p == nullptr || !p->visible) {
      order[i] = nullptr;
      continue;
    }
    if (IsAvailablePackage(s, ctx, *p, subscriber)) {
      fetch.push_back(p);
    } else {
      // A visible package the subscriber may not open yet goes out with its public fields only,
      // and its node is not asked.
      offered[i] = p->ToPublic();
      order[i] = nullptr;
    }
  }
  // Sized before `Gather` starts, so each call writes its own element and the vector never
  // reallocates under it. Appending instead would need a lock and would lose the order. With
  // packages A, B and C where B's node fails, slot 1 stays empty and the result is A, C.
  std::vector<std::optional<player::OttPackageInfo>> slots(fetch.size());
  // The lambda takes everything by reference, including the pointers into `found`; these locals
  // have to outlive the calls.
  Gather(fetch.size(), [&](std::size_t i) {
    slots[i] = GetSafePackage(s, subscriber, *fetch[i], false, caller);
  });
  for (auto& slot : slots)
    if (slot) tree.packages.push_back(std::move(*slot));
  for (auto& o : offered)
    if (o) tree.available.push_back(std::move(*o));
  return tree;
}

// Turns a list of packages into one package per group name, with "All" in front. Items are copied,
// since one item goes into "All" and into each group it names. An item without groups appears in
// "All" only.
std::vector<player::OttPackageInfo> RegroupIptv(const std::vector<player::OttPackageInfo>& tree,
                                                std::string_view logo, std::int64_t now_ms) {
  player::OttPackageInfo all = MakeFakePackage("All", logo, now_ms);
  std::map<std::string, player::OttPackageInfo, std::less<>> groups;
  // `member` and `version` are member pointers, so one lambda serves streams, films and serials.
  // Pass a matching pair, or the version of the wrong list is raised.
  auto add = [&](auto member, auto version, const player::OttPackageInfo& from, const auto& item) {
    auto put = [&](player::OttPackageInfo& to) {
      (to.*member).push_back(item);
      // A group takes the highest version among the packages that gave it items: from versions 3
      // and 7 it gets 7, but 3 if only the first package contributed.
      to.*version = std::max(to.*version, from.*version);
    };
    put(all);
    for (const auto& g : item.groups) {
      auto it = groups.find(g);
      if (it == groups.end()) it = groups.emplace(g, MakeFakePackage(g, logo, now_ms)).first;
      put(g == "All" ? all : it->second);
    }
  };
  for (const auto& pack : tree) {
    for (const auto& c : pack.streams)
      add(&player::OttPackageInfo::streams, &player::OttPackageInfo::streams_version, pack, c);
    for (const auto& v : pack.vods)
      add(&player::OttPackageInfo::vods, &player::OttPackageInfo::vods_version, pack, v);
    for (const auto& r : pack.serials)
      add(&player::OttPackageInfo::serials, &player::OttPackageInfo::serials_version, pack, r);
  }
  // An item may name "All" as its group, which makes a map entry that stays empty. Dropping it
  // avoids a second package of that name.
  groups.erase("All");
  std::vector<std::pair<std::string, player::OttPackageInfo*>> named;
  named.reserve(groups.size());
  // The pointers lead into map nodes, which stay in place while only `named` is sorted. The map
  // must not be changed from here on.
  for (auto& [name, p] : groups) named.emplace_back(LowerUtf8(name), &p);
  // The map orders names by bytes, with capitals first: News, Sport, auto. Sorting by the
  // lower-case key gives auto, News, Sport. Names that differ only in case remain separate groups
  // and keep their byte order.
  std::stable_sort(named.begin(), named.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<player::OttPackageInfo> out;
  out.reserve(named.size() + 1);
  out.push_back(std::move(all));
  for (auto& [key, p] : named) out.push_back(std::move(*p));
  return out;
}

PackageTree GetIptvPackages(const ContentServices& s, const Ctx& ctx, std::string_view logo,
                            const DBSubscriber& subscriber, const Caller& caller,
                            std::int64_t now_ms) {
  PackageTree tree = GetOttPackages(s, ctx, subscriber, caller);
  // Only `packages` is regrouped; `available` stays as `GetOttPackages` returned it.
  tree.packages = RegroupIptv(tree.packages, logo, now_ms);
  return tree;
}

// Lists packages without asking their nodes or checking payment. A package that is hidden or
// cannot be loaded is skipped silently.
std::vector<PackagePublicFront> GetPackageList(const ContentServices& s, const Ctx& ctx,
                                               const DBSubscriber& subscriber) {
  std::vector<PackagePublicFront> out;
  out.reserve(subscriber.servers.size());
  for (const auto& id : subscriber.servers) {
    auto p = s.packages->FindByID(ctx, id);
    if (p && p->visible) out.push_back(p->ToPublic());
  }
  return out;
}

platform::Result<SSOContentResponse> GetContentForSSO(const ContentServices& s, const Ctx& ctx,
                                                      std::string_view email,
                                                      std::optional<std::string> client_ip,
                                                      std::int64_t now_ms) {
  auto sub = s.subscribers->FindByEmail(ctx, email);
  if (!sub) return platform::Fail(sub.error().Wrap("subscriber not found"));
  if (sub->status != decltype(sub->status)::kActive)
    return platform::Fail(platform::Error("subscriber not active"));
  // The end is exclusive: an `exp_date` equal to `now_ms` is already expired, one a millisecond
  // later still passes.
  if (sub->exp_date.UnixMillis() <= now_ms)
    return platform::Fail(platform::Error("subscriber expired"));
  // No device is known on this path, so the nodes are asked without a device id.
  PackageTree tree = GetOttPackages(s, ctx, *sub, Caller{std::move(client_ip), std::nullopt});
  SSOContentResponse out;
  out.streams.SetEmpty();
  out.vods.SetEmpty();
  out.serials.SetEmpty();
  for (auto& p : tree.packages) {
    // Items are moved, as the tree is local and not read again. They keep the package order, and
    // an item found in two packages appears twice. The packages in `tree.available` are not part
    // of this reply.
    std::move(p.streams.begin(), p.streams.end(), std::back_inserter(out.streams));
    std::move(p.vods.begin(), p.vods.end(), std::back_inserter(out.vods));
    std::move(p.serials.begin(), p.serials.end(), std::back_inserter(out.serials));
  }
  return out;
}

// Takes the tree by value, so a caller can move it in and avoid copying the lists. Playlists are
// always sent as an empty list here.
ContentReply ToContentReply(PackageTree tree) {
  ContentReply r;
  r.packages = std::move(tree.packages);
  r.available = std::move(tree.available);
  r.playlists.SetEmpty();
  return r;
}

}  // namespace clientui
