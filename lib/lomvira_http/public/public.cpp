/*
 * Decodes three public JSON forms. Each decoder first runs the generic field reader and passes on
 * its error, then applies what that reader does not: required keys, a usable `os`, a flag forced
 * off, or a list read separately.
 */
#include "lib/lomvira_http/public/public.h"

#include "lib/platform/record/json.h"

namespace lomvira_http::public_ {

using platform::Fail;
using platform::Result;

Result<PlayersPlatform> PlayersPlatform::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PlayersPlatform>(v);
  if (!d) return platform::Fail(d.error());
  // A missing `os` and an empty one get different messages; `url` is copied without a check.
  if (!d->presence.Has("os")) return Fail("os field required");
  if (d->value.os.empty()) return Fail("invalid os");
  PlayersPlatform out;
  out.os = quenkit::NewPlatformTypeFromString(d->value.os);
  out.url = d->value.url;
  return out;
}

Result<PublicBrand> PublicBrand::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PublicBrand>(v);
  if (!d) return platform::Fail(d.error());
  // Tests only that the key is present, not its value. The first missing key in this order is
  // reported, so a form lacking both title and logo gets "title field is required".
  for (auto key : {"title", "logo", "landing", "intro", "organization", "contact", "theme", "mode",
                   "platforms", "background_image"})
    if (!d->presence.Has(key)) return Fail(std::string(key) + " field is required");
  PublicBrand out = std::move(d->value);
  out.sso_enabled = false;  // never taken from the form
  return out;
}

Result<PackagePublic> PackagePublic::DecodeJson(const boost::json::value& v) {
  auto front = rec::FromJsonValue<brivkit::player::PackagePublicFront>(v);
  if (!front) return platform::Fail(front.error());
  PackagePublic out;
  // Fills only the base part; `tags` is read on its own below and keeps its default when the key
  // is absent.
  static_cast<brivkit::player::PackagePublicFront&>(out) = std::move(*front);
  if (v.is_object()) {
    if (const auto* tags = rec::FindKey(v.get_object(), "tags")) {
      auto list = rec::FromJsonValue<rec::List<std::string>>(*tags);
      if (!list) return platform::Fail(list.error());
      out.tags = std::move(*list);
    }
  }
  return out;
}

}  // namespace lomvira_http::public_
