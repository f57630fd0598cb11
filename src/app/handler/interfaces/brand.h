// The roles through which handlers reach the brand file and the server's brand services.
#pragma once

#include "lib/platform/base/result.h"
#include "src/app/brand/brand.h"

namespace interfaces {

// Rebuilds the brand services from a brand that was just written (the server). Reports no
// failure: a brand that cannot be fully used leaves the affected services at their fallbacks.
class ServiceUpdater {
 public:
  virtual ~ServiceUpdater() = default;
  virtual void UpdateBrandServices(const brand::Brand& brand) = 0;
};

// Reads the brand file afresh on every call (the brand handler).
class BrandConfigProvider {
 public:
  virtual ~BrandConfigProvider() = default;
  virtual platform::Result<brand::Brand> GetBrand() const = 0;
};

// Writes the brand file and then rebuilds the brand services (the brand handler).
class BrandEditor {
 public:
  virtual ~BrandEditor() = default;
  virtual platform::Result<void> UpdateBrandAndReload(const brand::Brand& brand) = 0;
};

}  // namespace interfaces
