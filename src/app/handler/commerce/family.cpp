/*
 * Builds the whole commerce family in one pass, or returns the first error and lets the partly
 * built object be destroyed. Commerce owns the store roles and payment clients, and its handlers
 * get raw pointers to those two members, so the object must stay at one heap address while they
 * are in use. The collections and brand services are only borrowed and must outlive it.
 */
#include "src/app/handler/commerce/family.h"

#include "src/app/common/handler.h"

namespace commerce {

Commerce::Commerce(const store::Collection& s, const services::BrandServices* services)
    : roles_(StoreRoles::Stores{&s.subscriber_collection, &s.service_collection,
                                &s.subscription_collection, &s.mmg_transaction_collection}),
      clients_(services) {}

Result<std::unique_ptr<Commerce>> Commerce::New(const Deps& c) {
  if (auto checked = common::CheckDeps("commerce", {{"store", c.store},
                                                    {"brand_services", c.brand_services},
                                                    {"brand", c.brand},
                                                    {"templates", c.templates}});
      !checked)
    return platform::Fail(std::move(checked.error()));
  // The check above must come first, since c.store is dereferenced here. The constructor is
  // private, so std::make_unique could not call it.
  std::unique_ptr<Commerce> f(new Commerce(*c.store, c.brand_services));

  auto webhook = common::New<WebhookHandler>({.repo = &f->roles_,
                                              .payments = &f->clients_,
                                              .mmg_transactions = &f->roles_,
                                              .options = c.webhook});
  if (!webhook) return platform::Fail(std::move(webhook.error()));
  f->webhook_ = std::move(*webhook);

  CheckoutDeps d;
  d.repo = &f->roles_;
  d.brand = c.brand;
  d.templates = c.templates;
  d.payments = &f->clients_;
  // Valid only once webhook_ is set above; taken earlier, this pointer would be null.
  d.webhook = f->webhook_.get();
  d.mmg_transactions = &f->roles_;
  auto stripe = common::New<StripeHandler>(d);
  if (!stripe) return platform::Fail(std::move(stripe.error()));
  auto paypal = common::New<PayPalHandler>(d);
  if (!paypal) return platform::Fail(std::move(paypal.error()));
  auto helio = common::New<HelioHandler>(d);
  if (!helio) return platform::Fail(std::move(helio.error()));
  auto mmg = common::New<MMGHandler>(d);
  if (!mmg) return platform::Fail(std::move(mmg.error()));
  f->stripe_ = std::move(*stripe);
  f->paypal_ = std::move(*paypal);
  f->helio_ = std::move(*helio);
  f->mmg_ = std::move(*mmg);
  return f;
}

}  // namespace commerce
