/*
 * Decodes a package's public part from JSON and writes the stored form back as text. Both decoders
 * first let the generic field decoder fill the record and note which keys came, then check the
 * required keys one after another, so the first failing check gives the error.
 */
#include "lib/brivkit/player/package.h"

#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit::player {

using platform::Fail;
using platform::Result;

namespace {

// An absent or null name reaches the validator as nullopt and is reported as required, not as
// empty.
Result<void> CheckName(const rec::Presence& p, const std::string& name) {
  return quenkit::ValidateNotEmpty(p.Has("name") ? std::optional<std::string>(name) : std::nullopt,
                                   "package name");
}

// The three presence checks both decoders run after their own, in this order. Empty texts and
// false pass.
Result<void> CheckPublicKeys(const rec::Presence& p) {
  if (!p.Has("description")) return Fail("package description is required");
  if (!p.Has("background_url")) return Fail("package background URL is required");
  if (!p.Has("public_sso")) return Fail("package public_sso is required");
  return platform::Ok();
}

}  // namespace

Result<PackageAddPublicFront> PackageAddPublicFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PackageAddPublicFront>(v);
  if (!d) return platform::Fail(d.error());
  if (auto r = CheckName(d->presence, d->value.name); !r) return platform::Fail(r.error());
  if (auto r = CheckPublicKeys(d->presence); !r) return platform::Fail(r.error());
  return std::move(d->value);  // absent or null prices read as the empty list
}

Result<PackagePublicFront> PackagePublicFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PackagePublicFront>(v);
  if (!d) return platform::Fail(d.error());
  if (auto r = CheckName(d->presence, d->value.name); !r) return platform::Fail(r.error());
  // Sits between the name and the other keys: with id and description both missing, the error
  // names the ID.
  if (!d->presence.Has("id")) return Fail("package ID is required");
  if (auto r = CheckPublicKeys(d->presence); !r) return platform::Fail(r.error());
  return std::move(d->value);
}

Result<std::string> PackagePublicFront::ToBytes() const { return rec::ToJson(*this); }

}  // namespace brivkit::player
