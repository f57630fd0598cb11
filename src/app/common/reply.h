// The way JSON answers and HTML pages leave the server. A handler answers exactly once, through
// one of these, and does nothing with the writer afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/response_writer.h"
#include "lib/platform/tmpl/tmpl.h"
#include "lib/quenkit/response.h"

namespace common {

// The text when it is an absolute http or https URL without white space or control characters,
// else "#": what a page may put into an href from a value an operator or a peer chose.
std::string SafeHref(std::string_view url);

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
// --- errors (README: "From an error to a reply")

// The status and body an error is answered with: what its reply() states, the rest from its
// kind's default. Taking the caller-safe text logs an internal error ("internal error: %v").
struct ErrorAnswer {
  int status = 500;
  quenkit::ErrorJson body;
};
ErrorAnswer AnswerFor(const platform::Error& error);
// RespondWithError of AnswerFor(error).
void ReplyError(platform::http::ResponseWriter& w, const platform::Error& error);

// The one line of a handler whose route answers otherwise than the kind's default:
//   return platform::Fail(common::Answer(std::move(err), 500, -5001));
// The body's message is the code's format filled with the caller-safe text.
platform::Error Answer(platform::Error error, int status, std::int64_t code);
// The caller-safe text alone as the message ("401, -5004 with the sanitised text").
platform::Error AnswerBare(platform::Error error, int status, std::int64_t code);
// A fixed body; the error's own text stays in the logs' reach only.
platform::Error Answer(platform::Error error, int status, quenkit::ErrorJson body);
// A new error answered with this status and body ("401, -5004, "API-KEY required"").
platform::Error Answer(int status, quenkit::ErrorJson body);

// "text/html; charset=utf-8", status 200, the rendered page; a render failure is only logged.
void RespondWithTemplate(platform::http::ResponseWriter& w, const platform::tmpl::Template& page,
                         const boost::json::value& data);

}  // namespace common
