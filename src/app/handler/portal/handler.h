// The subscribers' web portal: one handler behind every portal route. Without a login token it
// signs in (HTTP Basic for a login token), mails and honours password resets, tells whether an
// address or SID has an account, signs up, confirms and polls sign-ups, and serves the two M3U
// downloads; behind the portal guard it shows the profile, balance, packages, devices,
// playlists, playlist links and the content lists.
//
// Built once per configuration cycle (common::New); it holds roles only and is never written
// afterwards, so requests run concurrently without locks. Sign-up preparation and the store
// write are the system's one subscriber creator (clientui::Signup), which the portal calls.
//
// Answers are status, code and detail; a store failure the caller must not see is logged
// "database error: %v" and answered "Database operation failed".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/quenkit/types.h"
#include "src/app/common/handler.h"
#include "src/app/common/node.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/folders.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/handler/interfaces/subscriber_creator.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/interfaces/subscription_repository.h"
#include "src/app/handler/portal/auth.h"
#include "src/app/verification_user/verification.h"

namespace portal {

using Request = platform::http::Request;
using ResponseWriter = platform::http::ResponseWriter;
using Reply = platform::Result<common::Ok>;
using InContext = interfaces::SubscriberUIInContext;

// 401 -5004 "authentificate failed (subscriber not found in context)": a guarded route reached
// without the guard's record.
platform::Error SubscriberNotInContext();

// One M3U line's values as a node's text may not shape it: CR and LF become blanks everywhere,
// and inside the quoted attributes '"' becomes '\''.
std::string M3uAttribute(std::string_view value);
std::string M3uText(std::string_view value);

// The playlist of the items, header line first ("#EXTM3U"), two lines per channel or film.
struct M3uItem {
  std::string_view tvg_id, tvg_name, tvg_logo, group, name, uri;
};
void AppendM3uItem(std::string& out, const M3uItem& item);

// offset, limit and whether every item is asked for (a negative limit).
struct OffsetLimit {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  bool all = false;
};
OffsetLimit parseOffsetLimit(const Request& r);

class Handler final : public interfaces::SubscriberAuthenticator {
 public:
  struct Deps {
    std::string signing_key;                  // settings.jwt.subscriber_secret_key
    quenkit::DurationSec token_lifetime = 0;  // settings.exp_time
    SubscriberAuthManager::Clock clock;       // unset: the system clock
    const interfaces::SubscriberHandlerRepository* subscribers = nullptr;
    const interfaces::PackageRepository* packages = nullptr;
    const interfaces::SubscriptionRepository* subscriptions = nullptr;
    const interfaces::ProviderRepository* owners = nullptr;  // the profile's owner
    const verification_user::Verification* mailer = nullptr;
    const interfaces::BrandConfigProvider* brand = nullptr;
    const interfaces::TemplatePathProvider* templates = nullptr;
    const interfaces::SubscriberCreator* creator = nullptr;
    const common::BrivaneFactory* nodes = nullptr;
    // The panel's playlist-file upload; unset leaves the portal's upload row out.
    std::function<platform::Result<void>(Request&, ResponseWriter&)> upload_playlist;
  };
  // Every member but clock and upload_playlist is required; an empty key fails with "failed to
  // create subscriber auth manager: subscriber JWT secret key is required".
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps d);

  const SubscriberAuthManager& GetAuth() const { return auth_; }
  bool HasUpload() const { return static_cast<bool>(d_.upload_playlist); }

  // The guard's check: the login token of the Authorization header and its active subscriber.
  platform::Result<brivkit_models::DBSubscriber> authenticateSubscriber(
      const Request& request) const override;

  // Sign-in, reset, lookup (no login token).
  Reply Login(Request& r) const;
  Reply ForgotPassword(Request& r) const;
  Reply ResetPassword(Request& r) const;
  Reply Find(Request& r) const;
  // Sign-up, its confirmation page and its poll.
  Reply Signup(Request& r) const;
  platform::Result<void> ConfirmSignup(Request& r, ResponseWriter& w) const;
  Reply VerifyStatus(Request& r) const;
  // The M3U downloads: credentials in the query, or HTTP Basic.
  platform::Result<void> GetPlaylistUnsafe(Request& r, ResponseWriter& w) const;
  platform::Result<void> GetPlaylistProtected(Request& r, ResponseWriter& w) const;

  // Behind the guard.
  Reply Profile(Request& r, const InContext& c) const;
  Reply Balance(Request& r, const InContext& c) const;
  Reply Packages(Request& r, const InContext& c) const;
  Reply DeviceInfo(Request& r, const InContext& c) const;
  Reply RemoveDevice(Request& r, const InContext& c) const;
  Reply ListPlaylists(Request& r, const InContext& c) const;
  platform::Result<void> UploadPlaylist(Request& r, ResponseWriter& w) const;
  Reply AddPlaylist(Request& r, const InContext& c) const;
  Reply SelectPlaylist(Request& r, const InContext& c) const;
  Reply RemovePlaylist(Request& r, const InContext& c) const;
  Reply EditPlaylist(Request& r, const InContext& c) const;
  Reply GetPlaylistURLs(Request& r, const InContext& c) const;
  Reply Lives(Request& r, const InContext& c) const;
  Reply Vods(Request& r, const InContext& c) const;
  Reply Serials(Request& r, const InContext& c) const;

  // The playlist text of the subscriber's available packages (client address or none); what
  // cannot be read is left out, so it never fails.
  std::string MakePlaylist(const brivkit_models::DBSubscriber& subscriber,
                           std::optional<std::string> client_ip) const;

 private:
  struct SubscriberAndDevice {
    brivkit_models::DBSubscriber subscriber;
    brivkit_models::DBDevice device;
  };
  // `device_key`: the public link's per-device key, accepted beside the password.
  platform::Result<SubscriberAndDevice> validateSubscriberAndDevice(
      std::string_view email, std::string_view password, std::string_view device_id,
      std::optional<std::string_view> device_key) const;
  platform::Result<void> ServePlaylist(Request& r, ResponseWriter& w, std::string_view email,
                                       std::string_view password,
                                       std::optional<std::string_view> device_key) const;
  clientui::ContentServices content() const;

  Deps d_;
  SubscriberAuthManager auth_;
};

}  // namespace portal
