// Payment set-up: building the provider clients from the brand file, turning the panel's
// payment forms into brand-file entries (with webhook endpoints kept or registered), registering
// subscribers and package prices at every configured provider, and the player-app client checks
// (client address, country white list).
//
// These are the plain functions behind the brand services' operations. The brand services
// hold the current PaymentClients under their shared lock and hand a copy of the table (cheap:
// shared pointers) to these functions, which make their provider calls outside that lock.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit_models/front/payment.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/payment.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/location/location.h"
#include "src/app/locator/locator.h"
#include "src/app/payment/mmg.h"
#include "src/app/payment/payment.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"

namespace payment {

// At most one client per provider.
using PaymentClients = std::map<PaymentProvider, std::shared_ptr<Payment>>;

// Where the clients reach their providers (settings of the daemon; tests point them at fakes).
struct ProviderOptions {
  StripeOptions stripe{};
  PayPalOptions paypal{};
  MMGOptions mmg{};
};

// One client per entry of type 0 (Stripe), 1 (PayPal) and 8 (MMG) that holds its section; a
// later entry of a type replaces an earlier one. Other types get no client.
PaymentClients NewPaymentClients(std::span<const brivkit_models::Payment> entries,
                                 const ProviderOptions& options);

// The brand-file entries for a panel save, in form order:
//  - Stripe: the current Stripe client's endpoint secret and webhook id are kept when its
//    secret and publishable keys equal the form's and both are set; otherwise an endpoint is
//    registered at `stripe_webhook_url` with the new keys.
//  - PayPal: the current webhook id is kept when client id, secret and sandbox mode are
//    unchanged and the id is set; otherwise a webhook is registered at `paypal_webhook_url`
//    (an empty stored id would refuse every notification). `mode` is saved as 0 or 1.
//  - MMG, Telegram (5), Instagram (9): the form's section whole.
//  - Web shop (2): the form's keys; CRM (3): the form's server URL.
//  - What the form cannot express is carried over from `stored`, the entries of the brand
//    file as it is on disk (not the running set's copy, which a hand edit since the last
//    reload may have changed): Helio's webhook secret (the first one set), the web shop's
//    webhook secret and the CRM's API key and webhook secret (the last entry of the type).
// Secrets are taken from the form as they stand: the caller puts the stored ones back where
// the form carries the mask or nothing (brand::KeepStoredSecrets) first. A form without its
// section gives no entry, and so does a stored entry without a form: the save replaces the
// list. The first provider failure ends the call with that error; nothing is rolled back at
// the providers.
platform::Result<std::vector<brivkit_models::Payment>> PreparePaymentsWithWebhooks(
    const PaymentClients& clients, std::span<const brivkit_models::Payment> stored,
    std::span<const brivkit_models::front::PaymentFront> forms, std::string_view stripe_webhook_url,
    std::string_view paypal_webhook_url, const ProviderOptions& options);

// The provider numbers of the clients (a subset of 0, 1, 8).
std::vector<int> GetConfiguredProviders(const PaymentClients& clients);

// One link per client; the first failure: "failed to create subscriber in %d: %w".
platform::Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
    const PaymentClients& clients, std::string_view first_name, std::string_view last_name,
    std::string_view email);

// Every price at every client (the price's own provider is not consulted): prices x clients
// entries, and with `helio` one Helio entry (provider 4) per price after them, whose pid is our
// own (kHelioPricePrefix and makeRandom: Helio keeps no prices for us, and the Helio webhook
// grants only a package holding such an entry). Prices without clients or Helio: "no payment
// providers configured"; a failure: "failed to create package in provider %d: %w".
platform::Result<std::vector<brivkit_models::DBPriceEntry>> GenNewPackageIDs(
    const PaymentClients& clients, std::string_view name, std::string_view description,
    std::span<const brivkit::front::PriceEntry> prices, bool helio = false);

// As GenNewPackageIDs, but a current entry of the client's provider (or Helio's) with the same
// amount, currency and type and a non-empty pid is taken over without a provider call.
platform::Result<std::vector<brivkit_models::DBPriceEntry>> UpdateOrCreatePackageIDs(
    const PaymentClients& clients, std::string_view name, std::string_view description,
    std::span<const brivkit_models::DBPriceEntry> current,
    std::span<const brivkit::front::PriceEntry> prices, bool helio = false);

inline constexpr std::string_view kHelioPricePrefix = "helio_";
// Whether the brand's payments hold a Helio entry (type 4 with its section).
bool HasHelio(std::span<const brivkit_models::Payment> entries);

// The client's UpdatePackage / UpdateSubscriber; "payment provider %d is not configured" when
// there is no client of that type.
platform::Result<std::string> UpdatePackageForProvider(
    const PaymentClients& clients, PaymentProvider provider, std::string_view price_id,
    std::string_view name, std::string_view description, const std::optional<DBPricePack>& price);
platform::Result<std::string> UpdateSubscriberForProvider(
    const PaymentClients& clients, PaymentProvider provider, std::string_view customer_id,
    std::string_view first_name, std::string_view last_name, std::string_view email);

// The client address of a request; failure: the business error "getting ip from request error",
// answered 403 with -5005 "bad request data (getting ip from request error)".
platform::Result<std::string> ServiceCanWorkForClient(const platform::http::Request& request);

// The location of the address when the locator's white list admits it; else the business error
// "service is NOT available in your country" of kind kForbidden (403, -5003 "forbidden action
// (service is NOT available in your country)"). Text that is no IP
// address is the unknown location ("UN") without asking the locator; a failed lookup is the
// unknown location of the address.
platform::Result<quenkit::location::LocationInfo> CheckIsWhiteListIP(
    const locator::Locator& locator, std::string_view ip);

}  // namespace payment
