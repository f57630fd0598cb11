/*
 * Turns coordinates from JSON or "lat,lng" text into a Location, prints them back as text, and
 * builds the placeholder answer for an address with no known place. The two inputs differ on
 * purpose of range: DecodeJson() clamps and wraps what it reads, while ParseFromString() keeps the
 * numbers as written. Text goes through std::from_chars and std::to_chars, which ignore the
 * locale, so the decimal separator stays a dot.
 */
#include "lib/quenkit/location/location.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lib/platform/record/json.h"

namespace quenkit::location {

using platform::Fail;
using platform::Result;

namespace {

std::string Shortest(double v) {
  // Fixed notation can be long: 5e-324 takes 326 characters. The buffer leaves room for that, so
  // r.ec is not tested.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<double> ParseDouble(std::string_view s) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked too:
  // "1x" is a syntax error.
  if (s.empty() || r.ptr != s.data() + s.size() || r.ec == std::errc::invalid_argument)
    return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", s));
  if (r.ec == std::errc::result_out_of_range)
    return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", s));
  return d;
}

}  // namespace

double WrapLongitude(double x) {
  // Returning early keeps in-range values exact; adding 360 below would round 1e-20 to 0.
  if (x >= -180 && x < 180) return x;
  // The inner fmod keeps the sign of x, and adding 360 makes it positive: -190 gives 170, while
  // 540 gives 180 and then -180 below.
  double r = std::fmod(std::fmod(x, 360) + 360, 360);  // NaN stays NaN; infinity becomes NaN
  if (r >= 180) r -= 360;
  return r;
}

Result<Location> Location::DecodeJson(const boost::json::value& v) {
  auto d = platform::record::DecodeFields<Location>(v);
  if (!d) return platform::Fail(d.error());
  // Presence is tested because the default 0 is itself a valid coordinate.
  if (!d->presence.Has("lat")) return Fail("lat field required in Location");
  if (!d->presence.Has("lng")) return Fail("lng field required in Location");
  Location out = d->value;
  if (out.latitude < -90) out.latitude = -90;
  if (out.latitude > 90) out.latitude = 90;
  out.longtitude = WrapLongitude(out.longtitude);
  return out;
}

std::string Location::String() const { return Shortest(latitude) + "," + Shortest(longtitude); }

Result<Location> ParseFromString(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
    return Fail(fmt::format("invalid location format '{}': expected 'lat,lng'", text));
  auto lat = ParseDouble(text.substr(0, comma));
  if (!lat)
    return Fail(fmt::format("failed to parse latitude from '{}': {}", text, lat.error().message()));
  auto lng = ParseDouble(text.substr(comma + 1));
  if (!lng)
    return Fail(
        fmt::format("failed to parse longitude from '{}': {}", text, lng.error().message()));
  return Location{*lat, *lng};
}

LocationInfo NewUnknownLocationInfo(const std::optional<std::vector<std::uint8_t>>& ip) {
  LocationInfo info;
  info.ip = "127.0.0.1";
  if (ip && (ip->size() == 4 || ip->size() == 16)) {
    char buf[INET6_ADDRSTRLEN];
    const std::vector<std::uint8_t>& b = *ip;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped IPv6 address is printed in dotted form from its last four bytes.
    if (b.size() == 4 || std::equal(kMapped, kMapped + 12, b.begin())) {
      const std::uint8_t* v4 = b.size() == 4 ? b.data() : b.data() + 12;
      if (inet_ntop(AF_INET, v4, buf, sizeof buf)) info.ip = buf;
    } else if (inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) {
      info.ip = buf;
    }
  }
  info.timestamp = std::chrono::system_clock::now();
  info.city = "Unknown";
  info.country = "UN";
  info.location = "0.0,0.0";
  return info;
}

}  // namespace quenkit::location
