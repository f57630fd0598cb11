// The registry of the panel's open WebSockets and the live feed's delivery: which connection
// receives which event, decided by who the connection's provider was when it opened.
//
//   "statistic_service"                               admin connections
//   "server_added", "server_updated", "server_removed" admin and channel-admin connections
//   "online_user_added", "online_user_updated",        admin connections, and the connections
//   "online_user_removed"                              of providers that own the subscriber
//                                                      (the record's sid in their subscribers)
//
// Locking: `mutex_` guards the tables only. A broadcast takes the receivers' connections under
// it and queues the frame on each after releasing it; queuing never waits for the peer (the
// platform's bounded per-connection queue drops a panel that does not read), so a broadcast
// costs its caller the same whether the panels read or not.
//
// Token expiry: each connection is closed (1008 "token is expired") when the token it opened
// with expires. One thread per registry waits for the earliest expiry; there is no thread or
// timer per connection.
//
// Held by shared_ptr (Create): the connections' close callbacks hold it weakly, so a
// connection that ends after the registry is gone touches nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/brivkit_models/front/provider.h"
#include "lib/platform/ws/ws.h"
#include "lib/quenkit/machine.h"
#include "src/app/handler/clientui/ws_registry.h"

namespace panel {

// Who a connection is, fixed when it opens.
struct PanelViewer {
  brivkit_models::front::ProviderType type = brivkit_models::front::ProviderType::kReseller;
  // The provider's own subscribers (ids in 24 lower-case hex) as its record held them.
  std::vector<std::string> subscribers;
  // The expiry of the token the connection opened with.
  std::chrono::system_clock::time_point expires = std::chrono::system_clock::time_point::max();
};

class UpdatesManagerPanelWs : public std::enable_shared_from_this<UpdatesManagerPanelWs> {
 public:
  using Connection = platform::ws::Connection;
  using Clock = std::chrono::system_clock;

  static std::shared_ptr<UpdatesManagerPanelWs> Create();
  UpdatesManagerPanelWs();  // use Create: the close callbacks need the shared owner
  ~UpdatesManagerPanelWs();
  UpdatesManagerPanelWs(const UpdatesManagerPanelWs&) = delete;
  UpdatesManagerPanelWs& operator=(const UpdatesManagerPanelWs&) = delete;

  // Adds the connection (a null one is ignored) and starts it: text frames from the panel are
  // logged at debug level ("MessageUpdatesProcess panel: %s"), a peer's close other than 1001
  // at error level ("ws panel read error: %s"), and its end unregisters it. A connection whose
  // token has already expired is closed at once.
  void registerWsUpdatesClientConnection(std::shared_ptr<Connection> connection,
                                         PanelViewer viewer);
  // Removes it; an unknown one is ignored.
  void unRegisterWsUpdatesClientConnection(const Connection* connection);

  // The events. None returns anything: failures are logged at debug level and the other
  // connections are served all the same.
  void BroadcastServiceStatistic(const quenkit::HttpMachine& machine);
  void BroadcastSendOnlineUserAdded(const clientui::OnlineUser& user);
  void BroadcastSendOnlineUserUpdated(const clientui::OnlineUser& user);
  void BroadcastSendOnlineUserRemoved(const clientui::OnlineUser& user);
  // `data_json` is the package's JSON, inserted as it is.
  void BroadcastSendServerAdded(std::string_view data_json);
  void BroadcastSendServerUpdated(std::string_view data_json);
  void BroadcastSendServerRemoved(std::string_view data_json);

  // Empties the registry and drops every connection (no closing handshake).
  void CloseAll();

  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<Connection> connection;
    PanelViewer viewer;
  };
  enum class Audience { kAdmins, kServerReaders };

  void SendOnlineUser(std::string_view type, const clientui::OnlineUser& user,
                      std::string_view what);
  void SendTo(Audience audience, std::string_view type, std::string_view data_json,
              std::string_view what);
  static void Send(const std::vector<std::shared_ptr<Connection>>& to, const std::string& frame,
                   std::string_view what);
  // Under mutex_: takes the entry out of every table.
  std::shared_ptr<Connection> RemoveLocked(const Connection* connection);
  void ExpireLoop();

  mutable std::mutex mutex_;
  std::unordered_map<const Connection*, Entry> connections_;
  // The non-admin connections by the subscriber ids their providers own.
  std::unordered_map<std::string, std::vector<const Connection*>> owners_;
  std::unordered_set<const Connection*> admins_;
  std::set<std::pair<Clock::time_point, const Connection*>> expiries_;
  std::condition_variable expiry_changed_;
  bool stopping_ = false;
  std::thread expiry_thread_;
};

}  // namespace panel
