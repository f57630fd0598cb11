/*
 * Checks that JSON input is normalised while plain text input is not, that both report exact error
 * messages, and that the unknown-place answer prints raw address bytes correctly. The tests need
 * no fixture, as the functions keep no state.
 */
#include "lib/quenkit/location/location.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/platform/record/json.h"

namespace quenkit::location {
namespace {

namespace rec = platform::record;

TEST(Location, DecodeNormalises) {
  struct Case {
    const char* body;
    double lat, lng;
  } cases[] = {{R"({"lat":95,"lng":190})", 90, -170}, {R"({"lat":-91,"lng":180})", -90, -180},
               {R"({"lat":1,"lng":540})", 1, -180},   {R"({"lat":1,"lng":-190})", 1, 170},
               {R"({"lat":1,"lng":-180})", 1, -180},  {R"({"lat":1.5,"lng":179.5})", 1.5, 179.5}};
  // The cases sit on both sides of each bound: 180 wraps to -180, but -180 stays, since the range
  // is half open.
  for (const auto& c : cases) {
    auto l = rec::FromJson<Location>(c.body);
    ASSERT_TRUE(l) << c.body;
    EXPECT_EQ(l->latitude, c.lat) << c.body;
    EXPECT_EQ(l->longtitude, c.lng) << c.body;
  }
  EXPECT_EQ(rec::FromJson<Location>(R"({"lng":1})").error().message(),
            "lat field required in Location");
  // A null value counts as absent, so it gives the same message as a missing key.
  EXPECT_EQ(rec::FromJson<Location>(R"({"lat":1,"lng":null})").error().message(),
            "lng field required in Location");
  EXPECT_TRUE(std::isnan(WrapLongitude(INFINITY)));
  EXPECT_TRUE(std::isnan(WrapLongitude(NAN)));
}

TEST(Location, ParseFromStringAndString) {
  // Both numbers are out of range and must come back unchanged; the JSON decoder would give 90 and
  // -170.
  auto l = ParseFromString("95,190");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->latitude, 95);
  EXPECT_EQ(l->longtitude, 190);
  EXPECT_EQ((Location{0.5, -1}).String(), "0.5,-1");
  // 1e-7 must be written out in full, without an exponent.
  EXPECT_EQ((Location{1e-7, 123456789.125}).String(), "0.0000001,123456789.125");
  EXPECT_EQ(ParseFromString("1,2,3").error().message(),
            "invalid location format '1,2,3': expected 'lat,lng'");
  EXPECT_EQ(
      ParseFromString("x,2").error().message(),
      "failed to parse latitude from 'x,2': strconv.ParseFloat: parsing \"x\": invalid syntax");
  // The blank after the comma belongs to the second part and makes it invalid.
  EXPECT_EQ(ParseFromString("1, 2").error().message(),
            "failed to parse longitude from '1, 2': strconv.ParseFloat: parsing \" 2\": invalid "
            "syntax");
  EXPECT_TRUE((Location{1, 2}).Equal(Location{1, 2}));
  EXPECT_FALSE((Location{NAN, 2}).Equal(Location{NAN, 2}));
}

TEST(LocationInfo, Unknown) {
  auto info = NewUnknownLocationInfo(std::nullopt);
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.country, "UN");
  EXPECT_EQ(info.city, "Unknown");
  EXPECT_EQ(info.location, "0.0,0.0");
  // The 0xff, 0xff pair after ten zero bytes marks a mapped IPv4 address, so only 10, 1, 2, 3 are
  // printed.
  std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(NewUnknownLocationInfo(mapped).ip, "10.1.2.3");
  std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(NewUnknownLocationInfo(v6).ip, "2001:db8::1");
}

}  // namespace
}  // namespace quenkit::location
