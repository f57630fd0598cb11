/*
 * Decodes and writes the public records from literal text and compares exact messages and exact
 * output, so wording and member order are both under test. The brand cases share one valid body,
 * kBrandKeys, and Drop cuts members out of it, which ties a failure to the missing key. Other
 * cases fix what becomes of an absent or unset member: null, a default or no key.
 */
#include "lib/lomvira_http/public/public.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"

namespace lomvira_http::public_ {
namespace {

// The members without their braces, so a test can cut some or append more before wrapping the
// text. They stand in kFields order, on which the comparison with written JSON depends.
constexpr const char* kBrandKeys =
    R"("title":"T","logo":"L","landing":"La","intro":"I","organization":"O","contact":"C",)"
    R"("theme":1,"mode":2,"platforms":[],"background_image":"B")";

// Cuts each member from its quoted key up to the next comma and quote. Dropping logo from
// "title":"T","logo":"L","landing":"La" finds 12 and 22 and erases 11 characters, the comma
// included. Each key has to be present: erase throws when find returned npos.
std::string Drop(std::string body, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const std::string needle = std::string("\"") + k + "\":";
    size_t at = body.find(needle);
    size_t end = body.find(",\"", at + 1);
    body.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    // The last member has no comma behind it, so the one in front is left over and would make the
    // JSON invalid.
    if (!body.empty() && body.back() == ',') body.pop_back();
  }
  return body;
}

// The first row lacks two keys and expects title, which shows that the check order picks the
// reported key.
TEST(PublicBrand, RequiredKeysInOrder) {
  struct Case {
    std::initializer_list<const char*> drop;
    const char* error;
  } cases[] = {{{"title", "logo"}, "title field is required"},
               {{"background_image"}, "background_image field is required"},
               {{"platforms"}, "platforms field is required"},
               {{"theme"}, "theme field is required"}};
  for (const auto& c : cases) {
    auto r = platform::record::FromJson<PublicBrand>("{" + Drop(kBrandKeys, c.drop) + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto ok = platform::record::FromJson<PublicBrand>(std::string("{") + kBrandKeys +
                                                    R"(,"sso_enabled":true,"tiktok":"tt"})");
  ASSERT_TRUE(ok) << ok.error().message();
  // The body sent true, so false here means the key was ignored.
  EXPECT_FALSE(ok->sso_enabled);
  EXPECT_EQ(ok->tiktok, "tt");
  EXPECT_FALSE(ok->instagram);
  // tiktok comes last in the input but is written ahead of background_image, so the expected text
  // drops that key and appends it again in its kFields place.
  EXPECT_EQ(*platform::record::ToJson(*ok),
            std::string("{") + Drop(kBrandKeys, {"background_image"}) +
                R"(,"tiktok":"tt","background_image":"B","sso_enabled":false})");
  // Parse failures are returned unchanged (no prefix).
  EXPECT_EQ(platform::record::FromJson<PublicBrand>(R"({"theme":"x"})").error().message(),
            "theme: expected a number, got string");
}

TEST(PublicBrand, YamlHasNoSsoFlag) {
  PublicBrand b;
  b.title = "T";
  b.sso_enabled = true;
  auto yaml = platform::record::ToYaml(b);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->find("sso_enabled"), std::string::npos);
  auto back = platform::record::FromYaml<PublicBrand>("title: T\nsso_enabled: true\n");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->sso_enabled);
}

TEST(PlayersPlatform, Decoding) {
  auto a = platform::record::FromJson<PlayersPlatform>(R"({"os":"Android","url":"u"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->os, "android");
  // An unrecognised name becomes "unknown" instead of failing, and a missing url is left empty.
  auto no_url = platform::record::FromJson<PlayersPlatform>(R"({"os":"fridge"})");
  ASSERT_TRUE(no_url);
  EXPECT_EQ(no_url->os, "unknown");
  EXPECT_EQ(no_url->url, "");
  EXPECT_EQ(platform::record::FromJson<PlayersPlatform>(R"({"os":""})").error().message(),
            "invalid os");
  EXPECT_EQ(platform::record::FromJson<PlayersPlatform>(R"({"url":"u"})").error().message(),
            "os field required");
  // Inside the brand form the entry's own decoder runs.
  auto brand = platform::record::FromJson<PublicBrand>("{" + Drop(kBrandKeys, {"platforms"}) +
                                                       R"(,"platforms":[{"os":""}]})");
  ASSERT_FALSE(brand);
  EXPECT_EQ(brand.error().message(), "invalid os");
}

TEST(PackagePublic, TagsBesideTheFrontRecord) {
  const std::string front =
      R"("id":"651f2a3b4c5d6e7f00000001","name":"Sport","description":"d","background_url":"b",)"
      R"("public_sso":false)";
  auto p = platform::record::FromJson<PackagePublic>("{" + front + R"(,"tags":["hd","live"]})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->tags, (std::vector<std::string>{"hd", "live"}));
  EXPECT_FALSE(p->IsPaid());
  auto bytes = p->ToBytes();
  ASSERT_TRUE(bytes);
  // ToBytes is the front record's, so the tags are lost there; ToJson on the whole record keeps
  // them.
  EXPECT_EQ(bytes->find("tags"), std::string::npos);
  auto full = platform::record::ToJson(*p);
  ASSERT_TRUE(full);
  EXPECT_NE(full->find(R"("tags":["hd","live"])"), std::string::npos);

  auto no_tags = platform::record::FromJson<PackagePublic>("{" + front + "}");
  ASSERT_TRUE(no_tags);
  // A list that was not read stays null and is written as null, not as [].
  EXPECT_TRUE(no_tags->tags.IsNull());
  EXPECT_NE(platform::record::ToJson(*no_tags)->find(R"("tags":null)"), std::string::npos);
  // The front record's own decoder runs first, its error unchanged.
  EXPECT_EQ(
      platform::record::FromJson<PackagePublic>(R"({"name":"x","tags":[]})").error().message(),
      "package ID is required");
  EXPECT_FALSE(platform::record::FromJson<PackagePublic>("{" + front + R"(,"tags":5})"));
}

TEST(Info, WireForm) {
  Info info;
  info.providers_count = 3;
  info.version = 1280;
  info.exp_time = 3600;
  info.payment_methods = {0, 1};
  auto json = platform::record::ToJson(info);
  ASSERT_TRUE(json);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(json->rfind(R"({"providers_count":3,"brand":{)", 0), 0u);
  EXPECT_NE(json->find(R"("exp":3600,"packages":null,"version":1280,"white_list":null,)"
                       R"("payment_methods":[0,1]})"),
            std::string::npos)
      << *json;
  LocaleResponse loc;
  loc.countries = {{"PL", "Poland"}};
  loc.current_country = "PL";
  loc.current_language = "pl";
  loc.location = "52.2,21.0";
  EXPECT_EQ(*platform::record::ToJson(loc),
            R"({"countries":[["PL","Poland"]],"current_country":"PL","current_language":"pl",)"
            R"("languages":null,"loc":"52.2,21.0"})");
}

}  // namespace
}  // namespace lomvira_http::public_
