// The e-mail tracking routes: the open pixel and the click redirect. The mail senders build the
// URLs ("/track/open/<id>", "/track/click/<id>/<index>"); these routes only count and answer.
// Counting failures never change the answer: the pixel is served and the redirect happens.
#pragma once

#include <string_view>

#include "lib/platform/base/result.h"

#include "lib/platform/http_message/handler.h"
#include "src/app/handler/interfaces/broadcast_repository.h"

namespace tracking {

// The 1x1 transparent GIF89a served for every open.
std::string_view Pixel();

// Both routes write every answer themselves and never fail.
class Handler {
 public:
  struct Deps {
    const interfaces::BroadcastRepository* broadcasts = nullptr;  // required
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps deps) : broadcast_repo_(*deps.broadcasts) {}

  // GET /track/open/{trackingId}: 404 with an empty body for a malformed id, else the pixel.
  platform::Result<void> HandleTrackOpen(platform::http::Request& r,
                                         platform::http::ResponseWriter& w) const;
  // GET /track/click/{trackingId}/{linkIndex}: 302 to the saved link, or "404 page not found".
  platform::Result<void> HandleTrackClick(platform::http::Request& r,
                                          platform::http::ResponseWriter& w) const;

 private:
  const interfaces::BroadcastRepository& broadcast_repo_;
};

}  // namespace tracking
