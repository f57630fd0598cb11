// The repository of collection "subscriptions": one document per paid package of a subscriber
// ({package, payment}); the subscriber record keeps the ids (SubscriberCollection attaches and
// detaches them).
//
// Error rules as in store.h: "invalid input" without a handle (and for an empty id list where
// a list is required); a lookup that finds nothing gives the driver's no-document error; a
// delete that removes nothing gives the business error "subscription with ID can't find";
// every database error is returned unchanged.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/package.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBSubscription;
using brivkit_models::DBSubscriptionFields;

class SubscriptionCollection {
 public:
  SubscriptionCollection() = default;  // no handle: every operation answers "invalid input"
  explicit SubscriptionCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  platform::Result<DBSubscription> Create(const Ctx& ctx, const DBSubscriptionFields& fields) const;
  // The id is not taken out of the subscriber's list here.
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const;
  // The subscriptions among the ids (unknown ids missing), in the database's order.
  platform::Result<std::vector<DBSubscription>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const;
  // The first of the ids whose subscription is for the package.
  platform::Result<DBSubscription> FindByIDsWithPackage(const Ctx& ctx,
                                                        std::span<const platform::ObjectId> ids,
                                                        const platform::ObjectId& package) const;
  // As FindByIDsWithPackage, every failure turned into nothing: no paid subscription. A
  // database failure is logged at error level.
  std::optional<DBSubscription> FindSubscription(const Ctx& ctx,
                                                 std::span<const platform::ObjectId> ids,
                                                 const platform::ObjectId& package) const;
  // By the payment provider's subscription or purchase id.
  platform::Result<DBSubscription> FindByPaymentID(const Ctx& ctx, std::string_view payment) const;
  platform::Result<DBSubscription> GetSubscriptionByIDWithPackage(
      const Ctx& ctx, const platform::ObjectId& id, const platform::ObjectId& package) const;

  // The handle of collection "subscriptions"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
