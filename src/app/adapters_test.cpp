/*
 * Runs the route adapters without a server: a request is built by hand, passed to the handler, and
 * the status and body are read back from a recording writer. The link base is tested as a plain
 * function of the request's host, its context and the preferred scheme.
 */
#include "src/app/adapters.h"

#include <gtest/gtest.h>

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

// The path is a fixed filler, as the handlers served through here do not look at the request.
Reply Serve(const http::Handler& h) {
  auto r = http::MakeRequest("GET", "/panel_pro/api/package/x/checkout/y");
  http::RecordingWriter w;
  h(r, w);
  return {w.Status(), w.body};
}

// Builds the whole error body, in which the reason stands in parentheses after the general
// message.
std::string Unconfigured(const std::string& what) {
  return "{\"error\":{\"code\":-5001,\"message\":\"server internal error (" + what + ")\"}}";
}

TEST(RouteAdapters, ShopOrderWithoutTheShopHandlerAnswers503) {
  // A null pointer becomes an empty handler, which is what the adapter tests for before it puts
  // its own 503 handler in place.
  auto reply = Serve(WooCommerceOrderUpdated(nullptr));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, Unconfigured("WooCommerce not configured"));
  EXPECT_EQ(Serve(WooCommerceOrderUpdated([](http::Request&, http::ResponseWriter& w) {
              (void)w.Write("shop");
            })).body,
            "shop");
}

TEST(RouteAdapters, EntitlementsAcknowledge) {
  auto r = http::MakeRequest("POST", "/panel_pro/api/provisioning/entitlements");
  // Broken JSON on purpose: the answer must still be 200, which shows that the body is not parsed.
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
  // An empty host, a path, a blank and a line break: each must give no base at all and not a
  // cleaned-up one.
  for (std::string host : {"", "evil.example/x?", "a b", "host\r\nX: y"}) {
    r.host = host;
    EXPECT_EQ(CampaignBaseURL(r, "http"), "") << host;
  }
  // The host is still the last bad one from the loop, so this also shows that the installation's
  // own URL is taken before the host is checked, and that its https is kept although "http" is
  // preferred.
  r.context.Set(common::SelfBaseURL{"https://tv.example.com"});
  EXPECT_EQ(CampaignBaseURL(r, "http"), "https://tv.example.com");
}

TEST(RouteAdapters, FreePorts) {
  EXPECT_TRUE(portAllocatorAdapter({}).GetFreePorts().empty());
  // The descending order shows that the list is not sorted.
  EXPECT_EQ(portAllocatorAdapter({9001, 9000}).GetFreePorts(),
            (std::vector<std::int64_t>{9001, 9000}));
}

}  // namespace
}  // namespace app
