/*
 * Decodes the panel's device edit body and checks it in a fixed order, name, status, then id, so a
 * body with several faults reports only the first.
 */
#include "lib/brivkit_models/front/device.h"

#include "lib/brivkit_models/front/checks.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

Result<DeviceEditFront> DeviceEditFront::DecodeJson(const boost::json::value& v) {
  // Only name, status and id are read.
  auto d = rec::DecodeOwnFields<DeviceEditFront, void, &DeviceInfoFront::balance,
                                &DeviceInfoFront::created_date>(v, "invalid DeviceEditFront JSON");
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  // An absent or null name reaches the validator as nullopt.
  if (auto r = quenkit::ValidateNotEmpty(internal::IfPresent(p, "name", s.name), "device name"); !r)
    return platform::Fail(r.error());
  // Without this test a missing status would pass as its default, kNotActive.
  if (!p.Has("status")) return Fail("device status is required");
  if (!p.Has("id")) return Fail("device ID is required");
  if (s.id.empty()) return Fail("device ID cannot be empty");
  return std::move(d->value);
}

}  // namespace brivkit_models::front
