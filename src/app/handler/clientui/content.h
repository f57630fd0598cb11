// Which packages a subscriber may watch, and the content tree a player loads at start: every
// available package with its whole catalogue read afresh from the package's media node, the
// visible packages still to be bought, the same catalogue regrouped by group name (IPTV form),
// the plain package list and the merged catalogue of the SSO partner.
//
// Dependencies are passed in (ContentServices) and the subscriber is an argument, so the logic
// runs the same behind the client guard and in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit/ott/ott.h"
#include "lib/brivkit/player/package.h"
#include "lib/brivkit_models/front/player/player.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "src/app/common/node.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/interfaces/subscription_repository.h"

namespace clientui {

using brivkit::player::PackagePublicFront;
using brivkit_models::DBPackage;
using brivkit_models::DBSubscriber;
using interfaces::Ctx;
namespace player = brivkit_models::front::player;

struct ContentServices {
  const interfaces::PackageRepository* packages = nullptr;
  const interfaces::SubscriptionRepository* subscriptions = nullptr;
  const interfaces::SubscriberHandlerRepository* subscribers = nullptr;  // the SSO content only
  const common::BrivaneFactory* nodes = nullptr;
};

// Who is asking, as the node client passes it on: the client address and the device id (24
// lower-case hex), each absent when unknown.
struct Caller {
  std::optional<std::string> ip;
  std::optional<std::string> device_id;
};

// The package's node client for this request.
std::unique_ptr<brivkit::ott::LomviraRequirement> NodeFor(const ContentServices& s,
                                                          const DBPackage& pack,
                                                          const Caller& caller);
// A node failure that shrinks a reply: a warning naming the package and the node's address
// (credentials never; the address is shown redacted).
void LogNodeFailure(const DBPackage& pack, const platform::Error& error);

// Visible, in `servers`, and free or held through one of the subscriber's subscriptions (asked
// only when the first two hold and the package has prices; any store failure counts as none).
bool IsAvailablePackage(const ContentServices& s, const Ctx& ctx, const DBPackage& pack,
                        const DBSubscriber& subscriber);

// The package's whole visible catalogue, the subscriber's state merged, playback addresses of
// channels and films emptied when `strip` is set; nothing for an invisible package or when the
// node fails (logged as LogNodeFailure says).
std::optional<player::OttPackageInfo> GetSafePackage(const ContentServices& s,
                                                     const DBSubscriber& subscriber,
                                                     const DBPackage& pack, bool strip,
                                                     const Caller& caller);

struct PackageTree {
  std::vector<player::OttPackageInfo> packages;  // available ones, with their catalogues
  std::vector<PackagePublicFront> available;     // visible, not available: offered for purchase
};

// In the order of `servers` (an id listed twice gives its package twice); the nodes are asked
// in one bounded gather. A store failure gives two empty lists.
PackageTree GetOttPackages(const ContentServices& s, const Ctx& ctx, const DBSubscriber& subscriber,
                           const Caller& caller);

// The OTT tree regrouped: "All", then one made-up package per group name sorted by its
// lower-cased form. `now_ms` stamps the made-up packages.
PackageTree GetIptvPackages(const ContentServices& s, const Ctx& ctx, std::string_view logo,
                            const DBSubscriber& subscriber, const Caller& caller,
                            std::int64_t now_ms);
// The regrouping itself, over a tree already gathered.
std::vector<player::OttPackageInfo> RegroupIptv(const std::vector<player::OttPackageInfo>& tree,
                                                std::string_view logo, std::int64_t now_ms);

// The public forms of the subscriber's visible packages in `servers` order; lookups that fail
// are skipped. Availability plays no part.
std::vector<PackagePublicFront> GetPackageList(const ContentServices& s, const Ctx& ctx,
                                               const DBSubscriber& subscriber);

struct SSOContentResponse {
  platform::record::List<player::ChannelInfo> streams;
  platform::record::List<player::VodInfo> vods;
  platform::record::List<player::SerialInfo> serials;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&SSOContentResponse::streams, "streams"),
                               platform::record::Field(&SSOContentResponse::vods, "vods"),
                               platform::record::Field(&SSOContentResponse::serials, "serials"));
};

// The SSO partner's content of one subscriber (by e-mail): "subscriber not found: <store
// error>", "subscriber not active", "subscriber expired" (an exp_date not after `now_ms`).
platform::Result<SSOContentResponse> GetContentForSSO(const ContentServices& s, const Ctx& ctx,
                                                      std::string_view email,
                                                      std::optional<std::string> client_ip,
                                                      std::int64_t now_ms);

// The content reply of the tree routes.
struct ContentReply {
  platform::record::List<player::OttPackageInfo> packages;
  platform::record::List<PackagePublicFront> available;
  platform::record::List<PackagePublicFront> playlists;  // always empty
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&ContentReply::packages, "packages"),
                               platform::record::Field(&ContentReply::available, "available"),
                               platform::record::Field(&ContentReply::playlists, "playlists"));
};
ContentReply ToContentReply(PackageTree tree);

}  // namespace clientui
