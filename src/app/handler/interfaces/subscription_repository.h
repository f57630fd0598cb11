// Collection "subscriptions": one document per paid package of a subscriber.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/package.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

using brivkit_models::DBSubscription;
using brivkit_models::DBSubscriptionFields;

class SubscriptionRepository {
 public:
  virtual ~SubscriptionRepository() = default;

  virtual platform::Result<DBSubscription> Create(const Ctx& ctx,
                                                  const DBSubscriptionFields& fields) const = 0;
  // The id is not taken out of the subscriber's list here.
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const = 0;
  // The subscriptions among the ids (unknown ids missing), in the database's order.
  virtual platform::Result<std::vector<DBSubscription>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const = 0;
  // The first of the ids whose subscription is for the package.
  virtual platform::Result<DBSubscription> FindByIDsWithPackage(
      const Ctx& ctx, std::span<const platform::ObjectId> ids,
      const platform::ObjectId& package) const = 0;
  // As FindByIDsWithPackage, every failure turned into nothing: no paid subscription. A
  // database failure is logged at error level.
  virtual std::optional<DBSubscription> FindSubscription(
      const Ctx& ctx, std::span<const platform::ObjectId> ids,
      const platform::ObjectId& package) const = 0;
  // By the payment provider's subscription or purchase id.
  virtual platform::Result<DBSubscription> FindByPaymentID(const Ctx& ctx,
                                                           std::string_view payment) const = 0;
  virtual platform::Result<DBSubscription> GetSubscriptionByIDWithPackage(
      const Ctx& ctx, const platform::ObjectId& id, const platform::ObjectId& package) const = 0;
};

}  // namespace interfaces
