// The repository of collection "subscribers": accounts and lookups, the embedded devices,
// playlists and subscription ids, the viewing history and the lists.
//
// Each operation is one database command (EditDeviceToSubscriber and EditPlaylistToSubscriber:
// one find-and-modify), without cache, lock, transaction or upsert. The error rules are those
// of store.h: "invalid input" without a handle; a lookup that finds nothing gives the driver's
// no-document error; an update or delete that matches nothing gives the business error
// "subscriber with ID can't find" (DeleteDeviceFromSubscriber: "device with ID can't find"
// when the subscriber exists but holds no such device); a matched document the update did not
// change is success; every database error is returned unchanged. The history appends answer
// whether they appended (they match only while no entry of that item and package exists).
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
#include "src/app/handler/interfaces/credits.h"
#include "src/app/handler/interfaces/snapshot_repository.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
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

// History lists are cut to their most recently added members at every addition.
inline constexpr std::int64_t kHistoryListCap = 50;

class SubscriberCollection final : public interfaces::SubscriberProviderRepository,
                                   public interfaces::SubscriberFullRepository,
                                   public interfaces::SubscriberCreditRepository,
                                   public interfaces::SnapshotSubscriberReader {
 public:
  SubscriberCollection() = default;  // no handle: every operation answers "invalid input"
  explicit SubscriberCollection(platform::mongo::Collection collection)
      : repo_(std::move(collection)) {}

  // What each operation does: the roles of interfaces/subscriber_repository.h.
  // ---- Accounts and lookups ----

  Result<DBSubscriber> Create(const Ctx& ctx, DBSubscriberFields fields,
                              std::span<const IntegrationLink> links = {}) const override;
  Result<DBSubscriber> Update(const Ctx& ctx, const ObjectId& id,
                              const DBSubscriberFields& fields) const override;
  Result<void> Delete(const Ctx& ctx, const ObjectId& id) const override;

  Result<DBSubscriber> FindByID(const Ctx& ctx, const ObjectId& id) const override;
  Result<DBSubscriber> FindByEmail(const Ctx& ctx, std::string_view email) const override;
  Result<DBSubscriber> FindBySubscriberCode(const Ctx& ctx, std::string_view code) const override;
  Result<DBSubscriber> FindByIntegrationLink(const Ctx& ctx, PaymentProvider type,
                                             std::string_view iid) const override;
  Result<DBSubscriber> FindByPaymentCustomerID(const Ctx& ctx, std::string_view iid) const override;

  Result<void> CheckPresentEmail(const Ctx& ctx,
                                 const std::optional<std::string>& email) const override;
  Result<void> ActivateStatusSubscriber(const Ctx& ctx, std::string_view email) const override;
  Result<void> UpdatePassword(const Ctx& ctx, const ObjectId& id,
                              std::string_view password) const override;
  Result<void> UpdateExpTimeSubscriber(const Ctx& ctx, const ObjectId& id,
                                       platform::record::DateTime exp_date) const override;
  Result<std::int64_t> Count(const Ctx& ctx) const override;

  // ---- Devices, playlists and subscriptions ----

  Result<void> AddDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                     const DBDevice& device) const override;
  Result<bool> AddDeviceToSubscriberWithinLimit(const Ctx& ctx, const ObjectId& subscriber,
                                                const DBDevice& device) const override;
  Result<void> DeleteDeviceFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                          const ObjectId& device) const override;
  Result<DBDevice> EditDeviceToSubscriber(
      const Ctx& ctx, const ObjectId& subscriber, const ObjectId& device, std::string_view name,
      brivkit_models::front::DeviceStatus status) const override;
  Result<void> AddDeviceInfoToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                         const DBDevice& device) const override;
  Result<void> AddUserLoginForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                     const ObjectId& device,
                                     const DBDeviceLoginInfo& login) const override;
  Result<void> AddOnlineDurationForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                          const ObjectId& device, quenkit::DurationMsec duration,
                                          platform::record::DateTime at) const override;
  Result<void> AddBalanceForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                   const ObjectId& device, quenkit::CostType amount) const override;

  Result<void> AddPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                       const UserPlaylist& playlist) const override;
  Result<void> RemovePlaylistFromSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                            const ObjectId& playlist) const override;
  Result<UserPlaylist> EditPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                const ObjectId& playlist_id,
                                                const UserPlaylist& playlist) const override;
  Result<void> SetSlectedPlaylistToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                              const ObjectId& playlist,
                                              bool selected) const override;
  Result<std::vector<UserPlaylist>> GetPlaylistFromSubscriber(
      const Ctx& ctx, const ObjectId& subscriber) const override;

  Result<void> AddSubscription(const Ctx& ctx, const ObjectId& subscriber,
                               const ObjectId& subscription) const override;
  Result<void> RemoveSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                  const ObjectId& subscription) const override;
  Result<void> RemoveServerFromSubscribers(const Ctx& ctx, std::span<const ObjectId> subscribers,
                                           const ObjectId& package) const override;

  // ---- Viewing history ----

  Result<bool> AddUserStream(const Ctx& ctx, const ObjectId& subscriber,
                             const UserStream& entry) const override;
  Result<bool> AddUserVod(const Ctx& ctx, const ObjectId& subscriber,
                          const UserStream& entry) const override;
  Result<bool> AddUserEpisode(const Ctx& ctx, const ObjectId& subscriber,
                              const UserStream& entry) const override;
  Result<bool> AddUserSerial(const Ctx& ctx, const ObjectId& subscriber,
                             const UserSerial& entry) const override;

  Result<void> SetFavoriteStream(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                 const ObjectId& package, bool favorite) const override;
  Result<void> SetFavoriteVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                              const ObjectId& package, bool favorite) const override;
  Result<void> SetFavoriteEpisode(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                  const ObjectId& package, bool favorite) const override;
  Result<void> SetFavoriteSerial(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                 const ObjectId& package, bool favorite) const override;
  Result<void> SetRecentStream(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                               const ObjectId& package, quenkit::UtcTimeMsec recent) const override;
  Result<void> SetRecentVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                            const ObjectId& package, quenkit::UtcTimeMsec recent) const override;
  Result<void> SetRecentEpisode(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                const ObjectId& package,
                                quenkit::UtcTimeMsec recent) const override;
  Result<void> SetRecentSerial(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                               const ObjectId& package, quenkit::UtcTimeMsec recent) const override;
  Result<void> SetInterruptStream(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                  const ObjectId& package,
                                  quenkit::DurationMsec position) const override;
  Result<void> SetInterruptVod(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                               const ObjectId& package,
                               quenkit::DurationMsec position) const override;
  Result<void> SetInterruptEpisode(const Ctx& ctx, const ObjectId& subscriber, std::string_view id,
                                   const ObjectId& package,
                                   quenkit::DurationMsec position) const override;

  // ---- Lists ----

  Result<std::vector<DBSubscriber>> List(const Ctx& ctx) const override;
  // interfaces::SubscriberCreditRepository: `_id` and `max_devices_count` only.
  Result<std::vector<interfaces::SubscriberDevices>> ListDeviceCounts(
      const Ctx& ctx) const override;
  Result<std::vector<interfaces::SubscriberDevices>> ListDeviceCountsByID(
      const Ctx& ctx, std::span<const ObjectId> ids) const override;
  Result<std::vector<DBSubscriber>> ListProviderSubscribers(
      const Ctx& ctx, std::span<const ObjectId> ids) const override;
  Result<std::vector<DBSubscriber>> ListWithFilter(const Ctx& ctx, std::string_view search,
                                                   std::optional<bool> paid, std::int64_t skip,
                                                   std::int64_t limit) const override;
  Result<std::int64_t> CountWithFilter(const Ctx& ctx, std::string_view search,
                                       std::optional<bool> paid) const override;
  // interfaces::SnapshotSubscriberReader: the snapshot's keys only, the cursor's batches a page
  // each; a page size below 1 is "invalid input".
  Result<void> ScanSnapshotPages(const Ctx& ctx, std::int64_t page_size,
                                 const Page& page) const override;

  // The handle of collection "subscribers"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  Repository repo_;
};

}  // namespace store
