// The panel's live feed: the WebSocket "/server/updates" (the provider token in the query
// parameter "token") and the events the rest of the server broadcasts over it (machine
// statistics, online player devices, media-server changes). Who receives what is the
// registry's (registry.h); this class is the endpoint and the broadcaster roles.
//
// A panel socket follows the player socket's rules: messages from the panel are at most
// max_message_bytes (past it the socket closes with 1009; invalid UTF-8 closes with 1007),
// the server pings every ping_interval and drops a panel silent for idle_timeout, a frame that
// cannot be written within write_timeout drops the panel, and the send queue is bounded (a
// panel past it is dropped as a slow reader). No thread waits on a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/quenkit/machine.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/handler/panel/feed/registry.h"
#include "src/app/handler/panel/handler.h"

namespace panel {

struct PanelWsSettings {
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // The panel sends nothing the server acts on.
  std::size_t max_message_bytes = 64 * 1024;
  // An event frame is a few hundred bytes (a package with its prices a few KiB): 1 MiB is
  // thousands of events behind, far past a panel that is merely busy.
  std::size_t max_queued_bytes = 1024 * 1024;
  std::size_t max_queued_messages = 4096;
};

class Feed final : public clientui::PanelBroadcaster {
 public:
  struct Deps {
    // The provider guard's query-token entry with the token's expiry (a refusal carries the
    // answer: 401 and the guard's error body). Required.
    std::function<platform::Result<ProviderToken>(const platform::http::Request&)> authenticate;
    PanelWsSettings settings;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Feed(Deps d);

  // The endpoint (`ServeUpdatesWsPanel`): the token check (a refusal is answered 401 with the
  // guard's error body and opens nothing), the upgrade with the shared origin check (a refusal
  // is answered by the WebSocket layer, 403 or 400, and logged "ws panel update error: %s"),
  // then the connection is registered with its provider's type and own subscribers as they are
  // now, until its token's expiry.
  platform::Result<void> ServeUpdatesWsPanel(platform::http::Request& r,
                                             platform::http::ResponseWriter& w) const;

  // ---- the events
  void BroadcastServiceStatistic(const quenkit::HttpMachine& machine);
  // clientui::PanelBroadcaster: the player side's online devices.
  void BroadcastSendOnlineUserAdded(const clientui::OnlineUser& user) override;
  void BroadcastSendOnlineUserUpdated(const clientui::OnlineUser& user) override;
  void BroadcastSendOnlineUserRemoved(const clientui::OnlineUser& user) override;
  // The media-server routes' events: the package (node password masked), as JSON.
  void BroadcastSendServerAdded(std::string_view data_json);
  void BroadcastSendServerUpdated(std::string_view data_json);
  void BroadcastSendServerRemoved(std::string_view data_json);
  // By event name ("server_added", "server_updated", "server_removed"); another name is
  // logged and sent nowhere.
  void BroadcastServerEvent(std::string_view type, std::string_view data_json);

  // Closes every panel connection (the server's tear-down).
  void CloseAll();

  const UpdatesManagerPanelWs& registry() const { return *registry_; }

 private:
  Deps d_;
  std::shared_ptr<UpdatesManagerPanelWs> registry_;
};

}  // namespace panel
