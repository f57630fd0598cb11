// The public face of a package: what the apps, the portal, the public service information and
// the panel's package forms show of it, without the media node, its credentials or the
// panel-only switches. The panel's package forms and the player's package record embed these,
// so their keys appear at the top level of those forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/price.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/location/location.h"
#include "lib/quenkit/types.h"

namespace brivkit::player {

namespace rec = platform::record;

// The part a provider enters when adding a package.
struct PackageAddPublicFront {
  std::string name;
  std::string description;
  std::string background_url;
  // None: the package is free. Written [] unless Reset(): the made-up packages of the IPTV
  // form carry null.
  rec::List<front::PriceEntry> prices = rec::List<front::PriceEntry>::Empty();
  std::optional<quenkit::location::Location> location;
  bool public_sso = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PackageAddPublicFront::name, "name"),
                  rec::Field(&PackageAddPublicFront::description, "description"),
                  rec::Field(&PackageAddPublicFront::background_url, "background_url"),
                  rec::Field(&PackageAddPublicFront::prices, "prices"),
                  rec::Field(&PackageAddPublicFront::location, "location", rec::kOmitEmpty),
                  rec::Field(&PackageAddPublicFront::public_sso, "public_sso"));
  static constexpr std::string_view kJsonParsePrefix = "invalid PackageAddPublicFront JSON";
  static platform::Result<PackageAddPublicFront> DecodeJson(const boost::json::value& v);

  bool IsPaid() const { return !prices.empty(); }
};

// A stored package's public part: its id and creation date around the add part.
struct PackagePublicFront : PackageAddPublicFront {
  std::string id;  // 24 hex characters when made from a stored package
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&PackagePublicFront::id, "id"), rec::EmbedBase<PackageAddPublicFront>(),
      rec::Field(&PackagePublicFront::created_date, "created_date"));
  static constexpr std::string_view kJsonParsePrefix = "invalid PackagePublicFront JSON";
  static platform::Result<PackagePublicFront> DecodeJson(const boost::json::value& v);

  platform::Result<std::string> ToBytes() const;
};

}  // namespace brivkit::player
