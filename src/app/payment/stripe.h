// The Stripe client: one Stripe customer per subscriber, one Stripe price per package price,
// one webhook endpoint per brand; Checkout sessions for the checkout pages, and the decoder of
// Stripe's signed notifications.
//
// Requests go to Stripe's REST API (form-encoded bodies, JSON replies), each authenticated by
// this client's own secret key as a bearer credential and pinned to kStripeAPIVersion. A
// Stripe error reply comes back as "stripe: <message> (status <n>, type <type>)"; a transport
// failure as "stripe: <METHOD> <path>: <reason>" with the HTTP client's kind (kTimeout, ...).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/brivkit_models/payment.h"
#include "src/app/payment/payment.h"

namespace platform::httpclient {
class Client;
}

namespace payment {

inline constexpr std::string_view kStripeAPIVersion = "2025-08-27.basil";
inline constexpr std::string_view kDefaultStripeBaseURL = "https://api.stripe.com";
// How old a notification's signed timestamp may be.
inline constexpr std::chrono::seconds kStripeSignatureTolerance{300};
// Stripe's own client library waits 80 s for a reply; we keep that bound.
inline constexpr std::chrono::milliseconds kDefaultStripeTotalTimeout{80'000};
inline constexpr std::chrono::milliseconds kDefaultStripeConnectTimeout{10'000};

// The events our endpoint subscribes to, in registration order.
inline constexpr std::string_view kStripeEventSubscriptionDeleted = "customer.subscription.deleted";
inline constexpr std::string_view kStripeEventCheckoutCompleted = "checkout.session.completed";

struct StripeOptions {
  std::string base_url = std::string(kDefaultStripeBaseURL);  // scheme and host, no path
  std::chrono::milliseconds connect_timeout = kDefaultStripeConnectTimeout;
  std::chrono::milliseconds total_timeout = kDefaultStripeTotalTimeout;
  std::string ca_file{};  // PEM bundle trusted instead of the system's; for tests
  // The clock of the signature tolerance; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// The faces of the Stripe client that the checkout pages and the webhook use.
class StripeProvider {
 public:
  virtual ~StripeProvider() = default;
  // A Checkout Session in mode "payment"; its id.
  virtual platform::Result<std::string> Buy(std::string_view customer_id, std::string_view price_id,
                                            std::string_view success_url,
                                            std::string_view cancel_url) const = 0;
  virtual std::string GetPubKey() const = 0;
  // A Checkout Session in mode "subscription"; its id.
  virtual platform::Result<std::string> Subscribe(std::string_view customer_id,
                                                  std::string_view price_id,
                                                  std::string_view success_url,
                                                  std::string_view cancel_url) const = 0;
};

class StripeWebhookProvider {
 public:
  virtual ~StripeWebhookProvider() = default;
  // `signature` is the value of the request header "Stripe-Signature".
  virtual platform::Result<EventData> DecodeWebhookRequest(std::string_view body,
                                                           std::string_view signature) const = 0;
};

class Stripe final : public Payment, public StripeProvider, public StripeWebhookProvider {
 public:
  Stripe(std::string secret_key, std::string pub_key, std::string endpoint_secret,
         std::string webhook_id, StripeOptions options = {});
  Stripe(const brivkit_models::PaymentStripeData& entry, StripeOptions options = {});
  ~Stripe() override;

  // --- Payment
  platform::Result<std::string> GenNewPackageID(
      std::string_view name, std::string_view description,
      const std::optional<DBPricePack>& price) const override;
  platform::Result<std::string> GenNewSubscriberID(std::string_view first_name,
                                                   std::string_view last_name,
                                                   std::string_view email) const override;
  PaymentProvider GetPaymentProvider() const override { return PaymentProvider::kStripe; }
  // Price type 3: the payment intent has succeeded; else the subscription is active.
  bool IsActiveSubscription(std::string_view payment_id, PriceType type) const override;
  platform::Result<std::string> UpdatePackage(
      std::string_view price_id, std::string_view name, std::string_view description,
      const std::optional<DBPricePack>& price) const override;
  platform::Result<std::string> UpdateSubscriber(std::string_view customer_id,
                                                 std::string_view first_name,
                                                 std::string_view last_name,
                                                 std::string_view email) const override;
  platform::Result<WebhookEndpoint> WebhookEndPointCreate(std::string_view url) override;
  platform::Result<void> WebhookEndPointDelete() const override;

  // --- checkout pages
  platform::Result<std::string> Buy(std::string_view customer_id, std::string_view price_id,
                                    std::string_view success_url,
                                    std::string_view cancel_url) const override;
  std::string GetPubKey() const override { return pub_key_; }
  platform::Result<std::string> Subscribe(std::string_view customer_id, std::string_view price_id,
                                          std::string_view success_url,
                                          std::string_view cancel_url) const override;
  // Asks Stripe to end the subscription at the end of its current period.
  platform::Result<void> UnSubscribe(std::string_view subscription_id) const;

  // --- webhook
  // Verifies the signature (HMAC-SHA256 under the endpoint secret, compared in constant time,
  // timestamp at most kStripeSignatureTolerance old), checks the event's API release, then maps
  // "checkout.session.completed" and "customer.subscription.deleted"; any other type fails with
  // kErrNotHandledWebhookType. An empty endpoint secret refuses every notification.
  platform::Result<EventData> DecodeWebhookRequest(std::string_view body,
                                                   std::string_view signature) const override;

  const std::string& SecretKey() const { return secret_key_; }
  const std::string& PubKey() const { return pub_key_; }
  std::string EndpointSecret() const;
  std::string WebhookId() const;

 private:
  platform::Result<std::string> CreateSession(std::string_view mode, std::string_view customer_id,
                                              std::string_view price_id,
                                              std::string_view success_url,
                                              std::string_view cancel_url) const;

  std::string secret_key_;
  std::string pub_key_;
  mutable std::mutex webhook_mu_;  // WebhookEndPointCreate may overwrite these two
  std::string endpoint_secret_;
  std::string webhook_id_;
  StripeOptions options_;
  std::unique_ptr<platform::httpclient::Client> http_;
};

// "t=<unix seconds>,v1=<hex HMAC-SHA256 of "<t>.<body>" under the secret>": the header Stripe
// sends; for tests and fakes.
std::string StripeSignatureHeader(std::string_view secret, std::int64_t timestamp,
                                  std::string_view body);

}  // namespace payment
