// What the handler's files share: the reply records and the refusals written alike.
#pragma once

#include <string>
#include <utility>

#include "lib/platform/base/result.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/response.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace clientui::internal {

struct AuthTokenReply {
  std::string auth_token;
  static constexpr auto kFields =
      std::make_tuple(platform::record::Field(&AuthTokenReply::auth_token, "auth_token"));
};

inline platform::Error Refuse(int status, quenkit::ErrorJson body) {
  return common::Answer(status, std::move(body));
}

// Logged as "database error: %v"; answered 500, -5001 "Database operation failed" unless the
// route says otherwise.
inline platform::Error DatabaseFailure(
    platform::Error error, int status = 500,
    quenkit::ErrorJson body = common::MakeErrorJsonInternal("Database operation failed")) {
  platform::log::Error("database error: {}", error.message());
  return common::Answer(std::move(error), status, std::move(body));
}

// A body that does not decode: logged, answered 400, -5000 "Failed to parse request".
inline platform::Error ParseFailure(const platform::Error& error) {
  platform::log::Warning("parse error: {}", error.message());
  return Refuse(400, common::MakeErrorJsonInvalidInput("Failed to parse request"));
}

}  // namespace clientui::internal
