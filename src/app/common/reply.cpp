#include "src/app/common/reply.h"

#include <optional>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"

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
  Respond(w, status, std::optional<int>(), "failed to write JSON response: ");
}

void RespondWithError(platform::http::ResponseWriter& w, int status,
                      const quenkit::ErrorJson& error) {
  Respond(w, status, quenkit::ErrorResponse{error}, "failed to write error response: ");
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

}  // namespace common
