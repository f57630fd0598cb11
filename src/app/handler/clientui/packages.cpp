/*
 * Turns a package id from a request into the checked values a package route works with, or into an
 * error that already carries its answer. The checks run from those on the arguments alone, through
 * the store lookup, to those that need the loaded package, so a malformed request ends before the
 * store is read.
 */
#include "src/app/handler/clientui/packages.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "lib/platform/base/object_id.h"
#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace clientui {

platform::Result<std::string> RequiredParam(std::string_view name, std::string_view value) {
  if (value.empty())
    return platform::Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters " + std::string(name) +
                                                     " not exists")));
  return std::string(value);
}

platform::Result<PackageParams> ValidatePackageParams(const ContentServices& s, const Ctx& ctx,
                                                      const DBSubscriber* subscriber,
                                                      std::string_view pid, Caller caller,
                                                      bool require_available) {
  if (subscriber == nullptr)
    return platform::Fail(
        common::Answer(500, common::MakeErrorJsonInternal(std::string("client not in context"))));
  if (pid.empty())
    return platform::Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(std::string(
                                                  "bad query parameters pid not exists"))));
  auto id = platform::ObjectId::FromHex(pid);
  // The empty result is tested here, so *id below is safe to dereference.
  if (!id || !platform::ObjectId::IsValidHex(pid))
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonBadRequestData(std::string("Validation failed"))));
  const auto& servers = subscriber->servers;
  // Membership is tested before the lookup, so an id outside the subscriber's list gets the same
  // 404 whether or not such a package exists.
  if (std::find(servers.begin(), servers.end(), *id) == servers.end())
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonNotFound(std::string("package"))));
  auto pack = s.packages->FindByID(ctx, *id);
  if (!pack) {
    // Logged before the error is moved into the answer below.
    platform::log::Error("database error: {}", pack.error().message());
    return platform::Fail(
        common::Answer(std::move(pack.error()), 500,
                       common::MakeErrorJsonInternal(std::string("Database operation failed"))));
  }
  if (!pack->visible)
    return platform::Fail(common::Answer(
        403, common::MakeErrorJsonForbiddenAction(std::string("package not visible"))));
  // With require_available false the availability test is not run at all.
  if (require_available && !IsAvailablePackage(s, ctx, *pack, *subscriber))
    return platform::Fail(common::Answer(
        403, common::MakeErrorJsonForbiddenAction(std::string("package not available"))));
  PackageParams p;
  // Borrowed, not copied: the subscriber must outlive the returned params.
  p.subscriber = subscriber;
  p.pack = std::move(*pack);
  p.pid = id->Hex();
  p.caller = std::move(caller);
  return p;
}

}  // namespace clientui
