// The shared error codes of JSON answers, business errors, and the rule that keeps internal
// error texts from reaching callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/quenkit/response.h"

namespace common {

// Each takes an optional detail; the message is the code's format with "%v" replaced by the
// detail verbatim, or by "nil" when there is none.
quenkit::ErrorJson MakeErrorJsonInvalidInput(
    std::optional<std::string_view> detail = std::nullopt);  // -5000
quenkit::ErrorJson MakeErrorJsonInternal(
    std::optional<std::string_view> detail = std::nullopt);  // -5001
quenkit::ErrorJson MakeErrorJsonParseResponse(
    std::optional<std::string_view> detail = std::nullopt);  // -5002
quenkit::ErrorJson MakeErrorJsonForbiddenAction(
    std::optional<std::string_view> detail = std::nullopt);  // -5003
quenkit::ErrorJson MakeErrorJsonAuth(
    std::optional<std::string_view> detail = std::nullopt);  // -5004
quenkit::ErrorJson MakeErrorJsonBadRequestData(
    std::optional<std::string_view> detail = std::nullopt);  // -5005
quenkit::ErrorJson MakeErrorJsonNotFound(
    std::optional<std::string_view> detail = std::nullopt);  // -5006
quenkit::ErrorJson MakeErrorJsonGenerateToken(
    std::optional<std::string_view> detail = std::nullopt);  // -5007
quenkit::ErrorJson MakeErrorJsonInvalidQueryParams(
    std::optional<std::string_view> detail = std::nullopt);  // -5008
quenkit::ErrorJson MakeErrorJsonForbiddenByConflict(
    std::optional<std::string_view> detail = std::nullopt);  // -5009

// The message of an error body with this code and detail: the code's format above filled with
// the detail, or the detail alone for a code outside the ten (a route's own -5020 and so on).
std::string FormatErrorMessage(std::int64_t code, std::string_view detail);

// An error whose message may be shown to the caller; it stays one through any Wrap.
inline platform::Error BusinessError(std::string message) {
  return platform::Error::Business(std::move(message));
}
inline bool IsBusinessError(const platform::Error& e) { return e.IsBusiness(); }

// The text a caller may see for an error: the message of the business error it holds (at any
// depth), else "Internal server error" after logging "internal error: %v" at error level.
std::string SanitizeInternalError(const platform::Error* error);
inline std::string SanitizeInternalError(const platform::Error& error) {
  return SanitizeInternalError(&error);
}

}  // namespace common
