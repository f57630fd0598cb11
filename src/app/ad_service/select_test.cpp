/*
 * Checks which service a brand section leads to, and which type numbers count as valid. The table
 * pairs a section with the kind name and JSON expected from the chosen service, so a wrong choice
 * shows up as a wrong answer and not just as a wrong class. Sections with all units, with none and
 * with the wrong one show that the type decides and that its own unit must be there.
 */
#include "src/app/ad_service/select.h"

#include <gtest/gtest.h>

namespace ad_service {
namespace {

using brand::AdServiceType;

// Sets the type and no unit, which alone is enough to lead to the dummy.
brand::AdService Section(AdServiceType type) {
  brand::AdService s;
  s.type = type;
  return s;
}

TEST(MakeAdServiceByType, UnitOfTheTypeOrTheDummy) {
  brivkit_models::Promotion promotion{brivkit_models::PromotionType{1}, "https://promo.test"};
  brivkit_models::GoogleAdMob admob;
  admob.ios = brivkit_models::AdmobUnit{};
  admob.ios->app_id = "ios-app";
  brivkit_models::Vast vast{"https://ads.test/vast.xml"};

  // Fills in all three units, so the result can depend on nothing but the type.
  auto with_all = [&](AdServiceType type) {
    brand::AdService s = Section(type);
    s.promotion = promotion;
    s.google_admob = admob;
    s.vast = vast;
    return s;
  };
  auto promotion_only = Section(AdServiceType::kPromotion);
  promotion_only.promotion = promotion;

  struct Case {
    const char* name;
    std::optional<brand::AdService> section;
    std::string kind;  // "" for the dummy
    std::string json;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "", ""},
      {"promotion", with_all(AdServiceType::kPromotion), "promotion",
       R"({"type":1,"url":"https://promo.test"})"},
      {"admob", with_all(AdServiceType::kAdmob), "admob", R"({"ios":{"app_id":"ios-app"}})"},
      {"vast", with_all(AdServiceType::kVast), "vast", R"({"url":"https://ads.test/vast.xml"})"},
      {"promotion without its unit", Section(AdServiceType::kPromotion), "", ""},
      {"admob without its unit", Section(AdServiceType::kAdmob), "", ""},
      {"vast without its unit", Section(AdServiceType::kVast), "", ""},
      {"another type's unit only",
       [&] {
         // Copies the promotion section and changes its type to VAST: the promotion is still there
         // but must not be used in place of the absent tag.
         auto s = promotion_only;
         s.type = AdServiceType::kVast;
         return s;
       }(),
       "", ""},
      {"unknown type", with_all(static_cast<AdServiceType>(7)), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = MakeAdServiceByType(c.section);
    ASSERT_NE(service, nullptr);
    auto unit = service->GetAdUnit();
    ASSERT_TRUE(unit) << unit.error().message();
    EXPECT_EQ(unit->AdServiceTypeName, c.kind);
    if (c.kind.empty()) {
      // The dummy is also recognized by its class, since an empty name alone would not prove which
      // service was made.
      EXPECT_NE(dynamic_cast<const DummyService*>(service.get()), nullptr);
      EXPECT_FALSE(unit->unit.has_value());
    } else {
      EXPECT_EQ(unit->unit, c.json);
    }
  }
}

TEST(AdServiceType, IsValidAcceptsTheThreeKinds) {
  // The bounds are tested from both sides: 0 and 2 pass, while -1 and 3 fail.
  for (std::int64_t t : {0, 1, 2}) EXPECT_TRUE(brand::IsValid(static_cast<AdServiceType>(t))) << t;
  for (std::int64_t t : {-1, 3, 100})
    EXPECT_FALSE(brand::IsValid(static_cast<AdServiceType>(t))) << t;
}

}  // namespace
}  // namespace ad_service
