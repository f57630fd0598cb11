// The brand file: the white-label settings of one installation (public texts and links, payment
// providers with their credentials, mailer, sign-up rules, SID generator, ad unit, IP
// geolocation, single-sign-on partner), kept as the YAML file "brand.conf" in the runtime
// folder, and `BrandFront`, the JSON form through which the panel reads and edits it.
//
// The file holds payment secrets, so:
//  - it is created readable and writable by its owner only (0600), and every rewrite goes to a
//    temporary file beside it that is synced and renamed over it: a reader sees the old or the
//    new content, never a partial file, a failed write leaves the old file, and the mode stays;
//  - `ToFront` replaces each non-empty secret by kSecretMask, and KeepStoredSecrets puts the
//    stored secret back into a saved form whose secret is the mask or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/brivkit_models/ads.h"
#include "lib/brivkit_models/front/payment.h"
#include "lib/brivkit_models/payment.h"
#include "lib/lomvira_http/public/public.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brand {

namespace rec = platform::record;
using lomvira_http::public_::PublicBrand;

// The name of the brand file in the runtime folder.
inline constexpr std::string_view kBrandFileName = "brand.conf";
// What the panel sees in place of a stored secret.
inline constexpr std::string_view kSecretMask = "********";

// 64-bit underlying types, so that any JSON integer reaches the validity test instead of failing
// the parse.
enum class SignUpStrategy : std::int64_t { kStandard = 0, kCustom = 1 };
enum class TypeGeneratorSID : std::int64_t { kStandard = 0, kCustom = 1 };
enum class AdServiceType : std::int64_t { kPromotion = 0, kAdmob = 1, kVast = 2 };
enum class LocatorType : std::int64_t { kIpinfo = 0 };

bool IsValid(SignUpStrategy t);
bool IsValid(TypeGeneratorSID t);
bool IsValid(AdServiceType t);
bool IsValid(LocatorType t);

struct CustomSignUpStrategy {
  std::uint64_t max_devices_count = 0;
  std::uint64_t exp_date_in_hours = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&CustomSignUpStrategy::max_devices_count, "max_devices_count"),
                  rec::Field(&CustomSignUpStrategy::exp_date_in_hours, "exp_date_in_hours"));
};

struct SignUpUserStrategy {
  SignUpStrategy type = SignUpStrategy::kStandard;
  std::optional<CustomSignUpStrategy> custom_strategy;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&SignUpUserStrategy::type, "type"),
      rec::Field(&SignUpUserStrategy::custom_strategy, "custom_strategy", rec::kOmitEmpty));
  // "strategy Type field is required", "invalid input Strategy Type", "invalid input User
  // Strategy" (custom without its part); a standard strategy drops any custom part.
  static platform::Result<SignUpUserStrategy> DecodeJson(const boost::json::value& v);
};

struct GeneratorSIDStrategy {
  TypeGeneratorSID type = TypeGeneratorSID::kStandard;
  std::int8_t lenght = 0;                       // sic: the key is spelled so in every stored file
  std::optional<std::string> custom_generator;  // URL of a custom generator
  static constexpr auto kFields = rec::Fields(
      rec::Field(&GeneratorSIDStrategy::type, "type"),
      rec::Field(&GeneratorSIDStrategy::lenght, "lenght"),
      rec::Field(&GeneratorSIDStrategy::custom_generator, "custom_generator", rec::kOmitEmpty));
  // "generator_sid type field is required", "invalid generator_sid type", "custom_generator
  // field is required for custom generator"; a standard generator drops any URL.
  static platform::Result<GeneratorSIDStrategy> DecodeJson(const boost::json::value& v);
};

struct AdService {
  AdServiceType type = AdServiceType::kPromotion;
  std::optional<brivkit_models::Promotion> promotion;
  std::optional<brivkit_models::GoogleAdMob> google_admob;
  std::optional<brivkit_models::Vast> vast;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&AdService::type, "type"),
                  rec::Field(&AdService::promotion, "promotion", rec::kOmitEmpty),
                  rec::Field(&AdService::google_admob, "google_admob", rec::kOmitEmpty),
                  rec::Field(&AdService::vast, "vast", rec::kOmitEmpty));
  // "ad_service type field is required", "invalid ad_service type", then the unit of the type
  // is required ("promotion field is required for promo ad service", ...); only that unit stays.
  static platform::Result<AdService> DecodeJson(const boost::json::value& v);
};

struct IpinfoLocatorSettings {
  std::string token;
  rec::List<std::string> white_list;  // country codes
  static constexpr auto kFields =
      rec::Fields(rec::Field(&IpinfoLocatorSettings::token, "token"),
                  rec::Field(&IpinfoLocatorSettings::white_list, "white_list", rec::kOmitEmpty));
  // "token can't be empty" when `token` is missing (an empty text passes).
  static platform::Result<IpinfoLocatorSettings> DecodeJson(const boost::json::value& v);
};

struct LocatorInfo {
  LocatorType type = LocatorType::kIpinfo;
  std::optional<IpinfoLocatorSettings> ipinfo;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&LocatorInfo::type, "type"),
                  rec::Field(&LocatorInfo::ipinfo, "ipinfo", rec::kOmitEmpty));
  // "type field is required", "invalid input Locator Type", "invalid input Locator".
  static platform::Result<LocatorInfo> DecodeJson(const boost::json::value& v);
};

struct SSOConfig {
  std::string host;            // base URL of the single-sign-on partner site
  std::string wallet_address;  // receiving wallet of Helio payments
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SSOConfig::host, "host"),
                  rec::Field(&SSOConfig::wallet_address, "wallet_address"));
  // "sso.host field is required", "sso.wallet_address field is required" (missing or empty).
  static platform::Result<SSOConfig> DecodeJson(const boost::json::value& v);
};

struct BrandFront;

// The brand file's record. The public part's keys come first, flat (`sso_enabled` is never in
// the file).
struct Brand : PublicBrand {
  std::vector<brivkit_models::Payment> payments;
  std::optional<quenkit::Notification> user_verification;
  std::optional<SignUpUserStrategy> user_strategy;
  std::optional<GeneratorSIDStrategy> generator_sid;
  std::optional<AdService> ad_service;
  std::optional<std::string> view_host;
  std::optional<LocatorInfo> locator;
  std::optional<SSOConfig> sso;
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<PublicBrand>(), rec::Field(&Brand::payments, "payments", rec::kOmitEmpty),
      rec::Field(&Brand::user_verification, "user_verification", rec::kOmitEmpty),
      rec::Field(&Brand::user_strategy, "user_strategy", rec::kOmitEmpty),
      rec::Field(&Brand::generator_sid, "generator_sid", rec::kOmitEmpty),
      rec::Field(&Brand::ad_service, "ad_service", rec::kOmitEmpty),
      rec::Field(&Brand::view_host, "view_host", rec::kOmitEmpty),
      rec::Field(&Brand::locator, "locator", rec::kOmitEmpty),
      rec::Field(&Brand::sso, "sso", rec::kOmitEmpty));

  bool IsSsoEnabled() const { return sso.has_value(); }
  // The panel's form: public part with sso_enabled, payment forms in order, the other sections
  // as they are; every non-empty secret masked.
  BrandFront ToFront() const;
};

// The panel's JSON form of the brand.
struct BrandFront : PublicBrand {
  std::vector<brivkit_models::front::PaymentFront> payments;  // always written, [] when none
  std::optional<quenkit::Notification> user_verification;
  std::optional<SignUpUserStrategy> user_strategy;
  std::optional<GeneratorSIDStrategy> generator_sid;
  std::optional<AdService> ad_service;
  std::optional<std::string> view_host;
  std::optional<LocatorInfo> locator;
  std::optional<SSOConfig> sso;
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<PublicBrand>(), rec::Field(&BrandFront::payments, "payments"),
                  rec::Field(&BrandFront::user_verification, "user_verification", rec::kOmitEmpty),
                  rec::Field(&BrandFront::user_strategy, "user_strategy", rec::kOmitEmpty),
                  rec::Field(&BrandFront::generator_sid, "generator_sid", rec::kOmitEmpty),
                  rec::Field(&BrandFront::ad_service, "ad_service", rec::kOmitEmpty),
                  rec::Field(&BrandFront::view_host, "view_host", rec::kOmitEmpty),
                  rec::Field(&BrandFront::locator, "locator", rec::kOmitEmpty),
                  rec::Field(&BrandFront::sso, "sso", rec::kOmitEmpty));

  // The public part through PublicBrand's validator, then payments, user_verification,
  // user_strategy, generator_sid, ad_service, view_host, locator and sso, each through its own
  // validator; the first failure is returned unchanged. `sso_enabled` is never read.
  static platform::Result<BrandFront> DecodeJson(const boost::json::value& v);
};

// Puts the stored secrets back into a saved form: each secret of the form that is empty or
// kSecretMask takes the value of the same secret in `stored` (payment entries matched by
// provider type, the last stored entry of a type winning), or becomes empty when `stored` has
// none. Call it before the form is compared with or turned into the stored brand.
void KeepStoredSecrets(BrandFront& form, const Brand& stored);
// The same for payment forms alone, against stored entries.
void KeepStoredSecrets(std::span<brivkit_models::front::PaymentFront> forms,
                       std::span<const brivkit_models::Payment> stored);

// The brand that MakeBrandConfigFile writes: the installation's default texts, theme and mode 0,
// no platforms, no payments, no other section.
Brand DefaultBrand();

// Reads and validates the brand file. A read error, a YAML error or a validator text comes back
// unchanged: "<key> field is required" for the first missing public key (title, logo, landing,
// intro, organization, contact, theme, mode, platforms), then "sso.host field is required when
// sso is configured" / "sso.wallet_address field is required when sso is configured". Other
// sections are taken as written, unchecked.
platform::Result<Brand> LoadBrandConfig(const std::string& path);

// The brand's YAML text as the file holds it: block style, four-space indentation, keys in table
// order, absent sections and empty payments left out (`platforms` is always written).
platform::Result<std::string> BrandYaml(const Brand& brand);

// Replaces the content of the existing file (see the file comment); a missing file is the open
// error and nothing is created. The file keeps its mode.
platform::Result<void> WriteBrandConfig(const std::string& path, const Brand& brand);

// Creates the file with mode 0600 holding DefaultBrand().
platform::Result<void> MakeBrandConfigFile(const std::string& path);

}  // namespace brand
