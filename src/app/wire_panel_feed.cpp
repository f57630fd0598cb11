// The panel's live feed and online devices: the panel WebSocket with its registry (told of the
// player devices through the player registry's panel hook, of the statistics through the panel
// handler, of the media servers through their routes), and the online-user list and device
// commands behind the panel guard. Runs after the panel core (its guard and query-token entry)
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

  panel::OnlineUsers::Deps o;
  o.clients = client_ws_.get();
  o.subscribers = &database_.collection().subscriber_collection;
  auto online = common::New<panel::OnlineUsers>(o);
  if (!online) return platform::Fail(std::move(online.error()));
  online_users_ = std::move(*online);

  BindRows(*panel_feed_, deps.ops);
  BindRows(*online_users_, deps.ops);
  return {};
}

void APIserver::ClosePanelFeed() {
  if (client_ws_) client_ws_->SetPanelBroadcaster(nullptr);
  online_users_.reset();
  panel_feed_.reset();
}

void BindRows(const panel::Feed& h, Operations& ops) {
  ops.panel.ServeUpdatesWsPanel = Bind(h, &panel::Feed::ServeUpdatesWsPanel);
}

void BindRows(const panel::OnlineUsers& h, Operations& ops) {
  using H = panel::OnlineUsers;
  auto& p = ops.panel;
  auto guarded = [&](auto op) { return Bind(h, op, panel::ProviderNotInContext); };
  p.HandleOnlineUserList = guarded(&H::HandleOnlineUserList);
  p.HandleSendMessageForClient = guarded(&H::HandleSendMessageForClient);
  p.HandleSendShutDownClient = guarded(&H::HandleSendShutDownClient);
  p.HandleSendResetClient = guarded(&H::HandleSendResetClient);
  p.HandleSendCleanClient = guarded(&H::HandleSendCleanClient);
}

}  // namespace app
