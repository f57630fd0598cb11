// Handlers and middleware: the two shapes every piece of request code takes.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "lib/platform/http_message/request.h"
#include "lib/platform/http_message/response_writer.h"

namespace platform::http {

// Answers one request by writing the whole reply through the writer.
using Handler = std::function<void(Request&, ResponseWriter&)>;

// Runs around the rest of the chain. It may answer itself and never call next (a guard
// refusing), or change the request or wrap the writer and then call next.
using Middleware = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

// Wraps handler in the middlewares; the first one listed runs first (outermost).
inline Handler Chain(const std::vector<Middleware>& middlewares, Handler handler) {
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    handler = [mw = *it, next = std::move(handler)](Request& r, ResponseWriter& w) {
      mw(r, w, next);
    };
  }
  return handler;
}

}  // namespace platform::http
