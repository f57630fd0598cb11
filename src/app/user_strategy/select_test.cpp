/*
 * Runs MakeUserStrategyByType over a table of sections and checks the chosen strategy through the
 * hours, expiry and device limit it gives, with the clock fixed at kNow so expiry can be compared
 * exactly.
 */
#include "src/app/user_strategy/select.h"

#include <gtest/gtest.h>

namespace user_strategy {
namespace {

using brand::SignUpStrategy;

constexpr quenkit::UtcTimeMsec kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

TEST(MakeUserStrategyByType, DefaultsOfTheChosenStrategy) {
  // Builds a section of type kCustom unless told otherwise; `part` may be empty to leave out the
  // custom values.
  auto custom = [](std::optional<brand::CustomSignUpStrategy> part,
                   SignUpStrategy type = SignUpStrategy::kCustom) {
    return std::optional<brand::SignUpUserStrategy>(brand::SignUpUserStrategy{type, part});
  };
  struct Case {
    const char* name;
    std::optional<brand::SignUpUserStrategy> section;
    std::uint64_t devices;
    std::uint64_t hours;
  };
  // Rows expecting 10 and 720 must fall back to the standard strategy. Zero hours is a configured
  // value, not a missing one, so that row expects an expiry equal to kNow.
  const Case cases[] = {
      {"absent", std::nullopt, 10, 720},
      {"standard", custom(std::nullopt, SignUpStrategy::kStandard), 10, 720},
      {"standard ignores a custom part",
       custom(brand::CustomSignUpStrategy{3, 48}, SignUpStrategy::kStandard), 10, 720},
      {"custom", custom(brand::CustomSignUpStrategy{3, 48}), 3, 48},
      {"custom with zero hours", custom(brand::CustomSignUpStrategy{2, 0}), 2, 0},
      {"custom without its part", custom(std::nullopt), 10, 720},
      {"another type", custom(brand::CustomSignUpStrategy{3, 48}, static_cast<SignUpStrategy>(5)),
       10, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto strategy = MakeUserStrategyByType(c.section, [] { return kNow; });
    ASSERT_NE(strategy, nullptr);
    EXPECT_EQ(strategy->GetSafeExpHours(std::nullopt), c.hours);
    // For 48 hours this is 1'700'000'000'000 + 172'800'000 = 1'700'172'800'000.
    EXPECT_EQ(strategy->AddHours(std::nullopt), kNow + static_cast<std::int64_t>(c.hours) * kHour);
    auto added = strategy->MakeNewSubscriber({}, {"p1"}, std::nullopt, std::nullopt);
    EXPECT_EQ(added.max_devices_count, c.devices);
    EXPECT_EQ(added.exp_date, kNow + static_cast<std::int64_t>(c.hours) * kHour);
    // Passed values win over the strategy's own.
    EXPECT_EQ(strategy->AddHours(5), kNow + 5 * kHour);
    EXPECT_EQ(strategy->MakeNewSubscriber({}, {}, std::nullopt, 7).max_devices_count, 7u);
  }
}

}  // namespace
}  // namespace user_strategy
