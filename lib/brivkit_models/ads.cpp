/*
 * Fills the advertising records from JSON and turns away input that breaks their rules. The
 * decoders first let DecodeFields fill the record and pass its error on; the promotion and VAST
 * ones then test which keys were present, with null counting as absent. The two AdMob decoders add
 * no check, so an empty object passes.
 */
#include "lib/brivkit_models/ads.h"

#include "lib/platform/record/json.h"

namespace brivkit_models {

using platform::Fail;
using platform::Result;

bool IsValid(PromotionType t) {
  const auto v = static_cast<std::int64_t>(t);
  return v >= 0 && v <= 3;
}

Result<Promotion> Promotion::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<Promotion>(v);
  if (!d) return platform::Fail(d.error());
  // Tested before the range, because an absent type stays at its default 0, which IsValid accepts.
  if (!d->presence.Has("type")) return Fail("promotion type is required");
  if (!brivkit_models::IsValid(d->value.type)) return Fail("invalid promotion type");
  // Presence only: an empty URL passes.
  if (!d->presence.Has("url")) return Fail("promotion URL is required");
  return std::move(d->value);
}

Result<AdmobUnit> AdmobUnit::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<AdmobUnit>(v);
  if (!d) return platform::Fail(d.error());
  return std::move(d->value);
}

Result<GoogleAdMob> GoogleAdMob::DecodeJson(const boost::json::value& v) {
  // Each platform present goes through the AdmobUnit decoder.
  auto d = rec::DecodeFields<GoogleAdMob>(v);
  if (!d) return platform::Fail(d.error());
  return std::move(d->value);
}

Result<Vast> Vast::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<Vast>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("url")) return Fail("VAST URL is required");
  return std::move(d->value);
}

}  // namespace brivkit_models
