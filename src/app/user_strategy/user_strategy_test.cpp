/*
 * Checks how the standard and custom strategies turn optional hours and device counts into an
 * expiry time and a new subscriber. Each strategy gets FixedNow as its clock, so expiry times are
 * compared exactly and not within a tolerance. The first two tests cover the hour arithmetic; the
 * last checks which sign-up fields reach the subscriber and which defaults fill the rest.
 */
#include "src/app/user_strategy/user_strategy.h"

#include <gtest/gtest.h>

namespace user_strategy {
namespace {

constexpr quenkit::UtcTimeMsec kNow = 1'766'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

quenkit::UtcTimeMsec FixedNow() { return kNow; }

TEST(UserStrategy, DefaultsAndOverrides) {
  StandardStrategy standard(FixedNow);
  CustomStrategy custom(3, 48, FixedNow);
  CustomStrategy zero_hours(1, 0, FixedNow);
  struct Case {
    const UserStrategy* strategy;
    std::optional<Hours> hours;
    Hours want_hours;
  };
  // A passed value wins even when it is 0 or above the default: {&standard, 0, 0} must give 0 and
  // not fall back to 720. For 5 hours AddHours must return kNow + 18,000,000.
  const std::vector<Case> cases = {
      {&standard, std::nullopt, 720},
      {&standard, 5, 5},
      {&standard, 0, 0},
      {&custom, std::nullopt, 48},
      {&custom, 1000, 1000},
      {&zero_hours, std::nullopt, 0},
      {&zero_hours, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.strategy->GetSafeExpHours(c.hours), c.want_hours);
    EXPECT_EQ(c.strategy->AddHours(c.hours),
              kNow + static_cast<std::int64_t>(c.want_hours) * kHour);
  }
}

TEST(UserStrategy, HugeHoursDoNotOverflow) {
  // The expected result is the largest time value, so the sum must saturate and not wrap round to
  // a date in the past.
  CustomStrategy custom(1, std::numeric_limits<Hours>::max(), FixedNow);
  EXPECT_EQ(custom.AddHours(std::nullopt), std::numeric_limits<quenkit::UtcTimeMsec>::max());
}

TEST(UserStrategy, MakeNewSubscriber) {
  brivkit_models::front::SubscriberSignUpFront form;
  form.first_name = "Ann";
  form.last_name = "Lee";
  form.email = "ann@example.com";
  form.password = "s3cret";
  form.country = "DE";
  form.language = "de";
  form.phone = "+49 30 1234";
  form.details = "not carried over";
  const std::vector<std::string> packages = {"65f0a1b2c3d4e5f601234567",
                                             "65f0a1b2c3d4e5f601234568"};

  StandardStrategy standard(FixedNow);
  auto s = standard.MakeNewSubscriber(form, packages, std::nullopt, std::nullopt);
  EXPECT_EQ(s.first_name, "Ann");
  EXPECT_EQ(s.last_name, "Lee");
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.password, "s3cret");
  EXPECT_EQ(s.country, "DE");
  EXPECT_EQ(s.language, "de");
  EXPECT_EQ(s.phone, "+49 30 1234");
  EXPECT_FALSE(s.details.has_value());
  // 720 hours are 2,592,000,000 ms, more than a signed 32-bit integer holds, so kHour has to be
  // 64-bit.
  EXPECT_EQ(s.exp_date, kNow + 720 * kHour);
  EXPECT_EQ(s.status, brivkit_models::front::StatusSubscriber::kNotActive);
  EXPECT_EQ(s.max_devices_count, 10u);
  EXPECT_EQ(std::vector<std::string>(s.servers), packages);
  EXPECT_FALSE(s.owner.has_value());

  CustomStrategy custom(3, 0, FixedNow);
  auto c = custom.MakeNewSubscriber(form, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(c.exp_date, kNow);  // expires at creation unless hours are passed
  EXPECT_EQ(c.max_devices_count, 3u);
  auto o = custom.MakeNewSubscriber(form, {}, 24, 7);
  EXPECT_EQ(o.exp_date, kNow + 24 * kHour);
  EXPECT_EQ(o.max_devices_count, 7u);
}

}  // namespace
}  // namespace user_strategy
