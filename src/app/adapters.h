// The route adapters: route operations that pick the brand's payment client (or the shop
// handler) at request time and answer 503 when there is none, the forwarding steps that hand a
// handler an extra argument for one route, and the server-side roles handed to handlers.
//
// Each adapter reads the brand once per request (a services::BrandSnapshot) and keeps that
// snapshot for the whole request, so a brand saved meanwhile never changes a request under way.
// An adapter given no operation (its handler is not built) yields no handler, and its route is
// not registered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/http_message/handler.h"
#include "src/app/payment/mmg.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"
#include "src/app/services/brand_services.h"

namespace app {

using BrandSnapshotSource = std::function<services::BrandSnapshot()>;

template <class... Args>
using PageWith =
    std::function<void(platform::http::Request&, platform::http::ResponseWriter&, Args...)>;

// stripeCheckout, stripeCheckoutCallback: without a Stripe client 503 -5001 "server internal
// error (Stripe payment not configured)".
platform::http::Handler WithStripe(BrandSnapshotSource brand,
                                   PageWith<const payment::StripeProvider&> page);
// paypalCheckout: "PayPal payment not configured".
platform::http::Handler WithPayPal(BrandSnapshotSource brand,
                                   PageWith<const payment::PayPalProvider&> page);
// mmgCheckout, mmgCheckoutCallback, mmgCheckoutError: "MMG payment not configured".
platform::http::Handler WithMMG(BrandSnapshotSource brand, PageWith<const payment::MMG&> page);
// helioCheckout: the sso section's non-empty wallet address, else "Solana payment not
// configured".
platform::http::Handler WithHelioWallet(BrandSnapshotSource brand,
                                        PageWith<const std::string&> page);

// The webhooks never answer 503 themselves: without a client the handler gets no provider and
// answers itself.
platform::http::Handler StripeWebhook(BrandSnapshotSource brand,
                                      PageWith<const payment::StripeWebhookProvider*> hook);
platform::http::Handler PayPalWebhook(BrandSnapshotSource brand,
                                      PageWith<const payment::PayPalWebhookProvider*> hook);
// The wallet address (absent without an sso section) and the Helio webhook secret.
platform::http::Handler HelioWebhook(
    BrandSnapshotSource brand,
    PageWith<const std::optional<std::string>&, const std::optional<std::string>&> hook);

// woocommerceOrderUpdated: the shop handler's OrderUpdated when the daemon configuration has
// woocommerce_info (`order_updated` set), else 503 "WooCommerce not configured".
platform::http::Handler WooCommerceOrderUpdated(platform::http::Handler order_updated);

// crmProvisioningEntitlements: 200 {"data":null}; the body is not read.
platform::http::Handler crmProvisioningEntitlements();

// The campaign links' base: preferred_url_scheme ("https" when empty) "://" the request's host,
// or the installation's public base URL when one is set.
std::string CampaignBaseURL(const platform::http::Request& request,
                            const std::string& preferred_url_scheme);

// PortAllocator of the panel: the settings' free_port list as configured.
class portAllocatorAdapter {
 public:
  explicit portAllocatorAdapter(std::vector<std::int64_t> free_port)
      : free_port_(std::move(free_port)) {}
  const std::vector<std::int64_t>& GetFreePorts() const { return free_port_; }

 private:
  const std::vector<std::int64_t> free_port_;
};

}  // namespace app
