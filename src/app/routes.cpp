#include "src/app/routes.h"

#include "src/app/api_server.h"

namespace app {

void MountRoutes(APIserver& /*server*/, platform::http::Router& /*router*/) {
  // No route group is built yet: the public, tracking, statistics, panel, portal, player-app
  // and commerce groups mount here as their handlers land.
}

platform::Result<std::unique_ptr<platform::http::Server>> APIserver::ConfigServerRoutes() {
  router_ = std::make_shared<platform::http::Router>();
  MountRoutes(*this, *router_);
  auto router = router_;
  return NewHttpServer(
      config_.settings.host, config_.settings.cors,
      [router](platform::http::Request& r, platform::http::ResponseWriter& w) {
        router->Serve(r, w);
      },
      [this](const platform::http::ConnInfo&, platform::http::ConnState s) {
        CountConnectionState(state_, s);
      },
      HttpsFor(config_.settings.preferred_url_scheme, config_.settings.https), options_.http);
}

}  // namespace app
