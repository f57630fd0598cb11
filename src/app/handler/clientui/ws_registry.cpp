/*
 * Keeps the table of connected devices and passes news both ways: commands from the panel to a
 * device, and changes of a device to the panel. Three locks split the state: one for the table,
 * one for the panel pointer and one for the session count. Methods copy what they need under a
 * lock and do the sending after releasing it, so no lock is held during a call to a connection or
 * the panel. A session registers and is counted at its start, then unregisters and is counted off
 * at its end, which is what CloseAll waits for.
 */
#include "src/app/handler/clientui/ws_registry.h"

#include <boost/json.hpp>
#include <utility>

#include "lib/platform/log/log.h"

namespace clientui {

OnlineUser MakeOnlineUser(const brivkit_models::DBSubscriber& subscriber,
                          const brivkit_models::DBDevice& device, quenkit::UtcTimeMsec now) {
  front::DeviceStatFront stat = device.ToDeviceStatFront(subscriber.id);
  OnlineUser u;
  // Copies only the shared base part of the device's record; the fields that OnlineUser adds are
  // filled in one by one below.
  static_cast<front::SubscriberDevice&>(u) = static_cast<front::SubscriberDevice&>(stat);
  u.login = subscriber.email;
  u.location = stat.last_place;
  u.exp_date = subscriber.exp_date.UnixMillis();
  u.action_date = now;
  if (device.project) u.project = device.project->ToProjectInfo();
  return u;
}

// The type is escaped here, but data_json goes in as it is, so callers must pass finished JSON.
// ClientFrame("client_reset", "null") gives {"type":"client_reset","data":null} and a line feed.
std::string ClientFrame(std::string_view type, std::string_view data_json) {
  std::string out = "{\"type\":";
  out += boost::json::serialize(boost::json::string(type));
  out += ",\"data\":";
  out += data_json;
  out += "}\n";
  return out;
}

UpdatesManagerClientsWs::UpdatesManagerClientsWs(std::function<quenkit::UtcTimeMsec()> clock)
    : clock_(clock ? std::move(clock) : std::function<quenkit::UtcTimeMsec()>([] {
        return quenkit::NewUTCTimestamp();
      })) {}

void UpdatesManagerClientsWs::RegisterWsUpdatesClientsConnection(
    const std::string& device, std::shared_ptr<Connection> connection, OnlineUser user) {
  if (!connection) return;
  std::lock_guard lock(mutex_);
  connections_.insert_or_assign(device, Entry{std::move(connection), std::move(user)});
}

void UpdatesManagerClientsWs::UnRegisterWsUpdatesClientConnection(const std::string& device,
                                                                  const Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(device);
  // If connection A was replaced by B, the late close of A finds B's address here and leaves the
  // entry alone. A device without an entry is ignored.
  if (it != connections_.end() && it->second.connection.get() == connection) connections_.erase(it);
}

std::vector<OnlineUser> UpdatesManagerClientsWs::GetOnlineUsers() const {
  std::lock_guard lock(mutex_);
  std::vector<OnlineUser> out;
  out.reserve(connections_.size());
  // Records are copied under the lock, so the caller holds a snapshot that later changes do not
  // touch.
  for (const auto& [_, e] : connections_) out.push_back(e.user);
  return out;
}

std::optional<OnlineUser> UpdatesManagerClientsWs::FindOnlineUser(std::string_view device) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(std::string(device));
  if (it == connections_.end()) return std::nullopt;
  return it->second.user;
}

void UpdatesManagerClientsWs::SetPanelBroadcaster(std::shared_ptr<PanelBroadcaster> panel) {
  std::lock_guard lock(panel_mutex_);
  panel_ = std::move(panel);
}

// Returns a shared copy so the notices can call the broadcaster without the lock, even if
// SetPanelBroadcaster swaps it meanwhile.
std::shared_ptr<PanelBroadcaster> UpdatesManagerClientsWs::Panel() const {
  std::lock_guard lock(panel_mutex_);
  return panel_;
}

void UpdatesManagerClientsWs::OnlineUserAdded(const OnlineUser& user) const {
  if (auto panel = Panel()) panel->BroadcastSendOnlineUserAdded(user);
}

void UpdatesManagerClientsWs::OnlineUserRemoved(const OnlineUser& user) const {
  if (auto panel = Panel()) panel->BroadcastSendOnlineUserRemoved(user);
}

void UpdatesManagerClientsWs::DeviceCheckPoint(std::string_view device) {
  // The update returns a copy and has already released the table lock, so the panel is told
  // without holding up other requests.
  auto user = SetActiveTimeForOnlineUser(device);
  if (!user) return;  // not online: nothing to tell
  if (auto panel = Panel()) panel->BroadcastSendOnlineUserUpdated(*user);
}

platform::Result<OnlineUser> UpdatesManagerClientsWs::SetActiveTimeForOnlineUser(
    std::string_view device) {
  // The clock may be supplied by the caller, so it is read before the lock is taken.
  const quenkit::UtcTimeMsec now = clock_();
  std::lock_guard lock(mutex_);
  auto it = connections_.find(std::string(device));
  if (it == connections_.end()) return platform::Fail("connection wish device not found");
  it->second.user.action_date = now;
  return it->second.user;
}

platform::Result<OnlineUser> UpdatesManagerClientsWs::SetWatchingNowForOnlineUser(
    std::string_view device, std::optional<ChannelPidSid> value) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(std::string(device));
  if (it == connections_.end()) return platform::Fail("connection wish device not found");
  // An empty value clears the field. The panel is not notified from here; it sees the change with
  // the next record it gets.
  it->second.user.watching_now = std::move(value);
  return it->second.user;
}

void UpdatesManagerClientsWs::Send(std::string_view device, std::string_view type,
                                   std::string_view data_json, std::string_view what) {
  // The copied pointer keeps the connection alive for the send even if the entry is removed right
  // after the lock is released.
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(std::string(device));
    if (it == connections_.end()) return;
    conn = it->second.connection;
  }
  if (auto sent = conn->Send(ClientFrame(type, data_json)); !sent)
    platform::log::Debug("Failed to send {} to client {}: {}", what, device,
                         sent.error().message());
}

void UpdatesManagerClientsWs::SendMessageForClient(std::string_view device,
                                                   std::string_view message) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(message, ec);
  if (ec) {
    // Bad JSON is logged only for a device that is online; for others the command does nothing,
    // just as in Send.
    std::lock_guard lock(mutex_);
    if (connections_.contains(std::string(device)))
      platform::log::Debug("Failed to send message to client {}: {}", device,
                           "message is not a JSON value: " + ec.message());
    return;
  }
  // Writing the parsed value out again drops the sender's spacing and line breaks: { "a" : 1 }
  // leaves as {"a":1}, so the line feed at the end is the only one in the frame.
  Send(device, "client_message", boost::json::serialize(v), "message");
}
void UpdatesManagerClientsWs::SendShutDownClient(std::string_view device) {
  Send(device, "client_shutdown", "null", "shutdown");
}
void UpdatesManagerClientsWs::SendResetClient(std::string_view device) {
  Send(device, "client_reset", "null", "reset");
}
void UpdatesManagerClientsWs::SendCleanClient(std::string_view device) {
  Send(device, "client_clean", "null", "clean");
}

void UpdatesManagerClientsWs::SessionStarted() {
  std::lock_guard lock(sessions_mutex_);
  ++sessions_;
}

void UpdatesManagerClientsWs::SessionEnded() {
  std::lock_guard lock(sessions_mutex_);
  // The count is unsigned, so an unmatched call must not take it below zero, where it would wrap
  // to a huge number and keep CloseAll waiting.
  if (sessions_ > 0) --sessions_;
  // Notifying under the lock matters: a woken CloseAll cannot return, and let the registry be
  // destroyed, before this call is done with the condition variable.
  if (sessions_ == 0) sessions_done_.notify_all();
}

bool UpdatesManagerClientsWs::CloseAll(std::chrono::milliseconds wait) {
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the table in one step. The close callbacks take this same lock to
    // unregister, so the drops must happen after it is released; they then find no entry to
    // remove.
    taken.swap(connections_);
  }
  // Dropped rather than closed with a handshake: the peers are not waited for, the close
  // callbacks (the accounting) run at once.
  for (auto& [_, e] : taken) e.connection->Drop();
  platform::log::Info("All client WebSocket connections closed");
  std::unique_lock lock(sessions_mutex_);
  // With no session open this returns true at once; the predicate also covers sessions that ended
  // before the wait began.
  return sessions_done_.wait_for(lock, wait, [&] { return sessions_ == 0; });
}

}  // namespace clientui
