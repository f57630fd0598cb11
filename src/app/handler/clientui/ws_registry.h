// The registry of the player apps' open client WebSockets, one entry per device: who is online
// (the panel's list), what each device last did and watches, and the four commands the panel
// pushes to a device.
//
// Lookups and record changes happen under the registry lock; frames are queued on the
// connection after the lock is released. The platform's per-connection queue never blocks the
// caller: a player that does not read is dropped once its queue passes the bounds, so a send
// never holds the lock every authenticated request's check point needs.
//
// A second connection of a device replaces the first in the table (the first stays open but
// gets no commands); removing an entry removes it only while it still holds the connection
// that is closing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/front/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/ws/ws.h"
#include "lib/quenkit/types.h"

namespace clientui {

namespace front = brivkit_models::front;

// The item a device is playing: package id and item id.
struct ChannelPidSid {
  std::string pid;
  std::string sid;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&ChannelPidSid::pid, "pid"),
                               platform::record::Field(&ChannelPidSid::sid, "sid"));
};

struct OnlineUser : front::SubscriberDevice {
  std::string login;
  std::optional<front::DeviceLoginInfoFront> location;
  quenkit::UtcTimeMsec exp_date = 0;
  quenkit::UtcTimeMsec action_date = 0;
  std::optional<ChannelPidSid> watching_now;
  std::optional<quenkit::ProjectInfo> project;
  static constexpr auto kFields = platform::record::Fields(
      platform::record::EmbedBase<front::SubscriberDevice>(),
      platform::record::Field(&OnlineUser::login, "login"),
      platform::record::Field(&OnlineUser::location, "location", platform::record::kOmitEmpty),
      platform::record::Field(&OnlineUser::exp_date, "exp_date"),
      platform::record::Field(&OnlineUser::action_date, "action_date"),
      platform::record::Field(&OnlineUser::watching_now, "watching_now",
                              platform::record::kOmitEmpty),
      platform::record::Field(&OnlineUser::project, "project", platform::record::kOmitEmpty));
};

// The record of a device connecting now: os "unknown" without a stored one, the last login as
// the location, no watching_now.
OnlineUser MakeOnlineUser(const brivkit_models::DBSubscriber& subscriber,
                          const brivkit_models::DBDevice& device, quenkit::UtcTimeMsec now);

// The panel's online-user feed: told when a device connects, acts and leaves. Called on the
// player's request threads and the sessions' close callbacks; it must not block.
class PanelBroadcaster {
 public:
  virtual ~PanelBroadcaster() = default;
  virtual void BroadcastSendOnlineUserAdded(const OnlineUser& user) = 0;
  virtual void BroadcastSendOnlineUserUpdated(const OnlineUser& user) = 0;
  virtual void BroadcastSendOnlineUserRemoved(const OnlineUser& user) = 0;
};

// What the panel asks of the online devices: the list, one device's record, the four commands.
class ClientController {
 public:
  virtual ~ClientController() = default;
  virtual std::vector<OnlineUser> GetOnlineUsers() const = 0;
  // The record of the device's registered connection; none when it is not online.
  virtual std::optional<OnlineUser> FindOnlineUser(std::string_view device) const = 0;
  virtual void SendMessageForClient(std::string_view device, std::string_view message) = 0;
  virtual void SendShutDownClient(std::string_view device) = 0;
  virtual void SendResetClient(std::string_view device) = 0;
  virtual void SendCleanClient(std::string_view device) = 0;
};

class UpdatesManagerClientsWs final : public ClientController {
 public:
  using Connection = platform::ws::Connection;

  explicit UpdatesManagerClientsWs(std::function<quenkit::UtcTimeMsec()> clock = {});

  // Stores the connection under the device id (24 lower-case hex); an entry of the same device
  // is replaced, not closed. A null connection is ignored.
  void RegisterWsUpdatesClientsConnection(const std::string& device,
                                          std::shared_ptr<Connection> connection, OnlineUser user);
  // Removes the device's entry only while it holds this connection.
  void UnRegisterWsUpdatesClientConnection(const std::string& device, const Connection* connection);

  std::vector<OnlineUser> GetOnlineUsers() const override;
  std::optional<OnlineUser> FindOnlineUser(std::string_view device) const override;
  // Set action_date to now / set or clear watching_now; a copy of the record, or "connection
  // wish device not found".
  platform::Result<OnlineUser> SetActiveTimeForOnlineUser(std::string_view device);
  platform::Result<OnlineUser> SetWatchingNowForOnlineUser(std::string_view device,
                                                           std::optional<ChannelPidSid> value);

  // The commands: nothing for a device without an entry; a failed send (message bytes that are
  // not JSON, a closed or overfull connection) is logged at debug level only.
  void SendMessageForClient(std::string_view device, std::string_view message) override;
  void SendShutDownClient(std::string_view device) override;
  void SendResetClient(std::string_view device) override;
  void SendCleanClient(std::string_view device) override;

  // The panel feed; null (the default) tells nobody. It may be set and cleared while sessions
  // run: a notice under way keeps the broadcaster it took alive until it returns.
  void SetPanelBroadcaster(std::shared_ptr<PanelBroadcaster> panel);
  // A session registered / ended: "online_user_added" / "online_user_removed" to the panel.
  void OnlineUserAdded(const OnlineUser& user) const;
  void OnlineUserRemoved(const OnlineUser& user) const;
  // The device's check point: when it holds a connection its action_date becomes now and the
  // panel gets the record as "online_user_updated"; otherwise nothing happens.
  void DeviceCheckPoint(std::string_view device);

  // The sessions' end-of-connection accounting, so CloseAll can wait for it.
  void SessionStarted();
  void SessionEnded();

  // Empties the table, drops every connection outside the lock, then waits up to `wait` for
  // the sessions' accounting (their close callbacks) to finish, so the last session of every
  // device is counted before the database closes. False when the wait ran out.
  bool CloseAll(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  struct Entry {
    std::shared_ptr<Connection> connection;
    OnlineUser user;
  };
  void Send(std::string_view device, std::string_view type, std::string_view data_json,
            std::string_view what);

  std::shared_ptr<PanelBroadcaster> Panel() const;

  std::function<quenkit::UtcTimeMsec()> clock_;
  mutable std::mutex panel_mutex_;
  std::shared_ptr<PanelBroadcaster> panel_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> connections_;
  std::mutex sessions_mutex_;
  std::condition_variable sessions_done_;
  std::size_t sessions_ = 0;
};

// The frame of the server: {"type":..,"data":..} and a line feed.
std::string ClientFrame(std::string_view type, std::string_view data_json);

}  // namespace clientui
