// The HTTP operations of the content routes: each reads the subscriber and device the client
// guard left in the request context, runs the logic of content.h and catalogue.h, and answers
// through common::Adapt. The route table takes them with one call:
//
//   clientui::FillContentOps(deps.ops.client, clientui::MakeContentHandlers(content));
#pragma once

#include <memory>

#include "lib/platform/http_message/handler.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/program_info/program_info.h"

namespace clientui {

// Who is asking: the client address, and the device the client guard left in the context.
Caller CallerOfRequest(const platform::http::Request& r);
// The answer of a route behind the client guard that finds no client in the context.
platform::Error ClientNotInContext();

struct ContentHttp {
  ContentServices services;
  const interfaces::BrandConfigProvider* brand = nullptr;  // GET /content and /iptv
  const program_info::ProgramInfo* guide = nullptr;        // GET /content/{eid}/epg
};

struct ContentHandlers {
  platform::http::Handler GetContent, GetOttContent, GetIptvContent, GetContentPid, GetPackages,
      GetLiveStreamList, GetVodList, GetSerialList, GetLiveStreamGroups, PaginateLiveStreamList,
      GetLiveStream, GetLiveCatchups, GetCatchup, GetEpisode, GetVodGroups, PaginateVodList, GetVod,
      GetSerialGroups, PaginateSerialList, GetSerial, GetSerialSeasons, GetSeason,
      GetSeasonEpisodes, ClientSearchLive, ClientSearchVod, ClientSearchSerial, SearchLive,
      SearchVod, SearchSerial, PublicPaginateLivesList, PublicPaginateVodsList,
      PublicPaginateSerialsList, PublicGetSerialSeasons, PublicGetSeasonEpisodes, GetStreamEPG;
};

// `http` must outlive the handlers' use (they share it).
ContentHandlers MakeContentHandlers(std::shared_ptr<const ContentHttp> http);

// The open catalogue rows only (no client guard needed).
template <class Ops>
void FillPublicContentOps(Ops& ops, const ContentHandlers& h) {
  ops.SearchLive = h.SearchLive;
  ops.SearchVod = h.SearchVod;
  ops.SearchSerial = h.SearchSerial;
  ops.PublicPaginateLivesList = h.PublicPaginateLivesList;
  ops.PublicPaginateVodsList = h.PublicPaginateVodsList;
  ops.PublicPaginateSerialsList = h.PublicPaginateSerialsList;
  ops.PublicGetSerialSeasons = h.PublicGetSerialSeasons;
  ops.PublicGetSeasonEpisodes = h.PublicGetSeasonEpisodes;
}

// Copies the handlers into the route table's player operations (fields of the same names).
template <class Ops>
void FillContentOps(Ops& ops, const ContentHandlers& h) {
  FillPublicContentOps(ops, h);
  ops.GetContent = h.GetContent;
  ops.GetOttContent = h.GetOttContent;
  ops.GetIptvContent = h.GetIptvContent;
  ops.GetContentPid = h.GetContentPid;
  ops.GetPackages = h.GetPackages;
  ops.GetLiveStreamList = h.GetLiveStreamList;
  ops.GetVodList = h.GetVodList;
  ops.GetSerialList = h.GetSerialList;
  ops.GetLiveStreamGroups = h.GetLiveStreamGroups;
  ops.PaginateLiveStreamList = h.PaginateLiveStreamList;
  ops.GetLiveStream = h.GetLiveStream;
  ops.GetLiveCatchups = h.GetLiveCatchups;
  ops.GetCatchup = h.GetCatchup;
  ops.GetEpisode = h.GetEpisode;
  ops.GetVodGroups = h.GetVodGroups;
  ops.PaginateVodList = h.PaginateVodList;
  ops.GetVod = h.GetVod;
  ops.GetSerialGroups = h.GetSerialGroups;
  ops.PaginateSerialList = h.PaginateSerialList;
  ops.GetSerial = h.GetSerial;
  ops.GetSerialSeasons = h.GetSerialSeasons;
  ops.GetSeason = h.GetSeason;
  ops.GetSeasonEpisodes = h.GetSeasonEpisodes;
  ops.ClientSearchLive = h.ClientSearchLive;
  ops.ClientSearchVod = h.ClientSearchVod;
  ops.ClientSearchSerial = h.ClientSearchSerial;
  ops.GetStreamEPG = h.GetStreamEPG;
}

}  // namespace clientui
