/*
 * Turns operations on provider accounts into MongoDB commands, sent through one Repository that
 * converts between documents and C++ records. Reads pair a filter with, where a whole document is
 * not needed, a projection. Changes to the lists a provider owns pass through UpdateOwner, which
 * finds the parent by e-mail and pushes or pulls one element. AddProvider alone among those
 * changes reads first, since the child's type decides whether a link is written. Failures travel
 * up in Result, except in FindSubscriberOwner, whose optional has no room for an error.
 */
#include "src/app/store/providers_collection.h"

#include <unordered_set>
#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/record/bson.h"
#include "lib/quenkit/validate.h"

namespace store {

using F = DBProviderFields;

namespace {

// The keys are derived from the record's members, so filters, projections and updates here follow
// the names under which the records are stored.
constexpr std::string_view kEmail = BsonKey<&F::email>();
constexpr std::string_view kSubscribers = BsonKey<&F::subscribers>();
constexpr std::string_view kProviders = BsonKey<&F::providers>();
constexpr std::string_view kCheckpoints = BsonKey<&F::checkpoints>();

// What FindSubscriberOwners reads of each provider.
struct OwnerRow {
  std::string email;
  std::vector<ObjectId> subscribers;
  // Uses the same key constants as the projection in FindSubscriberOwners; a field added here must
  // be added to that projection too.
  static constexpr auto kFields = rec::Fields(rec::Field(&OwnerRow::email, kEmail),
                                              rec::Field(&OwnerRow::subscribers, kSubscribers));
};

// One update-one on the provider whose e-mail is `owner_email`: `op` (push or pull) of `value`
// on one of its lists. No match gives "provider with ID can't find".
template <class V>
Result<void> UpdateOwner(const Repository& repo, const Ctx& ctx, std::string_view owner_email,
                         std::string_view op, std::string_view list, const V& value) {
  auto updated = repo.UpdateOne(ctx, MakeDoc(kEmail, owner_email),
                                MakeDoc(op, MakeDoc(list, value)), kErrProviderNotFound);
  if (!updated) return Fail(std::move(updated.error()));
  return Ok();
}

}  // namespace

// The empty filter matches the whole collection and no sort is given, so the order is whatever the
// server returns.
Result<std::vector<DBProvider>> ProvidersCollection::List(const Ctx& ctx) const {
  return repo_.FindMany<DBProvider>(ctx, Doc());
}

Result<DBProvider> ProvidersCollection::Create(const Ctx& ctx,
                                               const DBProviderFields& fields) const {
  // The three lists are vectors, so they are stored as [] when empty and later pushes work.
  return repo_.InsertFields<DBProvider>(ctx, fields);
}

// Writes just the nine keys named below. The three lists and created_date keep their stored values
// whatever `fields` holds, so an account edit based on an old read cannot undo a push or pull made
// meanwhile.
Result<DBProvider> ProvidersCollection::Update(const Ctx& ctx, const ObjectId& id,
                                               const DBProviderFields& fields) const {
  auto set = rec::FieldsDoc<&F::email, &F::password, &F::first_name, &F::last_name, &F::country,
                            &F::language, &F::credits, &F::status, &F::type>(fields);
  auto updated =
      repo_.UpdateOne(ctx, MakeDoc("_id", id), MakeDoc("$set", set), kErrProviderNotFound);
  if (!updated) return Fail(std::move(updated.error()));
  // Built from the caller's fields without reading back: if the stored provider has one subscriber
  // and `fields` has none, the result shows none while the database still has one.
  DBProvider out;
  static_cast<DBProviderFields&>(out) = fields;
  out.id = id;
  return out;
}

// Removes this document only. A parent that lists this id in `providers` keeps the entry until
// RemoveProvider pulls it.
Result<void> ProvidersCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  return repo_.DeleteByID(ctx, id, kErrProviderNotFound);
}

// An estimate comes from collection metadata and is cheap but may be off; CountExact is for
// callers that need the true number.
Result<std::int64_t> ProvidersCollection::Count(const Ctx& ctx) const {
  return repo_.EstimatedCount(ctx);
}

Result<std::vector<interfaces::ProviderCredits>> ProvidersCollection::ListCredits(
    const Ctx& ctx) const {
  using C = interfaces::ProviderCredits;
  // MongoDB adds _id to an inclusive projection unless told otherwise, so the id arrives without
  // being named. Password and checkpoints stay on the server.
  return repo_.FindMany<C>(
      ctx, Doc(),
      {.projection = MakeDoc(BsonKey<&C::type>(), 1, BsonKey<&C::credits>(), 1,
                             BsonKey<&C::subscribers>(), 1, BsonKey<&C::providers>(), 1)});
}

Result<std::int64_t> ProvidersCollection::CountExact(const Ctx& ctx) const {
  return repo_.Count(ctx, Doc());
}

Result<DBProvider> ProvidersCollection::FindByEmail(const Ctx& ctx, std::string_view email) const {
  return repo_.FindOne<DBProvider>(ctx, MakeDoc(kEmail, email));
}

Result<DBProvider> ProvidersCollection::FindByID(const Ctx& ctx, const ObjectId& id) const {
  return repo_.FindOne<DBProvider>(ctx, MakeDoc("_id", id));
}

// Success means the address was free at the time of the lookup. A Create running in between can
// still take it, and then the unique index decides.
Result<void> ProvidersCollection::CheckPresentEmail(const Ctx& ctx,
                                                    const std::optional<std::string>& email) const {
  // Tested before the address, so a repository without a handle answers "invalid input" even when
  // the e-mail is malformed too.
  if (auto bound = repo_.Bound(); !bound) return Fail(std::move(bound.error()));
  if (auto valid = quenkit::ValidateEmail(email, "email"); !valid) {
    return Fail(std::move(valid.error()));
  }
  // Dereferencing is allowed here because validation has already refused an absent e-mail.
  auto found = repo_.FindOne<Matched>(ctx, MakeDoc(kEmail, *email));
  if (found) return Fail(kErrEmailAlreadySignedUp);
  if (found.error().Is(platform::ErrorKind::kNoDocuments)) return Ok();
  // An outage is not a taken address: the caller sees the real failure.
  return Fail(std::move(found.error()));
}

// Returns nullopt both for "no owner" and for a failure; only the log tells them apart. With
// several owners, the one the server finds first is given.
std::optional<std::string> ProvidersCollection::FindSubscriberOwner(
    const Ctx& ctx, const ObjectId& subscriber) const {
  auto handle = repo_.Bound();
  if (!handle) return std::nullopt;
  // Equality on an array key matches when one element equals the value, so this finds the provider
  // whose list contains the subscriber.
  auto filter = MakeDoc(kSubscribers, subscriber);
  auto projection = MakeDoc(kEmail, 1);
  if (!filter || !projection) return std::nullopt;
  auto doc = (*handle)->FindOne(ctx, *filter, {.sort = {}, .projection = std::move(*projection)});
  if (!doc) {
    // No owner is an answer; anything else is a failure the caller cannot see.
    if (!doc.error().Is(platform::ErrorKind::kNoDocuments)) {
      platform::log::Error("failed to find owner of subscriber {}: {}", subscriber.Hex(),
                           doc.error().message());
    }
    return std::nullopt;
  }
  auto email = doc->view().Find(kEmail);
  if (!email) return std::nullopt;
  auto text = email->AsString();
  if (!text) {
    platform::log::Error("failed to find owner of subscriber {}: email: {}", subscriber.Hex(),
                         text.error().message());
    return std::nullopt;
  }
  // Copied into a string of its own, because `doc` ends with this function.
  return std::string(*text);
}

Result<std::unordered_map<ObjectId, std::string>> ProvidersCollection::FindSubscriberOwners(
    const Ctx& ctx, std::span<const ObjectId> subscribers) const {
  // Comes before the shortcut for an empty list, so a missing handle is reported even when nothing
  // was asked.
  if (auto bound = repo_.Bound(); !bound) return Fail(std::move(bound.error()));
  std::unordered_map<ObjectId, std::string> owners;
  if (subscribers.empty()) return owners;
  const std::vector<ObjectId> ids(subscribers.begin(), subscribers.end());
  auto rows = repo_.FindMany<OwnerRow>(ctx, MakeDoc(kSubscribers, MakeDoc("$in", ids)),
                                       {.projection = MakeDoc(kEmail, 1, kSubscribers, 1)});
  if (!rows) return Fail(std::move(rows.error()));
  // A matching provider returns its whole subscriber list, not just the ids asked for. Asking for
  // A when the list is [A, B] must not put B in the result.
  const std::unordered_set<ObjectId> wanted(ids.begin(), ids.end());
  for (const auto& row : *rows) {
    for (const auto& id : row.subscribers) {
      // Assignment overwrites, so for a subscriber listed by two providers the last row read wins.
      // Ids without an owner get no entry.
      if (wanted.contains(id)) owners[id] = row.email;
    }
  }
  return owners;
}

Result<DBProvider> ProvidersCollection::FindBySubscriberID(const Ctx& ctx,
                                                           const ObjectId& subscriber) const {
  return repo_.FindOne<DBProvider>(ctx, MakeDoc(kSubscribers, subscriber));
}

// Returns the parent, not the child: the id is searched in the `providers` lists, and a child
// without a parent gives the no-document error.
Result<DBProvider> ProvidersCollection::FindByProviderID(const Ctx& ctx,
                                                         const ObjectId& child) const {
  return repo_.FindOne<DBProvider>(ctx, MakeDoc(kProviders, child));
}

// $push does not look for an equal element, so adding the same subscriber twice stores it twice.
Result<void> ProvidersCollection::AddSubscriber(const Ctx& ctx, std::string_view owner_email,
                                                const ObjectId& subscriber) const {
  return UpdateOwner(repo_, ctx, owner_email, "$push", kSubscribers, subscriber);
}

// $pull takes out all equal elements at once: [S, S] becomes [] after one call.
Result<void> ProvidersCollection::RemoveSubscriber(const Ctx& ctx, std::string_view owner_email,
                                                   const ObjectId& subscriber) const {
  return UpdateOwner(repo_, ctx, owner_email, "$pull", kSubscribers, subscriber);
}

Result<void> ProvidersCollection::AddProvider(const Ctx& ctx, std::string_view owner_email,
                                              const ObjectId& child) const {
  // The child is read before the owner is touched, so an unknown child gives the no-document error
  // and leaves the owner's list as it was.
  auto found = FindByID(ctx, child);
  if (!found) return Fail(std::move(found.error()));
  // An administrator is never anybody's child.
  if (found->IsAdmin()) return Ok();
  return UpdateOwner(repo_, ctx, owner_email, "$push", kProviders, child);
}

// Does not read the child, so a link can be removed after the child's own document has been
// deleted.
Result<void> ProvidersCollection::RemoveProvider(const Ctx& ctx, std::string_view owner_email,
                                                 const ObjectId& child) const {
  return UpdateOwner(repo_, ctx, owner_email, "$pull", kProviders, child);
}

Result<void> ProvidersCollection::AddCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                                const DBCheckPoint& point) const {
  return UpdateOwner(repo_, ctx, owner_email, "$push", kCheckpoints, point);
}

// Checkpoints have no id of their own; the stored elements that agree with `point` in its fields
// are removed, repeats included.
Result<void> ProvidersCollection::RemoveCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                                   const DBCheckPoint& point) const {
  return UpdateOwner(repo_, ctx, owner_email, "$pull", kCheckpoints, point);
}

}  // namespace store
