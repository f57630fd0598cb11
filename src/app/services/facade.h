// The roles through which handlers reach the brand services (BrandServices in
// brand_services.h): the whole set for the player API, the panel, the portal and the SSO
// partner API, and two narrow roles for the CRM integration and the public handler.
//
// Every operation picks the member it needs from the current brand-derived set and forwards to
// it; a brand change in between does not disturb a call already under way (the old member
// stays alive until that call returns).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit_models/front/payment.h"
#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/payment.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/location/location.h"
#include "lib/quenkit/types.h"
#include "src/app/ad_service/ad_service.h"
#include "src/app/brand/brand.h"
#include "src/app/payment/payment.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"
#include "src/app/user_strategy/user_strategy.h"
#include "src/app/verification_user/verification.h"

namespace services {

using payment::PaymentProvider;
using quenkit::location::LocationInfo;
using user_strategy::Hours;

// The CRM integration: keeps a subscriber's record at a payment provider up to date.
class PaymentService {
 public:
  virtual ~PaymentService() = default;
  // The id to store for that provider; "payment provider %d is not configured" when the brand
  // configures no client of that type.
  virtual platform::Result<std::string> UpdateSubscriberForProvider(
      PaymentProvider provider, std::string_view customer_id, std::string_view first_name,
      std::string_view last_name, std::string_view email) const = 0;
};

// The public handler: the service information and the locale.
class BrandServicesProvider {
 public:
  virtual ~BrandServicesProvider() = default;
  // Provider numbers of the configured payment clients (a subset of 0, 1, 8), in no fixed order.
  virtual std::vector<int> GetConfiguredProviders() const = 0;
  virtual platform::Result<LocationInfo> GetLocationInfoByIP(std::string_view ip) const = 0;
  // The locator's country codes; empty: everyone is admitted.
  virtual std::vector<std::string> WhiteList() const = 0;
};

// The mailer role (the four account mails and SendEmail) is verification_user::Verification,
// tracked when the server keeps campaign history and knows its public address.
class BrandServiceFacade : public verification_user::Verification {
 public:
  ~BrandServiceFacade() override = default;

  // --- sign-up strategy
  virtual quenkit::UtcTimeMsec AddHours(std::optional<Hours> hours) const = 0;
  virtual Hours GetSafeExpHours(std::optional<Hours> hours) const = 0;
  virtual brivkit_models::front::SubscriberAdd MakeNewSubscriber(
      const brivkit_models::front::SubscriberSignUpFront& form,
      const std::vector<std::string>& package_ids, std::optional<Hours> hours,
      std::optional<std::uint64_t> devices) const = 0;

  // --- SID generator and ad unit
  virtual platform::Result<std::string> GenerateSID() const = 0;
  // An empty kind name (and no unit) when the brand has no usable ad service.
  virtual platform::Result<ad_service::AdUnit> GetAdUnit() const = 0;

  // --- locator and client checks
  virtual platform::Result<LocationInfo> GetLocationInfoByIP(std::string_view ip) const = 0;
  virtual bool IsWhiteList(const LocationInfo& location) const = 0;
  virtual std::vector<std::string> WhiteList() const = 0;
  // payment::CheckIsWhiteListIP with the current locator: a refused address is a kForbidden
  // business error answered 403, -5003.
  virtual platform::Result<LocationInfo> CheckIsWhiteListIP(std::string_view ip) const = 0;
  // payment::ServiceCanWorkForClient: no address is answered 403, -5005.
  virtual platform::Result<std::string> ServiceCanWorkForClient(
      const platform::http::Request& request) const = 0;

  // --- brand values
  virtual std::optional<std::string> GetViewHost() const = 0;
  virtual std::optional<brand::SSOConfig> GetSSO() const = 0;
  virtual std::optional<std::string> GetHelioWebhookSecret() const = 0;

  // --- payment clients (shared: only their reading operations may be used)
  virtual std::shared_ptr<const payment::Payment> GetPayment(PaymentProvider provider) const = 0;
  virtual std::shared_ptr<const payment::Stripe> GetPaymentAsStripe() const = 0;
  virtual std::shared_ptr<const payment::PayPal> GetPaymentAsPayPal() const = 0;
  virtual std::vector<int> GetConfiguredProviders() const = 0;

  // --- records at the payment providers (provider calls made outside the set's lock)
  // payment::PreparePaymentsWithWebhooks of a panel save's forms, after their masked or empty
  // secrets took the stored ones (brand::KeepStoredSecrets), the stored entries being those of
  // the brand file as it is on disk.
  virtual platform::Result<std::vector<brivkit_models::Payment>> PreparePaymentsWithWebhooks(
      std::span<const brivkit_models::front::PaymentFront> forms,
      std::string_view stripe_webhook_url, std::string_view paypal_webhook_url) const = 0;
  virtual platform::Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view first_name, std::string_view last_name, std::string_view email) const = 0;
  virtual platform::Result<std::vector<brivkit_models::DBPriceEntry>> GenNewPackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit::front::PriceEntry> prices) const = 0;
  virtual platform::Result<std::vector<brivkit_models::DBPriceEntry>> UpdateOrCreatePackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit_models::DBPriceEntry> current,
      std::span<const brivkit::front::PriceEntry> prices) const = 0;
  virtual platform::Result<std::string> UpdatePackageForProvider(
      PaymentProvider provider, std::string_view price_id, std::string_view name,
      std::string_view description, const std::optional<payment::DBPricePack>& price) const = 0;
  virtual platform::Result<std::string> UpdateSubscriberForProvider(
      PaymentProvider provider, std::string_view customer_id, std::string_view first_name,
      std::string_view last_name, std::string_view email) const = 0;
};

}  // namespace services
