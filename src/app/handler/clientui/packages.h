// The checks every per-package player route starts with, the required item id of the single
// item routes, and the page parameters. A failing check is an error carrying its answer
// (common::Answer), so the route only returns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/text.h"

namespace clientui {

struct PackageParams {
  const DBSubscriber* subscriber = nullptr;
  DBPackage pack;
  std::string pid;  // the path's package id, lower-cased once it has been validated
  Caller caller;
};

struct PackageWithIDParams : PackageParams {
  std::string id;
};

struct PaginateParams : PackageParams {
  std::int64_t offset = 0;
  std::int64_t limit = -1;  // -1: every item
  std::string group;        // empty: no group filter
};

// In this order: no subscriber 500 -5001 "client not in context"; empty pid 400 -5008 "bad
// query parameters pid not exists"; not 24 hex characters 400 -5005 "Validation failed"; not in
// `servers` 404 -5006 "package"; lookup failure (a deleted package too) logged "database error:
// %v", 500 -5001 "Database operation failed"; invisible 403 -5003 "package not visible"; not
// available 403 -5003 "package not available".
platform::Result<PackageParams> ValidatePackageParams(const ContentServices& s, const Ctx& ctx,
                                                      const DBSubscriber* subscriber,
                                                      std::string_view pid, Caller caller,
                                                      bool require_available = true);

// An empty value: 400 -5008 "bad query parameters <name> not exists".
platform::Result<std::string> RequiredParam(std::string_view name, std::string_view value);

}  // namespace clientui
