// The subscriber's favourite and recent channels, films and series, gathered over every
// package: the entries of the kind's saved-state list that are taken (favourite set, or a
// recent time other than 0), each read afresh from its package's media node with the saved
// state merged. Entries keep the stored order (oldest first); no sorting, no paging.
//
// An entry whose package is missing, invisible or unavailable to the subscriber is left out
// silently (it comes back once the package is available again); a node failure leaves the
// entry out with a warning, and a package store failure gives an empty list with a warning.
#pragma once

#include <memory>
#include <vector>

#include "lib/platform/http_message/handler.h"
#include "src/app/handler/clientui/content.h"

namespace clientui {

enum class SavedList { kFavorite, kRecent };

std::vector<player::ChannelInfo> GetSavedStreams(const ContentServices& s, const Ctx& ctx,
                                                 const DBSubscriber& subscriber, SavedList which,
                                                 const Caller& caller);
std::vector<player::VodInfo> GetSavedVods(const ContentServices& s, const Ctx& ctx,
                                          const DBSubscriber& subscriber, SavedList which,
                                          const Caller& caller);
std::vector<player::SerialInfo> GetSavedSerials(const ContentServices& s, const Ctx& ctx,
                                                const DBSubscriber& subscriber, SavedList which,
                                                const Caller& caller);

// The GET routes over the functions above, behind the client guard (interfaces::ClientAndDevice
// in the request context; none: 500 -5001 "client not in context"). Each answers
// {"streams"|"vods"|"serials": [...]}, an empty list as []. The route table takes them with one
// call: clientui::FillListOps(deps.ops.client, clientui::MakeListHandlers(services)).
struct ListHandlers {
  platform::http::Handler GetFavoriteStreams, GetFavoriteVods, GetFavoriteSerials,
      GetRecentStreams, GetRecentVods, GetRecentSerials;
};
ListHandlers MakeListHandlers(std::shared_ptr<const ContentServices> services);

template <class Ops>
void FillListOps(Ops& ops, const ListHandlers& h) {
  ops.GetFavoriteStreams = h.GetFavoriteStreams;
  ops.GetFavoriteVods = h.GetFavoriteVods;
  ops.GetFavoriteSerials = h.GetFavoriteSerials;
  ops.GetRecentStreams = h.GetRecentStreams;
  ops.GetRecentVods = h.GetRecentVods;
  ops.GetRecentSerials = h.GetRecentSerials;
}

}  // namespace clientui
