// The searches over a subscriber's packages and the public catalogue routes (no login): public
// pages cut in memory from every visible package's whole catalogue, public searches, and the
// public seasons and episodes that the first answering node decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/handler/clientui/catalogue.h"

namespace clientui {

// Every available package's node searched for `name` (none when empty) with `limit` per
// package, in `servers` order, the saved state merged; failing nodes are left out (logged), a
// store failure gives an empty list.
std::vector<player::ChannelInfo> ClientSearchLive(const ContentServices& s, const Ctx& ctx,
                                                  const DBSubscriber& subscriber,
                                                  std::string_view name, std::int64_t limit,
                                                  const Caller& caller);
std::vector<player::VodInfo> ClientSearchVod(const ContentServices& s, const Ctx& ctx,
                                             const DBSubscriber& subscriber, std::string_view name,
                                             std::int64_t limit, const Caller& caller);
std::vector<player::SerialInfo> ClientSearchSerial(const ContentServices& s, const Ctx& ctx,
                                                   const DBSubscriber& subscriber,
                                                   std::string_view name, std::int64_t limit,
                                                   const Caller& caller);

// Every visible package in stored order, no saved state, playback addresses emptied unless
// the package is `public_sso` (series carry none). A `List` failure: lives 400 -5000 with the
// caller-safe text; films and series logged "database error: %v", 400 -5000 "Database
// operation failed".
platform::Result<std::vector<player::ChannelInfo>> SearchLive(const ContentServices& s,
                                                              const Ctx& ctx, std::string_view name,
                                                              const Caller& caller);
platform::Result<std::vector<player::VodInfo>> SearchVod(const ContentServices& s, const Ctx& ctx,
                                                         std::string_view name,
                                                         const Caller& caller);
platform::Result<std::vector<player::SerialInfo>> SearchSerial(const ContentServices& s,
                                                               const Ctx& ctx,
                                                               std::string_view name,
                                                               const Caller& caller);

// The public page's numbers: absent or not a number 0, out of range the nearest bound; a
// negative offset 0.
std::int64_t ParsePublicNumber(std::optional<std::string_view> text);

// A window over every visible package's whole catalogue; `version` = `now_ms`. A `List`
// failure answers 500 -5001 "failed to fetch packages".
platform::Result<PaginateLiveStreams> PublicPaginateLives(const ContentServices& s, const Ctx& ctx,
                                                          std::int64_t offset, std::int64_t limit,
                                                          const Caller& caller,
                                                          std::int64_t now_ms);
platform::Result<PaginateVods> PublicPaginateVods(const ContentServices& s, const Ctx& ctx,
                                                  std::int64_t offset, std::int64_t limit,
                                                  const Caller& caller, std::int64_t now_ms);
platform::Result<PaginateSerials> PublicPaginateSerials(const ContentServices& s, const Ctx& ctx,
                                                        std::int64_t offset, std::int64_t limit,
                                                        const Caller& caller, std::int64_t now_ms);

// The first visible package whose node answers decides (even with an empty list); a `List`
// failure or no answer gives an empty list. Episodes lose their addresses unless the deciding
// package is `public_sso`.
std::vector<player::SeasonInfo> PublicGetSerialSeasons(const ContentServices& s, const Ctx& ctx,
                                                       std::string_view sid, const Caller& caller);
std::vector<player::VodInfo> PublicGetSeasonEpisodes(const ContentServices& s, const Ctx& ctx,
                                                     std::string_view sid, const Caller& caller);

}  // namespace clientui
