// How often a season or a whole series has been played under a package: sums of the episode
// view counts, never stored. The episodes are the node's current answer (a season's episode
// list, or every season's `episodes` ids; an id listed in two seasons counts twice).
#pragma once

#include <cstdint>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "src/app/analytics/viewer.h"
#include "src/app/handler/clientui/packages.h"

namespace clientui {

// After the package checks (packages.h) and the required `sid`; a node failure is logged
// "external service error: %v" and answers 500 -5001 "External service unavailable".
platform::Result<std::int64_t> GetSeasonViewCount(const ContentServices& s,
                                                  const analytics::Viewer& viewer,
                                                  const PackageWithIDParams& p);
platform::Result<std::int64_t> GetSerialViewCount(const ContentServices& s,
                                                  const analytics::Viewer& viewer,
                                                  const PackageWithIDParams& p);

}  // namespace clientui
