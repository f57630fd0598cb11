/*
 * Checks the kind name and the exact JSON of each service through the AdService interface. Both
 * getters must give the same JSON, so each case is compared twice. The dummy is tested apart,
 * because it succeeds with nothing to show.
 */
#include "src/app/ad_service/ad_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace ad_service {
namespace {

using brivkit_models::AdmobUnit;
using brivkit_models::GoogleAdMob;
using brivkit_models::Promotion;
using brivkit_models::PromotionType;
using brivkit_models::Vast;

TEST(AdService, UnitsAsTheAppsReceiveThem) {
  struct Case {
    std::shared_ptr<const AdService> service;
    std::string name;
    std::string json;
  };
  AdmobUnit android;
  android.app_id = "ca-app-1";
  android.banner = "b-1";
  GoogleAdMob admob;
  admob.android = android;
  admob.ios = AdmobUnit{};  // only app_id, written even when empty
  // An empty GoogleAdMob still counts as a unit: it keeps the name "admob" and gives "{}", unlike
  // the dummy, which has neither name nor JSON.
  const std::vector<Case> cases = {
      {std::make_shared<PromotionService>(Promotion{PromotionType{2}, "https://promo.test/x"}),
       "promotion", R"({"type":2,"url":"https://promo.test/x"})"},
      {std::make_shared<AdmobService>(admob), "admob",
       R"({"android":{"app_id":"ca-app-1","banner":"b-1"},"ios":{"app_id":""}})"},
      {std::make_shared<AdmobService>(GoogleAdMob{}), "admob", "{}"},
      {std::make_shared<VastService>(Vast{"https://ads.test/vast.xml"}), "vast",
       R"({"url":"https://ads.test/vast.xml"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = c.service->GetAdUnit();
    ASSERT_TRUE(unit) << unit.error().message();
    EXPECT_EQ(unit->AdServiceTypeName, c.name);
    // An optional compared with a string is equal only when it holds a value, so an absent unit
    // fails here too.
    EXPECT_EQ(unit->unit, c.json);
    auto json = c.service->GetJsonAdUnit();
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
  }
}

TEST(AdService, DummyHasNoNameAndNoUnit) {
  DummyService dummy;
  auto unit = dummy.GetAdUnit();
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->AdServiceTypeName, "");
  EXPECT_FALSE(unit->unit.has_value());
  auto json = dummy.GetJsonAdUnit();
  // Two layers are checked: the result itself succeeds, and the optional inside it is empty.
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->has_value());
}

}  // namespace
}  // namespace ad_service
