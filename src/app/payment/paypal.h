// The PayPal client: a catalogue product and a billing plan per recurring package price (the
// plan id is the price's pid), random ids of our own for subscribers and one-time prices, one
// webhook per brand, and the decoder of PayPal's notifications.
//
// Every operation that talks to PayPal first checks that the client id and secret are set,
// then obtains a fresh OAuth 2 access token (client-credentials grant) and makes its requests
// with it; no token is kept between operations, so two clients never mix credentials. A PayPal
// error reply comes back as "paypal: <METHOD> <path>: <status> <name>: <message>"; a transport
// failure as "paypal: <METHOD> <path>: <reason>" with the HTTP client's kind.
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

inline constexpr std::string_view kDefaultPayPalSandboxURL = "https://api-m.sandbox.paypal.com";
inline constexpr std::string_view kDefaultPayPalLiveURL = "https://api-m.paypal.com";
inline constexpr std::chrono::milliseconds kDefaultPayPalConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultPayPalTotalTimeout{60'000};

// The events our webhook subscribes to, in registration order.
inline constexpr std::string_view kPayPalEventCaptureCompleted = "PAYMENT.CAPTURE.COMPLETED";
inline constexpr std::string_view kPayPalEventOrderProcessed = "CHECKOUT.ORDER.PROCESSED";
inline constexpr std::string_view kPayPalEventOrderCompleted = "CHECKOUT.ORDER.COMPLETED";
inline constexpr std::string_view kPayPalEventSubscriptionCancelled =
    "BILLING.SUBSCRIPTION.CANCELLED";
inline constexpr std::string_view kPayPalEventSubscriptionActivated =
    "BILLING.SUBSCRIPTION.ACTIVATED";

struct PayPalOptions {
  std::string sandbox_base_url = std::string(kDefaultPayPalSandboxURL);
  std::string live_base_url = std::string(kDefaultPayPalLiveURL);
  std::chrono::milliseconds connect_timeout = kDefaultPayPalConnectTimeout;
  std::chrono::milliseconds total_timeout = kDefaultPayPalTotalTimeout;
  std::string ca_file{};  // PEM bundle trusted instead of the system's; for tests
  // The clock of the plans' create and update times; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// The transmission headers PayPal sends with every notification; its signature verification
// needs them with the raw body. The webhook route fills this from the request.
struct PayPalTransmission {
  static constexpr std::string_view kAuthAlgoHeader = "PAYPAL-AUTH-ALGO";
  static constexpr std::string_view kCertURLHeader = "PAYPAL-CERT-URL";
  static constexpr std::string_view kTransmissionIDHeader = "PAYPAL-TRANSMISSION-ID";
  static constexpr std::string_view kTransmissionSigHeader = "PAYPAL-TRANSMISSION-SIG";
  static constexpr std::string_view kTransmissionTimeHeader = "PAYPAL-TRANSMISSION-TIME";

  std::string auth_algo;
  std::string cert_url;
  std::string transmission_id;
  std::string transmission_sig;
  std::string transmission_time;

  // Fills every field through a header lookup (name -> first value, "" when absent).
  template <class GetHeader>
  static PayPalTransmission FromHeaders(GetHeader&& get) {
    return {std::string(get(kAuthAlgoHeader)), std::string(get(kCertURLHeader)),
            std::string(get(kTransmissionIDHeader)), std::string(get(kTransmissionSigHeader)),
            std::string(get(kTransmissionTimeHeader))};
  }
};

// The faces of the PayPal client that the checkout pages and the webhook use.
class PayPalProvider {
 public:
  virtual ~PayPalProvider() = default;
  virtual std::string GetClientID() const = 0;
  // "sandbox" or "production".
  virtual std::string Mode() const = 0;
};

class PayPalWebhookProvider {
 public:
  virtual ~PayPalWebhookProvider() = default;
  virtual platform::Result<EventData> DecodeWebhookRequest(
      std::string_view body, const PayPalTransmission& transmission) const = 0;
};

class PayPal final : public Payment, public PayPalProvider, public PayPalWebhookProvider {
 public:
  PayPal(std::string client_id, std::string secret_id, bool is_sandbox, std::string webhook_id,
         PayPalOptions options = {});
  // Sandbox exactly when the entry's mode is 0.
  PayPal(const brivkit_models::PaymentPaypalData& entry, PayPalOptions options = {});
  ~PayPal() override;

  // --- Payment
  // A one-time price gets a makeRandom id (after a token was obtained); a recurring one a new
  // product and billing plan, whose id is returned.
  platform::Result<std::string> GenNewPackageID(
      std::string_view name, std::string_view description,
      const std::optional<DBPricePack>& price) const override;
  // A makeRandom id; nothing is sent.
  platform::Result<std::string> GenNewSubscriberID(std::string_view first_name,
                                                   std::string_view last_name,
                                                   std::string_view email) const override;
  PaymentProvider GetPaymentProvider() const override { return PaymentProvider::kPaypal; }
  // True when the billing plan with that id can be read; the type is not used.
  bool IsActiveSubscription(std::string_view payment_id, PriceType type) const override;
  // Recurring: a new product, and the plan's description and payment preferences replaced;
  // one-time: nothing is sent. Returns the given id.
  platform::Result<std::string> UpdatePackage(
      std::string_view price_id, std::string_view name, std::string_view description,
      const std::optional<DBPricePack>& price) const override;
  // The given id; nothing is sent.
  platform::Result<std::string> UpdateSubscriber(std::string_view customer_id,
                                                 std::string_view first_name,
                                                 std::string_view last_name,
                                                 std::string_view email) const override;
  // No secret, the new webhook's id; WebhookId() becomes that id ("" when the call failed).
  platform::Result<WebhookEndpoint> WebhookEndPointCreate(std::string_view url) override;
  platform::Result<void> WebhookEndPointDelete() const override;

  // --- checkout pages
  std::string GetClientID() const override { return client_id_; }
  std::string Mode() const override { return is_sandbox_ ? "sandbox" : "production"; }
  brivkit::front::PaypalMode FrontMode() const {
    return is_sandbox_ ? brivkit::front::PaypalMode::kSandbox : brivkit::front::PaypalMode::kLive;
  }

  // --- webhook
  // Refuses what PayPal's signature verification for WebhookId() does not confirm, then maps
  // "BILLING.SUBSCRIPTION.ACTIVATED", "BILLING.SUBSCRIPTION.CANCELLED" and
  // "PAYMENT.CAPTURE.COMPLETED" (reading the captured order; the capture's `amount` value and
  // currency code go into EventData's amount and currency); any other type fails with
  // kErrNotHandledWebhookType.
  platform::Result<EventData> DecodeWebhookRequest(
      std::string_view body, const PayPalTransmission& transmission) const override;

  const std::string& ClientID() const { return client_id_; }
  const std::string& SecretID() const { return secret_id_; }
  bool IsSandbox() const { return is_sandbox_; }
  std::string WebhookId() const;
  const std::string& BaseURL() const { return base_url_; }

 private:
  struct Session;
  platform::Result<Session> Open() const;

  std::string client_id_;
  std::string secret_id_;
  bool is_sandbox_ = true;
  mutable std::mutex webhook_mu_;  // WebhookEndPointCreate overwrites the id
  std::string webhook_id_;
  PayPalOptions options_;
  std::string base_url_;
  std::unique_ptr<platform::httpclient::Client> http_;
};

}  // namespace payment
