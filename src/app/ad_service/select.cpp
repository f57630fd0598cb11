/*
 * Chooses by the section's type and copies that type's own unit into the new service; units of
 * other types are ignored.
 */
#include "src/app/ad_service/select.h"

namespace ad_service {

std::shared_ptr<const AdService> MakeAdServiceByType(
    const std::optional<brand::AdService>& section) {
  if (section) {
    switch (section->type) {
      case brand::AdServiceType::kPromotion:
        if (section->promotion) return std::make_shared<PromotionService>(*section->promotion);
        break;
      case brand::AdServiceType::kAdmob:
        if (section->google_admob) return std::make_shared<AdmobService>(*section->google_admob);
        break;
      case brand::AdServiceType::kVast:
        if (section->vast) return std::make_shared<VastService>(*section->vast);
        break;
    }
  }
  // Each break, an unlisted type and an absent section end here, so the caller gets no null
  // pointer.
  return std::make_shared<DummyService>();
}

}  // namespace ad_service
