// The update channel's dispatcher: one node message to its callback.
#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "lib/brivkit_http/brivane.h"
#include "lib/platform/record/json.h"

namespace brivkit_http {

using platform::Result;
namespace media = brivkit::media;

namespace {

struct WsMessage {
  std::string type;
  boost::json::value data;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WsMessage::type, "type"), rec::Field(&WsMessage::data, "data"));
};

template <class T, class Callback>
Result<void> Deliver(const WsMessage& m, Callback&& callback) {
  auto decoded = rec::FromJsonValue<T>(m.data);
  if (!decoded) {
    return platform::Fail(
        std::move(decoded.error()).Wrap(fmt::format("failed to unmarshal {} message", m.type)));
  }
  callback(std::move(*decoded));
  return platform::Ok();
}

}  // namespace

Result<void> Brivane::ProcessUpdate(std::string_view message, WsClient& client) {
  auto parsed = rec::FromJson<WsMessage>(message);
  if (!parsed) {
    return platform::Fail(std::move(parsed.error()).Wrap("failed to unmarshal websocket message"));
  }
  const WsMessage& m = *parsed;
  if (m.type == "statistic_service") {
    return Deliver<quenkit::HttpMachine>(
        m, [&](quenkit::HttpMachine v) { client.OnSeriviceStatistic(*this, std::move(v)); });
  }
  if (m.type == "media_statistic_service") {
    return Deliver<media::ServiceStatisticInfo>(m, [&](media::ServiceStatisticInfo v) {
      client.OnMediaSeriviceStatistic(*this, std::move(v));
    });
  }
  if (m.type == "media_state_service") {
    return Deliver<MediaServiceState>(
        m, [&](MediaServiceState v) { client.OnMediaServiceStateChanged(*this, v); });
  }
  if (m.type == "quit_status_stream") {
    return Deliver<media::QuitStatusInfo>(
        m, [&](media::QuitStatusInfo v) { client.OnMediaStreamQuit(*this, std::move(v)); });
  }
  if (m.type == "statistic_stream") {
    return Deliver<media::StreamStatisticInfo>(m, [&](media::StreamStatisticInfo v) {
      client.OnMediaStreamStatistic(*this, std::move(v));
    });
  }
  if (m.type == "ml_notification_stream") {
    return Deliver<media::MlNotificationInfo>(m, [&](media::MlNotificationInfo v) {
      client.OnMediaStreamMlNotification(*this, std::move(v));
    });
  }
  if (m.type == "statistic_cdn") {
    return Deliver<media::CDNStatisticInfo>(
        m, [&](media::CDNStatisticInfo v) { client.OnMediaCDNStatistic(*this, std::move(v)); });
  }
  return platform::Ok();  // a type this client does not know
}

}  // namespace brivkit_http
