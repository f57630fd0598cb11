// The player apps' client WebSocket ("/clients/updates", the access token in the query
// parameter `token`). While it is open the device is online in the registry; when it ends the
// time held open is added to the device's stored online time and, in hours, to its balance.
//
// Connections hold no thread: the platform reads asynchronously, pings every ping_interval and
// drops a peer silent for idle_timeout (half-open connections) or one whose frame is not written
// within the platform's write time-out (30 s), closes with 1009 on a message over
// max_message_bytes, and queues writes with bounds (a player that does not read is dropped).
// The registry tells the panel feed of the session's start and end (PanelBroadcaster). Messages from the app carry no protocol: valid ones are logged at debug level.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/ws/ws.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/handler/interfaces/subscriber_repository.h"

namespace clientui {

struct ClientWsSettings {
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // The apps send nothing the server needs; 64 KiB is far above any frame they send.
  std::size_t max_message_bytes = 64 * 1024;
  // Each of the two accounting writes at the end of a connection: its own deadline, the
  // upgrading request's is long gone.
  std::chrono::milliseconds accounting_timeout{std::chrono::seconds(5)};
};

struct ClientIdentity {
  brivkit_models::DBSubscriber subscriber;
  brivkit_models::DBDevice device;
};

struct ClientWsDeps {
  UpdatesManagerClientsWs* registry = nullptr;
  const interfaces::SubscriberHandlerRepository* subscribers = nullptr;
  // The query-token entry of the client guard: subscriber and device of the token (a banned
  // device refused, no status or expiry test, the device's check point run), or the error
  // carrying the answer.
  std::function<platform::Result<ClientIdentity>(platform::http::Request&)> authenticate;
  ClientWsSettings settings;
  // The clock a session's length is measured on (monotonic); unset: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// Registers an accepted connection and serves it: reading, then at the end the accounting and
// the removal from the registry. The registry and the repository must outlive the connection's
// close callback (UpdatesManagerClientsWs::CloseAll waits for it).
void StartClientSession(const ClientWsDeps& deps, std::shared_ptr<platform::ws::Connection> conn,
                        const ClientIdentity& who);

class ClientWs {
 public:
  using Deps = ClientWsDeps;  // registry, subscribers and authenticate are required
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit ClientWs(Deps d) : d_(std::move(d)) {}

  // The route: authenticate (a refusal answers the lookup's status and error), upgrade with the
  // origin check (a refusal is answered by the WebSocket layer, 403 or 400, and logged "ws
  // clients update error: %s"), then StartClientSession.
  platform::Result<void> ServeUpdatesWsClients(platform::http::Request& req,
                                               platform::http::ResponseWriter& w) const;

 private:
  Deps d_;
};

}  // namespace clientui
