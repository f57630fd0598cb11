#include "lib/brivkit_models/front/player/player.h"

#include <algorithm>

#include "lib/platform/record/json.h"

namespace brivkit_models::front::player {

using platform::Result;

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Replies always carry arrays for these lists.
template <class T>
rec::List<T> OrEmpty(const rec::List<T>& list) {
  rec::List<T> out = list;
  out.MarkSet();
  return out;
}

rec::List<PlayingUrl> Urls(const rec::List<brivkit::media::OutputUri>& outputs) {
  auto urls = rec::List<PlayingUrl>::Empty();
  urls.reserve(outputs.size());
  for (const auto& o : outputs) urls.push_back(MakePlayingUrlFromOutputUri(o));
  return urls;
}

StreamBaseInfo Head(const brivkit::front::StreamFront& s, const std::optional<std::string>& pid) {
  StreamBaseInfo h;
  h.id = s.id;
  h.iarc = s.iarc;
  h.created_date = s.created_date;
  h.prices = s.prices;
  h.groups = OrEmpty(s.groups);
  h.parts = OrEmpty(s.parts);
  h.meta = OrEmpty(s.meta);
  h.subtitles = OrEmpty(s.subtitles);
  h.pid = pid;
  return h;
}

EpgInfo Epg(const brivkit::front::StreamFront& s) {
  return EpgInfo{s.tvg_id, Urls(s.output), s.name, s.tvg_logo, s.description};
}

}  // namespace

bool SerialInfo::ContainsSeason(std::string_view id) const { return Contains(seasons, id); }
bool SeasonInfo::ContainsEpisode(std::string_view id) const { return Contains(episodes, id); }

Result<OttPackageInfo> OttPackageInfo::DecodeJson(const boost::json::value& v) {
  auto p = rec::FromJsonValue<brivkit::player::PackagePublicFront>(v);
  if (!p) return std::unexpected(std::move(p.error()));
  OttPackageInfo out;
  static_cast<brivkit::player::PackagePublicFront&>(out) = std::move(*p);
  return out;
}

PlayingUrl MakePlayingUrlFromOutputUri(const brivkit::media::OutputUri& output) {
  if (output.whip) return PlayingUrl{output.uri, PlayingUrlType::kWebRTC, std::nullopt};
  if (output.cdn77) {
    auto signed_url = output.cdn77->GetSignedUrlParameter(output.uri);
    return PlayingUrl{signed_url ? *signed_url : output.uri, PlayingUrlType::kUrl, std::nullopt};
  }
  return PlayingUrl{output.uri, PlayingUrlType::kUrl, output.drm};
}

ChannelInfo ToPlayer(const brivkit::front::StreamFront& stream,
                     const std::optional<std::string>& pid) {
  ChannelInfo out;
  static_cast<StreamBaseInfo&>(out) = Head(stream, pid);
  out.epg = Epg(stream);
  return out;
}

VodInfo ToPlayer(const brivkit::front::VodStreamFront& vod, const std::optional<std::string>& pid) {
  VodInfo out;
  static_cast<StreamBaseInfo&>(out) = Head(vod, pid);
  auto& m = out.vod;
  m.urls = Urls(vod.output);
  m.display_name = vod.name;
  m.description = vod.description;
  m.icon = vod.tvg_logo;
  m.background_url = vod.background_url;
  m.trailer_url = vod.trailer_url;
  m.user_score = vod.user_score;
  m.prime_date = vod.prime_date;
  m.country = vod.country;
  m.duration = vod.duration;
  m.genres = OrEmpty(vod.genres);
  m.directors = OrEmpty(vod.directors);
  m.cast = OrEmpty(vod.cast);
  m.production = OrEmpty(vod.production);
  return out;
}

CatchupInfo ToPlayer(const brivkit::front::CatchupStreamFront& catchup,
                     const std::optional<std::string>& pid) {
  CatchupInfo out;
  static_cast<ChannelInfo&>(out) = ToPlayer(catchup.ToStreamFront(), pid);
  out.start = catchup.start;
  out.stop = catchup.stop;
  return out;
}

SerialInfo ToPlayer(const brivkit::front::SerialFront& s, const std::optional<std::string>& pid) {
  SerialInfo out;
  out.id = s.id;
  out.name = s.name;
  out.background_url = s.background_url;
  out.trailer_url = s.trailer_url;
  out.icon = s.icon;
  out.iarc = s.iarc;
  out.groups = s.groups;
  out.description = s.description;
  out.prime_date = s.prime_date;
  out.seasons = s.seasons;
  out.created_date = s.created_date;
  out.user_score = s.user_score;
  out.country = s.country;
  out.genres = s.genres;
  out.directors = s.directors;
  out.cast = s.cast;
  out.production = s.production;
  out.prices = s.prices;
  out.pid = pid;
  return out;
}

}  // namespace brivkit_models::front::player
