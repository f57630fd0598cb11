/*
 * Adds up episode view counts on request, for one season or a whole series under a package. Both
 * routes go through one template, which checks the package, then the `sid`, then calls the
 * counting function it was given. That function asks the package's node for the current episodes
 * and reads each count from the viewer. No sum is kept between requests, so a node failure fails
 * the count instead of giving an older one.
 */
#include "src/app/handler/clientui/series_views.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/clientui/lists.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

// The node's own message goes to the log before the error is moved; the caller gets the general
// text.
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
  // The count is looked up by package and episode id, so views under another package add nothing.
  // An empty list gives 0.
  for (const auto& e : *episodes) sum += viewer.GetEpisodeViewCount(p.pack.id, e.id);
  return sum;
}

platform::Result<std::int64_t> GetSerialViewCount(const ContentServices& s,
                                                  const analytics::Viewer& viewer,
                                                  const PackageWithIDParams& p) {
  auto seasons = NodeFor(s, p.pack, p.caller)->GetSerialSeasonsOTT(p.id);
  if (!seasons) return platform::Fail(External(std::move(seasons.error())));
  std::int64_t sum = 0;
  // The seasons already carry their episode ids, so one node call is enough for the whole series.
  for (const auto& season : *seasons)
    for (const auto& id : season.episodes) sum += viewer.GetEpisodeViewCount(p.pack.id, id);
  return sum;
}

namespace {

namespace http = platform::http;

template <class Count>
platform::Result<common::Ok> CountOf(const ContentServices& s, const analytics::Viewer& viewer,
                                     const http::Request& r,
                                     const interfaces::ClientAndDevice& client, Count count) {
  auto p = ValidatePackageParams(s, common::StoreCtx(), &client.subscriber, r.PathParam("pid"),
                                 CallerOf(r, client));
  if (!p) return platform::Fail(std::move(p.error()));
  auto id = RequiredParam("sid", r.PathParam("sid"));
  if (!id) return platform::Fail(std::move(id.error()));
  PackageWithIDParams params;
  // Moves the checked package data into the base part of `params`; the id is then set on its own.
  static_cast<PackageParams&>(params) = std::move(*p);
  params.id = std::move(*id);
  auto n = count(s, viewer, params);
  if (!n) return platform::Fail(std::move(n.error()));
  return common::Ok{*n};
}

}  // namespace

Lists::Reply Lists::GetSeasonPlaying(Request& r, const Client& c) const {
  return CountOf(d_.services, *d_.viewer, r, c, GetSeasonViewCount);
}
Lists::Reply Lists::GetSerialPlaying(Request& r, const Client& c) const {
  return CountOf(d_.services, *d_.viewer, r, c, GetSerialViewCount);
}

}  // namespace clientui
