/*
 * Opens a panel's WebSocket and passes server events on to the open ones. A request goes through
 * authentication, then the upgrade, and only then is the connection handed to the registry with
 * the viewer data taken from the provider. The broadcast methods add no filtering of their own:
 * they forward to the same registry, which holds the connections until CloseAll.
 */
#include "src/app/handler/panel/feed/feed.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/ws/ws.h"
#include "src/app/common/handler.h"
#include "src/app/common/request.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace ws = platform::ws;

platform::Result<void> Feed::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Feed", {{"authenticate", d.authenticate}});
}

Feed::Feed(Deps d) : d_(std::move(d)), registry_(UpdatesManagerPanelWs::Create()) {}

platform::Result<void> Feed::ServeUpdatesWsPanel(http::Request& r, http::ResponseWriter& w) const {
  auto who = d_.authenticate(r);
  // Returned before the upgrade, while the caller can still send an ordinary HTTP error.
  if (!who) return platform::Fail(std::move(who.error()));
  ws::AcceptOptions o;
  o.check_origin = [](const http::Request& q) { return common::CheckWebSocketOrigin(q); };
  o.max_message_bytes = d_.settings.max_message_bytes;
  o.ping_interval = d_.settings.ping_interval;
  o.idle_timeout = d_.settings.idle_timeout;
  o.write_timeout = d_.settings.write_timeout;
  o.max_queued_bytes = d_.settings.max_queued_bytes;
  o.max_queued_messages = d_.settings.max_queued_messages;
  auto conn = ws::Accept(r, w, o);
  if (!conn) {
    log::Error("ws panel update error: {}", conn.error().message());
    // Reported as success because the WebSocket layer has already answered the request; an error
    // here would make the caller answer a second time.
    return {};
  }
  PanelViewer viewer;
  viewer.type = who->provider.type;
  viewer.expires = who->expires;
  viewer.subscribers.reserve(who->provider.subscribers.size());
  // Ids are kept as hex text, the form in which online-user events name a subscriber.
  for (const auto& id : who->provider.subscribers) viewer.subscribers.push_back(id.Hex());
  // Ownership of the connection moves to the registry, so it outlives this call.
  registry_->registerWsUpdatesClientConnection(std::move(*conn), std::move(viewer));
  return {};
}

void Feed::BroadcastServiceStatistic(const quenkit::HttpMachine& machine) {
  registry_->BroadcastServiceStatistic(machine);
}
void Feed::BroadcastSendOnlineUserAdded(const clientui::OnlineUser& user) {
  registry_->BroadcastSendOnlineUserAdded(user);
}
void Feed::BroadcastSendOnlineUserUpdated(const clientui::OnlineUser& user) {
  registry_->BroadcastSendOnlineUserUpdated(user);
}
void Feed::BroadcastSendOnlineUserRemoved(const clientui::OnlineUser& user) {
  registry_->BroadcastSendOnlineUserRemoved(user);
}
void Feed::BroadcastSendServerAdded(std::string_view data_json) {
  registry_->BroadcastSendServerAdded(data_json);
}
void Feed::BroadcastSendServerUpdated(std::string_view data_json) {
  registry_->BroadcastSendServerUpdated(data_json);
}
void Feed::BroadcastSendServerRemoved(std::string_view data_json) {
  registry_->BroadcastSendServerRemoved(data_json);
}

void Feed::BroadcastServerEvent(std::string_view type, std::string_view data_json) {
  if (type == "server_added") return BroadcastSendServerAdded(data_json);
  if (type == "server_updated") return BroadcastSendServerUpdated(data_json);
  if (type == "server_removed") return BroadcastSendServerRemoved(data_json);
  // Reached only by a name that matches none of the three, which are compared exactly, case
  // included.
  log::Error("internal error: unknown panel server event {}", type);
}

void Feed::CloseAll() { registry_->CloseAll(); }

}  // namespace panel
