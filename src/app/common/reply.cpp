/*
 * Turns results and errors into HTTP answers. JSON bodies are encoded before the writer is
 * touched, so an encoding failure can still choose its own status. An error collects its status,
 * code or text through Answer or AnswerBare on the way up; AnswerFor then merges that with the
 * default of its kind, and ReplyError writes the outcome. HTML pages take a separate path through
 * a template.
 */
#include "src/app/common/reply.h"

#include <optional>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"

namespace common {
namespace {

template <class T>
void Respond(platform::http::ResponseWriter& w, int status, const T& body,
             std::string_view write_error_format) {
  auto json = platform::record::ToJson(body);
  if (!json) {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(500);
    (void)w.Write("{\"error\":\"Internal Server Error\"}");
    return;
  }
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  // The status has already been written here, so a failure can no longer change the answer and is
  // left to the log.
  if (auto r = w.Write(*json); !r)
    platform::log::Default().Log(platform::log::Level::kError,
                                 std::string(write_error_format) + r.error().message());
}

}  // namespace

void RespondWithJSON(platform::http::ResponseWriter& w, int status,
                     const quenkit::OkResponse& response) {
  Respond(w, status, response, "failed to write JSON response: ");
}

void RespondWithJSON(platform::http::ResponseWriter& w, int status,
                     const quenkit::OkResponse* response) {
  if (response) return RespondWithJSON(w, status, *response);
  // An empty optional encodes as null; its int type has no effect on the output.
  Respond(w, status, std::optional<int>(), "failed to write JSON response: ");
}

void RespondWithError(platform::http::ResponseWriter& w, int status,
                      const quenkit::ErrorJson& error) {
  Respond(w, status, quenkit::ErrorResponse{error}, "failed to write error response: ");
}

namespace {

struct KindDefault {
  int status;
  std::int64_t code;
};

// The answer of each kind when the route states nothing else.
KindDefault DefaultFor(platform::ErrorKind kind) {
  using K = platform::ErrorKind;
  // With no default label, a compiler that checks switches over enums can point out a kind added
  // later. A value outside the list ends at 500 and -5001.
  switch (kind) {
    case K::kInvalidInput:
      return {400, -5000};
    case K::kNoDocuments:
    case K::kNotFound:
      return {404, -5006};
    case K::kDuplicateKey:
      return {409, -5009};
    case K::kUnauthorized:
      return {401, -5004};
    case K::kForbidden:
      return {403, -5003};
    case K::kTimeout:
    case K::kUnavailable:
      return {503, -5001};
    case K::kOther:
      break;
  }
  return {500, -5001};
}

}  // namespace

ErrorAnswer AnswerFor(const platform::Error& error) {
  const platform::ErrorReply& stated = error.reply();
  const KindDefault fallback = DefaultFor(error.kind());
  ErrorAnswer a;
  // Zero means "not stated", and status and code fall back independently: a kNotFound error that
  // states just the code -5008 is answered with 404 and -5008.
  a.status = stated.status ? stated.status : fallback.status;
  a.body.code = stated.code ? stated.code : fallback.code;
  // A stated message is used as it is and skips SanitizeInternalError, so this branch logs nothing
  // about an internal error.
  if (stated.message) {
    a.body.message = *stated.message;
  } else {
    std::string text = SanitizeInternalError(error);
    // The format is chosen by the merged code, so a.body.code must be set before this point. For
    // -5003 the text "banned" becomes "forbidden action (banned)".
    a.body.message = stated.bare ? std::move(text) : FormatErrorMessage(a.body.code, text);
  }
  return a;
}

void ReplyError(platform::http::ResponseWriter& w, const platform::Error& error) {
  ErrorAnswer a = AnswerFor(error);
  RespondWithError(w, a.status, a.body);
}

platform::Error Answer(platform::Error error, int status, std::int64_t code) {
  return std::move(error).WithReply({.status = status, .code = code});
}

platform::Error AnswerBare(platform::Error error, int status, std::int64_t code) {
  return std::move(error).WithReply({.status = status, .code = code, .bare = true});
}

platform::Error Answer(platform::Error error, int status, quenkit::ErrorJson body) {
  return std::move(error).WithReply(
      {.status = status, .code = body.code, .message = std::move(body.message)});
}

platform::Error Answer(int status, quenkit::ErrorJson body) {
  // Reads body.message before the next line moves body away; the other order could leave the new
  // error without its text.
  platform::Error e = platform::Error::Business(body.message);
  return Answer(std::move(e), status, std::move(body));
}

void RespondWithTemplate(platform::http::ResponseWriter& w, const platform::tmpl::Template& page,
                         const boost::json::value& data) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  auto html = page.Render(data);
  if (!html) {
    platform::log::Error("failed to execute template: {}", html.error().message());
    return;
  }
  if (auto r = w.Write(*html); !r)
    platform::log::Error("failed to execute template: {}", r.error().message());
}

std::string SafeHref(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!starts("http://") && !starts("https://")) return "#";
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control range; as signed
  // char they would be negative and fail the test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return "#";
  return std::string(url);
}

}  // namespace common
