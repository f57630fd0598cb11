/*
 * Keeps subscriber records in one MongoDB collection, with devices, playlists, subscription ids
 * and viewing histories embedded in the subscriber's document. Each method builds a filter and an
 * update or projection from the record types' own keys and passes them to repo_, the only state
 * used here. Edits of an embedded member are single-document updates, which the server applies
 * atomically, so no method reads a record, changes it and writes it back. Lookups that find
 * nothing give the no-documents error, while most updates give a "can't find" error. The history
 * methods are thin instances of two templates, one to append an entry and one to set a field of
 * it.
 */
#include "src/app/store/subscriber_collection.h"

#include <limits>
#include <utility>

#include "lib/platform/base/text.h"
#include "lib/platform/record/bson.h"
#include "lib/quenkit/validate.h"

namespace store {

using F = DBSubscriberFields;

namespace {

// The keys are taken from the record members at compile time, so the filters, updates and
// projections below follow the record declarations and no field name is spelled twice.
constexpr std::string_view kEmail = BsonKey<&F::email>();
constexpr std::string_view kDevices = BsonKey<&F::devices>();
constexpr std::string_view kPlaylists = BsonKey<&F::playlists>();
// This and the next key belong to the embedded members and are used below devices and playlists.
// The subscriber's own id is always addressed as "_id".
constexpr std::string_view kDeviceID = BsonKey<&DBDevice::id>();
constexpr std::string_view kPlaylistID = BsonKey<&UserPlaylist::id>();

// A field of the device or playlist the filter's positional match found: "devices.$.name".
std::string DeviceField(std::string_view field) { return Path({kDevices, "$", field}); }
// The "$" stands for the array index the filter matched, so this path is valid only in an update
// whose filter has a condition on the playlists array, such as WithPlaylist. With a filter on _id
// alone the server refuses the update.
std::string PlaylistField(std::string_view field) { return Path({kPlaylists, "$", field}); }

// The subscriber with this id holding the device (or playlist) with that id.
Doc WithDevice(const ObjectId& subscriber, const ObjectId& device) {
  // One condition on the member is enough here, so a dotted path serves. It also fixes the index
  // that "$" takes in the update: if the second device matches, "devices.$.name" writes to
  // devices[1].
  return MakeDoc("_id", subscriber, Path({kDevices, kDeviceID}), device);
}
Doc WithPlaylist(const ObjectId& subscriber, const ObjectId& playlist) {
  return MakeDoc("_id", subscriber, Path({kPlaylists, kPlaylistID}), playlist);
}

// What the two find-and-modify edits and the playlist read project a document to.
struct DevicesOnly {
  // Bound to the same key the projection asks for, so a reply cut down to the devices decodes
  // without the rest of the subscriber.
  std::vector<DBDevice> devices;
  static constexpr auto kFields = rec::Fields(rec::Field(&DevicesOnly::devices, kDevices));
};
struct PlaylistsOnly {
  std::vector<UserPlaylist> playlists;
  static constexpr auto kFields = rec::Fields(rec::Field(&PlaylistsOnly::playlists, kPlaylists));
};

// One update-one of the subscriber the filter names; no match gives "subscriber with ID can't
// find".
Result<void> UpdateSubscriber(const Repository& repo, const Ctx& ctx, const Doc& filter,
                              const Doc& update) {
  // Only a filter that matches nothing is an error. An update that matches but leaves the document
  // as it was still succeeds, so repeating a call is harmless where the update itself sets fixed
  // values.
  auto updated = repo.UpdateOne(ctx, filter, update, kErrSubscriberNotFound);
  if (!updated) return Fail(std::move(updated.error()));
  return Ok();
}

// The panel's search: the escaped text anywhere in the address in any letter case, and the
// paid flag as "has a first subscription id".
Doc BuildSubscriberFilter(std::string_view search, std::optional<bool> paid) {
  // With neither condition the filter stays empty and matches every subscriber. With both, they
  // must hold together.
  platform::bson::Builder filter;
  if (!search.empty()) {
    // Escaping makes the search literal: "a.b" finds that text and not "axb". The pattern is not
    // anchored, so it matches inside the address too.
    rec::AppendValue(filter, kEmail,
                     MakeDoc("$regex", platform::RegexEscaper(search), "$options", "i"));
  }
  if (paid) {
    // The path "subscriptions.0" exists exactly when the array has a first element. So true
    // selects subscribers with at least one subscription, and false those whose list is empty or
    // absent.
    rec::AppendValue(filter, Path({BsonKey<&F::subscriptions>(), "0"}), MakeDoc("$exists", *paid));
  }
  return filter.Build();
}

}  // namespace

// ---- Accounts and lookups ----

Result<DBSubscriber> SubscriberCollection::Create(const Ctx& ctx, DBSubscriberFields fields,
                                                  std::span<const IntegrationLink> links) const {
  // devices, subscriptions and playlists are arrays by their type, so they are stored as []
  // when empty; ilinks holds exactly the links given, and is null without any.
  if (links.empty()) {
    // Whatever links the caller left in fields are dropped; the links argument alone decides what
    // is stored.
    fields.ilinks.Reset();
  } else {
    fields.ilinks = std::vector<IntegrationLink>(links.begin(), links.end());
  }
  return repo_.InsertFields<DBSubscriber>(ctx, std::move(fields));
}

Result<DBSubscriber> SubscriberCollection::Update(const Ctx& ctx, const ObjectId& id,
                                                  const DBSubscriberFields& fields) const {
  // sid, created_date, the embedded lists and the history change only through their own
  // operations.
  auto set = rec::FieldsDoc<&F::email, &F::password, &F::first_name, &F::last_name, &F::country,
                            &F::language, &F::status, &F::exp_date, &F::servers,
                            &F::max_devices_count, &F::ilinks, &F::phone, &F::details>(fields);
  // A plain $set of the listed fields: the values in fields replace the stored ones even where the
  // caller left them at their defaults, so pass a complete set. A concurrent change to a device or
  // a history survives, because those keys are not in the update.
  auto updated = UpdateSubscriber(repo_, ctx, MakeDoc("_id", id), MakeDoc("$set", set));
  if (!updated) return Fail(std::move(updated.error()));
  DBSubscriber out;
  // The result is the caller's fields plus the id and is not read back. The members left out of
  // the $set above therefore show what was passed in, not what is stored.
  static_cast<DBSubscriberFields&>(out) = fields;
  out.id = id;
  return out;
}

Result<void> SubscriberCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  // The embedded devices, playlists and histories go with the document. An id that matches nothing
  // gives the business error.
  return repo_.DeleteByID(ctx, id, kErrSubscriberNotFound);
}

Result<DBSubscriber> SubscriberCollection::FindByID(const Ctx& ctx, const ObjectId& id) const {
  // A missing record here is the no-documents error, not the "can't find" business error of the
  // updates, so callers test for it with Is(kNoDocuments).
  return repo_.FindOne<DBSubscriber>(ctx, MakeDoc("_id", id));
}

Result<DBSubscriber> SubscriberCollection::FindByEmail(const Ctx& ctx,
                                                       std::string_view email) const {
  // An exact comparison, so letter case counts here, unlike in the panel's search.
  return repo_.FindOne<DBSubscriber>(ctx, MakeDoc(kEmail, email));
}

Result<DBSubscriber> SubscriberCollection::FindBySubscriberCode(const Ctx& ctx,
                                                                std::string_view code) const {
  return repo_.FindOne<DBSubscriber>(ctx, MakeDoc(BsonKey<&F::sid>(), code));
}

Result<DBSubscriber> SubscriberCollection::FindByIntegrationLink(const Ctx& ctx,
                                                                 PaymentProvider type,
                                                                 std::string_view iid) const {
  // $elemMatch makes one link satisfy both conditions. With separate dotted conditions, a
  // subscriber holding link (A, 1) and link (B, 2) would also be found for type A and id 2.
  return repo_.FindOne<DBSubscriber>(
      ctx, MakeDoc(BsonKey<&F::ilinks>(),
                   MakeDoc("$elemMatch", MakeDoc(BsonKey<&IntegrationLink::type>(), type,
                                                 BsonKey<&IntegrationLink::iid>(), iid))));
}

Result<DBSubscriber> SubscriberCollection::FindByPaymentCustomerID(const Ctx& ctx,
                                                                   std::string_view iid) const {
  // Matches the id in any link whatever its type. Use FindByIntegrationLink where two providers
  // could hand out the same id.
  return repo_.FindOne<DBSubscriber>(
      ctx, MakeDoc(Path({BsonKey<&F::ilinks>(), BsonKey<&IntegrationLink::iid>()}), iid));
}

Result<void> SubscriberCollection::CheckPresentEmail(
    const Ctx& ctx, const std::optional<std::string>& email) const {
  // Checked before the address, so a repository without a handle reports that and not a complaint
  // about the email.
  if (auto bound = repo_.Bound(); !bound) return Fail(std::move(bound.error()));
  // The lookup below dereferences the optional, so it must stay behind this check, which has to
  // refuse an absent address.
  if (auto valid = quenkit::ValidateEmail(email, "email"); !valid) {
    return Fail(std::move(valid.error()));
  }
  // Here finding a record is the failure and the no-documents error is the success. The answer
  // holds only for the moment of the query: a later Create is not covered by it.
  auto found = repo_.FindOne<Matched>(ctx, MakeDoc(kEmail, *email));
  if (found) return Fail(kErrEmailAlreadySignedUp);
  if (found.error().Is(platform::ErrorKind::kNoDocuments)) return Ok();
  // An outage is not a taken address: the caller sees the real failure.
  return Fail(std::move(found.error()));
}

Result<void> SubscriberCollection::ActivateStatusSubscriber(const Ctx& ctx,
                                                            std::string_view email) const {
  // Found by address, not by id, and update-one changes a single document even if several were to
  // match.
  return UpdateSubscriber(
      repo_, ctx, MakeDoc(kEmail, email),
      MakeDoc("$set", MakeDoc(BsonKey<&F::status>(), brivkit_models::StatusSubscriber::kActive)));
}

Result<void> SubscriberCollection::UpdatePassword(const Ctx& ctx, const ObjectId& id,
                                                  std::string_view password) const {
  // Sets the password alone; the other profile fields, which Update would overwrite as a group,
  // stay as they are.
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", id),
                          MakeDoc("$set", MakeDoc(BsonKey<&F::password>(), password)));
}

Result<void> SubscriberCollection::UpdateExpTimeSubscriber(const Ctx& ctx, const ObjectId& id,
                                                           rec::DateTime exp_date) const {
  // The new date replaces the old one and is not added to it, so an extension has to be worked out
  // by the caller.
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", id),
                          MakeDoc("$set", MakeDoc(BsonKey<&F::exp_date>(), exp_date)));
}

Result<std::int64_t> SubscriberCollection::Count(const Ctx& ctx) const {
  // Taken from the collection's metadata without reading the documents, so it is fast but may be
  // slightly off. CountWithFilter counts the documents that match.
  return repo_.EstimatedCount(ctx);
}

// ---- Devices, playlists and subscriptions ----

Result<void> SubscriberCollection::AddDeviceToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                         const DBDevice& device) const {
  // Appends without looking at max_devices_count or at devices already present.
  // AddDeviceToSubscriberWithinLimit is the variant that respects the limit.
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", subscriber),
                          MakeDoc("$push", MakeDoc(kDevices, device)));
}

Result<bool> SubscriberCollection::AddDeviceToSubscriberWithinLimit(const Ctx& ctx,
                                                                    const ObjectId& subscriber,
                                                                    const DBDevice& device) const {
  // $expr is needed because the comparison is between two fields of the same document. $ifNull
  // lets a missing or null list count as empty, since $size fails on anything but an array. The
  // constant is parsed once, on the first call, and a parse failure is reported by every call.
  static const Result<platform::bson::Document> kBelowLimit = platform::bson::Document::FromJson(
      R"({"$lt": [{"$size": {"$ifNull": ["$devices", []]}}, "$max_devices_count"]})");
  if (!kBelowLimit) return Fail(kBelowLimit.error());
  // The limit is tested and the device appended in one atomic update, so two devices added at once
  // cannot both take the last place. With a maximum of 3 and two devices stored, 2 < 3 matches and
  // the device goes in; the next call sees 3 < 3 and matches nothing.
  auto result = repo_.UpdateOne(ctx, MakeDoc("_id", subscriber, "$expr", *kBelowLimit),
                                MakeDoc("$push", MakeDoc(kDevices, device)));
  if (!result) return Fail(std::move(result.error()));
  // False means the limit is reached or there is no such subscriber; the two are not told apart.
  // Only a failed operation is an error.
  return result->matched > 0;
}

Result<void> SubscriberCollection::DeleteDeviceFromSubscriber(const Ctx& ctx,
                                                              const ObjectId& subscriber,
                                                              const ObjectId& device) const {
  // The filter names the subscriber only. With the device in it as well, a missing subscriber and
  // a missing device would look the same.
  auto result = repo_.UpdateOne(ctx, MakeDoc("_id", subscriber),
                                MakeDoc("$pull", MakeDoc(kDevices, MakeDoc(kDeviceID, device))),
                                kErrSubscriberNotFound);
  if (!result) return Fail(std::move(result.error()));
  // The subscriber matched but $pull took nothing out, so the device was not in the list.
  if (result->modified == 0) return Fail(kErrDeviceNotFound);
  return Ok();
}

Result<DBDevice> SubscriberCollection::EditDeviceToSubscriber(
    const Ctx& ctx, const ObjectId& subscriber, const ObjectId& device, std::string_view name,
    brivkit_models::front::DeviceStatus status) const {
  // A missing subscriber or device is the no-document error, returned unchanged.
  auto doc = repo_.FindOneAndUpdate(
      ctx, WithDevice(subscriber, device),
      MakeDoc("$set", MakeDoc(DeviceField(BsonKey<&DBDevice::name>()), name,
                              DeviceField(BsonKey<&DBDevice::status>()), status)),
      MakeDoc(kDevices, 1), platform::mongo::ReturnDocument::kAfter);
  // The reply is the document after the update, so the device returned below carries the new name
  // and status without a second read that could see someone else's change.
  if (!doc) return Fail(std::move(doc.error()));
  auto edited = rec::FromBson<DevicesOnly>(doc->bson());
  if (!edited) return Fail(std::move(edited.error()));
  // The projection returns the whole devices array, not just the matched member, so the edited
  // device is picked out by its id.
  for (auto& d : edited->devices) {
    if (d.id == device) return std::move(d);
  }
  return Fail(kErrSubscriberNotFound);
}

Result<void> SubscriberCollection::AddDeviceInfoToSubscriber(const Ctx& ctx,
                                                             const ObjectId& subscriber,
                                                             const DBDevice& device) const {
  // The id inside device selects the member, and only the five listed fields are copied. Logins,
  // balance and active time gathered so far are kept, which replacing the whole member would lose.
  // An unknown device gives the same error as an unknown subscriber.
  return UpdateSubscriber(
      repo_, ctx, WithDevice(subscriber, device.id),
      MakeDoc("$set", MakeDoc(DeviceField(BsonKey<&DBDevice::name>()), device.name,
                              DeviceField(BsonKey<&DBDevice::status>()), device.status,
                              DeviceField(BsonKey<&DBDevice::os>()), device.os,
                              DeviceField(BsonKey<&DBDevice::project>()), device.project,
                              DeviceField(BsonKey<&DBDevice::cpu_brand>()), device.cpu_brand)));
}

Result<void> SubscriberCollection::AddUserLoginForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                                         const ObjectId& device,
                                                         const DBDeviceLoginInfo& login) const {
  // Appends to the logins of the matched device. The list is not trimmed here, so it grows by one
  // entry per call.
  return UpdateSubscriber(
      repo_, ctx, WithDevice(subscriber, device),
      MakeDoc("$push", MakeDoc(DeviceField(BsonKey<&DBDevice::logins>()), login)));
}

Result<void> SubscriberCollection::AddOnlineDurationForDevice(const Ctx& ctx,
                                                              const ObjectId& subscriber,
                                                              const ObjectId& device,
                                                              quenkit::DurationMsec duration,
                                                              rec::DateTime at) const {
  // The server does the adding, so reports arriving together are all counted: 60000 stored plus a
  // duration of 5000 gives 65000. The last-active time is written in the same update, so the two
  // never disagree. Repeating a call adds the duration again.
  return UpdateSubscriber(
      repo_, ctx, WithDevice(subscriber, device),
      MakeDoc("$inc", MakeDoc(DeviceField(BsonKey<&DBDevice::active_duration>()), duration), "$set",
              MakeDoc(DeviceField(BsonKey<&DBDevice::last_active>()), at)));
}

Result<void> SubscriberCollection::AddBalanceForDevice(const Ctx& ctx, const ObjectId& subscriber,
                                                       const ObjectId& device,
                                                       quenkit::CostType amount) const {
  // Adds to the stored balance and does not replace it. A negative amount lowers it, and no lower
  // bound is applied here.
  return UpdateSubscriber(
      repo_, ctx, WithDevice(subscriber, device),
      MakeDoc("$inc", MakeDoc(DeviceField(BsonKey<&DBDevice::balance>()), amount)));
}

Result<void> SubscriberCollection::AddPlaylistToSubscriber(const Ctx& ctx,
                                                           const ObjectId& subscriber,
                                                           const UserPlaylist& playlist) const {
  // The playlist must already carry its id: editing, selecting and removing it later all look it
  // up by that id.
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", subscriber),
                          MakeDoc("$push", MakeDoc(kPlaylists, playlist)));
}

Result<void> SubscriberCollection::RemovePlaylistFromSubscriber(const Ctx& ctx,
                                                                const ObjectId& subscriber,
                                                                const ObjectId& playlist) const {
  // Succeeds even when the playlist is not in the list, because the subscriber still matches and
  // only the match is checked. DeleteDeviceFromSubscriber is stricter and reports a missing
  // device.
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", subscriber),
                          MakeDoc("$pull", MakeDoc(kPlaylists, MakeDoc(kPlaylistID, playlist))));
}

Result<UserPlaylist> SubscriberCollection::EditPlaylistToSubscriber(
    const Ctx& ctx, const ObjectId& subscriber, const ObjectId& playlist_id,
    const UserPlaylist& playlist) const {
  // The member is found by playlist_id, and the id inside playlist is ignored. Only name and url
  // change, so the selected flag keeps its stored value and is returned with the playlist.
  auto doc = repo_.FindOneAndUpdate(
      ctx, WithPlaylist(subscriber, playlist_id),
      MakeDoc("$set", MakeDoc(PlaylistField(BsonKey<&UserPlaylist::name>()), playlist.name,
                              PlaylistField(BsonKey<&UserPlaylist::url>()), playlist.url)),
      MakeDoc(kPlaylists, 1, "_id", 0), platform::mongo::ReturnDocument::kAfter);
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
  // Changes the flag of this playlist only. Selecting one does not deselect the others, so a
  // caller wanting a single selection clears the previous one itself.
  return UpdateSubscriber(
      repo_, ctx, WithPlaylist(subscriber, playlist),
      MakeDoc("$set", MakeDoc(PlaylistField(BsonKey<&UserPlaylist::select>()), selected)));
}

Result<std::vector<UserPlaylist>> SubscriberCollection::GetPlaylistFromSubscriber(
    const Ctx& ctx, const ObjectId& subscriber) const {
  // Only the playlists are fetched, not the histories and devices stored beside them. An unknown
  // subscriber is the no-documents error, while a known one without playlists gives an empty list.
  auto read = repo_.FindOne<PlaylistsOnly>(ctx, MakeDoc("_id", subscriber),
                                           {.projection = MakeDoc(kPlaylists, 1, "_id", 0)});
  if (!read) return Fail(std::move(read.error()));
  return std::move(read->playlists);
}

Result<void> SubscriberCollection::AddSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                                   const ObjectId& subscription) const {
  // $push does not look for duplicates, so adding the same id twice stores it twice. $pull in
  // RemoveSubscription takes out every equal id at once.
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", subscriber),
                          MakeDoc("$push", MakeDoc(BsonKey<&F::subscriptions>(), subscription)));
}

Result<void> SubscriberCollection::RemoveSubscription(const Ctx& ctx, const ObjectId& subscriber,
                                                      const ObjectId& subscription) const {
  return UpdateSubscriber(repo_, ctx, MakeDoc("_id", subscriber),
                          MakeDoc("$pull", MakeDoc(BsonKey<&F::subscriptions>(), subscription)));
}

Result<void> SubscriberCollection::RemoveServerFromSubscribers(
    const Ctx& ctx, std::span<const ObjectId> subscribers, const ObjectId& package) const {
  const std::vector<ObjectId> ids(subscribers.begin(), subscribers.end());
  // One update covers all listed subscribers. An empty list matches nothing and counts as success,
  // as do ids that no longer exist or records without this package. The update is atomic for each
  // document but not across them, so after a failure some may already be changed.
  auto result = repo_.UpdateMany(ctx, MakeDoc("_id", MakeDoc("$in", ids)),
                                 MakeDoc("$pull", MakeDoc(BsonKey<&F::servers>(), package)));
  if (!result) return Fail(std::move(result.error()));
  return Ok();
}

// ---- Viewing history ----

namespace {

// The item and package of an entry, as an $elemMatch body.
Doc EntryOf(std::string_view id, const ObjectId& package) {
  // Meant for $elemMatch, which requires one entry to have both values. The same item id can occur
  // under several packages, and those are separate entries.
  return MakeDoc(BsonKey<&UserStream::id>(), id, BsonKey<&UserStream::pid>(), package);
}

// Appends and cuts the list to its last kHistoryListCap members in one atomic update, unless
// the list holds an entry of that item and package already: two first reports of one item
// racing each other then leave one entry. Nothing matched (that entry exists, or no such
// subscriber) answers false.
template <auto List, class Entry>
Result<bool> PushHistory(const Repository& repo, const Ctx& ctx, const ObjectId& subscriber,
                         const Entry& entry) {
  // The key and the entry type come from the list member given as template argument, so one body
  // serves all four histories.
  constexpr std::string_view list = BsonKey<List>();
  auto updated =
      repo.UpdateOne(ctx,
                     MakeDoc("_id", subscriber, list,
                             MakeDoc("$not", MakeDoc("$elemMatch", EntryOf(entry.id, entry.pid)))),
                     MakeDoc("$push", MakeDoc(list, MakeDoc("$each", std::vector<Entry>{entry},
                                                            "$slice", -kHistoryListCap))));
  if (!updated) return Fail(std::move(updated.error()));
  // No not-found error is passed to UpdateOne above, so a filter without a match arrives here as a
  // count of zero. When the list is full, the push and the negative $slice together drop the
  // oldest entry, at the front.
  return updated->matched != 0;
}

// Matching nothing is a kind of its own here: the caller tells a missing entry (pushed out of
// the capped list since it read the record) from a failed store and appends it again.
const platform::Error kErrHistoryEntryNotFound =
    platform::Error(kErrSubscriberNotFound).WithKind(platform::ErrorKind::kNoDocuments);

// The entry is found by item and package together, so the positional update changes the
// entry of that package and no other.
template <auto List, auto Field, class V>
Result<void> SetHistoryField(const Repository& repo, const Ctx& ctx, const ObjectId& subscriber,
                             std::string_view id, const ObjectId& package, const V& value) {
  // $elemMatch also picks the index for the "$" in the update path; two separate conditions on id
  // and package could be met by different entries and leave that index in doubt.
  constexpr std::string_view list = BsonKey<List>();
  auto updated = repo.UpdateOne(
      ctx, MakeDoc("_id", subscriber, list, MakeDoc("$elemMatch", EntryOf(id, package))),
      MakeDoc("$set", MakeDoc(Path({list, "$", BsonKey<Field>()}), value)),
      kErrHistoryEntryNotFound);
  // The no-documents kind passes through unchanged, so the caller can tell a vanished entry from a
  // database failure.
  if (!updated) return Fail(std::move(updated.error()));
  return Ok();
}

}  // namespace

// True means the entry was appended. On false the stored list is untouched, so the values in entry
// are not merged into an existing one; the setters below do that.
Result<bool> SubscriberCollection::AddUserStream(const Ctx& ctx, const ObjectId& subscriber,
                                                 const UserStream& entry) const {
  return PushHistory<&F::streams>(repo_, ctx, subscriber, entry);
}

Result<bool> SubscriberCollection::AddUserVod(const Ctx& ctx, const ObjectId& subscriber,
                                              const UserStream& entry) const {
  return PushHistory<&F::vods>(repo_, ctx, subscriber, entry);
}

Result<bool> SubscriberCollection::AddUserEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                  const UserStream& entry) const {
  return PushHistory<&F::episodes>(repo_, ctx, subscriber, entry);
}

// Same rules as the other three, but with UserSerial entries, whose id and pid are compared in the
// same way.
Result<bool> SubscriberCollection::AddUserSerial(const Ctx& ctx, const ObjectId& subscriber,
                                                 const UserSerial& entry) const {
  return PushHistory<&F::serials>(repo_, ctx, subscriber, entry);
}

// The favorite setters change an existing entry and never create one. If the item is not in the
// list they return the no-documents kind, and the caller has to add the entry first.
Result<void> SubscriberCollection::SetFavoriteStream(const Ctx& ctx, const ObjectId& subscriber,
                                                     std::string_view id, const ObjectId& package,
                                                     bool favorite) const {
  return SetHistoryField<&F::streams, &UserStream::favorite>(repo_, ctx, subscriber, id, package,
                                                             favorite);
}

Result<void> SubscriberCollection::SetFavoriteVod(const Ctx& ctx, const ObjectId& subscriber,
                                                  std::string_view id, const ObjectId& package,
                                                  bool favorite) const {
  return SetHistoryField<&F::vods, &UserStream::favorite>(repo_, ctx, subscriber, id, package,
                                                          favorite);
}

Result<void> SubscriberCollection::SetFavoriteEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                      std::string_view id, const ObjectId& package,
                                                      bool favorite) const {
  return SetHistoryField<&F::episodes, &UserStream::favorite>(repo_, ctx, subscriber, id, package,
                                                              favorite);
}

Result<void> SubscriberCollection::SetFavoriteSerial(const Ctx& ctx, const ObjectId& subscriber,
                                                     std::string_view id, const ObjectId& package,
                                                     bool favorite) const {
  return SetHistoryField<&F::serials, &UserSerial::favorite>(repo_, ctx, subscriber, id, package,
                                                             favorite);
}

// The recent setters store the given time as it is and do not compare it with the stored one, so a
// late report can move it backwards. The entry also keeps its place in the list, so a recently
// watched item is still dropped in order of insertion.
Result<void> SubscriberCollection::SetRecentStream(const Ctx& ctx, const ObjectId& subscriber,
                                                   std::string_view id, const ObjectId& package,
                                                   quenkit::UtcTimeMsec recent) const {
  return SetHistoryField<&F::streams, &UserStream::recent>(repo_, ctx, subscriber, id, package,
                                                           recent);
}

Result<void> SubscriberCollection::SetRecentVod(const Ctx& ctx, const ObjectId& subscriber,
                                                std::string_view id, const ObjectId& package,
                                                quenkit::UtcTimeMsec recent) const {
  return SetHistoryField<&F::vods, &UserStream::recent>(repo_, ctx, subscriber, id, package,
                                                        recent);
}

Result<void> SubscriberCollection::SetRecentEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                    std::string_view id, const ObjectId& package,
                                                    quenkit::UtcTimeMsec recent) const {
  return SetHistoryField<&F::episodes, &UserStream::recent>(repo_, ctx, subscriber, id, package,
                                                            recent);
}

Result<void> SubscriberCollection::SetRecentSerial(const Ctx& ctx, const ObjectId& subscriber,
                                                   std::string_view id, const ObjectId& package,
                                                   quenkit::UtcTimeMsec recent) const {
  return SetHistoryField<&F::serials, &UserSerial::recent>(repo_, ctx, subscriber, id, package,
                                                           recent);
}

// The interruption setters overwrite the position and do not add to it, unlike the online duration
// of a device.
Result<void> SubscriberCollection::SetInterruptStream(const Ctx& ctx, const ObjectId& subscriber,
                                                      std::string_view id, const ObjectId& package,
                                                      quenkit::DurationMsec position) const {
  return SetHistoryField<&F::streams, &UserStream::interruption_time>(repo_, ctx, subscriber, id,
                                                                      package, position);
}

Result<void> SubscriberCollection::SetInterruptVod(const Ctx& ctx, const ObjectId& subscriber,
                                                   std::string_view id, const ObjectId& package,
                                                   quenkit::DurationMsec position) const {
  return SetHistoryField<&F::vods, &UserStream::interruption_time>(repo_, ctx, subscriber, id,
                                                                   package, position);
}

Result<void> SubscriberCollection::SetInterruptEpisode(const Ctx& ctx, const ObjectId& subscriber,
                                                       std::string_view id, const ObjectId& package,
                                                       quenkit::DurationMsec position) const {
  return SetHistoryField<&F::episodes, &UserStream::interruption_time>(repo_, ctx, subscriber, id,
                                                                       package, position);
}

// ---- Lists ----

Result<std::vector<DBSubscriber>> SubscriberCollection::List(const Ctx& ctx) const {
  // Loads every subscriber with all embedded lists into memory. ScanSnapshotPages walks the same
  // collection a page at a time with fewer fields.
  return repo_.FindMany<DBSubscriber>(ctx, Doc());
}

Result<std::vector<interfaces::SubscriberDevices>> SubscriberCollection::ListDeviceCounts(
    const Ctx& ctx) const {
  using S = interfaces::SubscriberDevices;
  // A projection keeps _id unless told otherwise, so each row has the subscriber's id beside the
  // limit.
  return repo_.FindMany<S>(ctx, Doc(), {.projection = MakeDoc(BsonKey<&S::max_devices_count>(), 1)});
}

Result<std::vector<interfaces::SubscriberDevices>> SubscriberCollection::ListDeviceCountsByID(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  using S = interfaces::SubscriberDevices;
  // Nothing to look up, so the database is not asked at all.
  if (ids.empty()) return std::vector<S>{};
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  // Rows come in the database's order, not that of ids, and ids without a record are simply
  // absent. Match the results by id and not by position.
  return repo_.FindMany<S>(ctx, MakeDoc("_id", MakeDoc("$in", in)),
                           {.projection = MakeDoc(BsonKey<&S::max_devices_count>(), 1)});
}

Result<std::vector<DBSubscriber>> SubscriberCollection::ListProviderSubscribers(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  // An empty id list matches nothing and gives an empty result. As above, neither order nor
  // completeness follows the ids passed in.
  return repo_.FindMany<DBSubscriber>(ctx, MakeDoc("_id", MakeDoc("$in", in)));
}

Result<std::vector<DBSubscriber>> SubscriberCollection::ListWithFilter(const Ctx& ctx,
                                                                       std::string_view search,
                                                                       std::optional<bool> paid,
                                                                       std::int64_t skip,
                                                                       std::int64_t limit) const {
  if (auto bound = repo_.Bound(); !bound) return Fail(std::move(bound.error()));
  // The panel passes its query string unchecked; a negative value is no page.
  if (skip < 0 || limit < 0) return Fail(kErrInvalidInput);
  // Skipping is only meaningful over a fixed order, which the sort on the unique _id provides:
  // skip 20 with limit 10 gives the 21st to 30th match. In MongoDB a limit of 0 means no limit.
  return repo_.FindMany<DBSubscriber>(ctx, BuildSubscriberFilter(search, paid),
                                      {.sort = MakeDoc("_id", 1), .skip = skip, .limit = limit});
}

Result<std::int64_t> SubscriberCollection::CountWithFilter(const Ctx& ctx, std::string_view search,
                                                           std::optional<bool> paid) const {
  // Uses the same filter as ListWithFilter, so the total fits the pages shown for the same search
  // and paid values.
  return repo_.Count(ctx, BuildSubscriberFilter(search, paid));
}

Result<void> SubscriberCollection::ScanSnapshotPages(const Ctx& ctx, std::int64_t page_size,
                                                     const Page& page) const {
  using S = interfaces::SnapshotSubscriber;
  auto bound = repo_.Bound();
  if (!bound) return Fail(std::move(bound.error()));
  // The upper bound keeps the cast to the 32-bit batch size below from overflowing, and the lower
  // one matters because a page size of 0 would never equal the size of a filled page.
  if (page_size < 1 || page_size > std::numeric_limits<std::int32_t>::max()) {
    return Fail(kErrInvalidInput);
  }
  // Only what a snapshot needs is fetched; the histories in particular stay on the server.
  auto projection = MakeDoc("status", 1, "exp_date", 1, "max_devices_count", 1, "servers", 1,
                            "subscriptions", 1, "devices", 1);
  if (!projection) return Fail(std::move(projection.error()));
  platform::mongo::FindOptions options;
  options.projection = std::move(*projection);
  // Batches as large as a page let one round trip to the server fill about one page.
  options.batch_size = static_cast<std::int32_t>(page_size);
  // One cursor over the collection: the server walks it once and the client holds one batch
  // and one decoded page at a time.
  const auto everything = MakeDoc();
  if (!everything) return Fail(everything.error());
  auto cursor = (*bound)->Find(ctx, everything->view(), options);
  std::vector<S> current;
  current.reserve(static_cast<std::size_t>(page_size));
  while (cursor.Next()) {
    const platform::bson::BsonRef doc(cursor.current());
    auto record = rec::FromBson<S>(doc.get());
    // A record that does not decode ends the scan. Pages already handed over are not taken back,
    // so the callback's work so far has to be discarded by the caller.
    if (!record) return Fail(std::move(record.error()));
    current.push_back(std::move(*record));
    if (static_cast<std::int64_t>(current.size()) == page_size) {
      // An error from the callback stops the scan and is returned as it is. The vector is cleared
      // and filled again afterwards, so the callback must copy or move out what it wants to keep.
      if (auto done = page(current); !done) return done;
      current.clear();
    }
  }
  // Next returns false both at the end and on a failure, so the status has to be read before the
  // last page goes out; otherwise a broken scan would look complete.
  if (auto status = cursor.status(); !status) return Fail(std::move(status.error()));
  // The remainder: five records with a page size of 2 arrive as pages of 2, 2 and 1. Four records
  // give two pages and no empty third one, and an empty collection never calls page.
  if (!current.empty()) return page(current);
  return {};
}

}  // namespace store
