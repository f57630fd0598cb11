// The e-mail tracking routes: the open pixel and the click redirect. The mail senders build the
// URLs ("/track/open/<id>", "/track/click/<id>/<index>"); these routes only count and answer.
// Counting failures never change the answer: the pixel is served and the redirect happens.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/platform/http_message/handler.h"
#include "src/app/handler/interfaces/repositories.h"

namespace tracking {

// The 1x1 transparent GIF89a served for every open.
std::string_view Pixel();

class Handler {
 public:
  // The store calls of one request end after this.
  static constexpr std::chrono::seconds kStoreTimeout{10};

  explicit Handler(const interfaces::BroadcastRepository& broadcast_repo)
      : broadcast_repo_(broadcast_repo) {}

  // GET /track/open/{trackingId}: 404 with an empty body for a malformed id, else the pixel.
  void HandleTrackOpen(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  // GET /track/click/{trackingId}/{linkIndex}: 302 to the saved link, or "404 page not found".
  void HandleTrackClick(platform::http::Request& r, platform::http::ResponseWriter& w) const;

 private:
  const interfaces::BroadcastRepository& broadcast_repo_;
};

}  // namespace tracking
