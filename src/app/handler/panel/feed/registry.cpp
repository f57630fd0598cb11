/*
 * Tracks open panel connections and fans events out to them. connections_ holds the owning
 * pointers, while owners_, admins_ and expiries_ are indexes of raw keys into it, so they have to
 * change together under mutex_. Registration fills the tables, wakes the expiry thread and starts
 * the connection. An entry leaves through the close callback, a repeated registration, the expiry
 * thread or CloseAll. Broadcasts copy the receivers' shared pointers under the lock and send after
 * releasing it.
 */
#include "src/app/handler/panel/feed/registry.h"

#include <algorithm>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"

namespace panel {

namespace log = platform::log;
namespace ws = platform::ws;
using brivkit_models::front::ProviderType;

std::shared_ptr<UpdatesManagerPanelWs> UpdatesManagerPanelWs::Create() {
  return std::make_shared<UpdatesManagerPanelWs>();
}

// The thread uses the mutex, the tables and the condition variable at once, so expiry_thread_ has
// to stay the last member declared: members are initialised in declaration order.
UpdatesManagerPanelWs::UpdatesManagerPanelWs() : expiry_thread_([this] { ExpireLoop(); }) {}

UpdatesManagerPanelWs::~UpdatesManagerPanelWs() {
  {
    // Set under the lock so that the change cannot fall between the loop's check of stopping_ and
    // its wait, where the notification would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  expiry_changed_.notify_all();
  expiry_thread_.join();
  // The server's tear-down has closed them; this only catches a registry dropped without it.
  for (auto& [_, e] : connections_) e.connection->Drop();
}

void UpdatesManagerPanelWs::registerWsUpdatesClientConnection(
    std::shared_ptr<Connection> connection, PanelViewer viewer) {
  if (!connection) return;
  const Connection* key = connection.get();
  {
    std::lock_guard lock(mutex_);
    (void)RemoveLocked(key);  // registered once; a second time replaces the first
    // An admin goes into admins_ alone, even if it has subscribers, so SendOnlineUser does not
    // pick it a second time through owners_.
    if (viewer.type == ProviderType::kAdmin) {
      admins_.insert(key);
    } else {
      for (const auto& sid : viewer.subscribers) owners_[sid].push_back(key);
    }
    // Reads the expiry before the next line moves the viewer away. Pairing it with the key lets
    // connections with equal expiries coexist in the set.
    expiries_.emplace(viewer.expires, key);
    connections_.insert_or_assign(key, Entry{connection, std::move(viewer)});
  }
  // The new expiry may be the earliest. A thread sleeping until 12:00 has to wake for a token that
  // ends at 11:30 and wait again with that time.
  expiry_changed_.notify_all();
  Connection::Callbacks cb;
  cb.on_message = [](Connection&, std::string message, ws::MessageType type) {
    if (type == ws::MessageType::kText) log::Debug("MessageUpdatesProcess panel: {}", message);
  };
  // A shared pointer here would make a cycle, since the registry owns the connection that holds
  // this callback.
  cb.on_close = [weak = weak_from_this()](Connection& c, const ws::CloseStatus& status) {
    if (status.from_peer && status.code != ws::kCloseGoingAway)
      log::Error("ws panel read error: {}", status.error);
    if (auto self = weak.lock()) self->unRegisterWsUpdatesClientConnection(&c);
  };
  // Started last and outside the lock. on_close takes mutex_, which is not recursive, and a
  // connection that ends at once must already be in the tables, or its entry would be added after
  // its removal and stay.
  connection->Start(std::move(cb));
}

// The entry is moved out first because its viewer tells which index rows to clear. Returns null
// for an unknown key, otherwise the owning pointer, so the caller can still close the connection.
std::shared_ptr<ws::Connection> UpdatesManagerPanelWs::RemoveLocked(const Connection* connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end()) return nullptr;
  Entry e = std::move(it->second);
  connections_.erase(it);
  admins_.erase(connection);
  for (const auto& sid : e.viewer.subscribers) {
    auto owned = owners_.find(sid);
    // Happens when a subscriber id is listed twice: the first pass erases every copy of the key
    // and may drop the row.
    if (owned == owners_.end()) continue;
    std::erase(owned->second, connection);
    if (owned->second.empty()) owners_.erase(owned);
  }
  expiries_.erase({e.viewer.expires, connection});
  return std::move(e.connection);
}

void UpdatesManagerPanelWs::unRegisterWsUpdatesClientConnection(const Connection* connection) {
  std::lock_guard lock(mutex_);
  (void)RemoveLocked(connection);
}

std::size_t UpdatesManagerPanelWs::size() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void UpdatesManagerPanelWs::Send(const std::vector<std::shared_ptr<Connection>>& to,
                                 const std::string& frame, std::string_view what) {
  for (const auto& c : to) {
    if (auto sent = c->Send(frame); !sent)
      log::Debug("Failed to send {}: {}", what, sent.error().message());
  }
}

// Picks receivers by role: with two admins, one channel admin and five resellers, kAdmins gives
// two and kServerReaders three. The frame is built once, and only if somebody is to receive it.
void UpdatesManagerPanelWs::SendTo(Audience audience, std::string_view type,
                                   std::string_view data_json, std::string_view what) {
  std::vector<std::shared_ptr<Connection>> to;
  {
    std::lock_guard lock(mutex_);
    to.reserve(audience == Audience::kAdmins ? admins_.size() : connections_.size());
    for (const auto& [_, e] : connections_) {
      const ProviderType t = e.viewer.type;
      if (t == ProviderType::kAdmin ||
          (audience == Audience::kServerReaders && t == ProviderType::kChannelAdmin))
        to.push_back(e.connection);
    }
  }
  if (to.empty()) return;
  Send(to, clientui::ClientFrame(type, data_json), what);
}

void UpdatesManagerPanelWs::BroadcastServiceStatistic(const quenkit::HttpMachine& machine) {
  {
    std::lock_guard lock(mutex_);
    // Spares the JSON work when no admin is connected. The lock is released afterwards, so SendTo
    // selects the receivers afresh.
    if (admins_.empty()) return;
  }
  auto data = platform::record::ToJson(machine);
  if (!data) {
    log::Debug("Failed to send service statistic to panel connection: {}",
               data.error().message());
    return;
  }
  SendTo(Audience::kAdmins, "statistic_service", *data, "service statistic to panel connection");
}

void UpdatesManagerPanelWs::SendOnlineUser(std::string_view type, const clientui::OnlineUser& user,
                                           std::string_view what) {
  std::vector<std::shared_ptr<Connection>> to;
  {
    std::lock_guard lock(mutex_);
    auto owned = owners_.find(user.sid);
    to.reserve(admins_.size() + (owned == owners_.end() ? 0 : owned->second.size()));
    // at() relies on the tables being in step: a key in admins_ or owners_ without an entry in
    // connections_ would throw.
    for (const Connection* c : admins_) to.push_back(connections_.at(c).connection);
    if (owned != owners_.end()) {
      for (const Connection* c : owned->second) to.push_back(connections_.at(c).connection);
    }
  }
  if (to.empty()) return;
  auto data = platform::record::ToJson(user);
  if (!data) {
    log::Error("Failed to marshal online user: {}", data.error().message());
    return;
  }
  Send(to, clientui::ClientFrame(type, *data), what);
}

void UpdatesManagerPanelWs::BroadcastSendOnlineUserAdded(const clientui::OnlineUser& user) {
  SendOnlineUser("online_user_added", user, "online user added");
}
void UpdatesManagerPanelWs::BroadcastSendOnlineUserUpdated(const clientui::OnlineUser& user) {
  SendOnlineUser("online_user_updated", user, "online user updated");
}
void UpdatesManagerPanelWs::BroadcastSendOnlineUserRemoved(const clientui::OnlineUser& user) {
  SendOnlineUser("online_user_removed", user, "online user removed");
}

void UpdatesManagerPanelWs::BroadcastSendServerAdded(std::string_view data_json) {
  SendTo(Audience::kServerReaders, "server_added", data_json, "server added");
}
void UpdatesManagerPanelWs::BroadcastSendServerUpdated(std::string_view data_json) {
  SendTo(Audience::kServerReaders, "server_updated", data_json, "server updated");
}
void UpdatesManagerPanelWs::BroadcastSendServerRemoved(std::string_view data_json) {
  SendTo(Audience::kServerReaders, "server_removed", data_json, "server removed");
}

void UpdatesManagerPanelWs::CloseAll() {
  std::unordered_map<const Connection*, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and dropped after it, because a close callback takes mutex_ itself.
    // Such a callback then finds no entry and does nothing.
    taken.swap(connections_);
    owners_.clear();
    admins_.clear();
    expiries_.clear();
  }
  // Dropped, not closed with a handshake: the peers are not waited for.
  for (auto& [_, e] : taken) e.connection->Drop();
  log::Info("All panel WebSocket connections closed");
}

// Holds mutex_ except while waiting or closing. Every wake-up returns to the top and reads the
// state again, so a new registration, a stop and a spurious wake-up need no separate handling.
void UpdatesManagerPanelWs::ExpireLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (expiries_.empty()) {
      expiry_changed_.wait(lock);
      continue;
    }
    // A copy, not a reference: the wait releases the lock, and the set element may be erased
    // meanwhile.
    const auto due = expiries_.begin()->first;
    if (Clock::now() < due) {
      expiry_changed_.wait_until(lock, due);
      continue;
    }
    std::vector<std::shared_ptr<Connection>> expired;
    const auto now = Clock::now();
    // Takes everything due in one batch, the exact moment included. At 10:00, entries for 9:59 and
    // 10:00 go and one for 10:05 stays.
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      const Connection* key = expiries_.begin()->second;
      // Erased here so that the loop advances whatever RemoveLocked finds; its own erase of the
      // same pair then has no effect.
      expiries_.erase(expiries_.begin());
      if (auto c = RemoveLocked(key)) expired.push_back(std::move(c));
    }
    // Close runs unlocked because the close callback may need mutex_, and broadcasts are not held
    // up meanwhile. The lock is taken again before stopping_ is read.
    lock.unlock();
    for (auto& c : expired) {
      log::Debug("Closing panel WebSocket connection: token is expired");
      c->Close(ws::kClosePolicyViolation, "token is expired");
    }
    lock.lock();
  }
}

}  // namespace panel
