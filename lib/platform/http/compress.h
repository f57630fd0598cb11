// Response compression: gzip or deflate (zlib) at a fixed level, chosen from the request's
// Accept-Encoding (gzip preferred; an encoding with q=0 is refused). A reply is compressed
// only when its Content-Type (parameters ignored) is in the compressible list, it has no
// Content-Encoding of its own, its status carries a body, the method is not HEAD, and the
// request is not a protocol upgrade. Compressed replies lose Content-Length and get
// "Vary: Accept-Encoding".
#pragma once

#include <string>
#include <vector>

#include "lib/platform/http_message/handler.h"

namespace platform::http {

struct CompressOptions {
  int level = 5;
  std::vector<std::string> types = {"text/html",
                                    "text/css",
                                    "text/plain",
                                    "text/javascript",
                                    "application/javascript",
                                    "application/x-javascript",
                                    "application/json",
                                    "application/atom+xml",
                                    "application/rss+xml",
                                    "image/svg+xml"};
};

Middleware Compress(CompressOptions options = {});

// The encoding to use for an Accept-Encoding value: "gzip", "deflate" or "".
std::string ChooseEncoding(std::string_view accept_encoding);

}  // namespace platform::http
