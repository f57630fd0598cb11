// The repository of collection "subscribers": accounts and lookups, the embedded devices,
// playlists and subscription ids, the viewing history and the lists.
//
// Each operation is one database command (EditDeviceToSubscriber and EditPlaylistToSubscriber:
// one find-and-modify), without cache, lock, transaction or upsert. The error rules are those
// of store.h: "invalid input" without a handle; a lookup that finds nothing gives the driver's
// no-document error; an update or delete that matches nothing gives the business error
// "subscriber with ID can't find" (DeleteDeviceFromSubscriber: "device with ID can't find"
// when the subscriber exists but holds no such device); a matched document the update did not
// change is success; every database error is returned unchanged.
//
// History entries are addressed by item id and package id together (the player keeps one
// entry per item and package, so the item id alone could name another package's entry); the
// positional update changes the first entry with both.
//
// Filtered pages are sorted by _id, so pages neither repeat nor skip documents.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/date_time.h"
#include "lib/quenkit/types.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

using brivkit_models::DBDevice;
using brivkit_models::DBDeviceLoginInfo;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscriberFields;
using brivkit_models::IntegrationLink;
using brivkit_models::PaymentProvider;
using brivkit_models::UserPlaylist;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
using platform::ObjectId;
using platform::Result;

// History lists are cut to their most recently added members at every addition.
inline constexpr std::int64_t kHistoryListCap = 50;

class SubscriberCollection {
 public:
  SubscriberCollection() = default;  // no handle: every operation answers "invalid input"
  explicit SubscriberCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // ---- Accounts and lookups ----

  // Stores a new subscriber. Its `ilinks` becomes exactly `links` (null when there are none);
  // the other lists are stored as arrays, so later pushes and pulls work on them. A duplicate
  // `email` or `sid` gives the database's duplicate-key error.
  Result<DBSubscriber> Create(const Ctx& ctx, DBSubscriberFields fields,
                              std::span<const IntegrationLink> links = {}) const;
  // Sets exactly email, password, first_name, last_name, country, language, status, exp_date,
  // servers, max_devices_count, ilinks, phone and details (an absent phone or details as null)
  // and returns the id with the given record, not read back.
  Result<DBSubscriber> Update(const Ctx& ctx, const ObjectId& id,
                              const DBSubscriberFields& fields) const;
  Result<void> Delete(const Ctx& ctx, const ObjectId& id) const;

  Result<DBSubscriber> FindByID(const Ctx& ctx, const ObjectId& id) const;
  // Exact and case-sensitive.
  Result<DBSubscriber> FindByEmail(const Ctx& ctx, std::string_view email) const;
  // By the stored `sid`.
  Result<DBSubscriber> FindBySubscriberCode(const Ctx& ctx, std::string_view code) const;
  // One link must carry both the provider type and the id.
  Result<DBSubscriber> FindByIntegrationLink(const Ctx& ctx, PaymentProvider type,
                                             std::string_view iid) const;
  // A link of any provider type with that id.
  Result<DBSubscriber> FindByPaymentCustomerID(const Ctx& ctx, std::string_view iid) const;

  // The validator's error for a missing, blank or malformed address; "email already signed
  // up" when a subscriber has exactly this address; any other lookup failure unchanged.
  Result<void> CheckPresentEmail(const Ctx& ctx, const std::optional<std::string>& email) const;
  // Sets status 1 on the subscriber with that address.
  Result<void> ActivateStatusSubscriber(const Ctx& ctx, std::string_view email) const;
  // Stores the digest it is given.
  Result<void> UpdatePassword(const Ctx& ctx, const ObjectId& id, std::string_view password) const;
  Result<void> UpdateExpTimeSubscriber(const Ctx& ctx, const ObjectId& id,
                                       platform::record::DateTime exp_date) const;
  // The estimated count from the collection's metadata.
  Result<std::int64_t> Count(const Ctx& ctx) const;

  // ---- Devices, playlists and subscriptions ----

  // No check of duplicate ids or of max_devices_count: the callers check.
  Result<void> AddDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                     const DBDevice& device) const;
  // Removes every device with that id.
  Result<void> DeleteDeviceFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                          const ObjectId& device) const;
  // Sets name and status of the first device with that id and returns it as stored
  // afterwards; a missing subscriber or device gives the no-document error.
  Result<DBDevice> EditDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                          const ObjectId& device, std::string_view name,
                                          brivkit_models::front::DeviceStatus status) const;
  // Sets name, status, os, project and cpu_brand (absent ones as null) of the device with the
  // record's id; balance, active time, logins and dates stay.
  Result<void> AddDeviceInfoToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                         const DBDevice& device) const;
  // Appends to the device's logins (no cap).
  Result<void> AddUserLoginForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                     const ObjectId& device, const DBDeviceLoginInfo& login) const;
  // Adds to active_duration (from 0 when absent) and sets last_active, in one update.
  Result<void> AddOnlineDurationForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                          const ObjectId& device, quenkit::DurationMsec duration,
                                          platform::record::DateTime at) const;
  // A negative amount lowers the balance, without a lower bound.
  Result<void> AddBalanceForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                   const ObjectId& device, quenkit::CostType amount) const;

  Result<void> AddPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                       const UserPlaylist& playlist) const;
  // A playlist id that is not in the list is success.
  Result<void> RemovePlaylistFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                            const ObjectId& playlist) const;
  // Sets name and url (not id, not select) and returns the playlist as stored afterwards; a
  // missing subscriber or playlist gives the no-document error.
  Result<UserPlaylist> EditPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                const ObjectId& playlist_id,
                                                const UserPlaylist& playlist) const;
  // The other playlists keep their flag.
  Result<void> SetSlectedPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                              const ObjectId& playlist, bool selected) const;
  // In stored order; empty when the subscriber has none.
  Result<std::vector<UserPlaylist>> GetPlaylistFromSubscriber(const Ctx& ctx,
                                                              const ObjectId& subscriber) const;

  // An id already present is added again.
  Result<void> AddSubscription(const Ctx& ctx, const ObjectId& subscriber,
                               const ObjectId& subscription) const;
  // Removes every equal id; an id not present is success.
  Result<void> RemoveSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                  const ObjectId& subscription) const;
  // Pulls the package from `servers` of every listed subscriber, in one update of many
  // documents; matching nothing is no error.
  Result<void> RemoveServerFromSubscribers(const Ctx& ctx, std::span<const ObjectId> subscribers,
                                           const ObjectId& package) const;

  // ---- Viewing history ----

  // Append the entry and keep the last kHistoryListCap entries, in one update.
  Result<void> AddUserStream(const Ctx& ctx, const ObjectId& subscriber,
                             const UserStream& entry) const;
  Result<void> AddUserVod(const Ctx& ctx, const ObjectId& subscriber,
                          const UserStream& entry) const;
  Result<void> AddUserEpisode(const Ctx& ctx, const ObjectId& subscriber,
                              const UserStream& entry) const;
  Result<void> AddUserSerial(const Ctx& ctx, const ObjectId& subscriber,
                             const UserSerial& entry) const;

  // Set one field of the first entry with that item id and package id; none:
  // "subscriber with ID can't find".
  Result<void> SetFavoriteStream(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                 const ObjectId& package, bool favorite) const;
  Result<void> SetFavoriteVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                              const ObjectId& package, bool favorite) const;
  Result<void> SetFavoriteEpisode(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                  const ObjectId& package, bool favorite) const;
  Result<void> SetFavoriteSerial(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                 const ObjectId& package, bool favorite) const;
  Result<void> SetRecentStream(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                               const ObjectId& package, quenkit::UtcTimeMsec recent) const;
  Result<void> SetRecentVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                            const ObjectId& package, quenkit::UtcTimeMsec recent) const;
  Result<void> SetRecentEpisode(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                const ObjectId& package, quenkit::UtcTimeMsec recent) const;
  Result<void> SetRecentSerial(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                               const ObjectId& package, quenkit::UtcTimeMsec recent) const;
  Result<void> SetInterruptStream(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                  const ObjectId& package, quenkit::DurationMsec position) const;
  Result<void> SetInterruptVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                               const ObjectId& package, quenkit::DurationMsec position) const;
  Result<void> SetInterruptEpisode(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                   const ObjectId& package, quenkit::DurationMsec position) const;

  // ---- Lists ----

  // Every subscriber, in the collection's natural order.
  Result<std::vector<DBSubscriber>> List(const Ctx& ctx) const;
  // The subscribers among the ids (unknown ids skipped), in the database's order.
  Result<std::vector<DBSubscriber>> ListProviderSubscribers(const Ctx& ctx,
                                                            std::span<const ObjectId> ids) const;
  // Subscribers whose email holds `search` as literal text in any letter case (every address
  // when empty) and, when `paid` is given, that hold at least one subscription id (true) or
  // none (false); sorted by _id, `skip` skipped, at most `limit` (0: no limit). A negative skip
  // or limit is "invalid input".
  Result<std::vector<DBSubscriber>> ListWithFilter(const Ctx& ctx, std::string_view search,
                                                   std::optional<bool> paid, std::int64_t skip,
                                                   std::int64_t limit) const;
  // The exact number of documents ListWithFilter matches, whatever skip and limit.
  Result<std::int64_t> CountWithFilter(const Ctx& ctx, std::string_view search,
                                       std::optional<bool> paid) const;

  // The handle of collection "subscribers"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
