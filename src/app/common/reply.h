// The way JSON answers and HTML pages leave the server. A handler answers exactly once, through
// one of these, and does nothing with the writer afterwards.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "lib/platform/http_message/response_writer.h"
#include "lib/platform/tmpl/tmpl.h"
#include "lib/quenkit/response.h"

namespace common {

// Compact JSON, "application/json; charset=utf-8", the given status. Data that cannot be
// encoded (NaN, infinity) becomes status 500 with the body {"error":"Internal Server Error"}
// and "application/json". A failed body write is logged.
void RespondWithJSON(platform::http::ResponseWriter& w, int status,
                     const quenkit::OkResponse& response);
// A missing envelope is written as the bare JSON value null.
void RespondWithJSON(platform::http::ResponseWriter& w, int status,
                     const quenkit::OkResponse* response);
// The same for {"error": {"code": .., "message": ..}}.
void RespondWithError(platform::http::ResponseWriter& w, int status,
                      const quenkit::ErrorJson& error);
inline void RespondWithError(platform::http::ResponseWriter& w, int status, std::int64_t code,
                             std::string message) {
  RespondWithError(w, status, quenkit::ErrorJson{code, std::move(message)});
}
// "text/html; charset=utf-8", status 200, the rendered page; a render failure is only logged.
void RespondWithTemplate(platform::http::ResponseWriter& w, const platform::tmpl::Template& page,
                         const boost::json::value& data);

}  // namespace common
