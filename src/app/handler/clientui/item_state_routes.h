// The writes of a subscriber's saved item state: the favourite and recent setters of channels,
// films, episodes and serials, and the resume positions of channels, films and episodes.
//
// Each write is one store round trip: the entry is looked up in the subscriber record the guard
// loaded for this request, then either the one conditional update of that entry (addressed by
// item id and package id, so the same item under two packages keeps two entries) or the one
// capped append of a new entry. Nothing is read back.
//
// The setters do not check the package or the item: any (package, item) pair is recorded and
// the lists filter on reading.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/subscriber_repository.h"

namespace clientui {

using brivkit_models::DBDevice;
using brivkit_models::DBSubscriber;
using interfaces::Ctx;

enum class ItemKind { kStream, kVod, kEpisode, kSerial };

// The path parameter naming the item of the kind: "sid" (channels, serials), "vid", "eid".
std::string_view ItemParamName(ItemKind kind);

// Request bodies: one required key each, null counting as missing ("<key> can't be empty"); a
// value of another JSON type (a fraction for the integers) fails too.
struct FavoriteRequest {
  std::optional<bool> favorite;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&FavoriteRequest::favorite, "favorite"));
  static platform::Result<FavoriteRequest> DecodeJson(const boost::json::value& v);
};
struct RecentRequest {
  std::optional<quenkit::UtcTimeMsec> recent;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&RecentRequest::recent, "recent"));
  static platform::Result<RecentRequest> DecodeJson(const boost::json::value& v);
};
struct InterruptRequest {
  std::optional<quenkit::DurationMsec> interrupt;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&InterruptRequest::interrupt, "interrupt"));
  static platform::Result<InterruptRequest> DecodeJson(const boost::json::value& v);
};

struct ItemRoute {
  std::string id;
  platform::ObjectId pid;
};

// In this order: empty pid 400 -5008 "bad query parameters pid not exists"; not 24 hex
// characters 400 -5005 "Validation failed"; empty item 400 -5008 "bad query parameters <name>
// not exists".
platform::Result<ItemRoute> ExtractPackageAndStreamID(std::string_view pid,
                                                      std::string_view item_name,
                                                      std::string_view item);

struct ItemStateServices {
  const interfaces::SubscriberFullRepository* subscribers = nullptr;
  // Ends the device's watching-now mark in the client WebSocket registry (device id as 24
  // lower-case hex); fails when the device holds no connection. Unset: there is no registry.
  std::function<platform::Result<void>(std::string_view device)> clear_watching_now;
};

// The setters. No subscriber: 500 -5001 with the caller-safe text (the internal error "client
// not found in context" is logged); then the route values; an undecodable body is logged
// "parse error: %v" and answers 400 -5005 "Failed to parse request"; a store failure is logged
// "database error: %v" and answers 500 -5001 "Database operation failed".
platform::Result<void> SetFavorite(const ItemStateServices& s, const Ctx& ctx,
                                   const DBSubscriber* subscriber, ItemKind kind,
                                   std::string_view pid, std::string_view item,
                                   std::string_view body);
platform::Result<void> SetRecent(const ItemStateServices& s, const Ctx& ctx,
                                 const DBSubscriber* subscriber, ItemKind kind,
                                 std::string_view pid, std::string_view item,
                                 std::string_view body);

// A resume position (not for serials: refused as a programming error). No subscriber 500 -5001
// "client not in context", no device 500 -5001 "device not in context", then as the setters.
// After the write the device's watching-now mark is cleared; a failure there is logged
// "failed to clear watching now for device %s: %v" and the write still succeeds.
platform::Result<void> SetInterrupt(const ItemStateServices& s, const Ctx& ctx,
                                    const DBSubscriber* subscriber, const DBDevice* device,
                                    ItemKind kind, std::string_view pid, std::string_view item,
                                    std::string_view body);

// The routes over the functions above, behind the client guard, given the subscriber and device
// it left in the request context. Setters answer `data` null (no record in the context:
// ClientNotFoundInContext), resume positions `data` true (ClientNotInContext).
class ItemState : public PlayerRoutes {
 public:
  using Deps = ItemStateServices;  // subscribers is required
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit ItemState(Deps d) : d_(std::move(d)) {}

  Reply SetFavoriteStream(Request& r, const Client& c) const;
  Reply SetFavoriteVod(Request& r, const Client& c) const;
  Reply SetFavoriteEpisode(Request& r, const Client& c) const;
  Reply SetFavoriteSerial(Request& r, const Client& c) const;
  Reply SetRecentStream(Request& r, const Client& c) const;
  Reply SetRecentVod(Request& r, const Client& c) const;
  Reply SetRecentEpisode(Request& r, const Client& c) const;
  Reply SetRecentSerial(Request& r, const Client& c) const;
  Reply StreamInterrupt(Request& r, const Client& c) const;
  Reply VodInterrupt(Request& r, const Client& c) const;
  Reply EpisodeInterrupt(Request& r, const Client& c) const;

 private:
  Reply Favorite(ItemKind kind, Request& r, const Client& c) const;
  Reply Recent(ItemKind kind, Request& r, const Client& c) const;
  Reply Interrupt(ItemKind kind, Request& r, const Client& c) const;
  Deps d_;
};

}  // namespace clientui
