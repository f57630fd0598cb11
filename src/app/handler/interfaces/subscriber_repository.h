// The roles of collection "subscribers" (accounts and lookups, the embedded devices, playlists
// and subscription ids, the viewing history and the lists), each held by the handlers named
// with it; store::SubscriberCollection implements all of them.
//
//   SubscriberPaymentRepository   the checkout handlers
//   SubscriberRepo                the CRM handler
//   SubscriberHandlerRepository   both of the above and the account, device, playlist and
//                                 subscription operations and List: the portal, the partner
//                                 API, the player's logins, guard, sign-up and WebSocket
//   SubscriberProviderRepository  the handler role and the panel's lists
//   SubscriberFullRepository      the handler role and the viewing history: the player's state
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/record/date_time.h"
#include "lib/quenkit/types.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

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

// The checkout handlers' lookups.
class SubscriberPaymentRepository {
 public:
  virtual ~SubscriberPaymentRepository() = default;

  virtual Result<DBSubscriber> FindByID(const Ctx& ctx, const ObjectId& id) const = 0;

  // A link of any provider type with that id.
  virtual Result<DBSubscriber> FindByPaymentCustomerID(const Ctx& ctx,
                                                       std::string_view iid) const = 0;
};

// The CRM handler's own view.
class SubscriberRepo {
 public:
  virtual ~SubscriberRepo() = default;

  virtual Result<void> Delete(const Ctx& ctx, const ObjectId& id) const = 0;

  // Removes every device with that id.
  virtual Result<void> DeleteDeviceFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                  const ObjectId& device) const = 0;

  // Exact and case-sensitive.
  virtual Result<DBSubscriber> FindByEmail(const Ctx& ctx, std::string_view email) const = 0;

  // Sets exactly email, password, first_name, last_name, country, language, status, exp_date,
  // servers, max_devices_count, ilinks, phone and details (an absent phone or details as null)
  // and returns the id with the given record, not read back.
  virtual Result<DBSubscriber> Update(const Ctx& ctx, const ObjectId& id,
                                      const DBSubscriberFields& fields) const = 0;
};

class SubscriberHandlerRepository : public virtual SubscriberPaymentRepository,
                                    public virtual SubscriberRepo {
 public:
  // Stores a new subscriber. Its `ilinks` becomes exactly `links` (null when there are none);
  // the other lists are stored as arrays, so later pushes and pulls work on them. A duplicate
  // `email` or `sid` gives the database's duplicate-key error.
  virtual Result<DBSubscriber> Create(const Ctx& ctx, DBSubscriberFields fields,
                                      std::span<const IntegrationLink> links = {}) const = 0;

  // By the stored `sid`.
  virtual Result<DBSubscriber> FindBySubscriberCode(const Ctx& ctx,
                                                    std::string_view code) const = 0;

  // One link must carry both the provider type and the id.
  virtual Result<DBSubscriber> FindByIntegrationLink(const Ctx& ctx, PaymentProvider type,
                                                     std::string_view iid) const = 0;

  // The validator's error for a missing, blank or malformed address; "email already signed
  // up" when a subscriber has exactly this address; any other lookup failure unchanged.
  virtual Result<void> CheckPresentEmail(const Ctx& ctx,
                                         const std::optional<std::string>& email) const = 0;

  // Sets status 1 on the subscriber with that address.
  virtual Result<void> ActivateStatusSubscriber(const Ctx& ctx, std::string_view email) const = 0;

  // Stores the digest it is given.
  virtual Result<void> UpdatePassword(const Ctx& ctx, const ObjectId& id,
                                      std::string_view password) const = 0;

  virtual Result<void> UpdateExpTimeSubscriber(const Ctx& ctx, const ObjectId& id,
                                               platform::record::DateTime exp_date) const = 0;

  // The estimated count from the collection's metadata.
  virtual Result<std::int64_t> Count(const Ctx& ctx) const = 0;

  // No check of duplicate ids or of max_devices_count: the callers check.
  virtual Result<void> AddDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                             const DBDevice& device) const = 0;

  // Appends the device only while the subscriber holds fewer devices than its
  // max_devices_count, in one conditional update, so concurrent additions cannot pass the
  // limit; false when the limit is reached (or the subscriber is gone).
  virtual Result<bool> AddDeviceToSubscriberWithinLimit(const Ctx& ctx, const ObjectId& subscriber,
                                                        const DBDevice& device) const = 0;

  // Sets name and status of the first device with that id and returns it as stored
  // afterwards; a missing subscriber or device gives the no-document error.
  virtual Result<DBDevice> EditDeviceToSubscriber(
      const Ctx& ctx, const ObjectId& subscriber, const ObjectId& device, std::string_view name,
      brivkit_models::front::DeviceStatus status) const = 0;

  // Sets name, status, os, project and cpu_brand (absent ones as null) of the device with the
  // record's id; balance, active time, logins and dates stay.
  virtual Result<void> AddDeviceInfoToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                 const DBDevice& device) const = 0;

  // Appends to the device's logins (no cap).
  virtual Result<void> AddUserLoginForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                             const ObjectId& device,
                                             const DBDeviceLoginInfo& login) const = 0;

  // Adds to active_duration (from 0 when absent) and sets last_active, in one update.
  virtual Result<void> AddOnlineDurationForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                                  const ObjectId& device,
                                                  quenkit::DurationMsec duration,
                                                  platform::record::DateTime at) const = 0;

  // A negative amount lowers the balance, without a lower bound.
  virtual Result<void> AddBalanceForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                           const ObjectId& device,
                                           quenkit::CostType amount) const = 0;

  virtual Result<void> AddPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                               const UserPlaylist& playlist) const = 0;

  // A playlist id that is not in the list is success.
  virtual Result<void> RemovePlaylistFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                    const ObjectId& playlist) const = 0;

  // Sets name and url (not id, not select) and returns the playlist as stored afterwards; a
  // missing subscriber or playlist gives the no-document error.
  virtual Result<UserPlaylist> EditPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                        const ObjectId& playlist_id,
                                                        const UserPlaylist& playlist) const = 0;

  // The other playlists keep their flag.
  virtual Result<void> SetSlectedPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                      const ObjectId& playlist,
                                                      bool selected) const = 0;

  // In stored order; empty when the subscriber has none.
  virtual Result<std::vector<UserPlaylist>> GetPlaylistFromSubscriber(
      const Ctx& ctx, const ObjectId& subscriber) const = 0;

  // An id already present is added again.
  virtual Result<void> AddSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                       const ObjectId& subscription) const = 0;

  // Removes every equal id; an id not present is success.
  virtual Result<void> RemoveSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                          const ObjectId& subscription) const = 0;

  // Pulls the package from `servers` of every listed subscriber, in one update of many
  // documents; matching nothing is no error.
  virtual Result<void> RemoveServerFromSubscribers(const Ctx& ctx,
                                                   std::span<const ObjectId> subscribers,
                                                   const ObjectId& package) const = 0;

  // Every subscriber, in the collection's natural order.
  virtual Result<std::vector<DBSubscriber>> List(const Ctx& ctx) const = 0;
};

// The panel's lists.
class SubscriberProviderRepository : public virtual SubscriberHandlerRepository {
 public:
  // The subscribers among the ids (unknown ids skipped), in the database's order.
  virtual Result<std::vector<DBSubscriber>> ListProviderSubscribers(
      const Ctx& ctx, std::span<const ObjectId> ids) const = 0;

  // Subscribers whose email holds `search` as literal text in any letter case (every address
  // when empty) and, when `paid` is given, that hold at least one subscription id (true) or
  // none (false); sorted by _id, `skip` skipped, at most `limit` (0: no limit). A negative skip
  // or limit is "invalid input".
  virtual Result<std::vector<DBSubscriber>> ListWithFilter(const Ctx& ctx, std::string_view search,
                                                           std::optional<bool> paid,
                                                           std::int64_t skip,
                                                           std::int64_t limit) const = 0;

  // The exact number of documents ListWithFilter matches, whatever skip and limit.
  virtual Result<std::int64_t> CountWithFilter(const Ctx& ctx, std::string_view search,
                                               std::optional<bool> paid) const = 0;
};

// The viewing history: favourites, recents and resume positions.
class SubscriberFullRepository : public virtual SubscriberHandlerRepository {
 public:
  // Append the entry and keep the last kHistoryListCap entries, in one update that matches only
  // while the list holds no entry of that item id and package id: true when appended; false
  // when nothing matched (that entry exists already, or there is no such subscriber), so the
  // caller sets the field of the existing entry instead.
  virtual Result<bool> AddUserStream(const Ctx& ctx, const ObjectId& subscriber,
                                     const UserStream& entry) const = 0;

  virtual Result<bool> AddUserVod(const Ctx& ctx, const ObjectId& subscriber,
                                  const UserStream& entry) const = 0;

  virtual Result<bool> AddUserEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                      const UserStream& entry) const = 0;

  virtual Result<bool> AddUserSerial(const Ctx& ctx, const ObjectId& subscriber,
                                     const UserSerial& entry) const = 0;

  // Set one field of the first entry with that item id and package id; none (no such
  // subscriber, or no such entry, which appends may have pushed out of the capped list):
  // "subscriber with ID can't find", kind kNoDocuments.
  virtual Result<void> SetFavoriteStream(const Ctx& ctx, const ObjectId& subscriber,
                                         std::string_view id, const ObjectId& package,
                                         bool favorite) const = 0;

  virtual Result<void> SetFavoriteVod(const Ctx& ctx, const ObjectId& subscriber,
                                      std::string_view id, const ObjectId& package,
                                      bool favorite) const = 0;

  virtual Result<void> SetFavoriteEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                          std::string_view id, const ObjectId& package,
                                          bool favorite) const = 0;

  virtual Result<void> SetFavoriteSerial(const Ctx& ctx, const ObjectId& subscriber,
                                         std::string_view id, const ObjectId& package,
                                         bool favorite) const = 0;

  virtual Result<void> SetRecentStream(const Ctx& ctx, const ObjectId& subscriber,
                                       std::string_view id, const ObjectId& package,
                                       quenkit::UtcTimeMsec recent) const = 0;

  virtual Result<void> SetRecentVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                    const ObjectId& package, quenkit::UtcTimeMsec recent) const = 0;

  virtual Result<void> SetRecentEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                        std::string_view id, const ObjectId& package,
                                        quenkit::UtcTimeMsec recent) const = 0;

  virtual Result<void> SetRecentSerial(const Ctx& ctx, const ObjectId& subscriber,
                                       std::string_view id, const ObjectId& package,
                                       quenkit::UtcTimeMsec recent) const = 0;

  virtual Result<void> SetInterruptStream(const Ctx& ctx, const ObjectId& subscriber,
                                          std::string_view id, const ObjectId& package,
                                          quenkit::DurationMsec position) const = 0;

  virtual Result<void> SetInterruptVod(const Ctx& ctx, const ObjectId& subscriber,
                                       std::string_view id, const ObjectId& package,
                                       quenkit::DurationMsec position) const = 0;

  virtual Result<void> SetInterruptEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                           std::string_view id, const ObjectId& package,
                                           quenkit::DurationMsec position) const = 0;
};

}  // namespace interfaces
