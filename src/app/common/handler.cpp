#include "src/app/common/handler.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/reply.h"

namespace common {

platform::http::Handler Adapt(JsonHandler handler) {
  return [handler = std::move(handler)](platform::http::Request& r,
                                        platform::http::ResponseWriter& w) {
    auto result = handler(r);
    if (!result) return ReplyError(w, result.error());
    RespondWithJSON(w, result->status, quenkit::OkResponse{std::move(result->data)});
  };
}

platform::http::Handler AdaptWriting(WritingHandler handler) {
  return [handler = std::move(handler)](platform::http::Request& r,
                                        platform::http::ResponseWriter& w) {
    auto result = handler(r, w);
    if (result) return;
    if (w.HeaderWritten()) {
      platform::log::Error("failed after the answer began: {}", result.error().message());
      return;
    }
    ReplyError(w, result.error());
  };
}

}  // namespace common
