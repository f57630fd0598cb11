// A geographic point and the answer of an IP-geolocation lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace quenkit::location {

struct Location {
  double latitude = 0;
  double longtitude = 0;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&Location::latitude, "lat"),
                               platform::record::Field(&Location::longtitude, "lng"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Location";
  // Both keys required; the latitude is clamped to [-90, 90] and the longitude wrapped into
  // [-180, 180).
  static platform::Result<Location> DecodeJson(const boost::json::value& v);

  // Floating-point equality of both coordinates (NaN is never equal).
  bool Equal(const Location& o) const {
    return latitude == o.latitude && longtitude == o.longtitude;
  }
  // "lat,lng", each the shortest decimal that reads back to the same number, no exponent.
  std::string String() const;
};

// "lat,lng" as parsed: no clamping, no wrapping, no blanks allowed.
platform::Result<Location> ParseFromString(std::string_view text);

// The longitude rule of the JSON decoder.
double WrapLongitude(double x);

// The answer of an IP lookup (memory only).
struct LocationInfo {
  std::string ip;
  std::chrono::system_clock::time_point timestamp;
  std::string location;  // "lat,lng"
  std::string city;
  std::string country;  // two-letter code
};

// For an address whose place is unknown. `ip` holds the raw address (4 or 16 bytes); without
// one the IP is "127.0.0.1".
LocationInfo NewUnknownLocationInfo(const std::optional<std::vector<std::uint8_t>>& ip);

}  // namespace quenkit::location
