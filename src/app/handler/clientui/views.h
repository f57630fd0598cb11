// Now-watching reports and view counts of channels, films and episodes. A report counts one
// view in the in-memory counters (bounded per kind, see analytics::MemViewer) and marks what
// the device watches in the client WebSocket registry; a count reads the counter. Neither
// reads the package record or asks a node: the package only has to be in `servers`.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "src/app/analytics/viewer.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/clientui/item_state_routes.h"
#include "src/app/handler/clientui/ws_registry.h"

namespace clientui {

struct ViewServices {
  analytics::Viewer* viewer = nullptr;
  UpdatesManagerClientsWs* registry = nullptr;  // null: no registry, nothing to mark
};

// In this order: no subscriber 500 -5001 "client not in context"; (reports) no device 500 -5001
// "device not in context"; empty pid 400 -5008; empty item 400 -5008 naming the parameter;
// not 24 hex 400 -5005 "Validation failed"; not in `servers` 404 -5006 "package". Serials have
// no item count here (refused as a programming error).
platform::Result<std::int64_t> GetViewCount(const ViewServices& s,
                                            const brivkit_models::DBSubscriber* subscriber,
                                            ItemKind kind, std::string_view pid,
                                            std::string_view item);
// Counts the view, then marks watching_now {pid as sent, item}; a device without a connection
// is logged "failed to set watching now for device %s: %v" and the view still counts.
platform::Result<void> PostView(const ViewServices& s,
                                const brivkit_models::DBSubscriber* subscriber,
                                const brivkit_models::DBDevice* device, ItemKind kind,
                                std::string_view pid, std::string_view item);

// The routes, behind the client guard (ClientNotInContext); a count answers the number, a
// report `data` true.
class Views : public PlayerRoutes {
 public:
  using Deps = ViewServices;  // viewer is required
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Views(Deps d) : d_(d) {}

  Reply GetStreamPlaying(Request& r, const Client& c) const;
  Reply PostStreamPlaying(Request& r, const Client& c) const;
  Reply GetVodPlaying(Request& r, const Client& c) const;
  Reply PostVodPlaying(Request& r, const Client& c) const;
  Reply GetEpisodePlaying(Request& r, const Client& c) const;
  Reply PostEpisodePlaying(Request& r, const Client& c) const;

 private:
  Reply Count(ItemKind kind, Request& r, const Client& c) const;
  Reply Report(ItemKind kind, Request& r, const Client& c) const;
  Deps d_;
};

}  // namespace clientui
