#include "src/app/adapters.h"

#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/guards.h"

namespace app {

namespace http = platform::http;

namespace {

void NotConfigured(http::ResponseWriter& w, std::string_view what) {
  common::RespondWithError(w, 503, common::MakeErrorJsonInternal(what));
}

}  // namespace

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
  // A Host that is not a plain host name would put a path or a header into every link.
  if (request.host.empty() || !IsPlainHost(request.host)) return {};
  return (preferred_url_scheme.empty() ? std::string("https") : preferred_url_scheme) + "://" +
         request.host;
}

}  // namespace app
