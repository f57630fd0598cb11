#include "src/app/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "lib/platform/http_message/testing.h"
#include "src/app/common/request.h"

namespace app {
namespace {

namespace http = platform::http;

struct Reply {
  int status;
  std::string body;
};

Reply Serve(const http::Handler& h) {
  auto r = http::MakeRequest("GET", "/panel_pro/api/package/x/checkout/y");
  http::RecordingWriter w;
  h(r, w);
  return {w.Status(), w.body};
}

std::string Unconfigured(const std::string& what) {
  return "{\"error\":{\"code\":-5001,\"message\":\"server internal error (" + what + ")\"}}";
}

// A brand with every client, one without any.
services::BrandSnapshot Full() {
  services::BrandSnapshot s;
  s.stripe = std::make_shared<payment::Stripe>("sk", "pk_full", "whsec", "we_1");
  s.paypal = std::make_shared<payment::PayPal>("client_full", "secret", true, "wh_1");
  s.sso = brand::SSOConfig{"https://sso.example", "wallet_full"};
  s.helio_webhook_secret = "helio_secret";
  return s;
}

TEST(RouteAdapters, CheckoutPagesWithoutTheirClientAnswer503) {
  BrandSnapshotSource none = [] { return services::BrandSnapshot{}; };
  auto page = [](http::Request&, http::ResponseWriter& w, const auto&) { (void)w.Write("page"); };
  struct Case {
    http::Handler handler;
    std::string missing;
  };
  const Case cases[] = {
      {WithStripe(none, page), "Stripe payment not configured"},
      {WithPayPal(none, page), "PayPal payment not configured"},
      {WithMMG(none, page), "MMG payment not configured"},
      {WithHelioWallet(none, page), "Solana payment not configured"},
      {WooCommerceOrderUpdated(nullptr), "WooCommerce not configured"},
  };
  for (const auto& c : cases) {
    auto reply = Serve(c.handler);
    EXPECT_EQ(reply.status, 503) << c.missing;
    EXPECT_EQ(reply.body, Unconfigured(c.missing));
  }
  // An sso section with an empty wallet is no Helio configuration either.
  auto empty_wallet = WithHelioWallet(
      [] {
        services::BrandSnapshot s;
        s.sso = brand::SSOConfig{"https://sso.example", ""};
        return s;
      },
      page);
  EXPECT_EQ(Serve(empty_wallet).body, Unconfigured("Solana payment not configured"));
}

TEST(RouteAdapters, PagesGetTheSnapshotsClient) {
  BrandSnapshotSource full = Full;
  EXPECT_EQ(Serve(WithStripe(
                      full, [](http::Request&, http::ResponseWriter& w,
                               const payment::StripeProvider& s) { (void)w.Write(s.GetPubKey()); }))
                .body,
            "pk_full");
  EXPECT_EQ(
      Serve(WithPayPal(full,
                       [](http::Request&, http::ResponseWriter& w,
                          const payment::PayPalProvider& p) { (void)w.Write(p.GetClientID()); }))
          .body,
      "client_full");
  EXPECT_EQ(Serve(WithHelioWallet(full, [](http::Request&, http::ResponseWriter& w,
                                           const std::string& wallet) { (void)w.Write(wallet); }))
                .body,
            "wallet_full");
  EXPECT_EQ(Serve(WooCommerceOrderUpdated([](http::Request&, http::ResponseWriter& w) {
              (void)w.Write("shop");
            })).body,
            "shop");
}

// Webhooks never answer 503 themselves: no client is handed on as no provider.
TEST(RouteAdapters, WebhooksHandOnWhatTheBrandHas) {
  BrandSnapshotSource none = [] { return services::BrandSnapshot{}; };
  auto stripe = [](http::Request&, http::ResponseWriter& w,
                   const payment::StripeWebhookProvider* p) {
    (void)w.Write(p ? "provider" : "none");
  };
  EXPECT_EQ(Serve(StripeWebhook(none, stripe)).body, "none");
  EXPECT_EQ(Serve(StripeWebhook(Full, stripe)).body, "provider");
  auto paypal = [](http::Request&, http::ResponseWriter& w,
                   const payment::PayPalWebhookProvider* p) {
    (void)w.Write(p ? "provider" : "none");
  };
  EXPECT_EQ(Serve(PayPalWebhook(none, paypal)).body, "none");
  EXPECT_EQ(Serve(PayPalWebhook(Full, paypal)).body, "provider");
  auto helio = [](http::Request&, http::ResponseWriter& w, const std::optional<std::string>& wallet,
                  const std::optional<std::string>& secret) {
    (void)w.Write(wallet.value_or("-") + "/" + secret.value_or("-"));
  };
  EXPECT_EQ(Serve(HelioWebhook(none, helio)).body, "-/-");
  EXPECT_EQ(Serve(HelioWebhook(Full, helio)).body, "wallet_full/helio_secret");
}

// The brand is read once per request: a brand saved while the request runs does not change the
// client it already holds.
TEST(RouteAdapters, OneSnapshotPerRequest) {
  std::atomic<int> reads = 0;
  BrandSnapshotSource brand = [&] {
    ++reads;
    return Full();
  };
  auto hook = HelioWebhook(
      brand, [](http::Request&, http::ResponseWriter& w, const std::optional<std::string>& wallet,
                const std::optional<std::string>& secret) { (void)w.Write(*wallet + *secret); });
  EXPECT_EQ(Serve(hook).body, "wallet_fullhelio_secret");
  EXPECT_EQ(reads, 1);
}

TEST(RouteAdapters, MissingOperationRegistersNothing) {
  BrandSnapshotSource none = [] { return services::BrandSnapshot{}; };
  EXPECT_FALSE(WithStripe(none, nullptr));
  EXPECT_FALSE(StripeWebhook(none, nullptr));
  EXPECT_FALSE(HelioWebhook(none, nullptr));
}

TEST(RouteAdapters, EntitlementsAcknowledge) {
  auto r = http::MakeRequest("POST", "/panel_pro/api/provisioning/entitlements");
  r.body = "{not json";
  http::RecordingWriter w;
  crmProvisioningEntitlements()(r, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, R"({"data":null})");
}

TEST(RouteAdapters, CampaignBaseURL) {
  auto r = http::MakeRequest("POST", "/panel_pro/api/provider/broadcast/email");
  r.host = "panel.example:8443";
  EXPECT_EQ(CampaignBaseURL(r, ""), "https://panel.example:8443");
  EXPECT_EQ(CampaignBaseURL(r, "http"), "http://panel.example:8443");
  r.context.Set(common::SelfBaseURL{"https://tv.example.com"});
  EXPECT_EQ(CampaignBaseURL(r, "http"), "https://tv.example.com");
}

TEST(RouteAdapters, FreePorts) {
  EXPECT_TRUE(portAllocatorAdapter({}).GetFreePorts().empty());
  EXPECT_EQ(portAllocatorAdapter({9001, 9000}).GetFreePorts(),
            (std::vector<std::int64_t>{9001, 9000}));
}

}  // namespace
}  // namespace app
