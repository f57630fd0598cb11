// Series and seasons as a media node describes them, with their validating decoders.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit/media/stream.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit::front {

namespace rec = platform::record;
using media::SeasonId;
using media::SerialId;
using media::StreamId;

// A season without its id. The decoder demands name, background_url, trailer_url, icon, visible
// and season; description and episodes may be absent.
struct SeasonAddFront {
  std::string name;
  std::string trailer_url;
  std::string background_url;
  std::string icon;
  std::string description;
  // 0 is a valid number here as long as the key is present, so the default cannot tell a missing
  // season from a given 0.
  std::int64_t season = 0;
  // Absent episodes stay null and are written back as null, which is distinct from an empty list.
  rec::List<StreamId> episodes;
  bool visible = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SeasonAddFront::name, "name"),
                  rec::Field(&SeasonAddFront::trailer_url, "trailer_url"),
                  rec::Field(&SeasonAddFront::background_url, "background_url"),
                  rec::Field(&SeasonAddFront::icon, "icon"),
                  rec::Field(&SeasonAddFront::description, "description"),
                  rec::Field(&SeasonAddFront::season, "season"),
                  rec::Field(&SeasonAddFront::episodes, "episodes"),
                  rec::Field(&SeasonAddFront::visible, "visible"));
  // Put in front of field errors such as a wrong type. The missing-key errors of DecodeJson do not
  // carry it.
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal SeasonAddFront";
  static platform::Result<SeasonAddFront> DecodeJson(const boost::json::value& v);

  bool ContainsEpisode(std::string_view id) const;
  platform::Result<std::string> ToBytes() const;
};

// A stored season: the base fields plus its id and creation time. It has its own DecodeJson and
// ToBytes, which hide those of the base.
struct SeasonFront : SeasonAddFront {
  SeasonId id;
  // Optional when decoding and 0 if absent; a value of the wrong type still fails.
  quenkit::UtcTimeMsec created_date = 0;
  // The order here is the order of the written JSON: id, then the base fields, then created_date.
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SeasonFront::id, "id"), rec::EmbedBase<SeasonAddFront>(),
                  rec::Field(&SeasonFront::created_date, "created_date"));
  // The prefix is doubled on purpose. A bad base field gets it once from the base decode and once
  // from the wrapping in SeasonFront::DecodeJson, while text that is not JSON fails before that
  // decoder runs and takes it from here, so both read alike.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal SeasonAddFront: failed to unmarshal SeasonAddFront";
  static platform::Result<SeasonFront> DecodeJson(const boost::json::value& v);

  // Not virtual: called through a SeasonAddFront reference, the base version runs and leaves out
  // id and created_date.
  platform::Result<std::string> ToBytes() const;
};

// A series without its id. Required are name, background_url, trailer_url, icon, visible,
// prime_date and iarc; the other fields keep their defaults when absent.
struct SerialAddFront {
  std::string name;
  std::string trailer_url;
  std::string background_url;
  std::string icon;
  std::int64_t iarc = 0;
  // Kept and written back, unlike the groups in a season body.
  rec::List<std::string> groups;
  std::string description;
  quenkit::UtcTimeMsec prime_date = 0;
  rec::List<SeasonId> seasons;
  // Left out of the JSON when there are none, whereas the other lists are then written as null.
  // One price with an unknown currency fails the whole series.
  rec::List<PriceEntry> prices;
  bool visible = false;
  double user_score = 0;
  std::string country;
  rec::List<std::string> genres;
  rec::List<std::string> directors;
  rec::List<std::string> cast;
  rec::List<std::string> production;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&SerialAddFront::name, "name"),
      rec::Field(&SerialAddFront::trailer_url, "trailer_url"),
      rec::Field(&SerialAddFront::background_url, "background_url"),
      rec::Field(&SerialAddFront::icon, "icon"), rec::Field(&SerialAddFront::iarc, "iarc"),
      rec::Field(&SerialAddFront::groups, "groups"),
      rec::Field(&SerialAddFront::description, "description"),
      rec::Field(&SerialAddFront::prime_date, "prime_date"),
      rec::Field(&SerialAddFront::seasons, "seasons"),
      rec::Field(&SerialAddFront::prices, "prices", rec::kOmitEmpty),
      rec::Field(&SerialAddFront::visible, "visible"),
      rec::Field(&SerialAddFront::user_score, "user_score"),
      rec::Field(&SerialAddFront::country, "country"),
      rec::Field(&SerialAddFront::genres, "genres"),
      rec::Field(&SerialAddFront::directors, "directors"),
      rec::Field(&SerialAddFront::cast, "cast"),
      rec::Field(&SerialAddFront::production, "production"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal SerialAddFront";
  static platform::Result<SerialAddFront> DecodeJson(const boost::json::value& v);

  bool ContainsSeason(std::string_view id) const;
  platform::Result<std::string> ToBytes() const;
};

// A stored series, built on its base in the same way as SeasonFront.
struct SerialFront : SerialAddFront {
  SerialId id;
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SerialFront::id, "id"), rec::EmbedBase<SerialAddFront>(),
                  rec::Field(&SerialFront::created_date, "created_date"));
  // Doubled for the same reason as in SeasonFront, to match the wrapped errors of the base decode.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal SerialAddFront: failed to unmarshal SerialAddFront";
  static platform::Result<SerialFront> DecodeJson(const boost::json::value& v);

  // Hides the base version in the same way, so the static type decides whether id and created_date
  // are written.
  platform::Result<std::string> ToBytes() const;
};

}  // namespace brivkit::front
