/*
 * Runs one player connection from the upgrade request to its final accounting. The route
 * authenticates first, then upgrades, then hands the connection to StartClientSession, which
 * enters it in the registry, tells the panel and starts reading. From there two callbacks do the
 * work: one looks at incoming text, the other books the time held and takes the session out of the
 * registry. The close callback owns copies of the ids and the record, but only borrows the
 * registry and repository.
 */
#include "src/app/handler/clientui/ws.h"

#include <boost/json.hpp>
#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/record/date_time.h"
#include "src/app/common/handler.h"
#include "src/app/common/request.h"

namespace clientui {
namespace {

// An app's message, {type, data}; logged when it decodes, else ignored.
void MessageUpdatesProcess(std::string_view text) {
  // Parsing with an error code keeps malformed input from throwing into the connection's read
  // callback.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.as_object();
  const auto* type = o.if_contains("type");
  // A missing or null type passes; {"type":5} is dropped without a log line.
  if (type != nullptr && !type->is_string() && !type->is_null()) return;
  platform::log::Debug("MessageUpdatesProcess client: {}", boost::json::serialize(v));
}

}  // namespace

void StartClientSession(const ClientWsDeps& deps, std::shared_ptr<platform::ws::Connection> conn,
                        const ClientIdentity& who) {
  const std::string device_hex = who.device.id.Hex();
  // The panel is told of the record as it was built, at the start and at the end alike.
  OnlineUser user = MakeOnlineUser(who.subscriber, who.device, quenkit::NewUTCTimestamp());
  // Entry, session count and panel notice all come before Start, because the close callback that
  // undoes them can run as soon as reading begins.
  deps.registry->RegisterWsUpdatesClientsConnection(device_hex, conn, user);
  deps.registry->SessionStarted();
  auto monotonic = deps.monotonic ? deps.monotonic
                                  : std::function<std::chrono::steady_clock::time_point()>(
                                        [] { return std::chrono::steady_clock::now(); });
  const auto start = monotonic();
  deps.registry->OnlineUserAdded(user);
  platform::ws::Connection::Callbacks cb;
  cb.on_message = [](platform::ws::Connection&, std::string message,
                     platform::ws::MessageType type) {
    if (type == platform::ws::MessageType::kText) MessageUpdatesProcess(message);
  };
  // deps and who are references that may be gone by the time of the close, so what is needed later
  // is captured by value. user is moved only here, after its last use above.
  cb.on_close = [registry = deps.registry, repo = deps.subscribers,
                 timeout = deps.settings.accounting_timeout, subscriber = who.subscriber.id,
                 device = who.device.id, device_hex, start, monotonic,
                 user = std::move(user)](platform::ws::Connection& c,
                                         const platform::ws::CloseStatus& status) {
    // An end that did not come from the peer, or a peer going away, is not logged as an error.
    if (status.from_peer && status.code != platform::ws::kCloseGoingAway)
      platform::log::Error("ws clients read error: {}", status.error);
    // The length comes from the monotonic clock, so a change of the system time cannot distort it;
    // the wall clock below only stamps the moment of the end.
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(monotonic() - start).count();
    const auto ended = platform::record::DateTime::Now();
    // A failed write is logged and the steps below still run, so a database error cannot leave the
    // device online or the session counted as open.
    if (auto r = repo->AddOnlineDurationForDevice(interfaces::Ctx::After(timeout), subscriber,
                                                  device, held, ended);
        !r)
      platform::log::Error("failed to add online duration for device {}: {}", device_hex,
                           r.error().message());
    // Milliseconds become hours: 5,400,000 ms held adds 1.5.
    if (auto r = repo->AddBalanceForDevice(interfaces::Ctx::After(timeout), subscriber, device,
                                           static_cast<double>(held) / 3600000.0);
        !r)
      platform::log::Error("failed to add balance for device {}: {}", device_hex,
                           r.error().message());
    registry->OnlineUserRemoved(user);
    // Passing this connection's address keeps the entry of a newer connection of the same device
    // in place.
    registry->UnRegisterWsUpdatesClientConnection(device_hex, &c);
    // This has to stay last: once the count reaches zero CloseAll may return, and its caller may
    // then tear down the registry and the database used above.
    registry->SessionEnded();
  };
  conn->Start(std::move(cb));
}

platform::Result<void> ClientWs::CheckDeps(const Deps& d) {
  return common::CheckDeps(
      "clientui::ClientWs",
      {{"registry", d.registry}, {"subscribers", d.subscribers}, {"authenticate", d.authenticate}});
}

platform::Result<void> ClientWs::ServeUpdatesWsClients(platform::http::Request& req,
                                                       platform::http::ResponseWriter& w) const {
  const ClientWsDeps& deps = d_;
  auto who = deps.authenticate(req);
  // Still before the upgrade, so the refusal goes out as an ordinary HTTP answer.
  if (!who) return platform::Fail(std::move(who.error()));
  platform::ws::AcceptOptions opts;
  opts.check_origin = [](const platform::http::Request& r) {
    return common::CheckWebSocketOrigin(r);
  };
  opts.max_message_bytes = deps.settings.max_message_bytes;
  opts.ping_interval = deps.settings.ping_interval;
  opts.idle_timeout = deps.settings.idle_timeout;
  auto conn = platform::ws::Accept(req, w, opts);
  if (!conn) {
    platform::log::Error("ws clients update error: {}", conn.error().message());
    // The WebSocket layer has already written the refusal; returning an error would ask for a
    // second answer.
    return {};
  }
  StartClientSession(deps, std::move(*conn), *who);
  return {};
}

}  // namespace clientui
