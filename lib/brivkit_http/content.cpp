// The content reads of LomviraRequirement: one row each on the generic path.
#include <fmt/format.h>

#include "lib/brivkit_http/brivane.h"
#include "lib/brivkit_http/escape.h"

namespace brivkit_http {

using platform::Result;
namespace front = brivkit::front;
namespace ott = brivkit::ott;

namespace {

std::string ItemPath(std::string_view prefix, std::string_view id, std::string_view suffix = {}) {
  std::string path(prefix);
  path += PathSegmentEscape(id);
  path += suffix;
  return path;
}

std::string PagePath(std::string_view path, const ott::PageQuery& q) {
  return BuildPaginationURL(path, q.offset, q.limit, q.name, q.visible, q.group);
}

}  // namespace

Result<front::StreamFront> Brivane::GetLiveOTT(std::string_view id) {
  return Call<front::StreamFront>(
      {.name = "GetLiveOTT", .path = ItemPath("/server/db/lives/", id)});
}

Result<front::VodStreamFront> Brivane::GetVodOTT(std::string_view id) {
  return Call<front::VodStreamFront>(
      {.name = "GetVodOTT", .path = ItemPath("/server/db/vods/", id)});
}

Result<front::VodStreamFront> Brivane::GetEpisodeOTT(std::string_view id) {
  return Call<front::VodStreamFront>(
      {.name = "GetEpisodeOTT", .path = ItemPath("/server/db/episodes/", id)});
}

Result<front::SerialFront> Brivane::GetSerialOTT(std::string_view id) {
  return Call<front::SerialFront>(
      {.name = "GetSerialOTT", .path = ItemPath("/server/db/serials/", id)});
}

Result<front::SeasonFront> Brivane::GetSeasonOTT(std::string_view id) {
  return Call<front::SeasonFront>(
      {.name = "GetSeasonOTT", .path = ItemPath("/server/db/seasons/", id)});
}

Result<front::CatchupStreamFront> Brivane::GetCatchupOTT(std::string_view id) {
  return Call<front::CatchupStreamFront>(
      {.name = "GetCatchupOTT", .path = ItemPath("/server/db/catchups/", id)});
}

Result<std::vector<front::VodStreamFront>> Brivane::GetSeasonEpisodesOTT(std::string_view id) {
  return Call<std::vector<front::VodStreamFront>>(
      {.name = "GetSeasonEpisodesOTT", .path = ItemPath("/server/db/seasons/", id, "/episodes")});
}

Result<std::vector<front::SeasonFront>> Brivane::GetSerialSeasonsOTT(std::string_view id) {
  return Call<std::vector<front::SeasonFront>>(
      {.name = "GetSerialSeasonsOTT", .path = ItemPath("/server/db/serials/", id, "/seasons")});
}

Result<std::vector<front::CatchupStreamFront>> Brivane::GetLiveCatchupsOTT(std::string_view id) {
  return Call<std::vector<front::CatchupStreamFront>>(
      {.name = "GetLiveCatchupsOTT", .path = ItemPath("/server/db/lives/", id, "/catchups")});
}

Result<ott::Content> Brivane::GetOttContent(std::optional<bool> visible) {
  std::string path = "/server/db/ott";
  if (visible) path += *visible ? "?visible=true" : "?visible=false";
  return Call<ott::Content>({.name = "GetOttContent", .path = std::move(path)});
}

Result<ott::PaginateLives> Brivane::PaginateLivesOTT(const ott::PageQuery& query) {
  return Call<ott::PaginateLives>(
      {.name = "PaginateLivesOTT", .path = PagePath("/server/db/lives", query)});
}

Result<ott::PaginateVods> Brivane::PaginateVodsOTT(const ott::PageQuery& query) {
  return Call<ott::PaginateVods>(
      {.name = "PaginateVodsOTT", .path = PagePath("/server/db/vods", query)});
}

Result<ott::PaginateSerials> Brivane::PaginateSerialsOTT(const ott::PageQuery& query) {
  return Call<ott::PaginateSerials>(
      {.name = "PaginateSerialsOTT", .path = PagePath("/server/db/serials", query)});
}

Result<ott::DBStats> Brivane::GetDBStats() {
  return Call<ott::DBStats>({.name = "GetDBStats", .path = "/server/db/stats"});
}

Result<quenkit::FullHttpMachineStat> Brivane::GetServerStats() {
  return Call<quenkit::FullHttpMachineStat>({.name = "GetServerStats", .path = "/server/stats"});
}

Result<void> Brivane::SyncDevices(const std::vector<std::string>& devices) {
  auto body = rec::ToJson(SyncDevicesRequest{devices});
  if (!body) {
    return platform::Fail(std::move(body.error()).Wrap("failed to marshal SyncDevices request"));
  }
  auto reply = CallWhole<EmptyReply>({.name = "SyncDevices",
                                      .method = "POST",
                                      .path = "/server/db/sync_devices",
                                      .content_type = "application/json",
                                      .body = std::move(*body)});
  if (!reply) return platform::Fail(std::move(reply.error()));
  return platform::Ok();
}

}  // namespace brivkit_http
