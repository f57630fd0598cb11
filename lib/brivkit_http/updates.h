// The node's update channel: a WebSocket on "<endpoint>/updates" over which the node pushes
// its machine and media statistics, the media service's state, stream exits, machine-learning
// notifications and CDN statistics. Brivane::Run holds it open and hands each decoded event to
// a WsClient; Stop ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "lib/brivkit/media/statistics.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/protocol/protocol.h"

namespace brivkit_http {

namespace rec = platform::record;

class Brivane;

// The media service's connection state.
struct MediaServiceState {
  quenkit::protocol::ConnectionStatus status{};
  static constexpr auto kFields = rec::Fields(rec::Field(&MediaServiceState::status, "status"));
};

// The receiver of a channel's events. The callbacks run on Run's thread, one at a time, in the
// order the node sent the messages.
class WsClient {
 public:
  virtual ~WsClient() = default;
  // Once per connection, after OnStarted: the error that ended the channel, or none.
  virtual void OnFinished(Brivane& node, const platform::Error* error) = 0;
  virtual void OnMediaCDNStatistic(Brivane& node, brivkit::media::CDNStatisticInfo info) = 0;
  virtual void OnMediaSeriviceStatistic(Brivane& node,
                                        brivkit::media::ServiceStatisticInfo info) = 0;
  virtual void OnMediaServiceStateChanged(Brivane& node, MediaServiceState state) = 0;
  virtual void OnMediaStreamMlNotification(Brivane& node,
                                           brivkit::media::MlNotificationInfo info) = 0;
  virtual void OnMediaStreamQuit(Brivane& node, brivkit::media::QuitStatusInfo info) = 0;
  virtual void OnMediaStreamStatistic(Brivane& node, brivkit::media::StreamStatisticInfo info) = 0;
  virtual void OnSeriviceStatistic(Brivane& node, quenkit::HttpMachine machine) = 0;
  virtual void OnStarted(Brivane& node) = 0;
};

// Bounds of the channel; the defaults are the production values.
struct UpdateChannelOptions {
  // The opening handshake gives up after this long.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  // After Stop or a cancelled context the close is sent; a node that has not answered it
  // within this grace is disconnected.
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};
  // A larger message ends the channel (close 1009).
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  std::string ca_file{};  // an extra trust anchor for wss (tests)
};

}  // namespace brivkit_http
