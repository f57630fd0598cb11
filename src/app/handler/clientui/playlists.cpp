/*
 * Reads a subscriber's playlists from the store and converts them to the form the player app gets.
 * The free function does the work and takes a possibly null subscriber; the Account route passes
 * in the one its client guard supplied and wraps the result as a reply.
 */
#include "src/app/handler/clientui/playlists.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/account.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/clientui/requests.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {

platform::Result<PlaylistsReply> GetPlaylists(
    const interfaces::SubscriberHandlerRepository& subscribers, const interfaces::Ctx& ctx,
    const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr) return platform::Fail(ClientNotFoundInContext());
  PlaylistsReply out;
  out.playlists.SetEmpty();
  auto stored = subscribers.GetPlaylistFromSubscriber(ctx, subscriber->id);
  // A store failure is logged and still answered as a success with no playlists.
  if (!stored) {
    platform::log::Warning("playlists of subscriber {}: {}", subscriber->id.Hex(),
                           stored.error().message());
    return out;
  }
  out.playlists.reserve(stored->size());
  for (const auto& p : *stored) out.playlists.push_back(p.ToFront());
  return out;
}

Account::Reply Account::GetPlaylists(Request&, const Client& c) const {
  // The qualifier is needed because the member of the same name hides the free function.
  auto got = clientui::GetPlaylists(*d_.subscribers, common::StoreCtx(), &c.subscriber);
  if (!got) return platform::Fail(std::move(got.error()));
  return common::Ok{std::move(*got)};
}

}  // namespace clientui
