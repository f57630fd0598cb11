// Sign-up strategies: what new subscribers get as expiry date and device limit.
//
// StandardStrategy gives 720 hours and 10 devices; CustomStrategy the brand's own two values.
// Hours or a device count passed by the caller win over the strategy's defaults. Immutable after
// construction, safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/quenkit/types.h"

namespace user_strategy {

using Hours = std::uint64_t;
// The current time; injectable so tests can fix it.
using Now = std::function<quenkit::UtcTimeMsec()>;

inline constexpr Hours kStandardExpHours = 720;
inline constexpr std::uint64_t kStandardMaxDevices = 10;

class UserStrategy {
 public:
  virtual ~UserStrategy() = default;
  // Now plus (hours, else the default) hours, in milliseconds since the epoch.
  virtual quenkit::UtcTimeMsec AddHours(std::optional<Hours> hours) const = 0;
  // `hours` when given, else the default.
  virtual Hours GetSafeExpHours(std::optional<Hours> hours) const = 0;
  // The form's names, e-mail, password, country, language and phone (not its details); expiry
  // as AddHours(hours); status not active; device limit `devices` or the default; the package
  // ids in their order as servers; no owner.
  virtual brivkit_models::front::SubscriberAdd MakeNewSubscriber(
      const brivkit_models::front::SubscriberSignUpFront& form,
      const std::vector<std::string>& package_ids, std::optional<Hours> hours,
      std::optional<std::uint64_t> devices) const = 0;
};

namespace detail {
// The rules both strategies share, over their two defaults.
class WithDefaults : public UserStrategy {
 public:
  WithDefaults(Hours exp_hours, std::uint64_t max_devices, Now now)
      : exp_hours_(exp_hours), max_devices_(max_devices), now_(std::move(now)) {}

  quenkit::UtcTimeMsec AddHours(std::optional<Hours> hours) const override;
  Hours GetSafeExpHours(std::optional<Hours> hours) const override;
  brivkit_models::front::SubscriberAdd MakeNewSubscriber(
      const brivkit_models::front::SubscriberSignUpFront& form,
      const std::vector<std::string>& package_ids, std::optional<Hours> hours,
      std::optional<std::uint64_t> devices) const override;

 private:
  Hours exp_hours_;
  std::uint64_t max_devices_;
  Now now_;
};
}  // namespace detail

class StandardStrategy final : public detail::WithDefaults {
 public:
  explicit StandardStrategy(Now now = quenkit::NewUTCTimestamp)
      : WithDefaults(kStandardExpHours, kStandardMaxDevices, std::move(now)) {}
};

class CustomStrategy final : public detail::WithDefaults {
 public:
  CustomStrategy(std::uint64_t max_device_count, Hours exp_date, Now now = quenkit::NewUTCTimestamp)
      : WithDefaults(exp_date, max_device_count, std::move(now)),
        MaxDeviceCount(max_device_count),
        ExpDate(exp_date) {}

  const std::uint64_t MaxDeviceCount;
  const Hours ExpDate;
};

}  // namespace user_strategy
