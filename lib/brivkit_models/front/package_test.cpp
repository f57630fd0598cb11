/*
 * Checks the decoders and encoders of the two package forms and of the payment form. Each decoder
 * test runs a table of bodies with the expected error, nullptr meaning success, then decodes a
 * good body and looks at its fields or its encoded text. The package tables derive their bad
 * bodies from one good body through With, so a row differs from a valid request only in the edits
 * it lists.
 */
#include "lib/brivkit_models/front/package.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/front/payment.h"
#include "lib/brivkit_models/front/test_util.h"
#include "lib/platform/record/json.h"

namespace brivkit_models::front {
namespace {

using boost::json::parse;
using testing::RunDecodeCases;
using testing::With;
namespace rec = platform::record;

// Leaves out local, visible and available_on_signup so that their defaults can be checked, and
// sends tags as an empty array, which counts as present.
constexpr std::string_view kAdd =
    R"({"name":"Sport","description":"d","background_url":"b","public_sso":false,)"
    R"("host":{"url":"http://node:8080"},"tags":[]})";
// Sets each panel key to a value other than its default, so that a field lost in decoding or
// encoding shows up.
constexpr std::string_view kFront =
    R"({"id":"0123456789abcdef01234567","name":"Sport","description":"d","background_url":"b",)"
    R"("public_sso":true,"created_date":9,"host":{"url":"http://node:8080","login":"u",)"
    R"("password":"p"},"tags":["a"],"local":true,"visible":true,"available_on_signup":true})";

TEST(PackageAddTest, Decoder) {
  // A std::nullopt edit stands for a missing key and nullptr for a JSON null; for tags both must
  // give the same message. The row without host and tags shows that host is checked first.
  RunDecodeCases<PackageAdd>({
      {std::string(kAdd), nullptr},
      {With(kAdd, {{"name", std::nullopt}}),
       "failed to unmarshal PackageAddPublicFront in PackageAdd: package name is required"},
      {With(kAdd, {{"public_sso", std::nullopt}}),
       "failed to unmarshal PackageAddPublicFront in PackageAdd: package public_sso is "
       "required"},
      {With(kAdd, {{"tags", std::nullopt}}), "tags field is required"},
      {With(kAdd, {{"tags", nullptr}}), "tags field is required"},
      {With(kAdd, {{"host", std::nullopt}, {"tags", std::nullopt}}), "host field is required"},
      {With(kAdd, {{"host", "http://node:8080"}}),
       "failed to unmarshal PackageAdd fields: host: expected an object, got string"},
      {With(kAdd, {{"visible", 1}}),
       "failed to unmarshal PackageAdd fields: visible: expected a boolean, got number"},
      {"{",
       "failed to unmarshal PackageAddPublicFront in PackageAdd: invalid "
       "PackageAddPublicFront JSON: *"},
  });
  auto a = rec::FromJson<PackageAdd>(kAdd).value();
  EXPECT_FALSE(a.local);
  EXPECT_FALSE(a.visible);
  EXPECT_FALSE(a.available_on_signup);
  EXPECT_EQ(a.host.url, "http://node:8080");
  // The host was sent with a url only, and the absent login stays unset instead of becoming an
  // empty string.
  EXPECT_FALSE(a.host.login.has_value());
  EXPECT_FALSE(a.IsPaid());
  // An empty array that was sent must stay distinct from a null list.
  EXPECT_FALSE(a.tags.IsNull());
}

TEST(PackageFrontTest, Decoder) {
  // The error path goes down to the element: for tags [1] it names index 0 and the type found
  // there.
  RunDecodeCases<PackageFront>({
      {std::string(kFront), nullptr},
      {With(kFront, {{"id", std::nullopt}}),
       "failed to unmarshal PackagePublicFront in PackageFront: package ID is required"},
      {With(kFront, {{"tags", std::nullopt}}), "tags field is required"},
      {With(kFront, {{"host", nullptr}}), "host field is required"},
      {With(kFront, {{"tags", parse("[1]")}}),
       "failed to unmarshal PackageFront fields: tags: [0]: expected a string, got number"},
  });
  auto f = rec::FromJson<PackageFront>(kFront).value();
  EXPECT_TRUE(f.local);
  EXPECT_TRUE(f.visible);
  EXPECT_TRUE(f.available_on_signup);
  EXPECT_EQ(f.host.password, "p");
  EXPECT_EQ(f.created_date, 9);
  // The public form drops host and the other panel keys. prices appears as [] although the body
  // had no such key.
  EXPECT_EQ(f.ToPublic().ToBytes().value(),
            R"({"id":"0123456789abcdef01234567","name":"Sport","description":"d",)"
            R"("background_url":"b","prices":[],"public_sso":true,"created_date":9})");
  // The panel keys follow the public part in the order of PackagePanelFields, not of the body,
  // which sent tags before local.
  EXPECT_EQ(f.ToBytes().value(),
            R"({"id":"0123456789abcdef01234567","name":"Sport","description":"d",)"
            R"("background_url":"b","prices":[],"public_sso":true,"created_date":9,)"
            R"("local":true,"host":{"url":"http://node:8080","login":"u","password":"p"},)"
            R"("visible":true,"available_on_signup":true,"tags":["a"]})");
}

TEST(PaymentFrontTest, Decoder) {
  // Types 6 and 7 fall in the gap between telegram (5) and mmg (8) and are refused even when some
  // block is sent. An empty object counts as a present block, as the instagram row shows, while
  // null counts as missing, as the crm row shows.
  RunDecodeCases<PaymentFront>({
      {R"({"type":0,"stripe":{"pub_key":"pk","secret_key":"sk"}})", nullptr},
      {R"({"type":9,"instagram":{}})", nullptr},
      {R"({"stripe":{}})", "payment type is required"},
      {R"({"type":null,"stripe":{}})", "payment type is required"},
      {R"({"type":0,"paypal":{}})", "stripe config is required for stripe payment type"},
      {R"({"type":1})", "paypal config is required for paypal payment type"},
      {R"({"type":2})", "woocommerce config is required for woocommerce payment type"},
      {R"({"type":3,"crm":null})", "crm config is required for crm payment type"},
      {R"({"type":4})", "helio config is required for helio payment type"},
      {R"({"type":5})", "telegram config is required for telegram payment type"},
      {R"({"type":8})", "mmg config is required for mmg payment type"},
      {R"({"type":9})", "instagram config is required for instagram payment type"},
      {R"({"type":6,"stripe":{}})", "invalid payment type: 6"},
      {R"({"type":7})", "invalid payment type: 7"},
      {R"({"type":-1})", "invalid payment type: -1"},
      {R"({"type":1,"paypal":{"mode":"live"}})",
       "invalid PaymentFront JSON: paypal: mode: expected a number, got string"},
  });
  auto p = rec::FromJson<PaymentFront>(
               R"({"type":1,"stripe":{"pub_key":"pk"},"paypal":{"client_id":"c","mode":2}})")
               .value();
  EXPECT_FALSE(p.stripe.has_value());  // only the block of the type is kept
  // Stops the test if the block is missing, since the next line dereferences it.
  ASSERT_TRUE(p.paypal.has_value());
  EXPECT_EQ(p.paypal->mode, static_cast<PaypalMode>(2));
  // The stripe block sent in the body is gone, and client_secret, which was not sent, is written
  // as an empty string.
  EXPECT_EQ(rec::ToJson(p).value(),
            R"({"type":1,"paypal":{"client_id":"c","client_secret":"","mode":2}})");
}

}  // namespace
}  // namespace brivkit_models::front
