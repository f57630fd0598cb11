/*
 * Turns failed checks into finished HTTP answers for the subscriber handlers. A check returns a
 * Result whose error already carries the status and code, so a handler only has to pass it on with
 * Fail. PathId runs PathPresent first, which lets an empty parameter and a malformed one give
 * different details. ParseFailure and StoreFailure log the cause and put a fixed text in the
 * message they format.
 */
#include "src/app/handler/panel/subscribers/access.h"

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace panel::subscribers {

namespace log = platform::log;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

Result<void> PathPresent(const platform::http::Request& r, std::string_view name,
                         std::string_view missing) {
  if (r.PathParam(name).empty()) {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(missing)));
  }
  return {};
}

Result<ObjectId> PathId(const platform::http::Request& r, std::string_view name,
                        std::string_view missing) {
  if (auto present = PathPresent(r, name, missing); !present)
    return Fail(std::move(present.error()));
  auto id = ObjectId::FromHex(r.PathParam(name));
  if (!id) {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams("Validation failed")));
  }
  return *id;
}

platform::Error Forbidden(std::string_view detail) {
  return common::Answer(403, common::MakeErrorJsonForbiddenAction(detail));
}

Result<void> AdminOrReseller(const brivkit_models::DBProvider& caller) {
  if (caller.IsAdmin() || caller.IsSuper() || caller.IsReseller()) return {};
  return Fail(Forbidden("must be admin or reseller or super reseller"));
}

bool AdminOrOwner(const brivkit_models::DBProvider& caller, const ObjectId& subscriber) {
  // Resellers and super resellers have no shortcut here: they pass only through their own list,
  // even where AdminOrReseller lets them in.
  return caller.IsAdmin() || caller.ContainsSubscriber(subscriber);
}

platform::Error ParseFailure(std::string_view why, std::int64_t code) {
  log::Warning("parse error: {}", why);
  return common::Answer(400, {code, common::FormatErrorMessage(code, "Failed to parse request")});
}

platform::Error StoreFailure(const platform::Error& e, int status, std::int64_t code) {
  log::Error("database error: {}", e.message());
  return common::Answer(e, status,
                        {code, common::FormatErrorMessage(code, "Database operation failed")});
}

Result<void> BodyWithinLimit(const platform::http::Request& r, std::size_t limit) {
  // The limit itself is allowed: with the default, 65536 bytes pass and 65537 are refused with
  // ParseFailure's default code, -5000.
  if (r.body.size() > limit) {
    return Fail(ParseFailure(fmt::format("body of {} bytes is over the limit", r.body.size())));
  }
  return {};
}

}  // namespace panel::subscribers
