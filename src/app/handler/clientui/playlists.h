// The subscriber's own playlists as the player app reads them, afresh from the store.
#pragma once

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "src/app/handler/interfaces/subscriber_repository.h"

namespace clientui {

struct PlaylistsReply {
  platform::record::List<brivkit_models::front::UserPlaylistFront> playlists;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&PlaylistsReply::playlists, "playlists"));
};

// No subscriber: 500 -5001 with the caller-safe text (the internal error "client not found in
// context" logged). A store failure gives an empty list and a warning line.
platform::Result<PlaylistsReply> GetPlaylists(
    const interfaces::SubscriberHandlerRepository& subscribers, const interfaces::Ctx& ctx,
    const brivkit_models::DBSubscriber* subscriber);

}  // namespace clientui
