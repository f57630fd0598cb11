// The commerce family as the server builds it once per configuration: the store roles over the
// server's repositories, the brand services' payment clients, one WebhookHandler (shared with
// the MMG checkout) and the four checkout handlers. The server binds each route row to one
// operation of these handlers and keeps the family until its cycle ends.
#pragma once

#include <memory>

#include "src/app/handler/commerce/checkout.h"
#include "src/app/handler/commerce/store_roles.h"
#include "src/app/handler/commerce/webhook.h"
#include "src/app/store/database.h"

namespace commerce {

class Commerce {
 public:
  struct Deps {
    const store::Collection* store = nullptr;
    const services::BrandServices* brand_services = nullptr;
    const interfaces::BrandConfigProvider* brand = nullptr;       // the brand handler
    const interfaces::TemplatePathProvider* templates = nullptr;  // the share folder
    WebhookHandler::Options webhook{};
  };
  // "commerce: Deps.<member> is required" for a missing collaborator.
  static Result<std::unique_ptr<Commerce>> New(const Deps& c);

  const WebhookHandler& webhook() const { return *webhook_; }
  const StripeHandler& stripe() const { return *stripe_; }
  const PayPalHandler& paypal() const { return *paypal_; }
  const HelioHandler& helio() const { return *helio_; }
  const MMGHandler& mmg() const { return *mmg_; }

 private:
  Commerce(const store::Collection& s, const services::BrandServices* services);

  StoreRoles roles_;
  BrandPaymentClients clients_;
  std::unique_ptr<WebhookHandler> webhook_;
  std::unique_ptr<StripeHandler> stripe_;
  std::unique_ptr<PayPalHandler> paypal_;
  std::unique_ptr<HelioHandler> helio_;
  std::unique_ptr<MMGHandler> mmg_;
};

}  // namespace commerce
