// What the service shows to anybody, signed in or not: the public part of the brand, a package
// as the public catalogue lists it, the service information answer and the locale answer.
// (Namespace public_: "public" is a C++ keyword.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/brivkit/player/package.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace lomvira_http::public_ {

namespace rec = platform::record;

// Integers the apps interpret; the server stores and passes them on unchanged.
using ThemeType = std::int64_t;
using WsMode = std::int64_t;

// Where to get the player app for one platform. Same keys in YAML and JSON.
struct PlayersPlatform {
  quenkit::PlatformType os;
  std::string url;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PlayersPlatform::os, "os"), rec::Field(&PlayersPlatform::url, "url"));
  // "os field required", "invalid os" (empty); the name goes through NewPlatformTypeFromString.
  static platform::Result<PlayersPlatform> DecodeJson(const boost::json::value& v);
};

// The public brand: YAML in the brand file, JSON in answers and in the panel's brand form.
struct PublicBrand {
  std::string title;
  std::string logo;
  std::string landing;
  std::string intro;
  std::string organization;
  std::string contact;
  ThemeType theme = 0;
  WsMode mode = 0;
  rec::List<PlayersPlatform> platforms;
  std::optional<std::string> instagram;
  std::optional<std::string> facebook;
  std::optional<std::string> twitter;
  std::optional<std::string> youtube;
  std::optional<std::string> tiktok;
  std::string background_image;
  bool sso_enabled = false;  // set when answering, from the brand's sso section; JSON only

  static constexpr auto kFields = rec::Fields(
      rec::Field(&PublicBrand::title, "title"), rec::Field(&PublicBrand::logo, "logo"),
      rec::Field(&PublicBrand::landing, "landing"), rec::Field(&PublicBrand::intro, "intro"),
      rec::Field(&PublicBrand::organization, "organization"),
      rec::Field(&PublicBrand::contact, "contact"), rec::Field(&PublicBrand::theme, "theme"),
      rec::Field(&PublicBrand::mode, "mode"), rec::Field(&PublicBrand::platforms, "platforms"),
      rec::Field(&PublicBrand::instagram, "instagram", rec::kOmitEmpty),
      rec::Field(&PublicBrand::facebook, "facebook", rec::kOmitEmpty),
      rec::Field(&PublicBrand::twitter, "twitter", rec::kOmitEmpty),
      rec::Field(&PublicBrand::youtube, "youtube", rec::kOmitEmpty),
      rec::Field(&PublicBrand::tiktok, "tiktok", rec::kOmitEmpty),
      rec::Field(&PublicBrand::background_image, "background_image"),
      rec::Field(&PublicBrand::sso_enabled, "sso_enabled", rec::kNoYaml));

  // The panel's brand form: every key but the social links and sso_enabled required (texts in
  // check order); a parse failure is returned unchanged; sso_enabled is never read.
  static platform::Result<PublicBrand> DecodeJson(const boost::json::value& v);
};

// A package as the public catalogue shows it: PackagePublicFront's keys, then its tags.
struct PackagePublic : brivkit::player::PackagePublicFront {
  rec::List<std::string> tags;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::player::PackagePublicFront>(),
                                              rec::Field(&PackagePublic::tags, "tags"));
  // PackagePublicFront's own decoder first (its error unchanged), then `tags`.
  static platform::Result<PackagePublic> DecodeJson(const boost::json::value& v);

  // The embedded record's answers: paid when it has a price; JSON without `tags`.
  bool IsPaid() const { return PackagePublicFront::IsPaid(); }
  platform::Result<std::string> ToBytes() const { return PackagePublicFront::ToBytes(); }
};

// The service information answer (only written).
struct Info {
  std::int64_t providers_count = 0;
  PublicBrand brand;
  quenkit::DurationSec exp_time = 0;  // access-token lifetime of the player apps
  rec::List<PackagePublic> packages;
  std::int64_t version = 0;  // the information endpoint writes 1280
  rec::List<std::string> white_list;
  rec::List<std::int64_t> payment_methods;  // PaymentProvider numbers
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Info::providers_count, "providers_count"), rec::Field(&Info::brand, "brand"),
      rec::Field(&Info::exp_time, "exp"), rec::Field(&Info::packages, "packages"),
      rec::Field(&Info::version, "version"), rec::Field(&Info::white_list, "white_list"),
      rec::Field(&Info::payment_methods, "payment_methods"));
};

// The locale answer (only written).
struct LocaleResponse {
  rec::List<std::vector<std::string>> countries;  // [code, name] pairs
  std::string current_country;
  std::string current_language;
  rec::List<std::vector<std::string>> languages;
  std::string location;  // "lat,lng"
  static constexpr auto kFields =
      rec::Fields(rec::Field(&LocaleResponse::countries, "countries"),
                  rec::Field(&LocaleResponse::current_country, "current_country"),
                  rec::Field(&LocaleResponse::current_language, "current_language"),
                  rec::Field(&LocaleResponse::languages, "languages"),
                  rec::Field(&LocaleResponse::location, "loc"));
};

}  // namespace lomvira_http::public_
