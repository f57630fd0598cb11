#include "src/app/store/subscriber_collection.h"

#include <fmt/format.h>

#include <utility>

#include "lib/platform/mongo/errors.h"
#include "lib/platform/record/bson.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/request.h"
#include "src/app/store/bson_doc.h"
#include "src/app/store/record_ops.h"

namespace store {

namespace mongo = platform::mongo;
namespace rec = platform::record;
using detail::BsonDoc;
using detail::MakeDoc;
using detail::ViewOf;
using platform::Fail;
using platform::Ok;

namespace {

// What the two find-and-modify edits and the playlist read project a document to.
struct DevicesOnly {
  std::vector<DBDevice> devices;
  static constexpr auto kFields = std::make_tuple(rec::Field(&DevicesOnly::devices, "devices"));
};
struct PlaylistsOnly {
  std::vector<UserPlaylist> playlists;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&PlaylistsOnly::playlists, "playlists"));
};

// One update-one. A filter that matches nothing gives "subscriber with ID can't find"; the
// counts are returned for the callers that tell more cases apart.
Result<mongo::UpdateResult> UpdateSubscriber(const mongo::Collection& handle, const Ctx& ctx,
                                             const Result<BsonDoc>& filter,
                                             const Result<BsonDoc>& update) {
  if (!filter) return Fail(filter.error());
  if (!update) return Fail(update.error());
  auto result = handle.UpdateOne(ctx, ViewOf(*filter), ViewOf(*update));
  if (!result) return Fail(std::move(result.error()));
  if (result->matched == 0) return Fail(kErrSubscriberNotFound);
  return *result;
}

Result<void> Done(Result<mongo::UpdateResult> result) {
  if (!result) return Fail(std::move(result.error()));
  return Ok();
}

Result<DBSubscriber> FindOneSubscriber(const mongo::Collection& handle, const Ctx& ctx,
                                       const Result<BsonDoc>& filter) {
  return detail::FindOneAs<DBSubscriber>(handle, ctx, filter);
}

// Reads the whole cursor; a document that does not decode or a cursor failure ends the read
// with no list. The cursor closes when it goes out of scope, on every way out.
Result<std::vector<DBSubscriber>> FindSubscribers(const mongo::Collection& handle, const Ctx& ctx,
                                                  const Result<BsonDoc>& filter,
                                                  const mongo::FindOptions& options = {}) {
  if (!filter) return Fail(filter.error());
  return detail::FindAllAs<DBSubscriber>(handle, ctx, ViewOf(*filter), options);
}

// The panel's search: the escaped text anywhere in the address in any letter case, and the
// paid flag as "has a first subscription id".
Result<BsonDoc> BuildSubscriberFilter(std::string_view search, std::optional<bool> paid) {
  BsonDoc filter;
  std::string err;
  if (!search.empty() &&
      !detail::AppendValue(filter.get(), "email",
                           MakeDoc("$regex", common::RegexEscaper(search), "$options", "i"), err)) {
    return Fail(err);
  }
  if (paid && !detail::AppendValue(filter.get(), "subscriptions.0", MakeDoc("$exists", *paid), err))
    return Fail(err);
  return filter;
}

}  // namespace

// ---- Accounts and lookups ----

Result<DBSubscriber> SubscriberCollection::Create(const Ctx& ctx, DBSubscriberFields fields,
                                                  std::span<const IntegrationLink> links) const {
  if (!handle) return Fail(kErrInvalidInput);
  // devices, subscriptions and playlists are arrays by their type, so they are stored as []
  // when empty; ilinks holds exactly the links given, and is null without any.
  if (links.empty()) {
    fields.ilinks.Reset();
  } else {
    fields.ilinks = std::vector<IntegrationLink>(links.begin(), links.end());
  }
  return detail::InsertFields<DBSubscriber>(*handle, ctx, std::move(fields));
}

Result<DBSubscriber> SubscriberCollection::Update(const Ctx& ctx, const ObjectId& id,
                                                  const DBSubscriberFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  // sid, created_date, the embedded lists and the history change only through their own
  // operations.
  auto set =
      MakeDoc("email", fields.email, "password", fields.password, "first_name", fields.first_name,
              "last_name", fields.last_name, "country", fields.country, "language", fields.language,
              "status", fields.status, "exp_date", fields.exp_date, "servers", fields.servers,
              "max_devices_count", fields.max_devices_count, "ilinks", fields.ilinks, "phone",
              fields.phone, "details", fields.details);
  auto updated = UpdateSubscriber(*handle, ctx, MakeDoc("_id", id), MakeDoc("$set", set));
  if (!updated) return Fail(std::move(updated.error()));
  DBSubscriber out;
  static_cast<DBSubscriberFields&>(out) = fields;
  out.id = id;
  return out;
}

Result<void> SubscriberCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::DeleteByID(*handle, ctx, id, kErrSubscriberNotFound);
}

Result<DBSubscriber> SubscriberCollection::FindByID(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscriber(*handle, ctx, MakeDoc("_id", id));
}

Result<DBSubscriber> SubscriberCollection::FindByEmail(const Ctx& ctx,
                                                       std::string_view email) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscriber(*handle, ctx, MakeDoc("email", email));
}

Result<DBSubscriber> SubscriberCollection::FindBySubscriberCode(const Ctx& ctx,
                                                                std::string_view code) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscriber(*handle, ctx, MakeDoc("sid", code));
}

Result<DBSubscriber> SubscriberCollection::FindByIntegrationLink(const Ctx& ctx,
                                                                 PaymentProvider type,
                                                                 std::string_view iid) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscriber(
      *handle, ctx, MakeDoc("ilinks", MakeDoc("$elemMatch", MakeDoc("type", type, "iid", iid))));
}

Result<DBSubscriber> SubscriberCollection::FindByPaymentCustomerID(const Ctx& ctx,
                                                                   std::string_view iid) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscriber(*handle, ctx, MakeDoc("ilinks.iid", iid));
}

Result<void> SubscriberCollection::CheckPresentEmail(
    const Ctx& ctx, const std::optional<std::string>& email) const {
  if (!handle) return Fail(kErrInvalidInput);
  if (auto valid = quenkit::ValidateEmail(email, "email"); !valid) {
    return Fail(std::move(valid.error()));
  }
  auto filter = MakeDoc("email", *email);
  if (!filter) return Fail(filter.error());
  auto found = handle->FindOne(ctx, ViewOf(*filter));
  if (found) return Fail(kErrEmailAlreadySignedUp);
  if (found.error().Is(platform::ErrorKind::kNoDocuments)) return Ok();
  // An outage is not a taken address: the caller sees the real failure.
  return Fail(std::move(found.error()));
}

Result<void> SubscriberCollection::ActivateStatusSubscriber(const Ctx& ctx,
                                                            std::string_view email) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(
      *handle, ctx, MakeDoc("email", email),
      MakeDoc("$set", MakeDoc("status", brivkit_models::StatusSubscriber::kActive))));
}

Result<void> SubscriberCollection::UpdatePassword(const Ctx& ctx, const ObjectId& id,
                                                  std::string_view password) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", id),
                               MakeDoc("$set", MakeDoc("password", password))));
}

Result<void> SubscriberCollection::UpdateExpTimeSubscriber(const Ctx& ctx, const ObjectId& id,
                                                           rec::DateTime exp_date) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", id),
                               MakeDoc("$set", MakeDoc("exp_date", exp_date))));
}

Result<std::int64_t> SubscriberCollection::Count(const Ctx& ctx) const {
  if (!handle) return Fail(kErrInvalidInput);
  return handle->EstimatedDocumentCount(ctx);
}

// ---- Devices, playlists and subscriptions ----

Result<void> SubscriberCollection::AddDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                         const DBDevice& device) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber),
                               MakeDoc("$push", MakeDoc("devices", device))));
}

Result<void> SubscriberCollection::DeleteDeviceFromSubscriber(const Ctx& ctx,
                                                              const ObjectId& subscriber,
                                                              const ObjectId& device) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto result = UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber),
                                 MakeDoc("$pull", MakeDoc("devices", MakeDoc("id", device))));
  if (!result) return Fail(std::move(result.error()));
  if (result->modified == 0) return Fail(kErrDeviceNotFound);
  return Ok();
}

Result<DBDevice> SubscriberCollection::EditDeviceToSubscriber(
    const Ctx& ctx, const ObjectId& subscriber, const ObjectId& device, std::string_view name,
    brivkit_models::front::DeviceStatus status) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = MakeDoc("_id", subscriber, "devices.id", device);
  auto update = MakeDoc("$set", MakeDoc("devices.$.name", name, "devices.$.status", status));
  auto projection = MakeDoc("devices", 1);
  if (!filter || !update || !projection) {
    return Fail(!filter ? filter.error() : !update ? update.error() : projection.error());
  }
  mongo::FindOneAndUpdateOptions options;
  options.projection = mongo::View(projection->get()).Copy();
  options.return_document = mongo::ReturnDocument::kAfter;
  // A missing subscriber or device is the no-document error, returned unchanged.
  auto doc = handle->FindOneAndUpdate(ctx, ViewOf(*filter), ViewOf(*update), options);
  if (!doc) return Fail(std::move(doc.error()));
  auto edited = rec::FromBson<DevicesOnly>(doc->bson());
  if (!edited) return Fail(std::move(edited.error()));
  for (auto& d : edited->devices) {
    if (d.id == device) return std::move(d);
  }
  return Fail(kErrSubscriberNotFound);
}

Result<void> SubscriberCollection::AddDeviceInfoToSubscriber(const Ctx& ctx,
                                                             const ObjectId& subscriber,
                                                             const DBDevice& device) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(
      *handle, ctx, MakeDoc("_id", subscriber, "devices.id", device.id),
      MakeDoc("$set", MakeDoc("devices.$.name", device.name, "devices.$.status", device.status,
                              "devices.$.os", device.os, "devices.$.project", device.project,
                              "devices.$.cpu_brand", device.cpu_brand))));
}

Result<void> SubscriberCollection::AddUserLoginForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                                         const ObjectId& device,
                                                         const DBDeviceLoginInfo& login) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber, "devices.id", device),
                               MakeDoc("$push", MakeDoc("devices.$.logins", login))));
}

Result<void> SubscriberCollection::AddOnlineDurationForDevice(const Ctx& ctx,
                                                              const ObjectId& subscriber,
                                                              const ObjectId& device,
                                                              quenkit::DurationMsec duration,
                                                              rec::DateTime at) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber, "devices.id", device),
                               MakeDoc("$inc", MakeDoc("devices.$.active_duration", duration),
                                       "$set", MakeDoc("devices.$.last_active", at))));
}

Result<void> SubscriberCollection::AddBalanceForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                                       const ObjectId& device,
                                                       quenkit::CostType amount) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber, "devices.id", device),
                               MakeDoc("$inc", MakeDoc("devices.$.balance", amount))));
}

Result<void> SubscriberCollection::AddPlaylistToSubscriber(const Ctx& ctx,
                                                           const ObjectId& subscriber,
                                                           const UserPlaylist& playlist) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber),
                               MakeDoc("$push", MakeDoc("playlists", playlist))));
}

Result<void> SubscriberCollection::RemovePlaylistFromSubscriber(const Ctx& ctx,
                                                                const ObjectId& subscriber,
                                                                const ObjectId& playlist) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber),
                               MakeDoc("$pull", MakeDoc("playlists", MakeDoc("id", playlist)))));
}

Result<UserPlaylist> SubscriberCollection::EditPlaylistToSubscriber(
    const Ctx& ctx, const ObjectId& subscriber, const ObjectId& playlist_id,
    const UserPlaylist& playlist) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = MakeDoc("_id", subscriber, "playlists.id", playlist_id);
  auto update =
      MakeDoc("$set", MakeDoc("playlists.$.name", playlist.name, "playlists.$.url", playlist.url));
  auto projection = MakeDoc("playlists", 1, "_id", 0);
  if (!filter || !update || !projection) {
    return Fail(!filter ? filter.error() : !update ? update.error() : projection.error());
  }
  mongo::FindOneAndUpdateOptions options;
  options.projection = mongo::View(projection->get()).Copy();
  options.return_document = mongo::ReturnDocument::kAfter;
  auto doc = handle->FindOneAndUpdate(ctx, ViewOf(*filter), ViewOf(*update), options);
  if (!doc) return Fail(std::move(doc.error()));
  auto edited = rec::FromBson<PlaylistsOnly>(doc->bson());
  if (!edited) return Fail(std::move(edited.error()));
  for (auto& p : edited->playlists) {
    if (p.id == playlist_id) return std::move(p);
  }
  return Fail(kErrSubscriberNotFound);
}

Result<void> SubscriberCollection::SetSlectedPlaylistToSubscriber(const Ctx& ctx,
                                                                  const ObjectId& subscriber,
                                                                  const ObjectId& playlist,
                                                                  bool selected) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber, "playlists.id", playlist),
                               MakeDoc("$set", MakeDoc("playlists.$.select", selected))));
}

Result<std::vector<UserPlaylist>> SubscriberCollection::GetPlaylistFromSubscriber(
    const Ctx& ctx, const ObjectId& subscriber) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = MakeDoc("_id", subscriber);
  auto projection = MakeDoc("playlists", 1, "_id", 0);
  if (!filter || !projection) return Fail(!filter ? filter.error() : projection.error());
  mongo::FindOptions options;
  options.projection = mongo::View(projection->get()).Copy();
  auto doc = handle->FindOne(ctx, ViewOf(*filter), options);
  if (!doc) return Fail(std::move(doc.error()));
  auto read = rec::FromBson<PlaylistsOnly>(doc->bson());
  if (!read) return Fail(std::move(read.error()));
  return std::move(read->playlists);
}

Result<void> SubscriberCollection::AddSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                                   const ObjectId& subscription) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber),
                               MakeDoc("$push", MakeDoc("subscriptions", subscription))));
}

Result<void> SubscriberCollection::RemoveSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                                      const ObjectId& subscription) const {
  if (!handle) return Fail(kErrInvalidInput);
  return Done(UpdateSubscriber(*handle, ctx, MakeDoc("_id", subscriber),
                               MakeDoc("$pull", MakeDoc("subscriptions", subscription))));
}

Result<void> SubscriberCollection::RemoveServerFromSubscribers(
    const Ctx& ctx, std::span<const ObjectId> subscribers, const ObjectId& package) const {
  if (!handle) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> ids(subscribers.begin(), subscribers.end());
  auto filter = MakeDoc("_id", MakeDoc("$in", ids));
  auto update = MakeDoc("$pull", MakeDoc("servers", package));
  if (!filter || !update) return Fail(!filter ? filter.error() : update.error());
  auto result = handle->UpdateMany(ctx, ViewOf(*filter), ViewOf(*update));
  if (!result) return Fail(std::move(result.error()));
  return Ok();
}

// ---- Viewing history ----

namespace {

// Appends and cuts the list to its last kHistoryListCap members in one atomic update.
template <class Entry>
Result<void> PushHistory(const mongo::Collection& handle, const Ctx& ctx,
                         const ObjectId& subscriber, std::string_view list, const Entry& entry) {
  return Done(
      UpdateSubscriber(handle, ctx, MakeDoc("_id", subscriber),
                       MakeDoc("$push", MakeDoc(list, MakeDoc("$each", std::vector<Entry>{entry},
                                                              "$slice", -kHistoryListCap)))));
}

// The entry is found by item and package together, so the positional update changes the
// entry of that package and no other.
template <class V>
Result<void> SetHistoryField(const mongo::Collection& handle, const Ctx& ctx,
                             const ObjectId& subscriber, std::string_view list, std::string_view id,
                             const ObjectId& package, std::string_view field, const V& value) {
  const std::string path = fmt::format("{}.$.{}", list, field);
  return Done(UpdateSubscriber(
      handle, ctx,
      MakeDoc("_id", subscriber, list, MakeDoc("$elemMatch", MakeDoc("id", id, "pid", package))),
      MakeDoc("$set", MakeDoc(path, value))));
}

}  // namespace

Result<void> SubscriberCollection::AddUserStream(const Ctx& ctx, const ObjectId& subscriber,
                                                 const UserStream& entry) const {
  if (!handle) return Fail(kErrInvalidInput);
  return PushHistory(*handle, ctx, subscriber, "streams", entry);
}

Result<void> SubscriberCollection::AddUserVod(const Ctx& ctx, const ObjectId& subscriber,
                                              const UserStream& entry) const {
  if (!handle) return Fail(kErrInvalidInput);
  return PushHistory(*handle, ctx, subscriber, "vods", entry);
}

Result<void> SubscriberCollection::AddUserEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                  const UserStream& entry) const {
  if (!handle) return Fail(kErrInvalidInput);
  return PushHistory(*handle, ctx, subscriber, "episodes", entry);
}

Result<void> SubscriberCollection::AddUserSerial(const Ctx& ctx, const ObjectId& subscriber,
                                                 const UserSerial& entry) const {
  if (!handle) return Fail(kErrInvalidInput);
  return PushHistory(*handle, ctx, subscriber, "serials", entry);
}

Result<void> SubscriberCollection::SetFavoriteStream(const Ctx& ctx, const ObjectId& subscriber,
                                                     std::string_view id, const ObjectId& package,
                                                     bool favorite) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "streams", id, package, "favorite", favorite);
}

Result<void> SubscriberCollection::SetFavoriteVod(const Ctx& ctx, const ObjectId& subscriber,
                                                  std::string_view id, const ObjectId& package,
                                                  bool favorite) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "vods", id, package, "favorite", favorite);
}

Result<void> SubscriberCollection::SetFavoriteEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                      std::string_view id, const ObjectId& package,
                                                      bool favorite) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "episodes", id, package, "favorite", favorite);
}

Result<void> SubscriberCollection::SetFavoriteSerial(const Ctx& ctx, const ObjectId& subscriber,
                                                     std::string_view id, const ObjectId& package,
                                                     bool favorite) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "serials", id, package, "favorite", favorite);
}

Result<void> SubscriberCollection::SetRecentStream(const Ctx& ctx, const ObjectId& subscriber,
                                                   std::string_view id, const ObjectId& package,
                                                   quenkit::UtcTimeMsec recent) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "streams", id, package, "recent", recent);
}

Result<void> SubscriberCollection::SetRecentVod(const Ctx& ctx, const ObjectId& subscriber,
                                                std::string_view id, const ObjectId& package,
                                                quenkit::UtcTimeMsec recent) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "vods", id, package, "recent", recent);
}

Result<void> SubscriberCollection::SetRecentEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                    std::string_view id, const ObjectId& package,
                                                    quenkit::UtcTimeMsec recent) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "episodes", id, package, "recent", recent);
}

Result<void> SubscriberCollection::SetRecentSerial(const Ctx& ctx, const ObjectId& subscriber,
                                                   std::string_view id, const ObjectId& package,
                                                   quenkit::UtcTimeMsec recent) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "serials", id, package, "recent", recent);
}

Result<void> SubscriberCollection::SetInterruptStream(const Ctx& ctx, const ObjectId& subscriber,
                                                      std::string_view id, const ObjectId& package,
                                                      quenkit::DurationMsec position) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "streams", id, package, "interruption_time",
                         position);
}

Result<void> SubscriberCollection::SetInterruptVod(const Ctx& ctx, const ObjectId& subscriber,
                                                   std::string_view id, const ObjectId& package,
                                                   quenkit::DurationMsec position) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "vods", id, package, "interruption_time",
                         position);
}

Result<void> SubscriberCollection::SetInterruptEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                       std::string_view id, const ObjectId& package,
                                                       quenkit::DurationMsec position) const {
  if (!handle) return Fail(kErrInvalidInput);
  return SetHistoryField(*handle, ctx, subscriber, "episodes", id, package, "interruption_time",
                         position);
}

// ---- Lists ----

Result<std::vector<DBSubscriber>> SubscriberCollection::List(const Ctx& ctx) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindSubscribers(*handle, ctx, BsonDoc());
}

Result<std::vector<DBSubscriber>> SubscriberCollection::ListProviderSubscribers(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  if (!handle) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  return FindSubscribers(*handle, ctx, MakeDoc("_id", MakeDoc("$in", in)));
}

Result<std::vector<DBSubscriber>> SubscriberCollection::ListWithFilter(const Ctx& ctx,
                                                                       std::string_view search,
                                                                       std::optional<bool> paid,
                                                                       std::int64_t skip,
                                                                       std::int64_t limit) const {
  if (!handle) return Fail(kErrInvalidInput);
  // The panel passes its query string unchecked; a negative value is no page.
  if (skip < 0 || limit < 0) return Fail(kErrInvalidInput);
  auto sort = MakeDoc("_id", 1);
  if (!sort) return Fail(sort.error());
  mongo::FindOptions options;
  options.sort = mongo::View(sort->get()).Copy();
  options.skip = skip;
  options.limit = limit;
  return FindSubscribers(*handle, ctx, BuildSubscriberFilter(search, paid), options);
}

Result<std::int64_t> SubscriberCollection::CountWithFilter(const Ctx& ctx, std::string_view search,
                                                           std::optional<bool> paid) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = BuildSubscriberFilter(search, paid);
  if (!filter) return Fail(filter.error());
  return handle->CountDocuments(ctx, ViewOf(*filter));
}

}  // namespace store
