// Which sign-up strategy a brand gets from its `user_strategy` section.
#pragma once

#include <memory>
#include <optional>

#include "src/app/brand/brand.h"
#include "src/app/user_strategy/user_strategy.h"

namespace user_strategy {

// Type 1 with `custom_strategy`: CustomStrategy with its `max_devices_count` and
// `exp_date_in_hours`. Anything else, an absent section included, gives StandardStrategy.
std::shared_ptr<const UserStrategy> MakeUserStrategyByType(
    const std::optional<brand::SignUpUserStrategy>& section, Now now = quenkit::NewUTCTimestamp);

}  // namespace user_strategy
