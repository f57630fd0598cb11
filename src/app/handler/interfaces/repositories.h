// The repository roles handlers hold, one per collection of the database, so a handler test
// can give a handler an in-memory fake of a role. The store (src/app/store) implements them
// over MongoDB; the error rules are those of src/app/store/store.h: "invalid input" from a
// repository without a database, the driver's no-document error ("mongo: no documents in
// result", kind kNoDocuments) for a lookup that finds nothing, business errors for an update
// or delete that matches nothing, and every database error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/broadcast.h"
#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/provider.h"
#include "lib/brivkit_models/segment.h"
#include "lib/brivkit_models/snapshot.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/date_time.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace interfaces {

namespace rec = platform::record;

// The caller's deadline, taken first by every operation.
using Ctx = platform::Deadline;

using brivkit_models::BroadcastHistory;
using brivkit_models::BroadcastLink;
using brivkit_models::BroadcastStats;
using brivkit_models::BroadcastTracking;
using brivkit_models::DBCheckPoint;
using brivkit_models::DBDevice;
using brivkit_models::DBDeviceLoginInfo;
using brivkit_models::DBPackage;
using brivkit_models::DBPackageFields;
using brivkit_models::DBProvider;
using brivkit_models::DBProviderFields;
using brivkit_models::DBSubDeviceLink;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscriberFields;
using brivkit_models::DBSubscription;
using brivkit_models::DBSubscriptionFields;
using brivkit_models::IntegrationLink;
using brivkit_models::PaymentProvider;
using brivkit_models::Segment;
using brivkit_models::SnapshotDB;
using brivkit_models::UserPlaylist;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
using platform::ObjectId;
using platform::Result;

// Collection "subscribers": accounts and lookups, the embedded devices, playlists and subscription
// ids, the viewing history and the lists.
class SubscriberRepository {
 public:
  virtual ~SubscriberRepository() = default;

  // ---- Accounts and lookups ----

  // Stores a new subscriber. Its `ilinks` becomes exactly `links` (null when there are none);
  // the other lists are stored as arrays, so later pushes and pulls work on them. A duplicate
  // `email` or `sid` gives the database's duplicate-key error.
  virtual Result<DBSubscriber> Create(const Ctx& ctx, DBSubscriberFields fields,
                                      std::span<const IntegrationLink> links = {}) const = 0;
  // Sets exactly email, password, first_name, last_name, country, language, status, exp_date,
  // servers, max_devices_count, ilinks, phone and details (an absent phone or details as null)
  // and returns the id with the given record, not read back.
  virtual Result<DBSubscriber> Update(const Ctx& ctx, const ObjectId& id,
                                      const DBSubscriberFields& fields) const = 0;
  virtual Result<void> Delete(const Ctx& ctx, const ObjectId& id) const = 0;

  virtual Result<DBSubscriber> FindByID(const Ctx& ctx, const ObjectId& id) const = 0;
  // Exact and case-sensitive.
  virtual Result<DBSubscriber> FindByEmail(const Ctx& ctx, std::string_view email) const = 0;
  // By the stored `sid`.
  virtual Result<DBSubscriber> FindBySubscriberCode(const Ctx& ctx,
                                                    std::string_view code) const = 0;
  // One link must carry both the provider type and the id.
  virtual Result<DBSubscriber> FindByIntegrationLink(const Ctx& ctx, PaymentProvider type,
                                                     std::string_view iid) const = 0;
  // A link of any provider type with that id.
  virtual Result<DBSubscriber> FindByPaymentCustomerID(const Ctx& ctx,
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

  // ---- Devices, playlists and subscriptions ----

  // No check of duplicate ids or of max_devices_count: the callers check.
  virtual Result<void> AddDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                             const DBDevice& device) const = 0;
  // Appends the device only while the subscriber holds fewer devices than its
  // max_devices_count, in one conditional update, so concurrent additions cannot pass the
  // limit; false when the limit is reached (or the subscriber is gone).
  virtual Result<bool> AddDeviceToSubscriberWithinLimit(const Ctx& ctx, const ObjectId& subscriber,
                                                        const DBDevice& device) const = 0;
  // Removes every device with that id.
  virtual Result<void> DeleteDeviceFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                  const ObjectId& device) const = 0;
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

  // ---- Viewing history ----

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

  // ---- Lists ----

  // Every subscriber, in the collection's natural order.
  virtual Result<std::vector<DBSubscriber>> List(const Ctx& ctx) const = 0;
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

// Collection "providers": the panel accounts, who owns a subscriber or a reseller, and the three
// lists of a provider.
class ProviderRepository {
 public:
  virtual ~ProviderRepository() = default;

  // Every provider, in the collection's natural order.
  virtual platform::Result<std::vector<DBProvider>> List(const Ctx& ctx) const = 0;
  // Inserts the fields (the lists as arrays, [] when empty) and returns them with the new id.
  virtual platform::Result<DBProvider> Create(const Ctx& ctx,
                                              const DBProviderFields& fields) const = 0;
  // Sets exactly email, password, first_name, last_name, country, language, credits, status
  // and type; created_date and the three lists stay as stored. Returns the id with the given
  // fields, not read back.
  virtual platform::Result<DBProvider> Update(const Ctx& ctx, const platform::ObjectId& id,
                                              const DBProviderFields& fields) const = 0;
  // Children and subscribers of the deleted provider are left as they are.
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const = 0;
  // The estimated count from the collection's metadata.
  virtual platform::Result<std::int64_t> Count(const Ctx& ctx) const = 0;

  // Exact and case-sensitive.
  virtual platform::Result<DBProvider> FindByEmail(const Ctx& ctx,
                                                   std::string_view email) const = 0;
  virtual platform::Result<DBProvider> FindByID(const Ctx& ctx,
                                                const platform::ObjectId& id) const = 0;
  // The validator's error for a missing or malformed address; "email already signed up" when a
  // provider has exactly this address; any other lookup failure unchanged (as the subscriber
  // repository does: an outage is not a taken address).
  virtual platform::Result<void> CheckPresentEmail(
      const Ctx& ctx, const std::optional<std::string>& email) const = 0;

  // The e-mail of the provider that lists the subscriber, or nothing: also without a handle and
  // when the lookup fails (a database failure is logged at error level).
  virtual std::optional<std::string> FindSubscriberOwner(
      const Ctx& ctx, const platform::ObjectId& subscriber) const = 0;
  // Subscriber id -> owner's e-mail, in one query; subscribers without an owner are absent and a
  // subscriber listed by several providers maps to the one read last. An empty list gives an
  // empty map without a query.
  virtual platform::Result<std::unordered_map<platform::ObjectId, std::string>>
  FindSubscriberOwners(const Ctx& ctx, std::span<const platform::ObjectId> subscribers) const = 0;
  // The provider whose `subscribers` holds the id.
  virtual platform::Result<DBProvider> FindBySubscriberID(
      const Ctx& ctx, const platform::ObjectId& subscriber) const = 0;
  // The parent: the provider whose `providers` holds the child's id.
  virtual platform::Result<DBProvider> FindByProviderID(const Ctx& ctx,
                                                        const platform::ObjectId& child) const = 0;

  // Appends (no duplicate test) / removes every equal id.
  virtual platform::Result<void> AddSubscriber(const Ctx& ctx, std::string_view owner_email,
                                               const platform::ObjectId& subscriber) const = 0;
  virtual platform::Result<void> RemoveSubscriber(const Ctx& ctx, std::string_view owner_email,
                                                  const platform::ObjectId& subscriber) const = 0;
  // Reads the child first (its error, the no-document one included, is returned); an
  // administrator child is never linked and that is success.
  virtual platform::Result<void> AddProvider(const Ctx& ctx, std::string_view owner_email,
                                             const platform::ObjectId& child) const = 0;
  virtual platform::Result<void> RemoveProvider(const Ctx& ctx, std::string_view owner_email,
                                                const platform::ObjectId& child) const = 0;
  // Appends at the end (the panel trims the oldest) / removes every point equal in all fields.
  virtual platform::Result<void> AddCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                               const DBCheckPoint& point) const = 0;
  virtual platform::Result<void> RemoveCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                                  const DBCheckPoint& point) const = 0;
};

// Collection "packages".
class PackageRepository {
 public:
  virtual ~PackageRepository() = default;

  // Every package, in the collection's natural order; a document that does not decode ends the
  // read with its error.
  virtual platform::Result<std::vector<DBPackage>> List(const Ctx& ctx) const = 0;
  // The estimated count from the collection's metadata.
  virtual platform::Result<std::int64_t> Count(const Ctx& ctx) const = 0;
  virtual platform::Result<DBPackage> FindByID(const Ctx& ctx,
                                               const platform::ObjectId& id) const = 0;
  // The first package with a price entry whose `pid` is the id.
  virtual platform::Result<DBPackage> FindByPaymentPackageID(const Ctx& ctx,
                                                             std::string_view pid) const = 0;
  // Inserts the fields (`prices` left out when empty, `location` when absent) and returns them
  // with the new id.
  virtual platform::Result<DBPackage> Create(const Ctx& ctx,
                                             const DBPackageFields& fields) const = 0;
  // Sets name, host, visible, description, background_url, local, available_on_signup,
  // public_sso, tags, location and prices, each as a whole: no prices and no location are
  // stored as null. created_date stays. Returns the id with the given fields, not read back.
  virtual platform::Result<DBPackage> Update(const Ctx& ctx, const platform::ObjectId& id,
                                             const DBPackageFields& fields) const = 0;
  // Subscribers and subscriptions of the package are not touched.
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const = 0;
  // Package id -> package for the ids that have one, in one query; an empty list (or no
  // handle) gives an empty map without a query. A document that does not decode is logged at
  // warning level and left out; a cursor failure is the error.
  virtual platform::Result<std::unordered_map<platform::ObjectId, DBPackage>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const = 0;
};

// Collection "subscriptions": one document per paid package of a subscriber.
class SubscriptionRepository {
 public:
  virtual ~SubscriptionRepository() = default;

  virtual platform::Result<DBSubscription> Create(const Ctx& ctx,
                                                  const DBSubscriptionFields& fields) const = 0;
  // The id is not taken out of the subscriber's list here.
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& id) const = 0;
  // The subscriptions among the ids (unknown ids missing), in the database's order.
  virtual platform::Result<std::vector<DBSubscription>> FindByIDs(
      const Ctx& ctx, std::span<const platform::ObjectId> ids) const = 0;
  // The first of the ids whose subscription is for the package.
  virtual platform::Result<DBSubscription> FindByIDsWithPackage(
      const Ctx& ctx, std::span<const platform::ObjectId> ids,
      const platform::ObjectId& package) const = 0;
  // As FindByIDsWithPackage, every failure turned into nothing: no paid subscription. A
  // database failure is logged at error level.
  virtual std::optional<DBSubscription> FindSubscription(
      const Ctx& ctx, std::span<const platform::ObjectId> ids,
      const platform::ObjectId& package) const = 0;
  // By the payment provider's subscription or purchase id.
  virtual platform::Result<DBSubscription> FindByPaymentID(const Ctx& ctx,
                                                           std::string_view payment) const = 0;
  virtual platform::Result<DBSubscription> GetSubscriptionByIDWithPackage(
      const Ctx& ctx, const platform::ObjectId& id, const platform::ObjectId& package) const = 0;
};

// Collection "snapshots" and their files: the daily usage snapshots.
class SnapshotRepository {
 public:
  virtual ~SnapshotRepository() = default;

  // Stores a snapshot of the arguments made now, with the machine sample converted to its
  // stored form.
  virtual platform::Result<void> Create(const Ctx& ctx, std::int64_t allocated_users,
                                        std::int64_t active_users, std::int64_t devices_count,
                                        rec::List<DBSubDeviceLink> paid_devices,
                                        rec::List<DBSubDeviceLink> free_devices,
                                        std::int64_t allocated_devices,
                                        const quenkit::HttpMachine& machine) const = 0;
  // Stores the snapshot as given: file first, then its summary.
  virtual platform::Result<void> CreateWithGridFS(const Ctx& ctx,
                                                  const SnapshotDB& snapshot) const = 0;

  // Snapshots made from `from` to `to`, both inclusive, oldest first, each loaded from its file.
  virtual platform::Result<std::vector<SnapshotDB>> InRange(const Ctx& ctx, rec::DateTime from,
                                                            rec::DateTime to) const = 0;
  // Every snapshot, oldest first.
  virtual platform::Result<std::vector<SnapshotDB>> List(const Ctx& ctx) const = 0;
  // The estimated count of summaries.
  virtual platform::Result<std::int64_t> Count(const Ctx& ctx) const = 0;
  // The newest summary's creation time; nothing (and no error) when there is none.
  virtual platform::Result<std::optional<rec::DateTime>> GetLastSnapshotTime(
      const Ctx& ctx) const = 0;
};

// Collection "broadcast_history", "broadcast_tracking" and "broadcast_links": every tracked e-mail.
class BroadcastRepository {
 public:
  virtual ~BroadcastRepository() = default;

  // Sets sent_at to now, inserts, and returns the record with its id.
  virtual platform::Result<BroadcastHistory> CreateHistory(const Ctx& ctx,
                                                           BroadcastHistory record) const = 0;
  // Newest first; skip and limit as given (limit 0: no limit).
  virtual platform::Result<std::vector<BroadcastHistory>> ListHistory(
      const Ctx& ctx, const platform::ObjectId& provider, std::int64_t skip,
      std::int64_t limit) const = 0;
  // Of every provider, newest first.
  virtual platform::Result<std::vector<BroadcastHistory>> ListHistoryByType(
      const Ctx& ctx, std::string_view type, std::int64_t skip, std::int64_t limit) const = 0;

  virtual platform::Result<BroadcastTracking> CreateTracking(const Ctx& ctx,
                                                             BroadcastTracking record) const = 0;
  // Gives each record with a zero id a new one and all one common sent_at, written into the
  // caller's records, then inserts them in one ordered batch. An empty list writes nothing.
  virtual platform::Result<void> CreateTrackingBulk(const Ctx& ctx,
                                                    std::span<BroadcastTracking> records) const = 0;
  // In the database's order.
  virtual platform::Result<std::vector<BroadcastTracking>> ListTrackingByBroadcast(
      const Ctx& ctx, const platform::ObjectId& broadcast) const = 0;
  // open_count + 1, opened_at kept at the earliest open; an unknown id is no error.
  virtual platform::Result<void> RecordOpen(const Ctx& ctx,
                                            const platform::ObjectId& tracking_id) const = 0;
  // click_count + 1; an unknown id is no error.
  virtual platform::Result<void> RecordClick(const Ctx& ctx,
                                             const platform::ObjectId& tracking_id) const = 0;
  // Computed by the database in one aggregation.
  virtual platform::Result<BroadcastStats> GetStats(const Ctx& ctx,
                                                    const platform::ObjectId& broadcast) const = 0;

  // One link per URL, link_index = its position; one ordered batch. An empty list writes
  // nothing.
  virtual platform::Result<void> SaveLinks(const Ctx& ctx, const platform::ObjectId& tracking_id,
                                           std::span<const std::string> urls) const = 0;
  // The records as given (zero ids generated by the database, not reported back).
  virtual platform::Result<void> SaveLinksBulk(const Ctx& ctx,
                                               std::span<const BroadcastLink> links) const = 0;
  virtual platform::Result<std::string> GetLinkURL(const Ctx& ctx,
                                                   const platform::ObjectId& tracking_id,
                                                   std::int64_t link_index) const = 0;
};

// Collection "segments": named groups of subscribers of one provider.
class SegmentRepository {
 public:
  virtual ~SegmentRepository() = default;

  // The provider's segments, newest first; skip and limit as given (limit 0: no limit).
  virtual platform::Result<std::vector<Segment>> List(const Ctx& ctx,
                                                      const platform::ObjectId& provider,
                                                      std::int64_t skip,
                                                      std::int64_t limit) const = 0;
  virtual platform::Result<Segment> FindByID(const Ctx& ctx, const platform::ObjectId& provider,
                                             const platform::ObjectId& segment) const = 0;
  // Stores the segment with subscriber_count = the number of its ids (duplicates included) and
  // created_at = now, and returns it with its id. updated_at is not touched.
  virtual platform::Result<Segment> Create(const Ctx& ctx, Segment segment) const = 0;
  // Sets updated_at = now and each given field (an empty description is stored as such).
  virtual platform::Result<Segment> Update(const Ctx& ctx, const platform::ObjectId& provider,
                                           const platform::ObjectId& segment,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& description) const = 0;
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& provider,
                                        const platform::ObjectId& segment) const = 0;
  // The stored members (missing or null counting as none) joined with / without the ids as a
  // set, in the database's set order, the count recomputed and updated_at = now, in one
  // update. An empty id list changes nothing and only reads the segment.
  virtual platform::Result<Segment> AddMembers(
      const Ctx& ctx, const platform::ObjectId& provider, const platform::ObjectId& segment,
      std::span<const platform::ObjectId> subscribers) const = 0;
  virtual platform::Result<Segment> RemoveMembers(
      const Ctx& ctx, const platform::ObjectId& provider, const platform::ObjectId& segment,
      std::span<const platform::ObjectId> subscribers) const = 0;
};

}  // namespace interfaces
