// The checkout pages: the browser side of buying a paid package. A checkout route names the
// provider, the package {pid} and the subscriber {sid}; the handler checks that the subscriber
// may buy the package and renders the provider's page from its template (Stripe, PayPal, Helio)
// or redirects to the gateway's payment page (MMG). The result pages only show a message; paid
// access comes from the webhooks (webhook.h), and for MMG from its success callback.
//
// All routes are GET without authentication. Every answer that is no page is the JSON error
// body of the shared reply path, with the status and code each operation states below.
//
// Each request reads the brand's payment set-up once (PaymentClientsSource), the brand file and
// the template anew. Pages are rendered by common::RespondWithTemplate with the data of page.h;
// return and callback addresses are common::MakeSelfUrl's (settings.public_base_url when set).
#pragma once

#include <chrono>
#include <string>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "src/app/common/handler.h"
#include "src/app/handler/commerce/roles.h"
#include "src/app/handler/commerce/webhook.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/folders.h"

namespace commerce {

// What every checkout handler is built from; the MMG handler also needs `webhook` and
// `mmg_transactions`.
struct CheckoutDeps {
  const CheckoutRepository* repo = nullptr;
  const interfaces::BrandConfigProvider* brand = nullptr;
  const interfaces::TemplatePathProvider* templates = nullptr;
  const PaymentClientsSource* payments = nullptr;
  const WebhookHandler* webhook = nullptr;
  const MMGTransactionRepository* mmg_transactions = nullptr;
  // The clock of the MMG merchant transaction ids; empty: the system clock.
  std::function<platform::record::DateTime()> now{};
};

// "%s-%s-%d": subscriber and package in lower-case hexadecimal and a 13-digit number drawn
// from the secure random source.
Result<std::string> MakeMMGTransactionId(const ObjectId& subscriber, const ObjectId& package);
struct MMGTransactionIds {
  ObjectId subscriber;
  ObjectId package;
};
// Split at every "-": exactly three parts, the first two ObjectIDs. Errors: "invalid
// transaction id format", "invalid subscriber id: %w", "invalid package id: %w".
Result<MMGTransactionIds> ParseMMGTransactionId(std::string_view id);

// The texts of a route's {pid} and {sid}, tested in this order, each failure 400 -5008: "bad
// query parameters pid not exists", "bad query parameters sid not exists", "invalid package id",
// "invalid subscriber id".
struct CheckoutIds {
  ObjectId package;
  ObjectId subscriber;
};
Result<CheckoutIds> ValidateCheckoutParams(const platform::http::Request& r);

class StripeHandler {
 public:
  using Deps = CheckoutDeps;
  static Result<void> CheckDeps(const Deps& deps);
  explicit StripeHandler(Deps deps) : d_(std::move(deps)) {}

  // Page "stripe/checkout.html" {PubKey, CallbackUrl, BrandName, Landing}; without a Stripe
  // client 503 -5001 "Stripe payment not configured".
  Result<void> Checkout(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  // {"session": id} of a Checkout Session for the package's first Stripe price.
  Result<common::Ok> CheckoutCallback(platform::http::Request& r) const;
  Result<void> Success(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  Result<void> Cancel(platform::http::Request& r, platform::http::ResponseWriter& w) const;

 private:
  Deps d_;
};

class PayPalHandler {
 public:
  using Deps = CheckoutDeps;
  static Result<void> CheckDeps(const Deps& deps);
  explicit PayPalHandler(Deps deps) : d_(std::move(deps)) {}

  // "paypal/checkout_prod.html" for a one-time price, else "paypal/checkout_sub.html".
  Result<void> Checkout(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  Result<void> Success(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  Result<void> Cancel(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  Result<void> Error(platform::http::Request& r, platform::http::ResponseWriter& w) const;

 private:
  Deps d_;
};

class HelioHandler {
 public:
  using Deps = CheckoutDeps;
  static Result<void> CheckDeps(const Deps& deps);
  explicit HelioHandler(Deps deps) : d_(std::move(deps)) {}

  Result<void> Checkout(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  Result<void> Success(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  Result<void> Cancel(platform::http::Request& r, platform::http::ResponseWriter& w) const;

 private:
  Deps d_;
};

class MMGHandler {
 public:
  using Deps = CheckoutDeps;
  static Result<void> CheckDeps(const Deps& deps);
  explicit MMGHandler(Deps deps) : d_(std::move(deps)) {}

  // 302 to the gateway's payment page, after the merchant transaction id was stored as issued.
  Result<void> Checkout(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  // The gateway's success return (query `token`): grants through WebhookHandler::HandleMMGSuccess
  // and shows "success_subscribe.html".
  Result<void> CheckoutCallback(platform::http::Request& r,
                                platform::http::ResponseWriter& w) const;
  // The gateway's error return: "cancel_subscribe.html".
  Result<void> CheckoutError(platform::http::Request& r, platform::http::ResponseWriter& w) const;

 private:
  Deps d_;
};

}  // namespace commerce
