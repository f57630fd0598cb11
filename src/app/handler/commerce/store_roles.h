// The store and brand-services sides of the commerce roles: StoreRoles forwards each store
// operation to one call of a repository (and refuses empty provider ids before any call);
// BrandPaymentClients reads the brand services' current snapshot.
#pragma once

#include "src/app/handler/commerce/roles.h"
#include "src/app/services/brand_services.h"
#include "src/app/store/mmg_transaction_collection.h"
#include "src/app/store/service_collection.h"
#include "src/app/store/subscriber_collection.h"
#include "src/app/store/subscription_collection.h"

namespace commerce {

// The refusal of an empty provider id (customer, price or payment id).
platform::Error EmptyProviderID(std::string_view what);

class StoreRoles final : public WebhookRepository,
                         public CheckoutRepository,
                         public MMGTransactionRepository {
 public:
  struct Stores {
    const store::SubscriberCollection* subscribers = nullptr;
    const store::ServiceCollection* packages = nullptr;
    const store::SubscriptionCollection* subscriptions = nullptr;
    const store::MMGTransactionCollection* mmg_transactions = nullptr;
  };
  explicit StoreRoles(Stores stores) : s_(stores) {}

  // --- WebhookRepository
  Result<void> AddSubscriptionToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                           const ObjectId& subscription) const override;
  Result<void> RemoveSubscriptionFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                const ObjectId& subscription) const override;
  Result<DBSubscription> CreateSubscription(const Ctx& ctx,
                                            const DBSubscriptionFields& fields) const override;
  Result<void> DeleteSubscription(const Ctx& ctx, const ObjectId& id) const override;
  Result<DBPackage> FindPackageByID(const Ctx& ctx, const ObjectId& id) const override;
  Result<DBPackage> FindPackageByPaymentPackageID(const Ctx& ctx,
                                                  std::string_view price_id) const override;
  Result<DBSubscriber> FindSubscriberByID(const Ctx& ctx, const ObjectId& id) const override;
  Result<DBSubscriber> FindSubscriberByPaymentCustomerID(
      const Ctx& ctx, std::string_view customer_id) const override;
  Result<DBSubscription> FindSubscriptionByPaymentID(const Ctx& ctx,
                                                     std::string_view payment) const override;

  // --- CheckoutRepository (FindSubscriberByID and FindPackageByID as above)
  std::optional<DBSubscription> FindSubscription(const Ctx& ctx,
                                                 std::span<const ObjectId> subscriptions,
                                                 const ObjectId& package) const override;

  // --- MMGTransactionRepository
  Result<void> IssueMMGTransaction(const Ctx& ctx,
                                   const IssuedMMGTransaction& transaction) const override;
  Result<bool> RedeemMMGTransaction(const Ctx& ctx, std::string_view id, const ObjectId& subscriber,
                                    const ObjectId& package,
                                    platform::record::DateTime issued_after,
                                    platform::record::DateTime now) const override;
  Result<void> ReleaseMMGTransaction(const Ctx& ctx, std::string_view id) const override;

 private:
  Stores s_;
};

// The brand services' snapshot as PaymentClients.
class BrandPaymentClients final : public PaymentClientsSource {
 public:
  explicit BrandPaymentClients(const services::BrandServices* services) : services_(services) {}
  PaymentClients CurrentPaymentClients() const override;
  // The same from a snapshot (for the server and for tests).
  static PaymentClients FromSnapshot(const services::BrandSnapshot& snapshot);

 private:
  const services::BrandServices* services_;
};

}  // namespace commerce
