/*
 * Encodes the held record anew on each call, so nothing is cached and a failure belongs to that
 * call alone.
 */
#include "src/app/ad_service/ad_service.h"

#include "lib/platform/record/json.h"

namespace ad_service::detail {

template <class Unit>
platform::Result<AdUnit> HeldUnit<Unit>::GetAdUnit() const {
  auto json = platform::record::ToJson(unit_);
  if (!json) return platform::Fail(std::move(json.error()));
  return AdUnit{std::string(name_), std::move(*json)};
}

template <class Unit>
platform::Result<std::optional<std::string>> HeldUnit<Unit>::GetJsonAdUnit() const {
  auto json = platform::record::ToJson(unit_);
  if (!json) return platform::Fail(std::move(json.error()));
  return std::optional<std::string>(std::move(*json));
}

// The templates are defined in this file, so a further record type needs its own line here or its
// service does not link.
template class HeldUnit<brivkit_models::Promotion>;
template class HeldUnit<brivkit_models::GoogleAdMob>;
template class HeldUnit<brivkit_models::Vast>;

}  // namespace ad_service::detail
