#include "src/app/handler/clientui/playlists.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/requests.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {

platform::Result<PlaylistsReply> GetPlaylists(const interfaces::SubscriberRepository& subscribers,
                                              const interfaces::Ctx& ctx,
                                              const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr)
    return platform::Fail(
        common::Answer(platform::Error("client not found in context"), 500, -5001));
  PlaylistsReply out;
  out.playlists.SetEmpty();
  auto stored = subscribers.GetPlaylistFromSubscriber(ctx, subscriber->id);
  if (!stored) {
    platform::log::Warning("playlists of subscriber {}: {}", subscriber->id.Hex(),
                           stored.error().message());
    return out;
  }
  out.playlists.reserve(stored->size());
  for (const auto& p : *stored) out.playlists.push_back(p.ToFront());
  return out;
}

platform::http::Handler MakeGetPlaylistsHandler(
    const interfaces::SubscriberRepository* subscribers) {
  return common::Adapt([subscribers](platform::http::Request& r) -> platform::Result<common::Ok> {
    auto got = GetPlaylists(*subscribers, interfaces::Ctx{}, getClientFromContext(r));
    if (!got) return std::unexpected(std::move(got.error()));
    return common::Ok{std::move(*got)};
  });
}

}  // namespace clientui
