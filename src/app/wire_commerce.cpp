// The commerce and CRM rows built so far. The shop order answers 503 "WooCommerce not
// configured" until a shop handler exists (the adapter takes its OrderUpdated then); the CRM's
// entitlement call is acknowledged. The payment webhooks, checkout pages and CRM events come
// with their handlers.
#include "src/app/adapters.h"
#include "src/app/api_server.h"
#include "src/app/routes.h"

namespace app {

platform::Result<void> APIserver::WireCommerce(RouteDeps& deps) {
  deps.ops.server.woocommerceOrderUpdated = WooCommerceOrderUpdated({});
  deps.ops.server.crmProvisioningEntitlements = crmProvisioningEntitlements();
  return {};
}

}  // namespace app
