// The system's maker of free subscribers (no owning provider, counted against the operator's
// device-credit pool), as the partner integrations use it: the CRM link prepares and then stores
// a subscriber in two steps, the web shop creates an active one in one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

// Hours of the first period; none takes the brand strategy's default.
using SignupHours = std::optional<std::uint64_t>;
// The device limit; none takes the brand strategy's default.
using SignupDevices = std::optional<std::uint64_t>;

class SubscriberCreator {
 public:
  virtual ~SubscriberCreator() = default;
  // The new subscriber's record from the form (status 0, no owner, the packages open to
  // sign-up), once the credit pool admits its devices ("max amount of devices exceeded").
  virtual platform::Result<brivkit_models::front::SubscriberAdd> PrepareAndValidateSignup(
      const Ctx& ctx, const brivkit_models::front::SubscriberSignUpFront& form, SignupHours hours,
      SignupDevices devices) const = 0;
  // Stores it, with a new SID when none is given; tells the subscriber webhook.
  virtual platform::Result<brivkit_models::DBSubscriber> CreateFreeSubscriber(
      const Ctx& ctx, const brivkit_models::front::SubscriberAdd& add,
      std::optional<std::string> sid) const = 0;
};

class ActiveSubscriberCreator {
 public:
  virtual ~ActiveSubscriberCreator() = default;
  // Prepares, activates (status 1) and stores a subscriber; a password shorter than 6 bytes is
  // the business error "password must be at least 6 characters"; with `send_welcome` and a
  // password, the welcome mail carries the credentials (its failure is only logged).
  virtual platform::Result<brivkit_models::DBSubscriber> SignupAndActivate(
      const Ctx& ctx, const brivkit_models::front::SubscriberSignUpFront& form, SignupHours hours,
      SignupDevices devices, bool send_welcome) const = 0;
};

}  // namespace interfaces
