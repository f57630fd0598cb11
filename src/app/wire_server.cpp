// The server's own steps around the families: the router-wide public-base-URL step, the
// sign-in limiter and API-key guards, the static mounts (WireServer), and the router and HTTP
// server built from the bound rows (ConfigServerRoutes).
#include <fmt/format.h>

#include "src/app/api_server.h"
#include "src/app/guards.h"
#include "src/app/routes.h"
#include "src/app/static_files.h"

namespace app {

namespace log = platform::log;
namespace http = platform::http;

// Needs brand_services_, auth_rate_limiter_ and both folders in place, since all are dereferenced
// here. The base URL is checked first, so a bad one ends the step before any guard is set.
platform::Result<void> APIserver::WireServer(RouteDeps& deps) {
  const auto& settings = config_.settings;
  auto base_url = NormalizePublicBaseURL(settings.public_base_url);
  if (!base_url) return platform::Fail(base_url.error());
  // An empty result is not an error: it means the setting is absent. Only a non-empty URL is given
  // to the brand services here.
  if (base_url->empty()) {
    log::Warning(
        "settings.public_base_url is not set: links in e-mails follow the request's Host header");
  } else {
    brand_services_->SetPublicBaseURL(*base_url);
  }
  if (settings.api_key.empty()) {
    log::Warning("settings.api_key is not set: the statistics and partner API are disabled");
  }
  // The middleware keeps this raw pointer in its callback, so the brand services must outlive the
  // guard.
  auto* brand = brand_services_.get();
  deps.guards.public_base_url =
      publicBaseURLMiddleware([brand](std::string url) { brand->SetPublicBaseURL(std::move(url)); },
                              {settings.preferred_url_scheme, *base_url});
  // Both limiters work on the one auth_rate_limiter_ object.
  deps.guards.limiter = rateLimitMiddleware(*auth_rate_limiter_);
  deps.guards.credential_limiter = credentialRateLimitMiddleware(*auth_rate_limiter_);
  deps.guards.api_key = apiKeyMiddleware(settings.api_key);
  // The provider, portal, client and SSO guards come with their families.
  deps.mounts = {{share_folder_->GetAbsInstallPath(), share_folder_->GetInstallPath(), ""},
                 {runtime_folder_->GetAbsStaticPath(), runtime_folder_->GetStaticPath(), ""},
                 {runtime_folder_->GetAbsPlaylistPath(), runtime_folder_->GetPlaylistPath(),
                  std::string(kPlaylistContentType)}};
  return {};
}

// Expects deps to be filled by the wiring steps, because the route table is built from it once,
// here.
platform::Result<std::unique_ptr<http::Server>> APIserver::ConfigServerRoutes(
    const RouteDeps& deps) {
  const auto& settings = config_.settings;
  router_ = std::make_shared<http::Router>();
  if (auto r = BuildRouteTable(deps, *router_); !r) return platform::Fail(r.error());
  // The request callback holds its own shared pointer, so the router stays alive for as long as
  // the server does, even if router_ is replaced.
  auto router = router_;
  // A copy, so the limits set below do not change options_.http for a later cycle. BodyLimits is
  // read only after BuildRouteTable has filled the router.
  auto options = options_.http;
  options.max_body_bytes_for = router->BodyLimits();
  // The connection-state callback captures this, so the server must not outlive the APIserver.
  return NewHttpServer(
      settings.host, settings.cors,
      [router](http::Request& r, http::ResponseWriter& w) { router->Serve(r, w); },
      [this](const http::ConnInfo&, http::ConnState s) { CountConnectionState(state_, s); },
      HttpsFor(settings.preferred_url_scheme, settings.https), std::move(options));
}

}  // namespace app
