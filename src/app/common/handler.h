// Handlers return their result; one adapter answers it. See README ("From an error to a reply").
#pragma once

#include <functional>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/record/json.h"

namespace common {

// A JSON handler's success: the `data` of the success envelope and the status (200 unless the
// route says otherwise).
struct Ok {
  platform::record::AnyJson data;
  int status = 200;
};

// Answers with the success envelope or, on failure, ReplyError. The handler never touches a
// writer, so it cannot answer twice.
using JsonHandler = std::function<platform::Result<Ok>(platform::http::Request&)>;
platform::http::Handler Adapt(JsonHandler handler);

// For handlers that write their own success (a page, a file, a stream, an upgrade): on failure
// they must not have written anything, and the adapter answers with ReplyError. A failure after
// the header went out is only logged.
using WritingHandler = std::function<platform::Result<void>(platform::http::Request&,
                                                            platform::http::ResponseWriter&)>;
platform::http::Handler AdaptWriting(WritingHandler handler);

}  // namespace common
