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
using Shared = std::shared_ptr<const ContentHttp>;

const interfaces::ClientAndDevice* Client(const http::Request& r) {
  return r.context.Get<interfaces::ClientAndDevice>();
}

// The request's store calls carry no deadline of their own: the store's apply.
Ctx RequestCtx() { return Ctx{}; }

Result<PackageParams> Package(const ContentHttp& h, const http::Request& r,
                              bool require_available = true) {
  const auto* client = Client(r);
  return ValidatePackageParams(h.services, RequestCtx(), client ? &client->subscriber : nullptr,
                               r.PathParam("pid"), CallerOfRequest(r), require_available);
}

Result<PackageWithIDParams> PackageWithID(const ContentHttp& h, const http::Request& r,
                                          std::string_view name) {
  auto p = Package(h, r);
  if (!p) return platform::Fail(std::move(p.error()));
  auto id = RequiredParam(name, r.PathParam(name));
  if (!id) return platform::Fail(std::move(id.error()));
  PackageWithIDParams out;
  static_cast<PackageParams&>(out) = std::move(*p);
  out.id = std::move(*id);
  return out;
}

Result<PaginateParams> Paginate(const ContentHttp& h, const http::Request& r) {
  auto p = Package(h, r);
  if (!p) return platform::Fail(std::move(p.error()));
  PaginateParams out;
  static_cast<PackageParams&>(out) = std::move(*p);
  const auto query = r.Query();
  auto first = [&](std::string_view key) -> std::optional<std::string> {
    if (!query.Has(key)) return std::nullopt;
    return query.Get(key);
  };
  auto offset = first("offset");
  auto limit = first("limit");
  out.offset = ParseOffset(offset ? std::optional<std::string_view>(*offset) : std::nullopt);
  out.limit = ParseLimit(limit ? std::optional<std::string_view>(*limit) : std::nullopt);
  out.group = query.Get("group");
  return out;
}

template <class T>
Result<Ok> Reply(Result<T> r) {
  if (!r) return platform::Fail(std::move(r.error()));
  return Ok{std::move(*r)};
}

template <class Items, class Key>
struct ListReply {
  platform::record::List<typename Items::value_type> items;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&ListReply::items, Key::kName));
};
template <class Key, class Item>
Ok List(std::vector<Item> items) {
  ListReply<std::vector<Item>, Key> out;
  out.items = std::move(items);
  out.items.MarkSet();
  return Ok{std::move(out)};
}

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
struct GroupsWrap {
  platform::record::Map<std::vector<player::NameIcon>> groups;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&GroupsWrap::groups, "groups"));
};
Result<Ok> Groups(Result<GroupsReply> r) {
  if (!r) return platform::Fail(std::move(r.error()));
  GroupsWrap out;
  for (auto& [name, items] : *r) out.groups[name] = std::move(items);
  out.groups.MarkSet();
  return Ok{std::move(out)};
}

template <class T>
Ok BareList(std::vector<T> items) {
  platform::record::List<T> out(std::move(items));
  out.MarkSet();
  return Ok{std::move(out)};
}

Result<Ok> Ott(const ContentHttp& h, const http::Request& r) {
  const auto* client = Client(r);
  if (!client) return platform::Fail(ClientNotInContext());
  return Ok{ToContentReply(
      GetOttPackages(h.services, RequestCtx(), client->subscriber, CallerOfRequest(r)))};
}

Result<Ok> Iptv(const ContentHttp& h, const http::Request& r) {
  const auto* client = Client(r);
  if (!client) return platform::Fail(ClientNotInContext());
  auto brand = h.brand->GetBrand();
  if (!brand) return platform::Fail(common::Answer(std::move(brand.error()), 500, -5001));
  return Ok{ToContentReply(GetIptvPackages(h.services, RequestCtx(), brand->logo,
                                           client->subscriber, CallerOfRequest(r),
                                           platform::record::DateTime::Now().UnixMillis()))};
}

// Binds an operation body (ContentHttp&, Request&) -> Result<Ok> to the shared state.
template <class Fn>
http::Handler Bind(const Shared& h, Fn fn) {
  return common::Adapt([h, fn](http::Request& r) -> Result<Ok> { return fn(*h, r); });
}

}  // namespace

Caller CallerOfRequest(const http::Request& r) {
  Caller c;
  if (auto ip = quenkit::GetIPFromRequest(&r)) c.ip = std::move(ip->ip);
  if (const auto* client = Client(r)) c.device_id = client->device.id.Hex();
  return c;
}

platform::Error ClientNotInContext() {
  return common::Answer(500, common::MakeErrorJsonInternal(std::string("client not in context")));
}

ContentHandlers MakeContentHandlers(Shared shared) {
  ContentHandlers out;
  out.GetOttContent = Bind(shared, Ott);
  out.GetIptvContent = Bind(shared, Iptv);
  out.GetContent = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    auto brand = h.brand->GetBrand();
    if (!brand) return platform::Fail(common::Answer(std::move(brand.error()), 500, -5001));
    if (brand->mode == 0 || brand->mode == 4) return Ott(h, r);
    if (brand->mode == 1) return Iptv(h, r);
    return platform::Fail(common::Answer(
        500, common::MakeErrorJsonInternal(fmt::format("unhandled mode: {}", brand->mode))));
  });
  out.GetContentPid = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    auto p = Package(h, r, /*require_available=*/false);
    if (!p) return platform::Fail(std::move(p.error()));
    const bool strip = !IsAvailablePackage(h.services, RequestCtx(), p->pack, *p->subscriber);
    auto pack = GetSafePackage(h.services, *p->subscriber, p->pack, strip, p->caller);
    if (!pack)
      return platform::Fail(
          common::Answer(404, common::MakeErrorJsonNotFound(std::string("package"))));
    return Ok{std::move(*pack)};
  });
  out.GetPackages = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    const auto* client = Client(r);
    if (!client) return platform::Fail(ClientNotInContext());
    return BareList(GetPackageList(h.services, RequestCtx(), client->subscriber));
  });
  out.GetLiveStreamList = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    const auto* client = Client(r);
    if (!client) return platform::Fail(ClientNotInContext());
    return List<StreamsKey>(
        GetLiveStreamList(h.services, RequestCtx(), client->subscriber, CallerOfRequest(r)));
  });
  out.GetVodList = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    const auto* client = Client(r);
    if (!client) return platform::Fail(ClientNotInContext());
    return List<VodsKey>(
        GetVodList(h.services, RequestCtx(), client->subscriber, CallerOfRequest(r)));
  });
  out.GetSerialList = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    const auto* client = Client(r);
    if (!client) return platform::Fail(ClientNotInContext());
    return List<SerialsKey>(
        GetSerialList(h.services, RequestCtx(), client->subscriber, CallerOfRequest(r)));
  });

  auto groups = [&](auto op) {
    return Bind(shared, [op](const ContentHttp& h, http::Request& r) -> Result<Ok> {
      auto p = Package(h, r);
      if (!p) return platform::Fail(std::move(p.error()));
      return Groups(op(h.services, *p));
    });
  };
  out.GetLiveStreamGroups = groups(clientui::GetLiveStreamGroups);
  out.GetVodGroups = groups(clientui::GetVodGroups);
  out.GetSerialGroups = groups(clientui::GetSerialGroups);

  auto page = [&](auto op) {
    return Bind(shared, [op](const ContentHttp& h, http::Request& r) -> Result<Ok> {
      auto p = Paginate(h, r);
      if (!p) return platform::Fail(std::move(p.error()));
      return Reply(op(h.services, *p));
    });
  };
  out.PaginateLiveStreamList = page(clientui::PaginateLiveStreamList);
  out.PaginateVodList = page(clientui::PaginateVodList);
  out.PaginateSerialList = page(clientui::PaginateSerialList);

  auto item = [&](std::string_view name, auto op) {
    return Bind(shared, [name, op](const ContentHttp& h, http::Request& r) -> Result<Ok> {
      auto p = PackageWithID(h, r, name);
      if (!p) return platform::Fail(std::move(p.error()));
      auto v = op(h.services, *p);
      if (!v) return platform::Fail(std::move(v.error()));
      if constexpr (requires { v->begin(); }) {
        return BareList(std::move(*v));
      } else {
        return Ok{std::move(*v)};
      }
    });
  };
  out.GetLiveStream = item("sid", clientui::GetLiveStream);
  out.GetLiveCatchups = item("sid", clientui::GetLiveCatchups);
  out.GetCatchup = item("cid", clientui::GetCatchup);
  out.GetEpisode = item("eid", clientui::GetEpisode);
  out.GetVod = item("vid", clientui::GetVod);
  out.GetSerial = item("sid", clientui::GetSerial);
  out.GetSerialSeasons = item("sid", clientui::GetSerialSeasons);
  out.GetSeason = item("sid", clientui::GetSeason);
  out.GetSeasonEpisodes = item("sid", clientui::GetSeasonEpisodes);

  auto client_search = [&](auto op, auto key) {
    return Bind(shared, [op, key](const ContentHttp& h, http::Request& r) -> Result<Ok> {
      (void)key;
      const auto* client = Client(r);
      if (!client) return platform::Fail(ClientNotInContext());
      const auto limit = ParseLimit(View(QueryValue(r, "limit")));
      return List<decltype(key)>(op(h.services, RequestCtx(), client->subscriber,
                                    r.QueryParam("name"), limit, CallerOfRequest(r)));
    });
  };
  out.ClientSearchLive = client_search(clientui::ClientSearchLive, StreamsKey{});
  out.ClientSearchVod = client_search(clientui::ClientSearchVod, VodsKey{});
  out.ClientSearchSerial = client_search(clientui::ClientSearchSerial, SerialsKey{});

  auto public_search = [&](auto op, auto key) {
    return Bind(shared, [op, key](const ContentHttp& h, http::Request& r) -> Result<Ok> {
      (void)key;
      auto items = op(h.services, RequestCtx(), r.QueryParam("name"), CallerOfRequest(r));
      if (!items) return platform::Fail(std::move(items.error()));
      return List<decltype(key)>(std::move(*items));
    });
  };
  out.SearchLive = public_search(clientui::SearchLive, StreamsKey{});
  out.SearchVod = public_search(clientui::SearchVod, VodsKey{});
  out.SearchSerial = public_search(clientui::SearchSerial, SerialsKey{});

  auto public_page = [&](auto op) {
    return Bind(shared, [op](const ContentHttp& h, http::Request& r) -> Result<Ok> {
      return Reply(op(h.services, RequestCtx(), ParsePublicNumber(View(QueryValue(r, "offset"))),
                      ParsePublicNumber(View(QueryValue(r, "limit"))), CallerOfRequest(r),
                      platform::record::DateTime::Now().UnixMillis()));
    });
  };
  out.PublicPaginateLivesList = public_page(clientui::PublicPaginateLives);
  out.PublicPaginateVodsList = public_page(clientui::PublicPaginateVods);
  out.PublicPaginateSerialsList = public_page(clientui::PublicPaginateSerials);

  out.PublicGetSerialSeasons =
      Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
        return List<SeasonsKey>(clientui::PublicGetSerialSeasons(
            h.services, RequestCtx(), r.PathParam("sid"), CallerOfRequest(r)));
      });
  out.PublicGetSeasonEpisodes =
      Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
        return List<EpisodesKey>(clientui::PublicGetSeasonEpisodes(
            h.services, RequestCtx(), r.PathParam("sid"), CallerOfRequest(r)));
      });
  // The guide id of a channel (its epg.id), not checked against the subscriber's packages.
  out.GetStreamEPG = Bind(shared, [](const ContentHttp& h, http::Request& r) -> Result<Ok> {
    if (!Client(r)) return platform::Fail(ClientNotInContext());
    auto [programs, known] = h.guide->GetProgrammsByID(r.PathParam("eid"));
    (void)known;  // an unknown channel has an empty list
    platform::record::List<program_info::ProgramEntry> list(*programs);
    list.MarkSet();
    EpgWrap out;
    out.epg = std::move(list);
    return Ok{std::move(out)};
  });
  return out;
}

}  // namespace clientui
