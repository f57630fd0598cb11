// Which IP locator a brand gets from its `locator` section.
#pragma once

#include <memory>
#include <optional>

#include "src/app/brand/brand.h"
#include "src/app/locator/locator.h"

namespace locator {

// Type 0 with `ipinfo`: NewIpinfoLocator(token, white list), reaching the service as `options`
// say. Anything else, an absent section included, gives DummyLocator (everyone admitted).
std::shared_ptr<const Locator> MakeLocatorByType(const std::optional<brand::LocatorInfo>& section,
                                                 const IpinfoOptions& options = {});

}  // namespace locator
