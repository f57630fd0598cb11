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
#include "src/app/handler/interfaces/subscription_repository.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBSubscription;
using brivkit_models::DBSubscriptionFields;

class SubscriptionCollection final : public interfaces::SubscriptionRepository {
 public:
  SubscriptionCollection() = default;  // no handle: every operation answers "invalid input"
  explicit SubscriptionCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // What each operation does: interfaces::SubscriptionRepository.
  platform::Result<DBSubscription> Create(const Ctx& ctx,
                                          const DBSubscriptionFields& fields) const override;
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const override;
  platform::Result<std::vector<DBSubscription>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const override;
  platform::Result<DBSubscription> FindByIDsWithPackage(
      const Ctx& ctx, std::span<const platform::ObjectId> ids,
      const platform::ObjectId& package) const override;
  std::optional<DBSubscription> FindSubscription(const Ctx& ctx,
                                                 std::span<const platform::ObjectId> ids,
                                                 const platform::ObjectId& package) const override;
  platform::Result<DBSubscription> FindByPaymentID(const Ctx& ctx,
                                                   std::string_view payment) const override;
  platform::Result<DBSubscription> GetSubscriptionByIDWithPackage(
      const Ctx& ctx, const platform::ObjectId& id,
      const platform::ObjectId& package) const override;

  // The handle of collection "subscriptions"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
