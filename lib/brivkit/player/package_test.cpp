/*
 * Pins down how the two package decoders answer valid, incomplete and mistyped JSON, and the exact
 * text ToBytes writes. The decoder tables start from a valid base object, edit its keys with With,
 * and go through RunCases, which compares error texts. Checks on decoded values and a round trip
 * through ToBytes stand outside the tables.
 */
#include "lib/brivkit/player/package.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/record/json.h"

namespace brivkit::player {
namespace {

namespace rec = platform::record;
using Edit = std::pair<std::string, std::optional<boost::json::value>>;

// An edit with a value sets or adds that key; one with std::nullopt erases it, and erasing an
// absent key does nothing. The base must be a JSON object, since as_object throws on another kind.
std::string With(std::string_view base, std::vector<Edit> edits) {
  auto obj = boost::json::parse(base).as_object();
  for (auto& [k, v] : edits) {
    if (v)
      obj[k] = *v;
    else
      obj.erase(k);
  }
  return boost::json::serialize(obj);
}

struct Case {
  std::string body;
  const char* error;  // nullptr: decodes; a trailing "*" matches a prefix
};

template <class T>
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = rec::FromJson<T>(c.body);
    if (c.error == nullptr) {
      // The streamed text is evaluated when the check has failed, so error() is not called on a
      // decoded value.
      EXPECT_TRUE(d.has_value()) << d.error().message();
      continue;
    }
    // A failed ASSERT returns from RunCases alone: the rest of the table is skipped, but the
    // calling test goes on.
    ASSERT_FALSE(d.has_value()) << c.error;
    std::string_view want = c.error;
    // back() needs at least one character, so an expected text must not be empty.
    if (want.back() == '*') {
      want.remove_suffix(1);
      EXPECT_EQ(d.error().message().substr(0, want.size()), want) << d.error().message();
    } else {
      EXPECT_EQ(d.error().message(), want);
    }
  }
}

// Holds the required keys with both other texts empty and the flag false, so the unedited row
// shows that these pass.
constexpr std::string_view kAdd =
    R"({"name":"Sport","description":"","background_url":"","public_sso":false})";
constexpr std::string_view kPublic =
    R"({"id":"","name":"Sport","description":"d","background_url":"b","public_sso":true})";
// Writes a JSON null into a key, where std::nullopt in an edit would remove the key.
const boost::json::value kNull = nullptr;

TEST(PackageAddPublicFrontTest, Decoder) {
  // Missing keys and a blank name give the bare text of the checks, while wrong types and bad
  // nested values carry the type's JSON prefix.
  RunCases<PackageAddPublicFront>({
      {std::string(kAdd), nullptr},
      {With(kAdd, {{"name", std::nullopt}}), "package name is required"},
      {With(kAdd, {{"name", "   "}}), "package name cannot be empty or whitespace only"},
      {With(kAdd, {{"description", std::nullopt}}), "package description is required"},
      {With(kAdd, {{"background_url", kNull}}), "package background URL is required"},
      {With(kAdd, {{"public_sso", std::nullopt}}), "package public_sso is required"},
      {With(kAdd, {{"public_sso", "no"}}),
       "invalid PackageAddPublicFront JSON: public_sso: expected a boolean, got string"},
      {With(kAdd, {{"prices", boost::json::parse(R"([{"amount":1,"currency":"usd"}])")}}),
       "invalid PackageAddPublicFront JSON: invalid currency: \"usd\" *"},
      {With(kAdd, {{"location", boost::json::parse(R"({"lat":1})")}}),
       "invalid PackageAddPublicFront JSON: lng field required in Location"},
      {"{", "invalid PackageAddPublicFront JSON: *"},
  });
  auto f = rec::FromJson<PackageAddPublicFront>(With(kAdd, {{"name", " Sport"}})).value();
  EXPECT_EQ(f.name, " Sport");  // not trimmed
  EXPECT_TRUE(f.prices.empty());
  EXPECT_FALSE(f.IsPaid());
  EXPECT_FALSE(f.location.has_value());
  auto null_prices = rec::FromJson<PackageAddPublicFront>(With(kAdd, {{"prices", kNull}}));
  ASSERT_TRUE(null_prices.has_value());
  EXPECT_TRUE(null_prices->prices.empty());
  auto paid = rec::FromJson<PackageAddPublicFront>(
                  With(kAdd, {{"prices", boost::json::parse(R"([{"amount":2.5,"type":1,)"
                                                            R"("currency":"EUR","provider":1}])")},
                              {"location", boost::json::parse(R"({"lat":95,"lng":190})")}}))
                  .value();
  // IsPaid looks at whether there are entries, not at their amounts.
  EXPECT_TRUE(paid.IsPaid());
  EXPECT_EQ(paid.prices[0].currency.code, "EUR");
  ASSERT_TRUE(paid.location.has_value());
  EXPECT_EQ(paid.location->latitude, 90);  // normalised by the Location decoder
}

TEST(PackagePublicFrontTest, Decoder) {
  // The rows with two keys removed fix the order of the checks: name before id, id before
  // description.
  RunCases<PackagePublicFront>({
      {std::string(kPublic), nullptr},  // an empty id passes
      {With(kPublic, {{"id", std::nullopt}}), "package ID is required"},
      {With(kPublic, {{"id", std::nullopt}, {"name", std::nullopt}}), "package name is required"},
      {With(kPublic, {{"id", std::nullopt}, {"description", std::nullopt}}),
       "package ID is required"},
      {With(kPublic, {{"description", std::nullopt}}), "package description is required"},
      {With(kPublic, {{"public_sso", std::nullopt}}), "package public_sso is required"},
      {With(kPublic, {{"created_date", -1.5}}), "invalid PackagePublicFront JSON: created_date: *"},
  });
  auto f = rec::FromJson<PackagePublicFront>(kPublic).value();
  EXPECT_EQ(f.created_date, 0);
  EXPECT_TRUE(f.public_sso);
}

TEST(PackagePublicFrontTest, ToBytesKeysInOrder) {
  PackagePublicFront f;
  f.id = "0123456789abcdef01234567";
  f.name = "Sport";
  f.created_date = 5;
  // An unset location leaves its key out, whereas an empty price list is written as [].
  EXPECT_EQ(f.ToBytes().value(),
            R"({"id":"0123456789abcdef01234567","name":"Sport","description":"",)"
            R"("background_url":"","prices":[],"public_sso":false,"created_date":5})");
  f.location = quenkit::location::Location{0.5, -1};
  f.prices = {
      front::PriceEntry{9.99, front::PriceType::kMonth, "USD", front::PaymentProvider::kStripe}};
  // Enums go out as numbers: kMonth as 1, kStripe as 0.
  EXPECT_EQ(f.ToBytes().value(),
            R"({"id":"0123456789abcdef01234567","name":"Sport","description":"",)"
            R"("background_url":"","prices":[{"amount":9.99,"type":1,"currency":"USD",)"
            R"("provider":0}],"location":{"lat":0.5,"lng":-1},"public_sso":false,)"
            R"("created_date":5})");
  // Compares the two texts, so a written field lost in decoding shows up as a difference.
  auto back = rec::FromJson<PackagePublicFront>(f.ToBytes().value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->ToBytes().value(), f.ToBytes().value());
}

}  // namespace
}  // namespace brivkit::player
