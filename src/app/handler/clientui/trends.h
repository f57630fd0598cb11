// Ready-made shelves over every package the subscriber may watch (in `servers` order):
// trending channels, films and series ranked by the in-memory view counters (at most 10 per
// package, then the whole list by count, highest first), and recommendations (the first 10
// visible items of every package, shuffled on each request). Items are read afresh from the
// packages' media nodes and carry the subscriber's saved state.
//
// A package store failure gives an empty list, a node failure drops only what that request
// would have given; both are logged as warnings and the answer is still a success.
#pragma once

#include <vector>

#include "lib/platform/http_message/handler.h"
#include "src/app/analytics/viewer.h"
#include "src/app/handler/clientui/content.h"

namespace clientui {

// The most items one package contributes to a trend list.
inline constexpr std::size_t kTrendsPerPackage = 10;
// The page asked of every package for the recommendations.
inline constexpr std::int64_t kRecommendedPerPackage = 10;

std::vector<player::ChannelInfo> GetTrendingLiveStreams(const ContentServices& s,
                                                        const analytics::Viewer& viewer,
                                                        const Ctx& ctx,
                                                        const DBSubscriber& subscriber,
                                                        const Caller& caller);
std::vector<player::VodInfo> GetTrendingVods(const ContentServices& s,
                                             const analytics::Viewer& viewer, const Ctx& ctx,
                                             const DBSubscriber& subscriber, const Caller& caller);
// A series counts the views of every episode of every season the node lists for it; series
// without views are left out.
std::vector<player::SerialInfo> GetTrendingSerials(const ContentServices& s,
                                                   const analytics::Viewer& viewer, const Ctx& ctx,
                                                   const DBSubscriber& subscriber,
                                                   const Caller& caller);

std::vector<player::ChannelInfo> GetRecommendedLiveStreams(const ContentServices& s, const Ctx& ctx,
                                                           const DBSubscriber& subscriber,
                                                           const Caller& caller);
std::vector<player::VodInfo> GetRecommendedVods(const ContentServices& s, const Ctx& ctx,
                                                const DBSubscriber& subscriber,
                                                const Caller& caller);
std::vector<player::SerialInfo> GetRecommendedSerials(const ContentServices& s, const Ctx& ctx,
                                                      const DBSubscriber& subscriber,
                                                      const Caller& caller);

}  // namespace clientui
