// The CRM link and the shop's order webhook. The CRM handler is built from crm_info, the
// default CRM base URL, the SKU table and the device-API token settings (a CRM token key equal
// to either jwt key stops the start); it creates subscribers through the sign-up and becomes
// the player login's CRM when an instance is configured. The shop handler exists only with
// woocommerce_info (else the order route answers 503 "WooCommerce not configured").
#include <fmt/format.h>

#include "src/app/adapters.h"
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/routes.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

platform::Result<void> APIserver::WireCrm(RouteDeps& deps) {
  const auto& settings = config_.settings;
  auto tokens = crm::NewTokenVerifier(settings.crm_token_key, settings.crm_token_method,
                                      settings.jwt.subscriber_secret_key,
                                      settings.jwt.provider_secret_key);
  if (!tokens) {
    return platform::Fail(
        fmt::format("failed to create CRM handler: {}", tokens.error().message()));
  }
  crm::Handler::Deps d;
  d.crm_info = config_.crm_info;
  d.default_url = settings.crm_default_url;
  d.subscriberRepo = &database_.collection().subscriber_collection;
  d.providerRepo = &database_.collection().providers_collection;
  d.paymentService = brand_services_.get();
  d.kestovaService = config_.kestova_service;
  d.tokens = std::move(*tokens);
  d.options = options_.crm;
  auto built = common::New<crm::Handler>(std::move(d));
  if (!built) return platform::Fail(std::move(built.error()));
  crm_handler_ = std::move(*built);
  crm_handler_->SetSubscriberCreator(signup_.get());
  if (player_handler_ && !config_.crm_info.empty())
    player_handler_->SetCrmIntegration(crm_handler_.get());
  BindRows(*crm_handler_, deps.ops);

  if (config_.woocommerce_info) {
    auto shop = common::New<webshop::Handler>({.wooConfig = *config_.woocommerce_info,
                                               .subscriberCreator = signup_.get(),
                                               .options = options_.shop});
    if (!shop) return platform::Fail(std::move(shop.error()));
    shop_handler_ = std::move(*shop);
    BindRows(*shop_handler_, deps.ops);
  }
  return {};
}

void BindRows(const crm::Handler& h, Operations& ops) {
  using H = crm::Handler;
  ops.crm.CreateApiKey = Bind(h, &H::CreateApiKey);
  ops.crm.CreateContact = Bind(h, &H::CreateContact);
  ops.crm.UpdateContact = Bind(h, &H::UpdateContact);
  ops.crm.DeleteContactWebhook = Bind(h, &H::DeleteContactWebhook);
  ops.crm.AddService = Bind(h, &H::AddService);
  ops.crm.DeleteService = Bind(h, &H::DeleteService);
  ops.crm.RenewService = Bind(h, &H::RenewService);
  ops.crm.GetDevices = Bind(h, &H::GetDevices);
  ops.crm.DeleteDevice = Bind(h, &H::DeleteDevice);
}

void BindRows(const webshop::Handler& h, Operations& ops) {
  ops.server.woocommerceOrderUpdated =
      WooCommerceOrderUpdated(Bind(h, &webshop::Handler::OrderUpdated));
}

}  // namespace app
