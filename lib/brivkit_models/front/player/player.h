// The records the player apps, the portal and the panel's viewing lists get for channels, films
// and episodes, catch-ups, series and seasons: ready-to-play addresses, the package the item
// came from, and the subscriber's own state for it (filled by the handlers), plus the
// converters that build them from a media node's forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit/front/serial.h"
#include "lib/brivkit/front/stream.h"
#include "lib/brivkit/media/stream.h"
#include "lib/brivkit/player/package.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_models::front::player {

namespace rec = platform::record;
using brivkit::media::SeasonId;
using brivkit::media::SerialId;
using brivkit::media::StreamId;

enum class PlayingUrlType : std::int64_t {
  kUrl = 0,     // an ordinary playback URL
  kWebRTC = 1,  // a WebRTC output announced with WHIP properties
};

struct PlayingUrl {
  std::string url;
  PlayingUrlType type = PlayingUrlType::kUrl;
  std::optional<brivkit::media::DRMProp> drm;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PlayingUrl::url, "url"), rec::Field(&PlayingUrl::type, "type"),
                  rec::Field(&PlayingUrl::drm, "drm", rec::kOmitEmpty));
};

// The common head of channels, films and catch-ups; never sent alone.
struct StreamBaseInfo {
  StreamId id;
  rec::List<std::string> groups;
  std::int64_t iarc = 0;
  rec::List<StreamId> parts;
  rec::List<brivkit::front::MetaURL> meta;
  rec::List<brivkit::front::Subtitle> subtitles;
  quenkit::UtcTimeMsec created_date = 0;
  rec::List<brivkit::front::PriceEntry> prices;
  std::optional<std::string> pid;  // the package the item was served from
  bool favorite = false;
  quenkit::UtcTimeMsec recent = 0;  // 0: never watched
  quenkit::DurationMsec interrupt_time = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&StreamBaseInfo::id, "id"), rec::Field(&StreamBaseInfo::groups, "groups"),
      rec::Field(&StreamBaseInfo::iarc, "iarc"), rec::Field(&StreamBaseInfo::parts, "parts"),
      rec::Field(&StreamBaseInfo::meta, "meta"),
      rec::Field(&StreamBaseInfo::subtitles, "subtitles"),
      rec::Field(&StreamBaseInfo::created_date, "created_date"),
      rec::Field(&StreamBaseInfo::prices, "prices", rec::kOmitEmpty),
      rec::Field(&StreamBaseInfo::pid, "pid", rec::kOmitEmpty),
      rec::Field(&StreamBaseInfo::favorite, "favorite"),
      rec::Field(&StreamBaseInfo::recent, "recent"),
      rec::Field(&StreamBaseInfo::interrupt_time, "interrupt_time"));
};

// A channel's guide and playback part.
struct EpgInfo {
  std::string id;  // programme-guide channel id
  rec::List<PlayingUrl> urls;
  std::string display_name;
  std::string icon;
  std::string description;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&EpgInfo::id, "id"), rec::Field(&EpgInfo::urls, "urls"),
      rec::Field(&EpgInfo::display_name, "display_name"), rec::Field(&EpgInfo::icon, "icon"),
      rec::Field(&EpgInfo::description, "description"));
};

// A film's or episode's playback and catalogue part.
struct MovieInfo {
  rec::List<PlayingUrl> urls;
  std::string display_name;
  std::string description;
  std::string icon;
  std::string background_url;
  std::string trailer_url;
  double user_score = 0;
  quenkit::UtcTimeMsec prime_date = 0;
  std::string country;
  rec::List<std::string> genres;
  rec::List<std::string> directors;
  rec::List<std::string> cast;
  rec::List<std::string> production;
  quenkit::DurationMsec duration = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&MovieInfo::urls, "urls"), rec::Field(&MovieInfo::display_name, "display_name"),
      rec::Field(&MovieInfo::description, "description"), rec::Field(&MovieInfo::icon, "icon"),
      rec::Field(&MovieInfo::background_url, "background_url"),
      rec::Field(&MovieInfo::trailer_url, "trailer_url"),
      rec::Field(&MovieInfo::user_score, "user_score"),
      rec::Field(&MovieInfo::prime_date, "prime_date"), rec::Field(&MovieInfo::country, "country"),
      rec::Field(&MovieInfo::genres, "genres"), rec::Field(&MovieInfo::directors, "directors"),
      rec::Field(&MovieInfo::cast, "cast"), rec::Field(&MovieInfo::production, "production"),
      rec::Field(&MovieInfo::duration, "duration"));
};

// The short form of any item.
struct NameIcon {
  std::string id;
  std::string name;
  std::string icon;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&NameIcon::id, "id"), rec::Field(&NameIcon::name, "name"),
                  rec::Field(&NameIcon::icon, "icon"));
};

struct ChannelInfo : StreamBaseInfo {
  EpgInfo epg;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<StreamBaseInfo>(), rec::Field(&ChannelInfo::epg, "epg"));
  NameIcon ToNameIcon() const { return {id, epg.display_name, epg.icon}; }
};

struct VodInfo : StreamBaseInfo {
  MovieInfo vod;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<StreamBaseInfo>(), rec::Field(&VodInfo::vod, "vod"));
  NameIcon ToNameIcon() const { return {id, vod.display_name, vod.icon}; }
};

struct CatchupInfo : ChannelInfo {
  quenkit::UtcTimeMsec start = 0;
  quenkit::UtcTimeMsec stop = 0;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<ChannelInfo>(), rec::Field(&CatchupInfo::start, "start"),
                  rec::Field(&CatchupInfo::stop, "stop"));
};

// A series for players. Unlike the node's forms, background_url comes before trailer_url.
struct SerialInfo {
  SerialId id;
  std::string name;
  std::string background_url;
  std::string trailer_url;
  std::string icon;
  std::int64_t iarc = 0;
  rec::List<std::string> groups;
  std::string description;
  quenkit::UtcTimeMsec prime_date = 0;
  rec::List<SeasonId> seasons;
  quenkit::UtcTimeMsec created_date = 0;
  double user_score = 0;
  std::string country;
  rec::List<std::string> genres;
  rec::List<std::string> directors;
  rec::List<std::string> cast;
  rec::List<std::string> production;
  rec::List<brivkit::front::PriceEntry> prices;
  std::optional<std::string> pid;
  bool favorite = false;
  quenkit::UtcTimeMsec recent = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&SerialInfo::id, "id"), rec::Field(&SerialInfo::name, "name"),
      rec::Field(&SerialInfo::background_url, "background_url"),
      rec::Field(&SerialInfo::trailer_url, "trailer_url"), rec::Field(&SerialInfo::icon, "icon"),
      rec::Field(&SerialInfo::iarc, "iarc"), rec::Field(&SerialInfo::groups, "groups"),
      rec::Field(&SerialInfo::description, "description"),
      rec::Field(&SerialInfo::prime_date, "prime_date"),
      rec::Field(&SerialInfo::seasons, "seasons"),
      rec::Field(&SerialInfo::created_date, "created_date"),
      rec::Field(&SerialInfo::user_score, "user_score"),
      rec::Field(&SerialInfo::country, "country"), rec::Field(&SerialInfo::genres, "genres"),
      rec::Field(&SerialInfo::directors, "directors"), rec::Field(&SerialInfo::cast, "cast"),
      rec::Field(&SerialInfo::production, "production"),
      rec::Field(&SerialInfo::prices, "prices", rec::kOmitEmpty),
      rec::Field(&SerialInfo::pid, "pid", rec::kOmitEmpty),
      rec::Field(&SerialInfo::favorite, "favorite"), rec::Field(&SerialInfo::recent, "recent"));

  bool ContainsSeason(std::string_view id) const;
  NameIcon ToNameIcon() const { return {id, name, icon}; }
};

// A season for players.
struct SeasonInfo {
  SeasonId id;
  std::string name;
  std::string background_url;
  std::string trailer_url;
  std::string icon;
  std::string description;
  std::int64_t season = 0;
  rec::List<StreamId> episodes;
  quenkit::UtcTimeMsec created_date = 0;
  std::optional<std::string> pid;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&SeasonInfo::id, "id"), rec::Field(&SeasonInfo::name, "name"),
      rec::Field(&SeasonInfo::background_url, "background_url"),
      rec::Field(&SeasonInfo::trailer_url, "trailer_url"), rec::Field(&SeasonInfo::icon, "icon"),
      rec::Field(&SeasonInfo::description, "description"),
      rec::Field(&SeasonInfo::season, "season"), rec::Field(&SeasonInfo::episodes, "episodes"),
      rec::Field(&SeasonInfo::created_date, "created_date"),
      rec::Field(&SeasonInfo::pid, "pid", rec::kOmitEmpty));

  bool ContainsEpisode(std::string_view id) const;
  NameIcon ToNameIcon() const { return {id, name, icon}; }
};

// A package with its content lists and the node's version stamps of them.
struct OttPackageInfo : brivkit::player::PackagePublicFront {
  rec::List<ChannelInfo> streams;
  rec::List<VodInfo> vods;
  rec::List<SerialInfo> serials;
  quenkit::UtcTimeMsec streams_version = 0;
  quenkit::UtcTimeMsec vods_version = 0;
  quenkit::UtcTimeMsec serials_version = 0;
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<brivkit::player::PackagePublicFront>(),
      rec::Field(&OttPackageInfo::streams, "streams"), rec::Field(&OttPackageInfo::vods, "vods"),
      rec::Field(&OttPackageInfo::serials, "serials"),
      rec::Field(&OttPackageInfo::streams_version, "streams_version"),
      rec::Field(&OttPackageInfo::vods_version, "vods_version"),
      rec::Field(&OttPackageInfo::serials_version, "serials_version"));
  static constexpr std::string_view kJsonParsePrefix =
      brivkit::player::PackagePublicFront::kJsonParsePrefix;
  // The package decoder: only the package part is read; the lists stay unset.
  static platform::Result<OttPackageInfo> DecodeJson(const boost::json::value& v);

  bool IsPaid() const { return !prices.empty(); }
};

// --- converters ------------------------------------------------------------------------------

// A WHIP output plays as itself (type 1); a CDN77 output as its signed link (the plain address
// when no link can be made); anything else as its address with its DRM settings.
PlayingUrl MakePlayingUrlFromOutputUri(const brivkit::media::OutputUri& output);

// Each converter copies from a const source and moves the strings and lists out of a temporary
// (std::move(page->vods[i]) when the page is not used afterwards).
ChannelInfo ToPlayer(const brivkit::front::StreamFront& stream,
                     const std::optional<std::string>& pid);
ChannelInfo ToPlayer(brivkit::front::StreamFront&& stream, const std::optional<std::string>& pid);
VodInfo ToPlayer(const brivkit::front::VodStreamFront& vod, const std::optional<std::string>& pid);
VodInfo ToPlayer(brivkit::front::VodStreamFront&& vod, const std::optional<std::string>& pid);
CatchupInfo ToPlayer(const brivkit::front::CatchupStreamFront& catchup,
                     const std::optional<std::string>& pid);
SerialInfo ToPlayer(const brivkit::front::SerialFront& serial,
                    const std::optional<std::string>& pid);
SerialInfo ToPlayer(brivkit::front::SerialFront&& serial, const std::optional<std::string>& pid);

}  // namespace brivkit_models::front::player
