// The operator's device-credit pool, asked before a free subscriber is made, and the narrow
// reads the panel's credit accounting makes of the store: only the fields a count needs, so a
// check over every subscriber reads a few bytes of each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lib/brivkit_models/front/provider.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace interfaces {

class CreditChecker {
 public:
  virtual ~CreditChecker() = default;
  // Whether a free subscriber with `devices` devices fits the pool; `allocated` is what an
  // earlier grant of the same subscriber already holds (none for a new one).
  virtual platform::Result<bool> AllowToCreateFreeSubscriber(
      std::uint64_t devices, std::optional<std::uint64_t> allocated) const = 0;
};

// A subscriber as the credit counts see it.
struct SubscriberDevices {
  platform::ObjectId id;
  std::uint64_t max_devices_count = 0;
  static constexpr auto kFields = std::make_tuple(
      platform::record::Field(&SubscriberDevices::id, "_id"),
      platform::record::Field(&SubscriberDevices::max_devices_count, "max_devices_count"));
};

// A provider as the credit counts see it.
struct ProviderCredits {
  platform::ObjectId id;
  brivkit_models::front::ProviderType type = brivkit_models::front::ProviderType::kAdmin;
  std::uint64_t credits = 0;
  std::vector<platform::ObjectId> subscribers;
  std::vector<platform::ObjectId> providers;
  static constexpr auto kFields =
      std::make_tuple(platform::record::Field(&ProviderCredits::id, "_id"),
                      platform::record::Field(&ProviderCredits::type, "type"),
                      platform::record::Field(&ProviderCredits::credits, "credits"),
                      platform::record::Field(&ProviderCredits::subscribers, "subscribers"),
                      platform::record::Field(&ProviderCredits::providers, "providers"));
};

// Collection "subscribers", projected to SubscriberDevices.
class SubscriberCreditRepository {
 public:
  virtual ~SubscriberCreditRepository() = default;
  // Every subscriber, natural order.
  virtual platform::Result<std::vector<SubscriberDevices>> ListDeviceCounts(
      const platform::Deadline& ctx) const = 0;
  // The subscribers among the ids (unknown ids skipped).
  virtual platform::Result<std::vector<SubscriberDevices>> ListDeviceCountsByID(
      const platform::Deadline& ctx, std::span<const platform::ObjectId> ids) const = 0;
};

// Collection "providers", projected to ProviderCredits, and its exact size.
class ProviderCreditRepository {
 public:
  virtual ~ProviderCreditRepository() = default;
  virtual platform::Result<std::vector<ProviderCredits>> ListCredits(
      const platform::Deadline& ctx) const = 0;
  // The exact number of providers (a counting query, not the collection's metadata).
  virtual platform::Result<std::int64_t> CountExact(const platform::Deadline& ctx) const = 0;
};

}  // namespace interfaces
