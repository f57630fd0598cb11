// The route adapters: the shop order (503 without a shop handler), the CRM's entitlement
// acknowledgement, the campaign links' base and the server-side roles handed to handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/http_message/handler.h"

namespace app {

// woocommerceOrderUpdated: the shop handler's OrderUpdated when the daemon configuration has
// woocommerce_info (`order_updated` set), else 503 "WooCommerce not configured".
platform::http::Handler WooCommerceOrderUpdated(platform::http::Handler order_updated);

// crmProvisioningEntitlements: 200 {"data":null}; the body is not read.
platform::http::Handler crmProvisioningEntitlements();

// The campaign links' base: the installation's public base URL when one is set, else
// preferred_url_scheme ("https" when empty) "://" the request's Host when it is a plain
// host[:port] (IsPlainHost), else "" (no tracked links).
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
