// The answers of a player route reached without the client guard's record in the request
// context (interfaces::ClientAndDevice): each route keeps the one its family has always given.
// They are bound with the operation (common::Bind(handler, &Op, ClientNotInContext)).
#pragma once

#include <string>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {

// The names the player's handler classes declare their operations with (their base).
struct PlayerRoutes {
  using Request = platform::http::Request;
  using Client = interfaces::ClientAndDevice;
  using Reply = platform::Result<common::Ok>;
};

// 500 -5001 "server internal error (client not in context)": the catalogue, lists, views and
// resume positions.
inline platform::Error ClientNotInContext() {
  return common::Answer(500, common::MakeErrorJsonInternal(std::string("client not in context")));
}
// 500 -5001 with the caller-safe text, the internal error "client not found in context" logged:
// the account reads, playlists, favourites and recents.
inline platform::Error ClientNotFoundInContext() {
  return common::Answer(platform::Error("client not found in context"), 500, -5001);
}
// 500 -5001 "server internal error (device not in context)": a resume position or a view
// report without the device.
inline platform::Error DeviceNotInContext() {
  return common::Answer(500, common::MakeErrorJsonInternal(std::string("device not in context")));
}

}  // namespace clientui
