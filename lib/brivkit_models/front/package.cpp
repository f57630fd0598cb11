#include "lib/brivkit_models/front/package.h"

#include "lib/platform/record/json.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

namespace {

struct AddKeys : PackagePanelFields {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<PackagePanelFields>());
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal PackageAdd fields";
};

struct FrontKeys : PackagePanelFields {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<PackagePanelFields>());
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal PackageFront fields";
};

// The panel keys after the public part: host and tags are required, the switches default to
// false. The host record is taken as sent.
template <class Keys>
Result<PackagePanelFields> DecodePanelPart(const boost::json::value& v) {
  auto d = rec::DecodeFields<Keys>(v);
  if (!d) return std::unexpected(d.error());
  if (!d->presence.Has("host")) return Fail("host field is required");
  if (!d->presence.Has("tags")) return Fail("tags field is required");
  return static_cast<const PackagePanelFields&>(d->value);
}

}  // namespace

Result<PackageAdd> PackageAdd::DecodeJson(const boost::json::value& v) {
  auto pub = rec::FromJsonValue<PackageAddPublicFront>(v);
  if (!pub)
    return std::unexpected(
        pub.error().Wrap("failed to unmarshal PackageAddPublicFront in PackageAdd"));
  auto panel = DecodePanelPart<AddKeys>(v);
  if (!panel) return std::unexpected(panel.error());
  PackageAdd out;
  static_cast<PackageAddPublicFront&>(out) = std::move(*pub);
  static_cast<PackagePanelFields&>(out) = std::move(*panel);
  return out;
}

Result<PackageFront> PackageFront::DecodeJson(const boost::json::value& v) {
  auto pub = rec::FromJsonValue<PackagePublicFront>(v);
  if (!pub)
    return std::unexpected(
        pub.error().Wrap("failed to unmarshal PackagePublicFront in PackageFront"));
  auto panel = DecodePanelPart<FrontKeys>(v);
  if (!panel) return std::unexpected(panel.error());
  PackageFront out;
  static_cast<PackagePublicFront&>(out) = std::move(*pub);
  static_cast<PackagePanelFields&>(out) = std::move(*panel);
  return out;
}

Result<std::string> PackageFront::ToBytes() const { return rec::ToJson(*this); }

}  // namespace brivkit_models::front
