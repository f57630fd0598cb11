/*
 * Turns requests for content into calls of the catalogue logic and wraps the results as replies. A
 * route on one package first resolves its pid for the subscriber, then reads the item id or page
 * window, then runs the free function handed in as `op`; the first failure ends the request and
 * becomes its answer. Open routes have no subscriber and pass on just the query and the caller.
 * The handlers are const and share nothing but the dependencies in `d_`, which must have passed
 * CheckDeps, because the brand and guide pointers are dereferenced without a null test.
 */
#include "src/app/handler/clientui/content_http.h"

#include <fmt/format.h>

#include "lib/platform/record/date_time.h"
#include "lib/quenkit/client_ip.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/catalogue.h"
#include "src/app/handler/clientui/packages.h"
#include "src/app/handler/clientui/search.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

namespace http = platform::http;
using common::Ok;
using platform::Result;

// Null when no guard has stored a record, as on the open routes; CallerOfRequest relies on that to
// choose its branch.
const interfaces::ClientAndDevice* ClientIn(const http::Request& r) {
  return r.context.Get<interfaces::ClientAndDevice>();
}

using Client = interfaces::ClientAndDevice;

// The common gate of the package routes. With `require_available` left true, a visible but unpaid
// package is refused; GetContentPid passes false because it answers such a package without
// playback addresses.
Result<PackageParams> Package(const ContentServices& s, const http::Request& r, const Client& c,
                              bool require_available = true) {
  return ValidatePackageParams(s, common::StoreCtx(), &c.subscriber, r.PathParam("pid"),
                               CallerOf(r, c), require_available);
}

// The package is checked before the item id, so a request wrong in both gets the package's error.
// `name` is both the path parameter to read and the name handed to RequiredParam.
Result<PackageWithIDParams> PackageWithID(const ContentServices& s, const http::Request& r,
                                          const Client& c, std::string_view name) {
  auto p = Package(s, r, c);
  if (!p) return platform::Fail(std::move(p.error()));
  auto id = RequiredParam(name, r.PathParam(name));
  if (!id) return platform::Fail(std::move(id.error()));
  PackageWithIDParams out;
  // Assigns just the PackageParams part of the derived record; the id is filled in separately
  // below.
  static_cast<PackageParams&>(out) = std::move(*p);
  out.id = std::move(*id);
  return out;
}

// Only the package check can fail here. An odd offset or limit is replaced by a number instead of
// refused: "abc" gives offset 0 and limit -1.
Result<PaginateParams> Paginate(const ContentServices& s, const http::Request& r, const Client& c) {
  auto p = Package(s, r, c);
  if (!p) return platform::Fail(std::move(p.error()));
  PaginateParams out;
  static_cast<PackageParams&>(out) = std::move(*p);
  const auto query = r.Query();
  // Keeps an absent key apart from one present with an empty value. For a repeated key the first
  // value counts: offset=1&offset=7 gives 1.
  auto first = [&](std::string_view key) -> std::optional<std::string> {
    if (!query.Has(key)) return std::nullopt;
    return query.Get(key);
  };
  auto offset = first("offset");
  auto limit = first("limit");
  // The views point into the local strings `offset` and `limit`, which therefore have to outlive
  // both parse calls.
  out.offset = ParseOffset(offset ? std::optional<std::string_view>(*offset) : std::nullopt);
  out.limit = ParseLimit(limit ? std::optional<std::string_view>(*limit) : std::nullopt);
  out.group = query.Get("group");
  return out;
}

// Carries the error over unchanged, or moves the value into an Ok, so that results of different
// types end as one return type.
template <class T>
Result<Ok> Reply(Result<T> r) {
  if (!r) return platform::Fail(std::move(r.error()));
  return Ok{std::move(*r)};
}

// A type and not a plain string, because KeyedList takes the key of its list as a template
// argument.
struct SeasonsKey {
  static constexpr std::string_view kName = "seasons";
};
struct EpisodesKey {
  static constexpr std::string_view kName = "episodes";
};

std::optional<std::string> QueryValue(const http::Request& r, std::string_view key) {
  auto q = r.Query();
  if (!q.Has(key)) return std::nullopt;
  return q.Get(key);
}
// The view borrows from `v`. Passing the temporary of QueryValue is fine only while the view is
// used up within the same full expression, as the callers here do.
std::optional<std::string_view> View(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

struct EpgWrap {
  platform::record::AnyJson epg;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&EpgWrap::epg, "epg"));
};

struct GroupsKey {
  static constexpr std::string_view kName = "groups";
};
// Puts the map under "groups", giving {"groups": {name: [...]}} inside the reply's data.
struct GroupsWrap {
  platform::record::Map<std::vector<player::NameIcon>> groups;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&GroupsWrap::groups, "groups"));
};
// Moves each group's items into the map under the group's name. Assignment by key means that a
// name occurring twice would keep the later items.
Result<Ok> Groups(Result<GroupsReply> r) {
  if (!r) return platform::Fail(std::move(r.error()));
  GroupsWrap out;
  for (auto& [name, items] : *r) out.groups[name] = std::move(items);
  // Marked by hand, whether or not the loop added a group.
  out.groups.MarkSet();
  return Ok{std::move(out)};
}

// The list itself becomes the data of the reply, with no key around it. It is marked set even when
// empty.
template <class T>
Ok BareList(std::vector<T> items) {
  platform::record::List<T> out(std::move(items));
  out.MarkSet();
  return Ok{std::move(out)};
}

// The item of a package route; a list answers bare.
template <class Op>
Result<Ok> Item(const ContentServices& s, const http::Request& r, const Client& c,
                std::string_view name, Op op) {
  // `op` runs only once both the package and the id have been accepted, so it can rely on a filled
  // parameter record.
  auto p = PackageWithID(s, r, c, name);
  if (!p) return platform::Fail(std::move(p.error()));
  auto v = op(s, *p);
  if (!v) return platform::Fail(std::move(v.error()));
  // Decided at compile time from the type `op` returns: anything with begin() goes out as a list,
  // so a record type given a begin() member would change its reply form.
  if constexpr (requires { v->begin(); }) {
    return BareList(std::move(*v));
  } else {
    return Ok{std::move(*v)};
  }
}

// Like Item but without an item id: the gate, then `op`, then the "groups" wrapping.
template <class Op>
Result<Ok> GroupsOf(const ContentServices& s, const http::Request& r, const Client& c, Op op) {
  auto p = Package(s, r, c);
  if (!p) return platform::Fail(std::move(p.error()));
  return Groups(op(s, *p));
}

// Like GroupsOf, but the gate also parses the window, and the page record from `op` is answered as
// it is.
template <class Op>
Result<Ok> PageOf(const ContentServices& s, const http::Request& r, const Client& c, Op op) {
  auto p = Paginate(s, r, c);
  if (!p) return platform::Fail(std::move(p.error()));
  return Reply(op(s, *p));
}

// The limit applies to each package separately: limit=1 over three packages can give three items.
// A missing limit is parsed like that of a page.
template <class Key, class Op>
Result<Ok> ClientSearch(const ContentServices& s, const http::Request& r, const Client& c, Op op) {
  const auto limit = ParseLimit(View(QueryValue(r, "limit")));
  return KeyedList<Key>(
      op(s, common::StoreCtx(), c.subscriber, r.QueryParam("name"), limit, CallerOf(r, c)));
}

// Takes no limit and no subscriber. Unlike ClientSearch it has an error to hand on, because `op`
// returns a result that can fail.
template <class Key, class Op>
Result<Ok> PublicSearch(const ContentServices& s, const http::Request& r, Op op) {
  auto items = op(s, common::StoreCtx(), r.QueryParam("name"), CallerOfRequest(r));
  if (!items) return platform::Fail(std::move(items.error()));
  return KeyedList<Key>(std::move(*items));
}

// Numbers go through ParsePublicNumber and not ParseOffset/ParseLimit: a missing limit answers as
// 0, which is an empty page, where the subscriber's pages answer -1.
template <class Op>
Result<Ok> PublicPage(const ContentServices& s, const http::Request& r, Op op) {
  return Reply(op(s, common::StoreCtx(), ParsePublicNumber(View(QueryValue(r, "offset"))),
                  ParsePublicNumber(View(QueryValue(r, "limit"))), CallerOfRequest(r),
                  platform::record::DateTime::Now().UnixMillis()));
}

}  // namespace

// Prefers the guard's record, which adds the device id; without one only the address can be given.
Caller CallerOfRequest(const http::Request& r) {
  if (const auto* client = ClientIn(r)) return CallerOf(r, *client);
  Caller c;
  if (auto ip = quenkit::GetIPFromRequest(&r)) c.ip = std::move(ip->ip);
  return c;
}

// The address stays absent when none can be derived from the request, while the device id is set
// in every case.
Caller CallerOf(const http::Request& r, const interfaces::ClientAndDevice& client) {
  Caller c;
  if (auto ip = quenkit::GetIPFromRequest(&r)) c.ip = std::move(ip->ip);
  c.device_id = client.device.id.Hex();
  return c;
}

// Pairs each pointer with the name to report it by. A new dependency that a handler dereferences
// has to be added to this list.
platform::Result<void> Content::CheckDeps(const Deps& d) {
  return common::CheckDeps("clientui::Content",
                           {{"services.packages", d.services.packages},
                            {"services.subscriptions", d.services.subscriptions},
                            {"services.nodes", d.services.nodes},
                            {"brand", d.brand},
                            {"guide", d.guide}});
}

// Has no error path of its own: a store failure shows as two empty lists in a normal reply.
Result<Ok> Content::GetOttContent(http::Request& r, const Client& c) const {
  return Ok{ToContentReply(
      GetOttPackages(d_.services, common::StoreCtx(), c.subscriber, CallerOf(r, c)))};
}

// Reads the brand for its logo, which goes into the made-up packages; an unreadable brand answers
// 500 with code -5001 before any node is asked.
Result<Ok> Content::GetIptvContent(http::Request& r, const Client& c) const {
  auto brand = d_.brand->GetBrand();
  if (!brand) return platform::Fail(common::Answer(std::move(brand.error()), 500, -5001));
  return Ok{ToContentReply(GetIptvPackages(d_.services, common::StoreCtx(), brand->logo,
                                           c.subscriber, CallerOf(r, c),
                                           platform::record::DateTime::Now().UnixMillis()))};
}

// The brand's mode picks the form of the tree: 0 and 4 give the OTT tree, 1 the regrouped one, and
// any other value, such as 7, a 500 naming it. The brand is read per request, and a second time
// inside GetIptvContent.
Result<Ok> Content::GetContent(http::Request& r, const Client& c) const {
  auto brand = d_.brand->GetBrand();
  if (!brand) return platform::Fail(common::Answer(std::move(brand.error()), 500, -5001));
  if (brand->mode == 0 || brand->mode == 4) return GetOttContent(r, c);
  if (brand->mode == 1) return GetIptvContent(r, c);
  return platform::Fail(common::Answer(
      500, common::MakeErrorJsonInternal(fmt::format("unhandled mode: {}", brand->mode))));
}

// The one package route that lets an unpaid package through the gate, so its catalogue can be
// shown before purchase. Availability then decides `strip`. An invisible package or a failing node
// both leave `pack` empty and answer 404.
Result<Ok> Content::GetContentPid(http::Request& r, const Client& c) const {
  auto p = Package(d_.services, r, c, /*require_available=*/false);
  if (!p) return platform::Fail(std::move(p.error()));
  const bool strip = !IsAvailablePackage(d_.services, common::StoreCtx(), p->pack, *p->subscriber);
  auto pack = GetSafePackage(d_.services, *p->subscriber, p->pack, strip, p->caller);
  if (!pack)
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonNotFound(std::string("package"))));
  return Ok{std::move(*pack)};
}

// Needs no caller, as the list comes from the store without asking a node.
Result<Ok> Content::GetPackages(http::Request&, const Client& c) const {
  return BareList(GetPackageList(d_.services, common::StoreCtx(), c.subscriber));
}

// The clientui:: prefix is required here and below: inside the class the plain name finds the
// member function, which hides the free function of the same name.
Result<Ok> Content::GetLiveStreamList(http::Request& r, const Client& c) const {
  return KeyedList<StreamsKey>(
      clientui::GetLiveStreamList(d_.services, common::StoreCtx(), c.subscriber, CallerOf(r, c)));
}

Result<Ok> Content::GetVodList(http::Request& r, const Client& c) const {
  return KeyedList<VodsKey>(
      clientui::GetVodList(d_.services, common::StoreCtx(), c.subscriber, CallerOf(r, c)));
}

Result<Ok> Content::GetSerialList(http::Request& r, const Client& c) const {
  return KeyedList<SerialsKey>(
      clientui::GetSerialList(d_.services, common::StoreCtx(), c.subscriber, CallerOf(r, c)));
}

// The three group routes differ only in the free function they hand to GroupsOf.
Result<Ok> Content::GetLiveStreamGroups(http::Request& r, const Client& c) const {
  return GroupsOf(d_.services, r, c, clientui::GetLiveStreamGroups);
}
Result<Ok> Content::GetVodGroups(http::Request& r, const Client& c) const {
  return GroupsOf(d_.services, r, c, clientui::GetVodGroups);
}
Result<Ok> Content::GetSerialGroups(http::Request& r, const Client& c) const {
  return GroupsOf(d_.services, r, c, clientui::GetSerialGroups);
}

Result<Ok> Content::PaginateLiveStreamList(http::Request& r, const Client& c) const {
  return PageOf(d_.services, r, c, clientui::PaginateLiveStreamList);
}
Result<Ok> Content::PaginateVodList(http::Request& r, const Client& c) const {
  return PageOf(d_.services, r, c, clientui::PaginateVodList);
}
Result<Ok> Content::PaginateSerialList(http::Request& r, const Client& c) const {
  return PageOf(d_.services, r, c, clientui::PaginateSerialList);
}

// The parameter name has to match the route's pattern. "sid" serves for channels, serials and
// seasons alike; which one is meant depends on the function passed with it.
Result<Ok> Content::GetLiveStream(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "sid", clientui::GetLiveStream);
}
Result<Ok> Content::GetLiveCatchups(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "sid", clientui::GetLiveCatchups);
}
Result<Ok> Content::GetCatchup(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "cid", clientui::GetCatchup);
}
Result<Ok> Content::GetEpisode(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "eid", clientui::GetEpisode);
}
Result<Ok> Content::GetVod(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "vid", clientui::GetVod);
}
Result<Ok> Content::GetSerial(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "sid", clientui::GetSerial);
}
// Yields a list, so the seasons are the reply's data itself, whereas the public route puts them
// under "seasons".
Result<Ok> Content::GetSerialSeasons(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "sid", clientui::GetSerialSeasons);
}
Result<Ok> Content::GetSeason(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "sid", clientui::GetSeason);
}
Result<Ok> Content::GetSeasonEpisodes(http::Request& r, const Client& c) const {
  return Item(d_.services, r, c, "sid", clientui::GetSeasonEpisodes);
}

// The key type sets the name of the list in the reply and has to be given explicitly, since it
// cannot be deduced from the arguments.
Result<Ok> Content::ClientSearchLive(http::Request& r, const Client& c) const {
  return ClientSearch<StreamsKey>(d_.services, r, c, clientui::ClientSearchLive);
}
Result<Ok> Content::ClientSearchVod(http::Request& r, const Client& c) const {
  return ClientSearch<VodsKey>(d_.services, r, c, clientui::ClientSearchVod);
}
Result<Ok> Content::ClientSearchSerial(http::Request& r, const Client& c) const {
  return ClientSearch<SerialsKey>(d_.services, r, c, clientui::ClientSearchSerial);
}

Result<Ok> Content::SearchLive(http::Request& r) const {
  return PublicSearch<StreamsKey>(d_.services, r, clientui::SearchLive);
}
Result<Ok> Content::SearchVod(http::Request& r) const {
  return PublicSearch<VodsKey>(d_.services, r, clientui::SearchVod);
}
Result<Ok> Content::SearchSerial(http::Request& r) const {
  return PublicSearch<SerialsKey>(d_.services, r, clientui::SearchSerial);
}

Result<Ok> Content::PublicPaginateLivesList(http::Request& r) const {
  return PublicPage(d_.services, r, clientui::PublicPaginateLives);
}
Result<Ok> Content::PublicPaginateVodsList(http::Request& r) const {
  return PublicPage(d_.services, r, clientui::PublicPaginateVods);
}
Result<Ok> Content::PublicPaginateSerialsList(http::Request& r) const {
  return PublicPage(d_.services, r, clientui::PublicPaginateSerials);
}

// There is no pid in this route; the seasons come from a visible package whose node answers, and
// each carries the pid it came from.
Result<Ok> Content::PublicGetSerialSeasons(http::Request& r) const {
  return KeyedList<SeasonsKey>(clientui::PublicGetSerialSeasons(
      d_.services, common::StoreCtx(), r.PathParam("sid"), CallerOfRequest(r)));
}
Result<Ok> Content::PublicGetSeasonEpisodes(http::Request& r) const {
  return KeyedList<EpisodesKey>(clientui::PublicGetSeasonEpisodes(
      d_.services, common::StoreCtx(), r.PathParam("sid"), CallerOfRequest(r)));
}

// The client is unused but stays in the signature, so the route still answers 500 when the guard
// left no record.
Result<Ok> Content::GetStreamEPG(http::Request& r, const Client&) const {
  auto [programs, known] = d_.guide->GetProgrammsByID(r.PathParam("eid"));
  (void)known;  // an unknown channel has an empty list
  // Copies the programmes, because the guide hands out a shared pointer to const data. The pointer
  // has to be non-null for an unknown channel too.
  platform::record::List<program_info::ProgramEntry> list(*programs);
  list.MarkSet();
  EpgWrap out;
  out.epg = std::move(list);
  return Ok{std::move(out)};
}

}  // namespace clientui
