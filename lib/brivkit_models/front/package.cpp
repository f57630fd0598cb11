/*
 * Decodes both package forms in two passes over the same JSON value: the public base goes through
 * its own decoder first, then DecodePanelPart reads the panel keys, and the base is moved into the
 * result. A fault in the public part therefore hides one in the panel part.
 */
#include "lib/brivkit_models/front/package.h"

#include "lib/platform/record/json.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

namespace {

// The panel keys after the public part: host and tags are required, the switches default to
// false. The host record is taken as sent.
template <class Form, class Public>
Result<Form> DecodePanelPart(const boost::json::value& v, std::string_view error_prefix) {
  // A value of the wrong type fails here, before the presence checks, so a host sent as a string
  // reports its type and not "host field is required".
  auto d = rec::DecodeOwnFields<Form, Public>(v, error_prefix);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("host")) return Fail("host field is required");
  if (!d->presence.Has("tags")) return Fail("tags field is required");
  // The explicit move is needed because a member of d is not moved implicitly on return.
  return std::move(d->value);
}

}  // namespace

Result<PackageAdd> PackageAdd::DecodeJson(const boost::json::value& v) {
  auto pub = rec::FromJsonValue<PackageAddPublicFront>(v);
  if (!pub)
    return platform::Fail(
        pub.error().Wrap("failed to unmarshal PackageAddPublicFront in PackageAdd"));
  auto out = DecodePanelPart<PackageAdd, PackageAddPublicFront>(
      v, "failed to unmarshal PackageAdd fields");
  if (!out) return platform::Fail(out.error());
  // The cast limits the assignment to the public base, so the panel fields decoded just above
  // survive.
  static_cast<PackageAddPublicFront&>(*out) = std::move(*pub);
  return out;
}

Result<PackageFront> PackageFront::DecodeJson(const boost::json::value& v) {
  auto pub = rec::FromJsonValue<PackagePublicFront>(v);
  if (!pub)
    return platform::Fail(
        pub.error().Wrap("failed to unmarshal PackagePublicFront in PackageFront"));
  auto out = DecodePanelPart<PackageFront, PackagePublicFront>(
      v, "failed to unmarshal PackageFront fields");
  if (!out) return platform::Fail(out.error());
  static_cast<PackagePublicFront&>(*out) = std::move(*pub);
  return out;
}

// Encodes the panel keys too, host login and password included; ToPublic() gives the form without
// them.
Result<std::string> PackageFront::ToBytes() const { return rec::ToJson(*this); }

}  // namespace brivkit_models::front
