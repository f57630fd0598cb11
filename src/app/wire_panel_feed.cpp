// The panel's live feed: the panel WebSocket with its registry (told of the player devices
// through the player registry's panel hook, of the statistics through the panel handler, of the
// media servers through their routes). Runs after the panel core (its guard and query-token entry)
// and before the media servers (whose events it receives).
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

platform::Result<void> APIserver::WirePanelFeed(RouteDeps& deps) {
  if (!provider_ui_handler_) return platform::Fail("panel feed: the panel handler is not built");
  panel::Feed::Deps f;
  f.authenticate = [h = provider_ui_handler_.get()](const platform::http::Request& r) {
    return h->authenticateProviderByQueryParamsUntil(r);
  };
  auto feed = common::New<panel::Feed>(std::move(f));
  if (!feed) return platform::Fail(std::move(feed.error()));
  panel_feed_ = std::move(*feed);
  client_ws_->SetPanelBroadcaster(panel_feed_);

  BindRows(*panel_feed_, deps.ops);
  return {};
}

void APIserver::ClosePanelFeed() {
  if (client_ws_) client_ws_->SetPanelBroadcaster(nullptr);
  panel_feed_.reset();
}

void BindRows(const panel::Feed& h, Operations& ops) {
  ops.panel.ServeUpdatesWsPanel = Bind(h, &panel::Feed::ServeUpdatesWsPanel);
}

}  // namespace app
