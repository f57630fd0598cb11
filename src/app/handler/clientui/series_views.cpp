#include "src/app/handler/clientui/series_views.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

platform::Error External(platform::Error e) {
  platform::log::Error("external service error: {}", e.message());
  return common::Answer(std::move(e), 500,
                        common::MakeErrorJsonInternal(std::string("External service unavailable")));
}

}  // namespace

platform::Result<std::int64_t> GetSeasonViewCount(const ContentServices& s,
                                                  const analytics::Viewer& viewer,
                                                  const PackageWithIDParams& p) {
  auto episodes = NodeFor(s, p.pack, p.caller)->GetSeasonEpisodesOTT(p.id);
  if (!episodes) return platform::Fail(External(std::move(episodes.error())));
  std::int64_t sum = 0;
  for (const auto& e : *episodes) sum += viewer.GetEpisodeViewCount(p.pack.id, e.id);
  return sum;
}

platform::Result<std::int64_t> GetSerialViewCount(const ContentServices& s,
                                                  const analytics::Viewer& viewer,
                                                  const PackageWithIDParams& p) {
  auto seasons = NodeFor(s, p.pack, p.caller)->GetSerialSeasonsOTT(p.id);
  if (!seasons) return platform::Fail(External(std::move(seasons.error())));
  std::int64_t sum = 0;
  for (const auto& season : *seasons)
    for (const auto& id : season.episodes) sum += viewer.GetEpisodeViewCount(p.pack.id, id);
  return sum;
}

namespace {

namespace http = platform::http;
using Shared = std::shared_ptr<const ContentServices>;

template <class Count>
http::Handler Route(Shared s, const analytics::Viewer* viewer, Count count) {
  return common::Adapt([s, viewer, count](http::Request& r) -> platform::Result<common::Ok> {
    const auto* client = r.context.Get<interfaces::ClientAndDevice>();
    Caller caller = CallerOfRequest(r);
    // The request's store calls carry no deadline of their own: the store's applies.
    auto p = ValidatePackageParams(*s, Ctx{}, client ? &client->subscriber : nullptr,
                                   r.PathParam("pid"), std::move(caller));
    if (!p) return platform::Fail(std::move(p.error()));
    auto id = RequiredParam("sid", r.PathParam("sid"));
    if (!id) return platform::Fail(std::move(id.error()));
    PackageWithIDParams params;
    static_cast<PackageParams&>(params) = std::move(*p);
    params.id = std::move(*id);
    auto n = count(*s, *viewer, params);
    if (!n) return platform::Fail(std::move(n.error()));
    return common::Ok{*n};
  });
}

}  // namespace

SeriesViewHandlers MakeSeriesViewHandlers(Shared services, const analytics::Viewer* viewer) {
  SeriesViewHandlers h;
  h.GetSeasonPlaying = Route(services, viewer, GetSeasonViewCount);
  h.GetSerialPlaying = Route(services, viewer, GetSerialViewCount);
  return h;
}

}  // namespace clientui
