#include "src/app/common/errors.h"

#include "lib/platform/log/log.h"

namespace common {
namespace {

quenkit::ErrorJson Make(std::int64_t code, std::string_view format,
                        std::optional<std::string_view> detail) {
  std::string message(format);
  const size_t at = message.find("%v");
  message.replace(at, 2, detail ? std::string(*detail) : std::string("nil"));
  return quenkit::ErrorJson{code, std::move(message)};
}

}  // namespace

quenkit::ErrorJson MakeErrorJsonInvalidInput(std::optional<std::string_view> d) {
  return Make(-5000, "invalid input (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonInternal(std::optional<std::string_view> d) {
  return Make(-5001, "server internal error (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonParseResponse(std::optional<std::string_view> d) {
  return Make(-5002, "parse internal service response (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonForbiddenAction(std::optional<std::string_view> d) {
  return Make(-5003, "forbidden action (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonAuth(std::optional<std::string_view> d) {
  return Make(-5004, "authentificate failed (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonBadRequestData(std::optional<std::string_view> d) {
  return Make(-5005, "bad request data (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonNotFound(std::optional<std::string_view> d) {
  return Make(-5006, "not found (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonGenerateToken(std::optional<std::string_view> d) {
  return Make(-5007, "generate token (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonInvalidQueryParams(std::optional<std::string_view> d) {
  return Make(-5008, "query params (%v)", d);
}
quenkit::ErrorJson MakeErrorJsonForbiddenByConflict(std::optional<std::string_view> d) {
  return Make(-5009, "forbidden by conflict (%v)", d);
}

std::string SanitizeInternalError(const platform::Error* error) {
  if (error && error->business()) return *error->business();
  platform::log::Error("internal error: {}", error ? error->message() : std::string("<nil>"));
  return "Internal server error";
}

}  // namespace common
