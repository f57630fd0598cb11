// The panel's brand settings: an admin reads and saves the brand file's settings (a save
// rewrites the file and rebuilds the brand services at once, payment clients included), and
// uploads the logo and background image that the settings then point to.
//
// Every payment secret is shown masked (brand::kSecretMask); a save that sends the mask or an
// empty secret keeps the stored one. Uploads take image files only (.png .jpg .jpeg .gif .webp
// .svg), at most kMaxUploadBytes, stored under a fresh name in the runtime folder's "static"
// folder; a partly written file is removed.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/folders.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/services/facade.h"

namespace panel {

inline constexpr std::size_t kMaxUploadBytes = 8 * 1024 * 1024;

class BrandSettings {
 public:
  // Records the caller's audit check point for a read (its failure is the recorder's to log).
  using CheckPoint = std::function<void(const platform::http::Request& r,
                                        const brivkit_models::DBProvider& caller)>;
  struct Deps {
    const interfaces::BrandConfigProvider* brand = nullptr;
    interfaces::BrandEditor* editor = nullptr;
    const services::BrandServiceFacade* payments = nullptr;
    const interfaces::RuntimeFolder* folder = nullptr;
    CheckPoint checkpoint;  // none: no check point is recorded
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit BrandSettings(Deps deps) : d_(std::move(deps)) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> GetSettings(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> EditSettings(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> UploadLogo(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> UploadBackgroundImage(platform::http::Request& r,
                                                     const Caller& c) const;

  // A request that reached an operation without the guard: 500, -5001 "Internal server error".
  static platform::Error ProviderMissing();

 private:
  platform::Result<common::Ok> Upload(platform::http::Request& r, const Caller& c,
                                      std::string_view field) const;
  Deps d_;
};

// Whether an uploaded file name ends in one of the image extensions (any letter case).
bool IsImageFileName(std::string_view name);

}  // namespace panel
