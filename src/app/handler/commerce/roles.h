// The roles the commerce handlers hold: the store operations of the payment webhooks and the
// checkout pages, the issued MMG merchant transactions, and the brand's payment set-up as it is
// when a request arrives. Each is small enough for an in-memory fake; StoreRoles (store_roles.h)
// implements the store roles over the repositories, one store call per operation.
//
// Error rules are the store's: a lookup that finds nothing fails with the driver's no-document
// error (kind kNoDocuments), an update or delete that matches nothing with the store's business
// error, a second record of one payment with kDuplicateKey.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/date_time.h"

namespace payment {
class MMG;
class PayPalProvider;
class PayPalWebhookProvider;
class StripeProvider;
class StripeWebhookProvider;
}  // namespace payment

namespace commerce {

using Ctx = platform::Deadline;
using brivkit_models::DBPackage;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscription;
using brivkit_models::DBSubscriptionFields;
using platform::ObjectId;
using platform::Result;

// What the payment webhooks read and write. An empty customer, price or payment id is refused
// by every implementation with kInvalidInput before the store is asked: the links and price
// entries of providers without their own ids (MMG) hold empty ids, and a lookup by one would
// find a random subscriber or package.
class WebhookRepository {
 public:
  virtual ~WebhookRepository() = default;
  // Appends the id to the subscriber's `subscriptions`; no such subscriber: "subscriber with ID
  // can't find".
  virtual Result<void> AddSubscriptionToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                   const ObjectId& subscription) const = 0;
  // Removes every occurrence of the id; no such subscriber: "subscriber with ID can't find".
  virtual Result<void> RemoveSubscriptionFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                        const ObjectId& subscription) const = 0;
  // A record whose non-empty payment id is stored already: kDuplicateKey.
  virtual Result<DBSubscription> CreateSubscription(const Ctx& ctx,
                                                    const DBSubscriptionFields& fields) const = 0;
  // None deleted: "subscription with ID can't find".
  virtual Result<void> DeleteSubscription(const Ctx& ctx, const ObjectId& id) const = 0;
  virtual Result<DBPackage> FindPackageByID(const Ctx& ctx, const ObjectId& id) const = 0;
  // The first package holding a price entry with that `pid`.
  virtual Result<DBPackage> FindPackageByPaymentPackageID(const Ctx& ctx,
                                                          std::string_view price_id) const = 0;
  virtual Result<DBSubscriber> FindSubscriberByID(const Ctx& ctx, const ObjectId& id) const = 0;
  // The first subscriber holding an integration link with that `iid`, of any provider type.
  virtual Result<DBSubscriber> FindSubscriberByPaymentCustomerID(
      const Ctx& ctx, std::string_view customer_id) const = 0;
  virtual Result<DBSubscription> FindSubscriptionByPaymentID(const Ctx& ctx,
                                                             std::string_view payment) const = 0;
};

// What the checkout pages read.
class CheckoutRepository {
 public:
  virtual ~CheckoutRepository() = default;
  virtual Result<DBSubscriber> FindSubscriberByID(const Ctx& ctx, const ObjectId& id) const = 0;
  virtual Result<DBPackage> FindPackageByID(const Ctx& ctx, const ObjectId& id) const = 0;
  // The first of the subscriber's subscriptions that is for the package; nothing also when the
  // store fails (the failure is logged).
  virtual std::optional<DBSubscription> FindSubscription(const Ctx& ctx,
                                                         std::span<const ObjectId> subscriptions,
                                                         const ObjectId& package) const = 0;
};

// One merchant transaction id handed to the MMG gateway.
struct IssuedMMGTransaction {
  std::string id;
  ObjectId subscriber;
  ObjectId package;
  double amount = 0;
  std::string currency;
  platform::record::DateTime created;
};

// The merchant transaction ids the MMG checkout issued.
class MMGTransactionRepository {
 public:
  virtual ~MMGTransactionRepository() = default;
  virtual Result<void> IssueMMGTransaction(const Ctx& ctx,
                                           const IssuedMMGTransaction& transaction) const = 0;
  // Marks the id used in one atomic update that matches only an unused id issued for this
  // subscriber and package at or after `issued_after`: false when there is none.
  virtual Result<bool> RedeemMMGTransaction(const Ctx& ctx, std::string_view id,
                                            const ObjectId& subscriber, const ObjectId& package,
                                            platform::record::DateTime issued_after,
                                            platform::record::DateTime now) const = 0;
  // Gives a redeemed id back (its grant failed, so a repeated callback may try again).
  virtual Result<void> ReleaseMMGTransaction(const Ctx& ctx, std::string_view id) const = 0;
};

// The brand's payment set-up, all read from one brand: what a request uses from start to end.
struct PaymentClients {
  std::shared_ptr<const payment::StripeProvider> stripe;
  std::shared_ptr<const payment::StripeWebhookProvider> stripe_webhook;
  std::shared_ptr<const payment::PayPalProvider> paypal;
  std::shared_ptr<const payment::PayPalWebhookProvider> paypal_webhook;
  std::shared_ptr<const payment::MMG> mmg;
  // The `wallet_address` of the brand's sso section; absent without an sso section.
  std::optional<std::string> wallet_address;
  // The first non-empty Helio `webhook_secret` of the brand's payments.
  std::optional<std::string> helio_webhook_secret;
};

// The current brand's clients, taken afresh for every request (the brand services).
class PaymentClientsSource {
 public:
  virtual ~PaymentClientsSource() = default;
  virtual PaymentClients CurrentPaymentClients() const = 0;
};

}  // namespace commerce
