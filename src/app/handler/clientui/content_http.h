// The HTTP operations of the content routes: the open catalogue rows, and the rows behind the
// client guard, which are given the subscriber and device the guard left in the request context
// (bound with ClientNotInContext as their missing-context answer). Each runs the logic of
// content.h and catalogue.h.
#pragma once

#include "lib/platform/http_message/handler.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/program_info/program_info.h"

namespace clientui {

// Who is asking: the client address, and the device the client guard left in the context.
Caller CallerOfRequest(const platform::http::Request& r);
// The same with the guard's record at hand.
Caller CallerOf(const platform::http::Request& r, const interfaces::ClientAndDevice& client);

class Content : public PlayerRoutes {
 public:
  struct Deps {
    ContentServices services;                                // packages, subscriptions, nodes
    const interfaces::BrandConfigProvider* brand = nullptr;  // GET /content and /iptv
    const program_info::ProgramInfo* guide = nullptr;        // GET /content/{eid}/epg
  };
  // Every member but services.subscribers (the partner's content only) is required.
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Content(Deps d) : d_(std::move(d)) {}

  // ---- Open rows
  Reply SearchLive(Request& r) const;
  Reply SearchVod(Request& r) const;
  Reply SearchSerial(Request& r) const;
  Reply PublicPaginateLivesList(Request& r) const;
  Reply PublicPaginateVodsList(Request& r) const;
  Reply PublicPaginateSerialsList(Request& r) const;
  Reply PublicGetSerialSeasons(Request& r) const;
  Reply PublicGetSeasonEpisodes(Request& r) const;

  // ---- Behind the client guard
  Reply GetContent(Request& r, const Client& c) const;
  Reply GetOttContent(Request& r, const Client& c) const;
  Reply GetIptvContent(Request& r, const Client& c) const;
  Reply GetContentPid(Request& r, const Client& c) const;
  Reply GetPackages(Request& r, const Client& c) const;
  Reply GetLiveStreamList(Request& r, const Client& c) const;
  Reply GetVodList(Request& r, const Client& c) const;
  Reply GetSerialList(Request& r, const Client& c) const;
  Reply GetLiveStreamGroups(Request& r, const Client& c) const;
  Reply GetVodGroups(Request& r, const Client& c) const;
  Reply GetSerialGroups(Request& r, const Client& c) const;
  Reply PaginateLiveStreamList(Request& r, const Client& c) const;
  Reply PaginateVodList(Request& r, const Client& c) const;
  Reply PaginateSerialList(Request& r, const Client& c) const;
  Reply GetLiveStream(Request& r, const Client& c) const;
  Reply GetLiveCatchups(Request& r, const Client& c) const;
  Reply GetCatchup(Request& r, const Client& c) const;
  Reply GetEpisode(Request& r, const Client& c) const;
  Reply GetVod(Request& r, const Client& c) const;
  Reply GetSerial(Request& r, const Client& c) const;
  Reply GetSerialSeasons(Request& r, const Client& c) const;
  Reply GetSeason(Request& r, const Client& c) const;
  Reply GetSeasonEpisodes(Request& r, const Client& c) const;
  Reply ClientSearchLive(Request& r, const Client& c) const;
  Reply ClientSearchVod(Request& r, const Client& c) const;
  Reply ClientSearchSerial(Request& r, const Client& c) const;
  // The guide id of a channel (its epg.id), not checked against the subscriber's packages.
  Reply GetStreamEPG(Request& r, const Client& c) const;

 private:
  Deps d_;
};

}  // namespace clientui
