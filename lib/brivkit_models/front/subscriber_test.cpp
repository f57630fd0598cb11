/*
 * Feeds JSON bodies to the validating decoders of the subscriber forms and compares the error
 * text, so both the wording and the order of the checks are pinned. The tables start from a valid
 * base body that With parses, edits by a key or two and serializes again, and RunDecodeCases
 * decodes the result, with nullptr standing for success. After most tables one more body is
 * decoded to look at the values it left in the struct. The last test goes the other way and fixes
 * the key order and the omitted keys of the written JSON.
 */
#include "lib/brivkit_models/front/subscriber.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/front/test_util.h"
#include "lib/platform/record/json.h"

namespace brivkit_models::front {
namespace {

using boost::json::value;
using testing::DecodeCase;
using testing::RunDecodeCases;
using testing::With;
namespace rec = platform::record;

// Holds just the required keys, so phone and details are absent and a table row has to add them.
// The adjacent literals join into one string, hence the comma at the end of the first piece.
constexpr std::string_view kSignUp =
    R"({"first_name":"Ann","last_name":"Lee","email":"ann@example.com","password":"pw",)"
    R"("country":"LV","language":"lv"})";
// The sign-up keys lie flat beside the add keys, as the embedded base is read from the same
// object. The optional owner is left out.
constexpr std::string_view kAdd =
    R"({"first_name":"Ann","last_name":"Lee","email":"ann@example.com","password":"pw",)"
    R"("country":"LV","language":"lv","exp_date":1000,"status":1,"max_devices_count":3,)"
    R"("servers":["0123456789abcdef01234567"]})";
// Has no password, integration_links or is_paid, and still decodes as a profile and as an edit
// body. The lists servers and devices are empty but present, because a missing key is an error for
// both.
constexpr std::string_view kProfile =
    R"({"first_name":"Ann","last_name":"Lee","email":"ann@example.com",)"
    R"("country":"LV","language":"lv","exp_date":1000,"status":1,"max_devices_count":3,)"
    R"("servers":[],"created_date":5,"id":"0123456789abcdef01234567","sid":"123456",)"
    R"("devices":[]})";

// A JSON null keeps the key in the body, while std::nullopt in an edit removes the key. The tables
// use both to show that a required field fails with the same text either way.
const value kNull = nullptr;

TEST(SubscriberSignUpFrontTest, Decoder) {
  // Missing and null give "is required", while a present but empty value gets its own text. A lone
  // blank counts as an empty email, yet blanks around a valid address are accepted. For phone,
  // null means absent and passes, but "" fails.
  RunDecodeCases<SubscriberSignUpFront>({
      {std::string(kSignUp), nullptr},
      {With(kSignUp, {{"email", std::nullopt}}), "subscriber email is required"},
      {With(kSignUp, {{"email", kNull}}), "subscriber email is required"},
      {With(kSignUp, {{"email", " "}}), "subscriber email cannot be empty"},
      {With(kSignUp, {{"email", "no-at-sign"}}), "invalid subscriber email format: *"},
      {With(kSignUp, {{"email", " ann@example.com "}}), nullptr},  // kept with the blanks
      {With(kSignUp, {{"password", std::nullopt}}), "subscriber password is required"},
      {With(kSignUp, {{"password", kNull}}), "subscriber password is required"},
      {With(kSignUp, {{"password", ""}}), "subscriber password cannot be empty"},
      {With(kSignUp, {{"phone", ""}}), "subscriber phone cannot be empty"},
      {With(kSignUp, {{"phone", kNull}}), nullptr},
      {With(kSignUp, {{"first_name", ""}}), nullptr},  // presence only
      {With(kSignUp, {{"first_name", std::nullopt}}), "subscriber first name is required"},
      {With(kSignUp, {{"last_name", kNull}}), "subscriber last name is required"},
      {With(kSignUp, {{"country", std::nullopt}}), "subscriber country is required"},
      {With(kSignUp, {{"language", std::nullopt}}), "subscriber language is required"},
      // The e-mail is checked before the password, the password before the names.
      {R"({"password":""})", "subscriber email is required"},
      {R"({"email":"a@b.c"})", "subscriber password is required"},
      {With(kSignUp, {{"email", 5}}),
       "invalid SubscriberSignUpFront JSON: email: expected a string, got number"},
      {With(kSignUp, {{"unknown", 1}, {"Extra", "x"}}), nullptr},
      {"[1]", "invalid SubscriberSignUpFront JSON: expected an object, got array"},
      {"{", "invalid SubscriberSignUpFront JSON: *"},
  });
}

TEST(SubscriberSignUpFrontTest, KeepsValuesAsSent) {
  // The edit drops "email" and adds "EMail", so the address can come from the differently cased
  // key alone. Mixed case and outer blanks in the value would reveal any trimming or lowercasing.
  auto f = rec::FromJson<SubscriberSignUpFront>(
      With(kSignUp, {{"email", std::nullopt}, {"EMail", " Ann@Example.com "}}));
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->email, " Ann@Example.com ");  // key matched without case, value untouched
  EXPECT_EQ(f->password, "pw");
  // Optional keys missing from the body stay unset instead of turning into empty strings.
  EXPECT_FALSE(f->phone.has_value());
  EXPECT_FALSE(f->details.has_value());
}

TEST(SubscriberAddTest, Decoder) {
  // Two stages show in the texts. An error of the sign-up part gets that part's prefix once more,
  // so a mistyped email carries it twice and a missing password once, while a mistyped add key is
  // reported under "SubscriberAdd request". Zero devices and an empty server list pass, as only
  // presence is required. The status 2147483648 is one above the int32 maximum of 2147483647, and
  // -1 does not fit the unsigned device count.
  RunDecodeCases<SubscriberAdd>({
      {std::string(kAdd), nullptr},
      {With(kAdd, {{"max_devices_count", 0}, {"servers", boost::json::array()}}), nullptr},
      // The strict sign-up part is wrapped.
      {With(kAdd, {{"password", std::nullopt}}),
       "invalid SubscriberSignUpFront JSON: subscriber password is required"},
      {With(kAdd, {{"email", 1}}),
       "invalid SubscriberSignUpFront JSON: invalid SubscriberSignUpFront JSON: email: expected "
       "a string, got number"},
      {With(kAdd, {{"max_devices_count", std::nullopt}}),
       "subscriber max device count is required"},
      {With(kAdd, {{"max_devices_count", -1}}),
       "invalid SubscriberAdd request JSON: max_devices_count: number -1 out of range"},
      {With(kAdd, {{"exp_date", std::nullopt}}), "subscriber expiration date is required"},
      {With(kAdd, {{"exp_date", "soon"}}),
       "invalid SubscriberAdd request JSON: exp_date: expected a number, got string"},
      {With(kAdd, {{"status", kNull}}), "subscriber status is required"},
      {With(kAdd, {{"status", 2147483648}}),
       "invalid SubscriberAdd request JSON: status: number 2147483648 out of range"},
      {With(kAdd, {{"servers", std::nullopt}}), "subscriber servers are required"},
      {With(kAdd, {{"servers", kNull}}), "subscriber servers are required"},
      {With(kAdd, {{"servers", "x"}}),
       "invalid SubscriberAdd request JSON: servers: expected an array, got string"},
      // max_devices_count is checked first.
      {With(kAdd, {{"max_devices_count", std::nullopt}, {"exp_date", std::nullopt}}),
       "subscriber max device count is required"},
      {"{", "invalid SubscriberSignUpFront JSON: invalid SubscriberSignUpFront JSON: *"},
  });
  // The base body has no owner, so this decode covers the optional key together with the plain
  // values.
  auto f = rec::FromJson<SubscriberAdd>(With(kAdd, {{"owner", "p1"}}));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->owner, "p1");
  EXPECT_EQ(f->max_devices_count, 3u);
  EXPECT_EQ(f->servers, (std::vector<std::string>{"0123456789abcdef01234567"}));
}

TEST(SubProfileTest, Decoder) {
  // The sign-up part is read without the strict flag, so even an empty password passes. Two rows
  // break two rules at once to fix the order: a missing id is reported before a missing sid, and a
  // missing created_date before an empty sid. Unlike in the edit body, is_paid is read here, so a
  // wrong type fails.
  RunDecodeCases<SubProfile>({
      {std::string(kProfile), nullptr},
      {With(kProfile, {{"password", ""}}), nullptr},  // no password rule
      {With(kProfile, {{"email", kNull}}), "invalid SubProfile JSON: subscriber email is required"},
      {With(kProfile, {{"servers", std::nullopt}}), "subscriber servers are required"},
      {With(kProfile, {{"id", std::nullopt}, {"sid", std::nullopt}}), "subscriber ID is required"},
      {With(kProfile, {{"sid", std::nullopt}}), "subscriber SID is required"},
      {With(kProfile, {{"created_date", std::nullopt}, {"sid", ""}}),
       "subscriber created_date is required"},
      {With(kProfile, {{"sid", ""}}), "subscriber SID cannot be empty"},
      {With(kProfile, {{"devices", std::nullopt}}), "subscriber devices are required"},
      {With(kProfile, {{"is_paid", "yes"}}),
       "invalid SubProfile request JSON: is_paid: expected a boolean, got string"},
      {"{", "invalid SubProfile JSON: invalid SubscriberSignUpFront JSON: *"},
  });
  // The base body lacks is_paid, whose default is false, so true proves that the key was read.
  auto f = rec::FromJson<SubProfile>(With(kProfile, {{"is_paid", true}}));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_TRUE(f->is_paid);
  EXPECT_FALSE(f->password.has_value());
  EXPECT_EQ(f->created_date, 5);
  EXPECT_EQ(f->sid, "123456");
}

TEST(SubscriberEditTest, Decoder) {
  // Differs from the profile in two ways: an empty sid passes as long as the key is there, and
  // is_paid and integration_links may hold values of any type because they are skipped. With id
  // and created_date both missing, created_date is reported. A fractional created_date is refused,
  // not rounded.
  RunDecodeCases<SubscriberEdit>({
      {std::string(kProfile), nullptr},
      {With(kProfile, {{"sid", ""}}), nullptr},  // an empty SID passes here
      {With(kProfile, {{"password", ""}}), nullptr},
      {With(kProfile, {{"email", kNull}}),
       "invalid SubscriberEdit JSON: subscriber email is required"},
      {With(kProfile, {{"id", std::nullopt}, {"created_date", std::nullopt}}),
       "subscriber created_date is required"},
      {With(kProfile, {{"id", std::nullopt}}), "subscriber ID is required"},
      {With(kProfile, {{"sid", kNull}}), "subscriber SID is required"},
      {With(kProfile, {{"devices", std::nullopt}}), "subscriber devices are required"},
      // is_paid and integration_links are not read at all.
      {With(kProfile, {{"is_paid", "yes"}, {"integration_links", 7}}), nullptr},
      {With(kProfile, {{"created_date", 1.5}}),
       "invalid SubscriberEdit request JSON: created_date: *"},
  });
  // The body claims is_paid true, but the struct keeps its default false, so an edit cannot mark a
  // subscriber as paid. The empty password arrives as a set, empty optional, which later code can
  // tell from an absent one.
  auto f = rec::FromJson<SubscriberEdit>(With(kProfile, {{"password", ""}, {"is_paid", true}}));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->password, "");
  EXPECT_FALSE(f->is_paid);
}

TEST(UserPlaylistFrontTest, Decoder) {
  constexpr std::string_view kList = R"({"name":"Mine","url":"http://x/p.m3u","select":false})";
  // A name of blanks alone is refused like an empty one. The number 1 is not taken as true for
  // select, and null counts as missing even though the struct has a default.
  RunDecodeCases<UserPlaylistFront>({
      {std::string(kList), nullptr},
      {With(kList, {{"name", std::nullopt}}), "playlist name is required"},
      {With(kList, {{"name", "  "}}), "playlist name cannot be empty or whitespace only"},
      {With(kList, {{"url", std::nullopt}}), "playlist url is required"},
      {With(kList, {{"url", ""}}), "playlist url cannot be empty"},
      {With(kList, {{"select", kNull}}), "playlist selected is required"},
      {With(kList, {{"select", 1}}),
       "invalid UserPlaylistFront JSON: select: expected a boolean, got number"},
  });
  auto without = rec::FromJson<UserPlaylistFront>(kList).value();
  EXPECT_FALSE(without.id.has_value());
  auto with = rec::FromJson<UserPlaylistFront>(With(kList, {{"id", ""}})).value();
  EXPECT_EQ(with.id, "");  // an empty id counts as present
}

TEST(SubscriberFormsTest, WritesKeysInOrderWithoutPassword) {
  SubProfile p;
  p.first_name = "Ann";
  p.email = "a@b.c";
  // Marks the list as present and empty, which yields the [] expected below; the same goes for
  // devices.
  p.servers.SetEmpty();
  p.devices.SetEmpty();
  // The empty username is dropped by its omit flag, so the expected link has just type and iid.
  p.integration_links = {IntegrationLinkFront{PaymentProvider::kTelegram, "42", ""}};
  p.owner = "p1";
  // Keys come base first: sign-up, then add, then profile. The unset password, phone and details
  // vanish, while zeros, false and empty strings without the omit flag are still written.
  EXPECT_EQ(rec::ToJson(p).value(),
            R"({"first_name":"Ann","last_name":"","email":"a@b.c","country":"","language":"",)"
            R"("exp_date":0,"status":0,"max_devices_count":0,"servers":[],"owner":"p1",)"
            R"("created_date":0,"id":"","sid":"","devices":[],)"
            R"("integration_links":[{"type":5,"iid":"42"}],"is_paid":false})");
  // The values are matched to members by position, so reordering the struct's members would change
  // what this line means. The unset owner leaves no key.
  PubSubscriber pub{"i", "e", StatusSubscriber::kActive, std::nullopt, 9};
  EXPECT_EQ(rec::ToJson(pub).value(), R"({"id":"i","email":"e","status":1,"exp_date":9})");
}

}  // namespace
}  // namespace brivkit_models::front
