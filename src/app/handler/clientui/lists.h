// The subscriber's favourite and recent channels, films and series, gathered over every
// package: the entries of the kind's saved-state list that are taken (favourite set, or a
// recent time other than 0), each read afresh from its package's media node with the saved
// state merged. Entries keep the stored order (oldest first); no sorting, no paging.
//
// An entry whose package is missing, invisible or unavailable to the subscriber is left out
// silently (it comes back once the package is available again); a node failure leaves the
// entry out with a warning, and a package store failure gives an empty list with a warning.
#pragma once

#include <vector>

#include "lib/platform/http_message/handler.h"
#include "src/app/analytics/viewer.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/interfaces/guards.h"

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

// The routes of the subscriber's shelves, behind the client guard (bound with
// ClientNotInContext): the favourite and recent lists here, the trends and recommendations of
// trends.h and the season and series view counts of series_views.h. The lists and shelves answer
// {"streams"|"vods"|"serials": [...]}, an empty list as [].
class Lists : public PlayerRoutes {
 public:
  struct Deps {
    ContentServices services;                   // packages, subscriptions, nodes
    const analytics::Viewer* viewer = nullptr;  // the view counters
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Lists(Deps d) : d_(std::move(d)) {}

  Reply GetFavoriteStreams(Request& r, const Client& c) const;
  Reply GetFavoriteVods(Request& r, const Client& c) const;
  Reply GetFavoriteSerials(Request& r, const Client& c) const;
  Reply GetRecentStreams(Request& r, const Client& c) const;
  Reply GetRecentVods(Request& r, const Client& c) const;
  Reply GetRecentSerials(Request& r, const Client& c) const;
  // trends.cpp
  Reply GetTrendingLiveStreams(Request& r, const Client& c) const;
  Reply GetTrendingVods(Request& r, const Client& c) const;
  Reply GetTrendingSerials(Request& r, const Client& c) const;
  Reply GetRecommendedLiveStreams(Request& r, const Client& c) const;
  Reply GetRecommendedVods(Request& r, const Client& c) const;
  Reply GetRecommendedSerials(Request& r, const Client& c) const;
  // series_views.cpp
  Reply GetSeasonPlaying(Request& r, const Client& c) const;
  Reply GetSerialPlaying(Request& r, const Client& c) const;

 private:
  Deps d_;
};

}  // namespace clientui
