#include "src/app/common/errors.h"

#include "lib/platform/log/log.h"

namespace common {
namespace {

// Indexed by -5000 - code.
constexpr std::string_view kFormats[] = {
    "invalid input (%v)",
    "server internal error (%v)",
    "parse internal service response (%v)",
    "forbidden action (%v)",
    "authentificate failed (%v)",
    "bad request data (%v)",
    "not found (%v)",
    "generate token (%v)",
    "query params (%v)",
    "forbidden by conflict (%v)",
};

std::string Fill(std::string_view format, std::string_view detail) {
  std::string message(format);
  const size_t at = message.find("%v");
  message.replace(at, 2, detail);
  return message;
}

quenkit::ErrorJson Make(std::int64_t code, std::optional<std::string_view> detail) {
  return quenkit::ErrorJson{code, Fill(kFormats[-5000 - code], detail ? *detail : "nil")};
}

}  // namespace

std::string FormatErrorMessage(std::int64_t code, std::string_view detail) {
  if (code > -5000 || code < -5009) return std::string(detail);
  return Fill(kFormats[-5000 - code], detail);
}

quenkit::ErrorJson MakeErrorJsonInvalidInput(std::optional<std::string_view> d) {
  return Make(-5000, d);
}
quenkit::ErrorJson MakeErrorJsonInternal(std::optional<std::string_view> d) {
  return Make(-5001, d);
}
quenkit::ErrorJson MakeErrorJsonParseResponse(std::optional<std::string_view> d) {
  return Make(-5002, d);
}
quenkit::ErrorJson MakeErrorJsonForbiddenAction(std::optional<std::string_view> d) {
  return Make(-5003, d);
}
quenkit::ErrorJson MakeErrorJsonAuth(std::optional<std::string_view> d) { return Make(-5004, d); }
quenkit::ErrorJson MakeErrorJsonBadRequestData(std::optional<std::string_view> d) {
  return Make(-5005, d);
}
quenkit::ErrorJson MakeErrorJsonNotFound(std::optional<std::string_view> d) {
  return Make(-5006, d);
}
quenkit::ErrorJson MakeErrorJsonGenerateToken(std::optional<std::string_view> d) {
  return Make(-5007, d);
}
quenkit::ErrorJson MakeErrorJsonInvalidQueryParams(std::optional<std::string_view> d) {
  return Make(-5008, d);
}
quenkit::ErrorJson MakeErrorJsonForbiddenByConflict(std::optional<std::string_view> d) {
  return Make(-5009, d);
}

std::string SanitizeInternalError(const platform::Error* error) {
  if (error && error->business()) return *error->business();
  platform::log::Error("internal error: {}", error ? error->message() : std::string("<nil>"));
  return "Internal server error";
}

}  // namespace common
