/*
 * Pins how season and series bodies are decoded, refused and written back. Tables of bodies run
 * through the JSON decoder and compare the complete error text, which fixes the order of the
 * checks as well as their wording. The round trips compare whole JSON texts, so field order and
 * the treatment of null, empty and omitted lists are covered too. Bodies are put together from a
 * shared list of valid members and whatever a case adds to it.
 */
#include "lib/brivkit/front/serial.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace brivkit::front {
namespace {

namespace rec = platform::record;

// The body is a std::string because it is assembled at run time. A null error means that decoding
// must succeed.
struct DecodeCase {
  const char* name;
  std::string body;
  const char* error;
};

// A JSON object from comma-separated members.
std::string Obj(std::string_view members) { return "{" + std::string(members) + "}"; }

// The smallest valid set of members, without braces so that a case can append to it, and without
// an id. Its empty trailer, season 0 and visible false show that these keys need to be present,
// not filled.
constexpr const char* kSeason =
    R"("name":"S1","trailer_url":"","background_url":"b","icon":"i","season":0,"visible":false)";

TEST(SeasonFront, Decode) {
  // Several bodies lack more than the key they are named after and so fix the order of the checks:
  // "no background" also has no visible or season, yet background is reported. The prefixes tell
  // the stages apart. A malformed groups list fails in the base decode and carries the base prefix
  // twice, a missing base key carries it once, a bad created_date has the SeasonFront prefix, and
  // a missing id has none.
  const DecodeCase cases[] = {
      {"add form with empty values", Obj(std::string(kSeason) + R"(,"id":"")"), nullptr},
      {"no id", Obj(kSeason), "id field required"},
      {"null id", Obj(std::string(kSeason) + R"(,"id":null)"), "id field required"},
      {"no name", Obj(R"("id":"x","trailer_url":"","background_url":"b","icon":"i")"),
       "failed to unmarshal SeasonAddFront: name is required"},
      {"blank name", Obj(R"("id":"x","name":" \t")"),
       "failed to unmarshal SeasonAddFront: name cannot be empty or whitespace only"},
      {"no background", Obj(R"("id":"x","name":"n","trailer_url":"","icon":"i")"),
       "failed to unmarshal SeasonAddFront: background can't be empty"},
      {"no trailer", Obj(R"("id":"x","name":"n","background_url":"")"),
       "failed to unmarshal SeasonAddFront: trailer_url can't be empty"},
      {"no icon", Obj(R"("id":"x","name":"n","background_url":"","trailer_url":"")"),
       "failed to unmarshal SeasonAddFront: icon can't be empty"},
      {"no visible",
       Obj(R"("id":"x","name":"n","background_url":"","trailer_url":"","icon":"","season":1)"),
       "failed to unmarshal SeasonAddFront: visible can't be empty"},
      {"no season",
       Obj(R"("id":"x","name":"n","background_url":"","trailer_url":"","icon":"","visible":true)"),
       "failed to unmarshal SeasonAddFront: season can't be empty"},
      {"groups read and dropped", Obj(std::string(kSeason) + R"(,"id":"x","groups":["a"])"),
       nullptr},
      {"malformed groups", Obj(std::string(kSeason) + R"(,"id":"x","groups":"a")"),
       "failed to unmarshal SeasonAddFront: failed to unmarshal SeasonAddFront: groups: expected "
       "an array, got string"},
      {"bad created_date", Obj(std::string(kSeason) + R"(,"id":"x","created_date":"1")"),
       "failed to unmarshal SeasonFront: created_date: expected a number, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rec::FromJson<SeasonFront>(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // Text that is not JSON never reaches SeasonFront::DecodeJson, so the doubled prefix comes from
  // kJsonParsePrefix. Only the beginning is compared, which leaves the parser's own wording open.
  auto text = rec::FromJson<SeasonFront>("{");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message().rfind(
                "failed to unmarshal SeasonAddFront: failed to unmarshal SeasonAddFront: ", 0),
            0u);
}

TEST(SeasonFront, RoundTripAndDefaults) {
  // The groups are accepted here and must be gone from the written text below.
  auto r = rec::FromJson<SeasonFront>(Obj(std::string(kSeason) + R"(,"id":"x","groups":["g"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created_date, 0);
  // The key was absent, so the list is null rather than empty and is written as null.
  EXPECT_TRUE(r->episodes.IsNull());
  EXPECT_EQ(*r->ToBytes(),
            R"({"id":"x","name":"S1","trailer_url":"","background_url":"b","icon":"i",)"
            R"("description":"","season":0,"episodes":null,"visible":false,"created_date":0})");
  const std::string full =
      R"({"id":"x","name":"S1","trailer_url":"t","background_url":"b","icon":"i",)"
      R"("description":"d","season":2,"episodes":["e1","e2"],"visible":true,)"
      R"("created_date":1700000000000})";
  auto f = rec::FromJson<SeasonFront>(full);
  ASSERT_TRUE(f);
  // The input is written in the order of kFields and without spaces, so it can be compared byte
  // for byte.
  EXPECT_EQ(*f->ToBytes(), full);
  EXPECT_TRUE(f->ContainsEpisode("e2"));
  EXPECT_FALSE(f->ContainsEpisode("E2"));
}

// The required members of a series, again without braces and id, with empty texts, 0 and false
// where the decoder allows them.
constexpr const char* kSerial =
    R"("name":"Show","trailer_url":"","background_url":"","icon":"","iarc":0,"prime_date":0,)"
    R"("visible":false)";

TEST(SerialFront, Decode) {
  // Visible is checked before prime_date and prime_date before iarc, and the three bodies that
  // lack them pin this. The bad currency sits inside the prices list, yet its message names
  // neither the list nor the field; it just gains the series prefix twice, once from the field
  // decode and once from the wrapping.
  const DecodeCase cases[] = {
      {"minimal", Obj(std::string(kSerial) + R"(,"id":"")"), nullptr},
      {"no id", Obj(kSerial), "id field required"},
      {"no visible and no prime date",
       Obj(R"("id":"x","name":"n","trailer_url":"","background_url":"","icon":"","iarc":1)"),
       "failed to unmarshal SerialAddFront: visible can't be empty"},
      {"no prime date",
       Obj(R"("id":"x","name":"n","trailer_url":"","background_url":"","icon":"","visible":true)"),
       "failed to unmarshal SerialAddFront: prime date can't be empty"},
      {"no iarc",
       Obj(R"("id":"x","name":"n","trailer_url":"","background_url":"","icon":"","visible":true,)"
           R"("prime_date":5)"),
       "failed to unmarshal SerialAddFront: IARC can't be empty"},
      {"bad currency", Obj(std::string(kSerial) + R"(,"id":"x","prices":[{"currency":"usd"}])"),
       "failed to unmarshal SerialAddFront: failed to unmarshal SerialAddFront: invalid currency: "
       R"("usd" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN))"},
      {"blank name", Obj(R"("id":"x","name":"  ")"),
       "failed to unmarshal SerialAddFront: name cannot be empty or whitespace only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rec::FromJson<SerialFront>(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(SerialFront, RoundTrip) {
  auto bare = rec::FromJson<SerialFront>(Obj(std::string(kSerial) + R"(,"id":"x")"));
  ASSERT_TRUE(bare);
  // Prices are missing from the expected text because an unset list is omitted there, while
  // groups, seasons, genres and the rest appear as null.
  EXPECT_EQ(*bare->ToBytes(),
            R"({"id":"x","name":"Show","trailer_url":"","background_url":"","icon":"","iarc":0,)"
            R"("groups":null,"description":"","prime_date":0,"seasons":null,"visible":false,)"
            R"("user_score":0,"country":"","genres":null,"directors":null,"cast":null,)"
            R"("production":null,"created_date":0})");
  // The empty genres list has to come back as [] and not as null. The fractions 4.5 and 7.25 are
  // exact in binary, so they print just as they were read.
  const std::string full =
      R"({"id":"x","name":"Show","trailer_url":"t","background_url":"b","icon":"i","iarc":16,)"
      R"("groups":["g"],"description":"d","prime_date":1,"seasons":["s1"],)"
      R"("prices":[{"amount":4.5,"type":1,"currency":"EUR","provider":0}],"visible":true,)"
      R"("user_score":7.25,"country":"FR","genres":[],"directors":["a"],"cast":["b"],)"
      R"("production":["c"],"created_date":2})";
  auto f = rec::FromJson<SerialFront>(full);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f->ToBytes(), full);
  // Looks up season ids in the series itself; the seasons they name are not needed.
  EXPECT_TRUE(f->ContainsSeason("s1"));
  EXPECT_FALSE(f->ContainsSeason("s2"));
}

}  // namespace
}  // namespace brivkit::front
