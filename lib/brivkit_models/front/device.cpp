#include "lib/brivkit_models/front/device.h"

#include "lib/brivkit_models/front/checks.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

namespace {

// The keys the edit decoder reads; the rest of DeviceInfoFront is never looked at.
struct DeviceEditScratch {
  std::string name;
  DeviceStatus status = DeviceStatus::kNotActive;
  std::string id;
  static constexpr auto kFields = std::make_tuple(rec::Field(&DeviceEditScratch::name, "name"),
                                                  rec::Field(&DeviceEditScratch::status, "status"),
                                                  rec::Field(&DeviceEditScratch::id, "id"));
  static constexpr std::string_view kJsonParsePrefix = "invalid DeviceEditFront JSON";
};

}  // namespace

Result<DeviceEditFront> DeviceEditFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<DeviceEditScratch>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  if (auto r = quenkit::ValidateNotEmpty(internal::IfPresent(p, "name", s.name), "device name"); !r)
    return std::unexpected(r.error());
  if (!p.Has("status")) return Fail("device status is required");
  if (!p.Has("id")) return Fail("device ID is required");
  if (s.id.empty()) return Fail("device ID cannot be empty");
  DeviceEditFront out;
  out.name = s.name;
  out.status = s.status;
  out.id = s.id;
  return out;
}

}  // namespace brivkit_models::front
