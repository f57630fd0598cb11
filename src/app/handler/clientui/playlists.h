// The subscriber's own playlists as the player app reads them, afresh from the store.
#pragma once

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/record/fields.h"
#include "src/app/handler/interfaces/repositories.h"

namespace clientui {

struct PlaylistsReply {
  platform::record::List<brivkit_models::front::UserPlaylistFront> playlists;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&PlaylistsReply::playlists, "playlists"));
};

// No subscriber: 500 -5001 with the caller-safe text (the internal error "client not found in
// context" logged). A store failure gives an empty list and a warning line.
platform::Result<PlaylistsReply> GetPlaylists(const interfaces::SubscriberRepository& subscribers,
                                              const interfaces::Ctx& ctx,
                                              const brivkit_models::DBSubscriber* subscriber);

// The route's operation (the subscriber from the guard's context); `subscribers` must outlive it.
platform::http::Handler MakeGetPlaylistsHandler(
    const interfaces::SubscriberRepository* subscribers);

}  // namespace clientui
