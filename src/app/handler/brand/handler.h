// The brand handler: the other components' access to the brand file. It reads the file afresh on
// every call (a hand edit shows in the next answer), takes no lock (the file is replaced
// atomically, so a reader never sees a partial file) and, after a save, has the server rebuild
// its brand services.
#pragma once

#include <string>

#include "lib/platform/base/result.h"
#include "src/app/brand/brand.h"
#include "src/app/handler/interfaces/brand.h"

namespace brand {

class Handler final : public interfaces::BrandConfigProvider, public interfaces::BrandEditor {
 public:
  // `service_updater` may be null (nothing is rebuilt after a save); it must outlive the handler.
  Handler(std::string brand_path, interfaces::ServiceUpdater* service_updater)
      : brand_path_(std::move(brand_path)), service_updater_(service_updater) {}

  // LoadBrandConfig of the brand file.
  platform::Result<Brand> GetBrand() const override;
  // WriteBrandConfig of the brand file, nothing more.
  platform::Result<void> UpdateBrand(const Brand& brand) const;
  // WriteBrandConfig; on success the updater's UpdateBrandServices with the same brand. A failed
  // write is returned and rebuilds nothing.
  platform::Result<void> UpdateBrandAndReload(const Brand& brand) override;

  const std::string& brand_path() const { return brand_path_; }

 private:
  std::string brand_path_;
  interfaces::ServiceUpdater* service_updater_;
};

}  // namespace brand
