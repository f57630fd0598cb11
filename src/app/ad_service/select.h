// Which ad unit source a brand gets from its `ad_service` section.
#pragma once

#include <memory>
#include <optional>

#include "src/app/ad_service/ad_service.h"
#include "src/app/brand/brand.h"

namespace ad_service {

// Type 0 with `promotion`: PromotionService; type 1 with `google_admob`: AdmobService; type 2
// with `vast`: VastService. Anything else, an absent section included, gives DummyService: a
// brand that cannot be used must still leave the apps a working (empty) answer.
std::shared_ptr<const AdService> MakeAdServiceByType(
    const std::optional<brand::AdService>& section);

}  // namespace ad_service
