/*
 * Computes what a new subscriber starts with from the caller's optional values and the strategy's
 * defaults. MakeNewSubscriber takes its expiry from AddHours, which resolves the hours through
 * GetSafeExpHours.
 */
#include "src/app/user_strategy/user_strategy.h"

#include <limits>

namespace user_strategy::detail {

namespace {
constexpr std::int64_t kMsecPerHour = 3'600'000;
}  // namespace

quenkit::UtcTimeMsec WithDefaults::AddHours(std::optional<Hours> hours) const {
  const Hours h = GetSafeExpHours(hours);
  const quenkit::UtcTimeMsec now = now_();
  // A brand may configure an absurd number of hours; clamp instead of overflowing.
  constexpr auto kMax = std::numeric_limits<quenkit::UtcTimeMsec>::max();
  // Checked before multiplying: kMax / kMsecPerHour is 2'562'047'788'015 hours, and one more would
  // overflow the product.
  if (h > static_cast<Hours>(kMax / kMsecPerHour)) return kMax;
  const auto add = static_cast<quenkit::UtcTimeMsec>(h) * kMsecPerHour;
  // Compared by subtraction, because now + add could itself overflow.
  return now > kMax - add ? kMax : now + add;
}

Hours WithDefaults::GetSafeExpHours(std::optional<Hours> hours) const {
  // Only an absent value takes the default; a passed 0 stays 0.
  return hours.value_or(exp_hours_);
}

brivkit_models::front::SubscriberAdd WithDefaults::MakeNewSubscriber(
    const brivkit_models::front::SubscriberSignUpFront& form,
    const std::vector<std::string>& package_ids, std::optional<Hours> hours,
    std::optional<std::uint64_t> devices) const {
  // Fields not assigned below, the owner among them, keep their initial values.
  brivkit_models::front::SubscriberAdd out;
  out.first_name = form.first_name;
  out.last_name = form.last_name;
  out.email = form.email;
  out.password = form.password;
  out.country = form.country;
  out.language = form.language;
  out.phone = form.phone;
  out.exp_date = AddHours(hours);
  out.status = brivkit_models::front::StatusSubscriber::kNotActive;
  out.max_devices_count = devices.value_or(max_devices_);
  out.servers = package_ids;
  return out;
}

}  // namespace user_strategy::detail
