/*
 * Reads and writes the brand file at one fixed path, and passes a new brand to the updater only
 * once the write has succeeded.
 */
#include "src/app/handler/brand/handler.h"

namespace brand {

platform::Result<Brand> Handler::GetBrand() const { return LoadBrandConfig(brand_path_); }

platform::Result<void> Handler::UpdateBrand(const Brand& brand) const {
  return WriteBrandConfig(brand_path_, brand);
}

platform::Result<void> Handler::UpdateBrandAndReload(const Brand& brand) {
  if (auto r = WriteBrandConfig(brand_path_, brand); !r) return r;
  if (service_updater_) service_updater_->UpdateBrandServices(brand);
  return platform::Ok();
}

}  // namespace brand
