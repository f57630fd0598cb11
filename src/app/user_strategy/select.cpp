/*
 * Picks a brand's sign-up strategy from its optional section and gives the chosen object the
 * clock.
 */
#include "src/app/user_strategy/select.h"

namespace user_strategy {

std::shared_ptr<const UserStrategy> MakeUserStrategyByType(
    const std::optional<brand::SignUpUserStrategy>& section, Now now) {
  // The order matters: section is tested before it is dereferenced, and custom_strategy before its
  // two values are read.
  if (section && section->type == brand::SignUpStrategy::kCustom && section->custom_strategy) {
    return std::make_shared<CustomStrategy>(section->custom_strategy->max_devices_count,
                                            section->custom_strategy->exp_date_in_hours,
                                            std::move(now));
  }
  return std::make_shared<StandardStrategy>(std::move(now));
}

}  // namespace user_strategy
