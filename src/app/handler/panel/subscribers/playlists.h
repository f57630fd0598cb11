// The panel's side of a subscriber's playlists: list, add, edit, select and remove them, upload
// a playlist file, and the pair of M3U links of one of the subscriber's devices.
//
// Who may call: an admin for any subscriber, any other provider for the subscribers it owns;
// the upload names no subscriber (its file belongs to none until a playlist is added with its
// path), so it needs only the guard.
//
// The links are paths below "/panel_pro/api" without scheme and host: "Public M3U" carries the
// subscriber's e-mail in hexadecimal and the device's own key (common::PlaylistDeviceKey under
// the subscriber key, worthless for signing in), "Basic Auth M3U" the device id alone.
#pragma once

#include <string>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/http_message/response_writer.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/panel/subscribers/upload.h"

namespace panel {

class Playlists {
 public:
  struct Deps {
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;
    const PlaylistUpload* upload = nullptr;
    std::string link_secret;  // settings.jwt.subscriber_secret_key: the devices' link keys
  };
  // subscribers, upload and a non-empty link_secret are required.
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Playlists(Deps d) : d_(std::move(d)) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleGetSubscriberPlaylists(platform::http::Request& r,
                                                            const Caller& c) const;
  // Writes its own answer (the upload's); a request without the guard's record is refused as
  // every panel row refuses it.
  platform::Result<void> HandleUploadSubscriberPlaylist(platform::http::Request& r,
                                                        platform::http::ResponseWriter& w) const;
  platform::Result<common::Ok> HandleAddSubscriberPlaylist(platform::http::Request& r,
                                                           const Caller& c) const;
  platform::Result<common::Ok> HandleEditSubscriberPlaylist(platform::http::Request& r,
                                                            const Caller& c) const;
  platform::Result<common::Ok> HandleSelectSubscriberPlaylist(platform::http::Request& r,
                                                              const Caller& c) const;
  platform::Result<common::Ok> HandleRemoveSubscriberPlaylist(platform::http::Request& r,
                                                              const Caller& c) const;
  platform::Result<common::Ok> HandleGetSubscriberPlaylistUrls(platform::http::Request& r,
                                                               const Caller& c) const;

  // The subscriber's playlists, an empty list on any error.
  std::vector<brivkit_models::front::UserPlaylistFront> GetPlaylists(
      const platform::ObjectId& subscriber) const;

 private:
  Deps d_;
};

}  // namespace panel
