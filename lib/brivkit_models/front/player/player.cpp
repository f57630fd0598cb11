/*
 * Turns a media node's stream, film, catch-up and series forms into the records players receive.
 * The ToPlayer overloads for streams, films and series hand their source to one template per kind,
 * where Take copies from a const source and moves from a mutable one. Channels and films share
 * Head for the common fields and Urls for the playback addresses, and a catch-up is built as a
 * channel with a time range added. The subscriber's own state, such as favorite and recent, keeps
 * its defaults here.
 */
#include "lib/brivkit_models/front/player/player.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "lib/platform/record/json.h"

namespace brivkit_models::front::player {

using platform::Result;

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The converters take their source by const reference or as a temporary: a temporary's strings
// and lists are moved out (the page a handler converts is not used afterwards), a const one's
// copied. The helpers see the source as S&, S const or not; Take(m) moves only from a mutable m.
template <class M>
decltype(auto) Take(M& m) {
  // Both branches return a reference, so nothing is moved until the caller initialises or assigns
  // from it. After that a mutable source's field must not be read again, so each field is taken
  // once.
  if constexpr (std::is_const_v<M>)
    return static_cast<const M&>(m);
  else
    return std::move(m);
}

// Replies always carry arrays for these lists.
template <class L>
std::remove_const_t<L> OrEmpty(L& list) {
  // The mark is set on the new list and not on the source, which may be const.
  std::remove_const_t<L> out = Take(list);
  out.MarkSet();
  return out;
}

// The order decides when an output has several settings: WHIP wins over CDN77, and both win over a
// plain address. Only the plain case passes on the DRM settings.
template <class O>
PlayingUrl PlayingUrlOf(O& output) {
  if (output.whip) return PlayingUrl{Take(output.uri), PlayingUrlType::kWebRTC, std::nullopt};
  if (output.cdn77) {
    // Has to run before uri is taken, as it reads it. The conditional below evaluates just one
    // arm, so uri is moved only when no signed link came back.
    auto signed_url = output.cdn77->GetSignedUrlParameter(output.uri);
    return PlayingUrl{signed_url ? std::move(*signed_url) : std::string(Take(output.uri)),
                      PlayingUrlType::kUrl, std::nullopt};
  }
  return PlayingUrl{Take(output.uri), PlayingUrlType::kUrl, Take(output.drm)};
}

template <class L>
rec::List<PlayingUrl> Urls(L& outputs) {
  // Starts from Empty() so that a source without outputs still yields an array.
  auto urls = rec::List<PlayingUrl>::Empty();
  urls.reserve(outputs.size());
  // auto& keeps the constness of the source, which is what makes PlayingUrlOf copy or move.
  for (auto& o : outputs) urls.push_back(PlayingUrlOf(o));
  return urls;
}

template <class S>
StreamBaseInfo Head(S& s, const std::optional<std::string>& pid) {
  StreamBaseInfo h;
  h.id = Take(s.id);
  h.iarc = s.iarc;
  h.created_date = s.created_date;
  // Taken as it is, without OrEmpty, because the prices key is omitted when the list is empty.
  h.prices = Take(s.prices);
  h.groups = OrEmpty(s.groups);
  h.parts = OrEmpty(s.parts);
  h.meta = OrEmpty(s.meta);
  h.subtitles = OrEmpty(s.subtitles);
  h.pid = pid;
  return h;
}

template <class S>
ChannelInfo Channel(S& s, const std::optional<std::string>& pid) {
  ChannelInfo out;
  // Head has already emptied the id and lists of a mutable source, so the lines after it may use
  // only fields that Head does not touch.
  static_cast<StreamBaseInfo&>(out) = Head(s, pid);
  // The values follow EpgInfo's declaration order: id, urls, display_name, icon, description. Four
  // of them are strings, so swapping two would still compile.
  out.epg =
      EpgInfo{Take(s.tvg_id), Urls(s.output), Take(s.name), Take(s.tvg_logo), Take(s.description)};
  return out;
}

template <class S>
VodInfo Vod(S& vod, const std::optional<std::string>& pid) {
  VodInfo out;
  static_cast<StreamBaseInfo&>(out) = Head(vod, pid);
  // Some names change on the way: name becomes display_name and tvg_logo becomes icon.
  auto& m = out.vod;
  m.urls = Urls(vod.output);
  m.display_name = Take(vod.name);
  m.description = Take(vod.description);
  m.icon = Take(vod.tvg_logo);
  m.background_url = Take(vod.background_url);
  m.trailer_url = Take(vod.trailer_url);
  m.user_score = vod.user_score;
  m.prime_date = vod.prime_date;
  m.country = Take(vod.country);
  m.duration = vod.duration;
  m.genres = OrEmpty(vod.genres);
  m.directors = OrEmpty(vod.directors);
  m.cast = OrEmpty(vod.cast);
  m.production = OrEmpty(vod.production);
  return out;
}

template <class S>
SerialInfo Serial(S& s, const std::optional<std::string>& pid) {
  SerialInfo out;
  out.id = Take(s.id);
  out.name = Take(s.name);
  out.background_url = Take(s.background_url);
  out.trailer_url = Take(s.trailer_url);
  out.icon = Take(s.icon);
  out.iarc = s.iarc;
  // Unlike in Head, the lists are taken without MarkSet, so one that is unset in the source stays
  // unset.
  out.groups = Take(s.groups);
  out.description = Take(s.description);
  out.prime_date = s.prime_date;
  out.seasons = Take(s.seasons);
  out.created_date = s.created_date;
  out.user_score = s.user_score;
  out.country = Take(s.country);
  out.genres = Take(s.genres);
  out.directors = Take(s.directors);
  out.cast = Take(s.cast);
  out.production = Take(s.production);
  out.prices = Take(s.prices);
  out.pid = pid;
  return out;
}

}  // namespace

bool SerialInfo::ContainsSeason(std::string_view id) const { return Contains(seasons, id); }
bool SeasonInfo::ContainsEpisode(std::string_view id) const { return Contains(episodes, id); }

Result<OttPackageInfo> OttPackageInfo::DecodeJson(const boost::json::value& v) {
  auto p = rec::FromJsonValue<brivkit::player::PackagePublicFront>(v);
  if (!p) return platform::Fail(std::move(p.error()));
  OttPackageInfo out;
  // Assigns only the package base; the content lists and version stamps keep their defaults.
  static_cast<brivkit::player::PackagePublicFront&>(out) = std::move(*p);
  return out;
}

PlayingUrl MakePlayingUrlFromOutputUri(const brivkit::media::OutputUri& output) {
  return PlayingUrlOf(output);
}

ChannelInfo ToPlayer(const brivkit::front::StreamFront& stream,
                     const std::optional<std::string>& pid) {
  return Channel(stream, pid);
}
// A named rvalue reference is an lvalue, so Channel deduces a non-const source and Take moves from
// it. The const overload runs the same code and copies.
ChannelInfo ToPlayer(brivkit::front::StreamFront&& stream, const std::optional<std::string>& pid) {
  return Channel(stream, pid);
}

VodInfo ToPlayer(const brivkit::front::VodStreamFront& vod, const std::optional<std::string>& pid) {
  return Vod(vod, pid);
}
VodInfo ToPlayer(brivkit::front::VodStreamFront&& vod, const std::optional<std::string>& pid) {
  return Vod(vod, pid);
}

CatchupInfo ToPlayer(const brivkit::front::CatchupStreamFront& catchup,
                     const std::optional<std::string>& pid) {
  CatchupInfo out;
  // The channel part also carries pid, so only the time range is left to fill in.
  static_cast<ChannelInfo&>(out) = ToPlayer(catchup.ToStreamFront(), pid);
  out.start = catchup.start;
  out.stop = catchup.stop;
  return out;
}

SerialInfo ToPlayer(const brivkit::front::SerialFront& s, const std::optional<std::string>& pid) {
  return Serial(s, pid);
}
SerialInfo ToPlayer(brivkit::front::SerialFront&& s, const std::optional<std::string>& pid) {
  return Serial(s, pid);
}

}  // namespace brivkit_models::front::player
