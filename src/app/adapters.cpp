#include "src/app/adapters.h"

#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"

namespace app {

namespace http = platform::http;

namespace {

void NotConfigured(http::ResponseWriter& w, std::string_view what) {
  common::RespondWithError(w, 503, common::MakeErrorJsonInternal(what));
}

// The page with the snapshot's client, or 503 with `missing`.
template <class Client, class Pick>
http::Handler WithClient(BrandSnapshotSource brand, PageWith<const Client&> page, Pick pick,
                         std::string_view missing) {
  if (!page) return {};
  return [brand = std::move(brand), page = std::move(page), pick, missing](
             http::Request& r, http::ResponseWriter& w) {
    const services::BrandSnapshot snapshot = brand();
    const auto& client = pick(snapshot);
    if (!client) return NotConfigured(w, missing);
    page(r, w, *client);
  };
}

}  // namespace

http::Handler WithStripe(BrandSnapshotSource brand, PageWith<const payment::StripeProvider&> page) {
  return WithClient<payment::StripeProvider>(
      std::move(brand), std::move(page),
      [](const services::BrandSnapshot& s) -> const auto& { return s.stripe; },
      "Stripe payment not configured");
}

http::Handler WithPayPal(BrandSnapshotSource brand, PageWith<const payment::PayPalProvider&> page) {
  return WithClient<payment::PayPalProvider>(
      std::move(brand), std::move(page),
      [](const services::BrandSnapshot& s) -> const auto& { return s.paypal; },
      "PayPal payment not configured");
}

http::Handler WithMMG(BrandSnapshotSource brand, PageWith<const payment::MMG&> page) {
  return WithClient<payment::MMG>(
      std::move(brand), std::move(page),
      [](const services::BrandSnapshot& s) -> const auto& { return s.mmg; },
      "MMG payment not configured");
}

http::Handler WithHelioWallet(BrandSnapshotSource brand, PageWith<const std::string&> page) {
  if (!page) return {};
  return [brand = std::move(brand), page = std::move(page)](http::Request& r,
                                                            http::ResponseWriter& w) {
    const services::BrandSnapshot snapshot = brand();
    if (!snapshot.sso || snapshot.sso->wallet_address.empty()) {
      return NotConfigured(w, "Solana payment not configured");
    }
    page(r, w, snapshot.sso->wallet_address);
  };
}

http::Handler StripeWebhook(BrandSnapshotSource brand,
                            PageWith<const payment::StripeWebhookProvider*> hook) {
  if (!hook) return {};
  return [brand = std::move(brand), hook = std::move(hook)](http::Request& r,
                                                            http::ResponseWriter& w) {
    const services::BrandSnapshot snapshot = brand();
    hook(r, w, snapshot.stripe.get());
  };
}

http::Handler PayPalWebhook(BrandSnapshotSource brand,
                            PageWith<const payment::PayPalWebhookProvider*> hook) {
  if (!hook) return {};
  return [brand = std::move(brand), hook = std::move(hook)](http::Request& r,
                                                            http::ResponseWriter& w) {
    const services::BrandSnapshot snapshot = brand();
    hook(r, w, snapshot.paypal.get());
  };
}

http::Handler HelioWebhook(
    BrandSnapshotSource brand,
    PageWith<const std::optional<std::string>&, const std::optional<std::string>&> hook) {
  if (!hook) return {};
  return [brand = std::move(brand), hook = std::move(hook)](http::Request& r,
                                                            http::ResponseWriter& w) {
    const services::BrandSnapshot snapshot = brand();
    std::optional<std::string> wallet;
    if (snapshot.sso) wallet = snapshot.sso->wallet_address;
    hook(r, w, wallet, snapshot.helio_webhook_secret);
  };
}

http::Handler WooCommerceOrderUpdated(http::Handler order_updated) {
  if (order_updated) return order_updated;
  return [](http::Request&, http::ResponseWriter& w) {
    NotConfigured(w, "WooCommerce not configured");
  };
}

http::Handler crmProvisioningEntitlements() {
  // A default AnyJson is null: {"data":null}.
  return [](http::Request&, http::ResponseWriter& w) {
    common::RespondWithJSON(w, 200, quenkit::OkResponse{});
  };
}

std::string CampaignBaseURL(const http::Request& request, const std::string& preferred_url_scheme) {
  if (const auto* base = request.context.Get<common::SelfBaseURL>()) return base->url;
  return (preferred_url_scheme.empty() ? std::string("https") : preferred_url_scheme) + "://" +
         request.host;
}

}  // namespace app
