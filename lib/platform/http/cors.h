// CORS. Preflights (OPTIONS with Access-Control-Request-Method) are answered here and never
// reach the next handler: the allow headers are set only when the origin, the requested method
// and every requested header are allowed, "Vary" names the three request headers involved, and
// the status is options_success_status. Every other request is passed on; it gets
// Access-Control-Allow-Origin (the origin echoed) only when it has an Origin that is allowed and
// its method is allowed, and an OPTIONS request gets none. "Vary: Origin" is always added to
// non-OPTIONS replies, since the reply depends on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/platform/http_message/handler.h"

namespace platform::http {

struct CorsOptions {
  // Decides per request; an unset function allows no origin.
  std::function<bool(const Request&, std::string_view origin)> allow_origin;
  std::vector<std::string> allowed_methods = {"GET", "POST", "HEAD"};
  // Compared case-insensitively; "Origin" is always allowed.
  std::vector<std::string> allowed_headers;
  std::vector<std::string> exposed_headers;
  bool allow_credentials = false;
  int max_age_seconds = 0;  // 0: no Access-Control-Max-Age
  int options_success_status = 204;
};

Middleware Cors(CorsOptions options);

}  // namespace platform::http
