// What the handler's files share: the reply records and the refusals written alike.
#pragma once

#include <string>
#include <utility>

#include "lib/platform/base/result.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/response.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/clientui/handler.h"

namespace clientui::internal {

struct AuthTokenReply {
  std::string auth_token;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&AuthTokenReply::auth_token, "auth_token"));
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

// The second step's subscriber test: 401, -5025 or -5023 (start markers pass).
inline platform::Result<void> ActiveAndNotExpired(const DBSubscriber& subscriber) {
  if (subscriber.status != brivkit_models::StatusSubscriber::kActive)
    return platform::Fail(Refuse(401, {kNotActiveCode, "client not active"}));
  if (!common::NotExpired(subscriber.exp_date))
    return platform::Fail(Refuse(401, {kExpiredAccountCode, "expired account"}));
  return platform::Ok();
}

// 200 with {"auth_token": ...}; a signing failure is 500, -5001 with the caller-safe text.
inline platform::Result<common::Ok> AuthTokenFor(const ClientAuthManager& auth,
                                                 const DBSubscriber& subscriber) {
  auto token = auth.NewAuthJWT(subscriber.id.Hex(), subscriber.email);
  if (!token) return platform::Fail(common::Answer(std::move(token.error()), 500, -5001));
  return common::Ok{AuthTokenReply{std::move(*token)}};
}

}  // namespace clientui::internal
