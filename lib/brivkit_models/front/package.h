// Package forms of the panel: the add body and the full package (also the edit and delete
// body). Both put the public package part first, flat, then the panel-only keys.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/server.h"
#include "lib/brivkit/player/package.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace brivkit_models::front {

namespace rec = platform::record;
using brivkit::front::WSServerFront;
using brivkit::player::PackageAddPublicFront;
using brivkit::player::PackagePublicFront;

// The keys both forms add after their public part.
struct PackagePanelFields {
  bool local = false;  // the media node runs as a local container
  WSServerFront host;  // carries the node's credentials: panel only
  bool visible = false;
  bool available_on_signup = false;
  rec::List<std::string> tags;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PackagePanelFields::local, "local"),
                  rec::Field(&PackagePanelFields::host, "host"),
                  rec::Field(&PackagePanelFields::visible, "visible"),
                  rec::Field(&PackagePanelFields::available_on_signup, "available_on_signup"),
                  rec::Field(&PackagePanelFields::tags, "tags"));
};

struct PackageAdd : PackageAddPublicFront, PackagePanelFields {
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<PackageAddPublicFront>(), rec::EmbedBase<PackagePanelFields>());
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal PackageAddPublicFront in PackageAdd: invalid PackageAddPublicFront "
      "JSON";
  static platform::Result<PackageAdd> DecodeJson(const boost::json::value& v);
};

struct PackageFront : PackagePublicFront, PackagePanelFields {
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<PackagePublicFront>(), rec::EmbedBase<PackagePanelFields>());
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal PackagePublicFront in PackageFront: invalid PackagePublicFront JSON";
  static platform::Result<PackageFront> DecodeJson(const boost::json::value& v);

  // The public part, unchanged.
  PackagePublicFront ToPublic() const { return static_cast<const PackagePublicFront&>(*this); }
  platform::Result<std::string> ToBytes() const;
};

}  // namespace brivkit_models::front
