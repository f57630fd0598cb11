// The payment-provider clients: one per outside provider that keeps records for the service
// (Stripe, PayPal, the MMG mobile-money gateway), behind the common interface Payment.
//
// The brand services build at most one client per provider from the brand file's `payments`
// entries (NewPaymentClients in setup.h) and share them with every request thread. A client
// holds only the settings of its entry; every operation talks to its provider afresh and blocks
// until the provider has answered. Failures are values; nothing is retried.
//
// Ids coming back from the providers are plain texts; an empty text is "no id" (MMG's, and a
// price that a provider keeps no record of).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit_models/package.h"
#include "lib/platform/base/result.h"

namespace payment {

using brivkit::front::PaymentProvider;
using brivkit::front::PriceType;
using brivkit_models::DBPricePack;

// The shared messages of the price operations.
inline constexpr std::string_view kErrInvalidInput = "invalid input";
inline constexpr std::string_view kErrNoSuchPeriod = "there is no such period";
// Every notification a decoder does not map to an EventData.
inline constexpr std::string_view kErrNotHandledWebhookType = "not handled webhook type";

// Kinds of provider notification, as the payment webhooks act on them.
enum class EventType : std::int64_t {
  kSubscriptionEnded = 0,
  kSubscriptionStarted = 1,
  kPurchaseCompleted = 2,  // a one-time purchase
};

// A provider notification in provider-neutral form.
struct EventData {
  EventType event_type = EventType::kSubscriptionEnded;
  std::string subscription_id;  // the provider's subscription id, or the one-time payment's
  std::string subscriber_id;    // the provider's customer id
  std::string package_id;       // the provider's price or plan id
  // What a one-time purchase captured, as the provider confirmed it ("9.99", "USD"); empty for
  // the other events and for providers that do not report it.
  std::string amount{};
  std::string currency{};
  bool operator==(const EventData&) const = default;
};

// What WebhookEndPointCreate registered: Stripe's signing secret (PayPal and MMG have none)
// and the endpoint's id.
struct WebhookEndpoint {
  std::string secret;
  std::string id;
};

class Payment {
 public:
  virtual ~Payment() = default;

  // The provider's id for one price of a package. Without a price: kErrInvalidInput.
  virtual platform::Result<std::string> GenNewPackageID(
      std::string_view name, std::string_view description,
      const std::optional<DBPricePack>& price) const = 0;
  // The provider's customer id of a new subscriber.
  virtual platform::Result<std::string> GenNewSubscriberID(std::string_view first_name,
                                                           std::string_view last_name,
                                                           std::string_view email) const = 0;
  virtual PaymentProvider GetPaymentProvider() const = 0;
  // False on any failure.
  virtual bool IsActiveSubscription(std::string_view payment_id, PriceType type) const = 0;
  virtual platform::Result<std::string> UpdatePackage(
      std::string_view price_id, std::string_view name, std::string_view description,
      const std::optional<DBPricePack>& price) const = 0;
  virtual platform::Result<std::string> UpdateSubscriber(std::string_view customer_id,
                                                         std::string_view first_name,
                                                         std::string_view last_name,
                                                         std::string_view email) const = 0;
  // Registers the endpoint that the provider calls and keeps its identity in this client. The
  // only writing operation: call it on a client that is not shared yet.
  virtual platform::Result<WebhookEndpoint> WebhookEndPointCreate(std::string_view url) = 0;
  // Removes the endpoint this client knows.
  virtual platform::Result<void> WebhookEndPointDelete() const = 0;
};

// The billing period of a recurring price type ("day", "month", "year"); kErrNoSuchPeriod for
// a one-time price or any other number.
platform::Result<std::string> PeriodOf(PriceType type);

// 16 characters from a-z, A-Z, 1-9, 0 (in that order), each drawn uniformly from the secure
// random source; a failed draw takes "a". Never fails. PayPal uses it for subscriber ids and
// the ids of one-time prices.
std::string makeRandom();

// "%.2f" of an amount, as PayPal and MMG want money written.
std::string FormatAmount(double amount);

}  // namespace payment
