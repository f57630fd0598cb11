// The commerce and CRM rows: the payment webhooks, the checkout and result pages of Stripe,
// PayPal, Helio and MMG (the commerce family, built once per cycle), the shop order and the
// CRM's entitlement call. The shop order answers 503 "WooCommerce not configured" until a shop
// handler exists (the adapter takes its OrderUpdated then); the entitlement call is
// acknowledged. The CRM events come with their handler.
#include "src/app/adapters.h"
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/routes.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

platform::Result<void> APIserver::WireCommerce(RouteDeps& deps) {
  auto family = commerce::Commerce::New({.store = &database_.collection(),
                                         .brand_services = brand_services_.get(),
                                         .brand = brand_handler_.get(),
                                         .templates = share_folder_ ? &*share_folder_ : nullptr});
  if (!family) return platform::Fail(std::move(family.error()));
  commerce_ = std::move(*family);

  BindRows(commerce_->webhook(), deps.ops);
  BindRows(commerce_->stripe(), deps.ops);
  BindRows(commerce_->paypal(), deps.ops);
  BindRows(commerce_->helio(), deps.ops);
  BindRows(commerce_->mmg(), deps.ops);
  deps.ops.server.woocommerceOrderUpdated = WooCommerceOrderUpdated({});
  deps.ops.server.crmProvisioningEntitlements = crmProvisioningEntitlements();
  return {};
}

void BindRows(const commerce::WebhookHandler& h, Operations& ops) {
  using H = commerce::WebhookHandler;
  ops.server.handleStripeWebhook = Bind(h, &H::HandleStripeWebhook);
  ops.server.handlePayPalWebhook = Bind(h, &H::HandlePayPalWebhook);
  ops.server.handleHelioWebhook = Bind(h, &H::HandleHelioWebhook);
}

void BindRows(const commerce::StripeHandler& h, Operations& ops) {
  using H = commerce::StripeHandler;
  ops.server.stripeCheckout = Bind(h, &H::Checkout);
  ops.server.stripeCheckoutCallback = Bind(h, &H::CheckoutCallback);
  ops.commerce.StripeSuccess = Bind(h, &H::Success);
  ops.commerce.StripeCancel = Bind(h, &H::Cancel);
}

void BindRows(const commerce::PayPalHandler& h, Operations& ops) {
  using H = commerce::PayPalHandler;
  ops.server.paypalCheckout = Bind(h, &H::Checkout);
  ops.commerce.PayPalSuccess = Bind(h, &H::Success);
  ops.commerce.PayPalCancel = Bind(h, &H::Cancel);
  ops.commerce.PayPalError = Bind(h, &H::Error);
}

void BindRows(const commerce::HelioHandler& h, Operations& ops) {
  using H = commerce::HelioHandler;
  ops.server.helioCheckout = Bind(h, &H::Checkout);
  ops.commerce.HelioSuccess = Bind(h, &H::Success);
  ops.commerce.HelioCancel = Bind(h, &H::Cancel);
}

void BindRows(const commerce::MMGHandler& h, Operations& ops) {
  using H = commerce::MMGHandler;
  ops.server.mmgCheckout = Bind(h, &H::Checkout);
  ops.server.mmgCheckoutCallback = Bind(h, &H::CheckoutCallback);
  ops.server.mmgCheckoutError = Bind(h, &H::CheckoutError);
}

}  // namespace app
