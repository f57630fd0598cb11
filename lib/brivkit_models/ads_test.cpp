/*
 * Pins down the error texts of the advertising decoders and the JSON and YAML forms of their
 * records. The decoder tests run tables that pair an input with its expected error, where nullptr
 * means that the input must decode. Encoded output is compared with literal text, so a changed key
 * order or an extra empty key fails as well.
 */
#include "lib/brivkit_models/ads.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/front/test_util.h"
#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"

namespace brivkit_models {
namespace {

using front::testing::RunDecodeCases;

TEST(AdsTest, PromotionDecoder) {
  // 1099511627776 is 2 to the power of 40. It fits the 64-bit enum and so gets the range error;
  // cut to 32 bits it would become 0 and pass.
  RunDecodeCases<Promotion>({
      {R"({"type":2,"url":"http://x"})", nullptr},
      {R"({"type":0,"url":""})", nullptr},  // presence only
      {R"({"type":4,"url":"http://x"})", "invalid promotion type"},
      {R"({"type":-1,"url":"http://x"})", "invalid promotion type"},
      {R"({"type":1099511627776,"url":"http://x"})", "invalid promotion type"},
      {R"({"type":2})", "promotion URL is required"},
      {R"({"type":2,"url":null})", "promotion URL is required"},
      {R"({"url":"http://x"})", "promotion type is required"},
      {R"({"type":null,"url":"http://x"})", "promotion type is required"},
      {R"({"type":"2","url":"http://x"})",
       "invalid Promotion JSON: type: expected a number, got string"},
      {R"({"type":2,)", "invalid Promotion JSON: *"},
  });
}

TEST(AdsTest, VastAndAdmobDecoders) {
  RunDecodeCases<Vast>({
      {R"({"url":""})", nullptr},
      {R"({})", "VAST URL is required"},
      {R"({"url":1})", "invalid Vast JSON: url: expected a string, got number"},
  });
  RunDecodeCases<AdmobUnit>({
      {R"({})", nullptr},
      {R"({"banner":false})", "invalid AdmobUnit JSON: banner: expected a string, got boolean"},
  });
  RunDecodeCases<GoogleAdMob>({
      {R"({})", nullptr},
      {R"({"android":null,"ios":{"app_id":"a"}})", nullptr},
      // A nested unit's error ends the decoding.
      {R"({"ios":{"native":7}})",
       "invalid GoogleAdMob JSON: invalid AdmobUnit JSON: native: expected a string, got number"},
      {R"([])", "invalid GoogleAdMob JSON: expected an object, got array"},
  });
  auto empty = platform::record::FromJson<GoogleAdMob>("{}").value();
  EXPECT_FALSE(empty.android.has_value());
  EXPECT_FALSE(empty.ios.has_value());
}

TEST(AdsTest, EncodingLeavesOutAbsentUnits) {
  // app_id is the one field without kOmitEmpty, so even a default unit writes it.
  EXPECT_EQ(platform::record::ToJson(AdmobUnit{}).value(), R"({"app_id":""})");
  GoogleAdMob g;
  // The values follow the member order: the last one lands in native, and the four empty ones
  // before it must leave no key.
  g.android = AdmobUnit{"app", "ban", "", "", "", "", "nat"};
  EXPECT_EQ(platform::record::ToJson(g).value(),
            R"({"android":{"app_id":"app","banner":"ban","native":"nat"}})");
  auto yaml = platform::record::ToYaml(g).value();
  auto back = platform::record::FromYaml<GoogleAdMob>(yaml).value();
  ASSERT_TRUE(back.android.has_value());
  EXPECT_EQ(back.android->native, "nat");
  EXPECT_FALSE(back.ios.has_value());
}

TEST(AdsTest, YamlRunsNoChecks) {
  // Type 9 is out of range and url is missing, yet the read succeeds.
  auto p = platform::record::FromYaml<Promotion>("type: 9\n");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_FALSE(p->IsValid());
  EXPECT_EQ(platform::record::ToYaml(Promotion{PromotionType{1}, "u"}).value(),
            "type: 1\nurl: u\n");
}

}  // namespace
}  // namespace brivkit_models
