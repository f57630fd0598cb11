// The portal's recurring answers, shared by its source files.
#pragma once

#include <cstddef>
#include <string>

#include "lib/platform/base/result.h"
#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace portal {

inline constexpr std::size_t kMinPasswordBytes = 6;

// A refusal whose reason goes to the log only: `status`, the code of `make`, `detail`.
inline platform::Error Refusal(platform::Error reason, int status,
                               quenkit::ErrorJson (*make)(std::optional<std::string_view>),
                               std::string detail) {
  return common::Answer(std::move(reason), status, make(detail));
}

// A store failure: logged "database error: %v", answered `status`, -5001 "Database operation
// failed".
inline platform::Error DatabaseFailure(platform::Error e, int status) {
  platform::log::Error("database error: {}", e.message());
  return common::Answer(std::move(e), status,
                        common::MakeErrorJsonInternal(std::string("Database operation failed")));
}

// The mail server refused: logged "external service error: %v", 500 -5001 "External service
// unavailable".
inline platform::Error ExternalFailure(platform::Error e) {
  platform::log::Error("external service error: {}", e.message());
  return common::Answer(std::move(e), 500,
                        common::MakeErrorJsonInternal(std::string("External service unavailable")));
}

// 400 with the code of `make` and "Failed to parse request", the reason logged at warning
// level as "parse error: %v".
inline platform::Error ParseFailure(platform::Error e, int status,
                                    quenkit::ErrorJson (*make)(std::optional<std::string_view>)) {
  platform::log::Warning("parse error: {}", e.message());
  return common::Answer(std::move(e), status, make(std::string("Failed to parse request")));
}

}  // namespace portal
