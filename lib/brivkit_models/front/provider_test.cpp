/*
 * Pins the accepted bodies and exact error messages of the provider decoders, and the key order
 * when a provider is written. The tables start from a valid body and change one or two keys per
 * row, so a message can be traced to a single rule or to the order of two rules. Prefixes matter
 * as well: they show which of the two decoding passes failed.
 */
#include "lib/brivkit_models/front/provider.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/front/test_util.h"
#include "lib/platform/record/json.h"

namespace brivkit_models::front {
namespace {

using boost::json::value;
using testing::RunDecodeCases;
using testing::With;
namespace rec = platform::record;

// Has all that the strict decoder asks for. Type 2 is kReseller, which the add test relies on.
constexpr std::string_view kSignUp =
    R"({"email":"op@example.com","first_name":"O","last_name":"P","password":"pw",)"
    R"("country":"LV","language":"lv","credits":10,"type":2,"status":0})";
// Carries no password, which the provider and edit decoders accept.
constexpr std::string_view kProvider =
    R"({"email":"op@example.com","first_name":"O","last_name":"P",)"
    R"("country":"LV","language":"lv","credits":10,"type":2,"status":0,)"
    R"("created_date":5,"id":"0123456789abcdef01234567","credits_remaining":4})";
// A JSON null, as opposed to the std::nullopt used in other rows; both must be treated as a
// missing key.
const value kNull = nullptr;

TEST(ProviderSignUpTest, Decoder) {
  // A null message means that the body must decode, and a closing * leaves the rest of the text
  // open. Zero credits and an empty first name pass because only presence is checked, while -5
  // already fails when the unsigned field is read, before the required-key checks.
  RunDecodeCases<ProviderSignUp>({
      {std::string(kSignUp), nullptr},
      {With(kSignUp, {{"email", std::nullopt}}), "provider email is required"},
      {With(kSignUp, {{"email", "\t"}}), "provider email cannot be empty"},
      {With(kSignUp, {{"email", "op@"}}), "invalid provider email format: *"},
      {With(kSignUp, {{"email", "Op <op@example.com>"}}), nullptr},
      {With(kSignUp, {{"password", kNull}}), "provider password is required"},
      {With(kSignUp, {{"password", ""}}), "provider password cannot be empty"},
      {With(kSignUp, {{"first_name", std::nullopt}}), "provider first name is required"},
      {With(kSignUp, {{"last_name", std::nullopt}}), "provider last name is required"},
      {With(kSignUp, {{"country", std::nullopt}}), "provider country is required"},
      {With(kSignUp, {{"language", std::nullopt}}), "provider language is required"},
      {With(kSignUp, {{"type", std::nullopt}}), "provider type is required"},
      {With(kSignUp, {{"status", kNull}}), "provider status is required"},
      {With(kSignUp, {{"credits", std::nullopt}}), "provider credits are required"},
      {With(kSignUp, {{"credits", 0}, {"first_name", ""}}), nullptr},
      {With(kSignUp, {{"credits", -5}}),
       "invalid ProviderSignUpFront JSON: credits: number -5 out of range"},
      // created_date and owner are read (type-checked) by the sign-up step, then ignored.
      {With(kSignUp, {{"owner", 1}}),
       "invalid ProviderSignUpFront JSON: owner: expected a string, got number"},
      {With(kSignUp, {{"created_date", "x"}}),
       "invalid ProviderSignUpFront JSON: created_date: expected a number, got string"},
  });
}

TEST(ProviderAddTest, Decoder) {
  // The type error gets its two prefixes by wrapping the sign-up error. The body "{" never reaches
  // the decoder, so its equal prefix has to come from kJsonParsePrefix, and the two must be kept
  // in step.
  RunDecodeCases<ProviderAdd>({
      {std::string(kSignUp), nullptr},
      {With(kSignUp, {{"password", std::nullopt}}),
       "invalid ProviderAddFront JSON: provider password is required"},
      {With(kSignUp, {{"type", "admin"}}),
       "invalid ProviderAddFront JSON: invalid ProviderSignUpFront JSON: type: expected a "
       "number, got string"},
      {"{", "invalid ProviderAddFront JSON: invalid ProviderSignUpFront JSON: *"},
  });
  auto a = rec::FromJson<ProviderAdd>(With(kSignUp, {{"owner", "p0"}})).value();
  EXPECT_EQ(a.owner, "p0");
  EXPECT_EQ(a.type, ProviderType::kReseller);
  // The owner is optional and stays unset, not empty, when the body has none.
  EXPECT_FALSE(rec::FromJson<ProviderAdd>(kSignUp)->owner.has_value());
}

TEST(ProviderTest, DecodersOfProviderAndEditDifferInOrder) {
  // A missing email fails in the sign-up pass and is wrapped, the plain "is required" messages
  // come after the second pass without a prefix, and -1 for credits_remaining is caught by the
  // second pass, hence "request JSON". The row without id and created_date fixes which is checked
  // first.
  RunDecodeCases<Provider>({
      {std::string(kProvider), nullptr},
      {With(kProvider, {{"password", ""}}), nullptr},  // no password rule
      {With(kProvider, {{"email", std::nullopt}}),
       "invalid Provider JSON: provider email is required"},
      {With(kProvider, {{"id", std::nullopt}, {"created_date", std::nullopt}}),
       "provider ID is required"},
      {With(kProvider, {{"created_date", std::nullopt}}), "provider created_date is required"},
      {With(kProvider, {{"credits_remaining", kNull}}), "provider credits remaining is required"},
      {With(kProvider, {{"credits_remaining", -1}}),
       "invalid Provider request JSON: credits_remaining: number -1 out of range"},
  });
  // The same pair of missing keys must name created_date here, the reverse of the table above.
  RunDecodeCases<ProviderEdit>({
      {std::string(kProvider), nullptr},
      {With(kProvider, {{"email", std::nullopt}}),
       "invalid ProviderEdit JSON: provider email is required"},
      {With(kProvider, {{"id", std::nullopt}, {"created_date", std::nullopt}}),
       "provider created_date is required"},
      {With(kProvider, {{"id", std::nullopt}}), "provider ID is required"},
      {With(kProvider, {{"credits_remaining", std::nullopt}}),
       "provider credits remaining is required"},
      {With(kProvider, {{"id", 1}}),
       "invalid ProviderEdit request JSON: id: expected a string, got number"},
  });
  // The password comes from the sign-up pass and the other three values from the second, so this
  // checks that joining the two results loses neither side.
  auto e = rec::FromJson<ProviderEdit>(With(kProvider, {{"password", "digest"}})).value();
  EXPECT_EQ(e.password, "digest");
  EXPECT_EQ(e.credits_remaining, 4u);
  EXPECT_EQ(e.created_date, 5);
  EXPECT_EQ(e.id, "0123456789abcdef01234567");
}

TEST(ProviderTest, WritesKeysInOrder) {
  Provider p;
  p.email = "e";
  p.type = ProviderType::kAnalytics;
  p.credits = 3;
  p.credits_remaining = 1;
  // Base fields come before derived ones. The unset password and owner are left out altogether,
  // while other unset fields are written as "" or 0, and the type is written as its number, 4.
  EXPECT_EQ(rec::ToJson(p).value(),
            R"({"email":"e","first_name":"","last_name":"","country":"","language":"",)"
            R"("credits":3,"type":4,"status":0,"created_date":0,"id":"","credits_remaining":1})");
}

}  // namespace
}  // namespace brivkit_models::front
