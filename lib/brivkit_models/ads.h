// The brand's advertising settings: an own promotion, Google AdMob units or a VAST ad tag. The
// same keys in YAML (the brand file, read without checks) and JSON (the panel and the apps; the
// decoders below run wherever a record arrives as JSON, nested ones included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace brivkit_models {

namespace rec = platform::record;

// Checked and passed on to the apps, which know what each kind means. 64-bit so that any JSON
// integer reaches the range check instead of failing the parse.
enum class PromotionType : std::int64_t {};
bool IsValid(PromotionType t);

struct Promotion {
  PromotionType type{};
  std::string url;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Promotion::type, "type"), rec::Field(&Promotion::url, "url"));
  static constexpr std::string_view kJsonParsePrefix = "invalid Promotion JSON";
  static platform::Result<Promotion> DecodeJson(const boost::json::value& v);
  bool IsValid() const { return brivkit_models::IsValid(type); }
};

struct AdmobUnit {
  std::string app_id;  // written even when empty
  std::string banner;
  std::string interstitial;
  std::string rewarded;
  std::string app_open;
  std::string rewarded_interstitial;
  std::string native;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&AdmobUnit::app_id, "app_id"),
      rec::Field(&AdmobUnit::banner, "banner", rec::kOmitEmpty),
      rec::Field(&AdmobUnit::interstitial, "interstitial", rec::kOmitEmpty),
      rec::Field(&AdmobUnit::rewarded, "rewarded", rec::kOmitEmpty),
      rec::Field(&AdmobUnit::app_open, "app_open", rec::kOmitEmpty),
      rec::Field(&AdmobUnit::rewarded_interstitial, "rewarded_interstitial", rec::kOmitEmpty),
      rec::Field(&AdmobUnit::native, "native", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "invalid AdmobUnit JSON";
  static platform::Result<AdmobUnit> DecodeJson(const boost::json::value& v);
};

struct GoogleAdMob {
  std::optional<AdmobUnit> android;
  std::optional<AdmobUnit> ios;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&GoogleAdMob::android, "android", rec::kOmitEmpty),
                  rec::Field(&GoogleAdMob::ios, "ios", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "invalid GoogleAdMob JSON";
  static platform::Result<GoogleAdMob> DecodeJson(const boost::json::value& v);
};

struct Vast {
  std::string url;  // the VAST ad tag address
  static constexpr auto kFields = rec::Fields(rec::Field(&Vast::url, "url"));
  static constexpr std::string_view kJsonParsePrefix = "invalid Vast JSON";
  static platform::Result<Vast> DecodeJson(const boost::json::value& v);
};

}  // namespace brivkit_models
