/*
 * Answers the open pixel and click redirect requests, and records them through the broadcast
 * repository. Both handlers validate the path parameters first, then count, then write the reply.
 * A click needs its link found before anything is counted, and it also counts as an open.
 */
#include "src/app/handler/tracking/tracking.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/platform/http/router.h"
#include "lib/platform/log/log.h"
#include "src/app/common/handler.h"

namespace tracking {

namespace http = platform::http;
namespace log = platform::log;

namespace {

constexpr unsigned char kPixel[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x44, 0x00, 0x3b};

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> ParseIndex(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so one plus is removed here: "+0"
  // gives 0, while "++1" still starts with a plus and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Checking the end pointer refuses trailing text such as "1x"; a number too large for 64 bits
  // sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// The length comes from sizeof because the image contains zero bytes, which would cut a C string
// short.
std::string_view Pixel() { return {reinterpret_cast<const char*>(kPixel), sizeof kPixel}; }

// The constructor dereferences the broadcasts pointer, so this check belongs before it.
platform::Result<void> Handler::CheckDeps(const Deps& d) {
  return common::CheckDeps("tracking::Handler", {{"broadcasts", d.broadcasts}});
}

platform::Result<void> Handler::HandleTrackOpen(http::Request& r, http::ResponseWriter& w) const {
  const std::string id_text = r.PathParam("trackingId");
  auto id = platform::ObjectId::FromHex(id_text);
  if (!id) {
    w.WriteHeader(404);
    return {};
  }
  if (auto rec = broadcast_repo_.RecordOpen(common::StoreCtx(), *id); !rec) {
    log::Warning("[Tracking] failed to record open for {}: {}", id_text, rec.error().message());
  }
  // Without these headers a cached copy could answer later opens, and they would never reach the
  // counter.
  w.SetHeader("Content-Type", "image/gif");
  w.SetHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  w.SetHeader("Pragma", "no-cache");
  w.SetHeader("Expires", "0");
  w.WriteHeader(200);
  (void)w.Write(Pixel());
  return {};
}

platform::Result<void> Handler::HandleTrackClick(http::Request& r, http::ResponseWriter& w) const {
  const std::string id_text = r.PathParam("trackingId");
  auto id = platform::ObjectId::FromHex(id_text);
  auto index = ParseIndex(r.PathParam("linkIndex"));
  if (!id || !index) {
    http::WriteNotFound(w);
    return {};
  }
  const auto deadline = common::StoreCtx();
  auto url = broadcast_repo_.GetLinkURL(deadline, *id, *index);
  // A failed lookup and an empty link get the same 404, and returning here keeps both out of the
  // counts.
  if (!url || url->empty()) {
    http::WriteNotFound(w);
    return {};
  }
  // The click and the open are recorded separately, and neither result stops the redirect; only a
  // failed click is logged.
  if (auto rec = broadcast_repo_.RecordClick(deadline, *id); !rec) {
    log::Warning("[Tracking] failed to record click for {}/{}: {}", id_text, *index,
                 rec.error().message());
  }
  (void)broadcast_repo_.RecordOpen(deadline, *id);
  w.SetHeader("Location", *url);
  w.WriteHeader(302);
  return {};
}

}  // namespace tracking
