// The ad unit that the player apps show: the brand's own promotion, Google AdMob units or a VAST
// ad tag, or none (DummyService). Immutable after construction, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit_models/ads.h"
#include "lib/platform/base/result.h"

namespace ad_service {

// The kind names the apps receive with the unit.
inline constexpr std::string_view kPromotionTypeName = "promotion";
inline constexpr std::string_view kAdmobTypeName = "admob";
inline constexpr std::string_view kVastTypeName = "vast";

struct AdUnit {
  // Empty for DummyService: the player route takes that as "no ad service".
  std::string AdServiceTypeName;
  std::optional<std::string> unit;  // the unit record as JSON; none for DummyService
};

class AdService {
 public:
  virtual ~AdService() = default;
  // An encoding failure is returned as the error, with no name and no unit.
  virtual platform::Result<AdUnit> GetAdUnit() const = 0;
  // The same JSON without the name; none for DummyService.
  virtual platform::Result<std::optional<std::string>> GetJsonAdUnit() const = 0;
};

namespace detail {
// A service that hands out one held unit record under a fixed kind name (instantiated in the
// .cpp for the three unit records).
template <class Unit>
class HeldUnit : public AdService {
 public:
  HeldUnit(Unit unit, std::string_view name) : unit_(std::move(unit)), name_(name) {}

  platform::Result<AdUnit> GetAdUnit() const override;
  platform::Result<std::optional<std::string>> GetJsonAdUnit() const override;
  const Unit& unit() const { return unit_; }

 private:
  Unit unit_;
  std::string_view name_;
};
}  // namespace detail

class PromotionService final : public detail::HeldUnit<brivkit_models::Promotion> {
 public:
  explicit PromotionService(brivkit_models::Promotion unit)
      : HeldUnit(std::move(unit), kPromotionTypeName) {}
};

class AdmobService final : public detail::HeldUnit<brivkit_models::GoogleAdMob> {
 public:
  explicit AdmobService(brivkit_models::GoogleAdMob unit)
      : HeldUnit(std::move(unit), kAdmobTypeName) {}
};

class VastService final : public detail::HeldUnit<brivkit_models::Vast> {
 public:
  explicit VastService(brivkit_models::Vast unit) : HeldUnit(std::move(unit), kVastTypeName) {}
};

class DummyService final : public AdService {
 public:
  platform::Result<AdUnit> GetAdUnit() const override { return AdUnit{}; }
  platform::Result<std::optional<std::string>> GetJsonAdUnit() const override {
    return std::optional<std::string>{};
  }
};

}  // namespace ad_service
