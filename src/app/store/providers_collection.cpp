#include "src/app/store/providers_collection.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/record/bson.h"
#include "lib/quenkit/validate.h"
#include "src/app/store/bson_doc.h"
#include "src/app/store/record_ops.h"

namespace store {

namespace mongo = platform::mongo;
namespace rec = platform::record;
using detail::BsonDoc;
using detail::MakeDoc;
using detail::ViewOf;
using platform::Fail;
using platform::ObjectId;
using platform::Ok;
using platform::Result;

namespace {

// What FindSubscriberOwners reads of each provider.
struct OwnerRow {
  std::string email;
  std::vector<ObjectId> subscribers;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&OwnerRow::email, "email"), rec::Field(&OwnerRow::subscribers, "subscribers"));
};

// One update-one on the provider the filter names; no match gives "provider with ID can't find".
Result<void> UpdateProvider(const mongo::Collection& handle, const Ctx& ctx,
                            const Result<BsonDoc>& filter, const Result<BsonDoc>& update) {
  if (!filter) return Fail(filter.error());
  if (!update) return Fail(update.error());
  auto result = handle.UpdateOne(ctx, ViewOf(*filter), ViewOf(*update));
  if (!result) return Fail(std::move(result.error()));
  if (result->matched == 0) return Fail(kErrProviderNotFound);
  return Ok();
}

Result<DBProvider> FindOneProvider(const mongo::Collection& handle, const Ctx& ctx,
                                   const Result<BsonDoc>& filter) {
  return detail::FindOneAs<DBProvider>(handle, ctx, filter);
}

}  // namespace

Result<std::vector<DBProvider>> ProvidersCollection::List(const Ctx& ctx) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::FindAllAs<DBProvider>(*handle, ctx, mongo::View());
}

Result<DBProvider> ProvidersCollection::Create(const Ctx& ctx,
                                               const DBProviderFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  // The three lists are vectors, so they are stored as [] when empty and later pushes work.
  return detail::InsertFields<DBProvider>(*handle, ctx, fields);
}

Result<DBProvider> ProvidersCollection::Update(const Ctx& ctx, const ObjectId& id,
                                               const DBProviderFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto set =
      MakeDoc("email", fields.email, "password", fields.password, "first_name", fields.first_name,
              "last_name", fields.last_name, "country", fields.country, "language", fields.language,
              "credits", fields.credits, "status", fields.status, "type", fields.type);
  auto updated = UpdateProvider(*handle, ctx, MakeDoc("_id", id), MakeDoc("$set", set));
  if (!updated) return Fail(std::move(updated.error()));
  DBProvider out;
  static_cast<DBProviderFields&>(out) = fields;
  out.id = id;
  return out;
}

Result<void> ProvidersCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::DeleteByID(*handle, ctx, id, kErrProviderNotFound);
}

Result<std::int64_t> ProvidersCollection::Count(const Ctx& ctx) const {
  if (!handle) return Fail(kErrInvalidInput);
  return handle->EstimatedDocumentCount(ctx);
}

Result<DBProvider> ProvidersCollection::FindByEmail(const Ctx& ctx, std::string_view email) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneProvider(*handle, ctx, MakeDoc("email", email));
}

Result<DBProvider> ProvidersCollection::FindByID(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneProvider(*handle, ctx, MakeDoc("_id", id));
}

Result<void> ProvidersCollection::CheckPresentEmail(const Ctx& ctx,
                                                    const std::optional<std::string>& email) const {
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

std::optional<std::string> ProvidersCollection::FindSubscriberOwner(
    const Ctx& ctx, const ObjectId& subscriber) const {
  if (!handle) return std::nullopt;
  auto filter = MakeDoc("subscribers", subscriber);
  auto projection = MakeDoc("email", 1);
  if (!filter || !projection) return std::nullopt;
  mongo::FindOptions options;
  options.projection = ViewOf(*projection).Copy();
  auto doc = handle->FindOne(ctx, ViewOf(*filter), options);
  if (!doc) {
    // No owner is an answer; anything else is a failure the caller cannot see.
    if (!doc.error().Is(platform::ErrorKind::kNoDocuments)) {
      platform::log::Error("failed to find owner of subscriber {}: {}", subscriber.Hex(),
                           doc.error().message());
    }
    return std::nullopt;
  }
  auto email = doc->view().Find("email");
  if (!email) return std::nullopt;
  auto text = email->AsString();
  if (!text) {
    platform::log::Error("failed to find owner of subscriber {}: email: {}", subscriber.Hex(),
                         text.error().message());
    return std::nullopt;
  }
  return std::string(*text);
}

Result<std::unordered_map<ObjectId, std::string>> ProvidersCollection::FindSubscriberOwners(
    const Ctx& ctx, std::span<const ObjectId> subscribers) const {
  if (!handle) return Fail(kErrInvalidInput);
  std::unordered_map<ObjectId, std::string> owners;
  if (subscribers.empty()) return owners;
  const std::vector<ObjectId> ids(subscribers.begin(), subscribers.end());
  auto filter = MakeDoc("subscribers", MakeDoc("$in", ids));
  auto projection = MakeDoc("email", 1, "subscribers", 1);
  if (!filter || !projection) return Fail(!filter ? filter.error() : projection.error());
  mongo::FindOptions options;
  options.projection = ViewOf(*projection).Copy();
  const std::unordered_set<ObjectId> wanted(ids.begin(), ids.end());
  auto cursor = handle->Find(ctx, ViewOf(*filter), options);
  while (cursor.Next()) {
    const mongo::BsonRef current(cursor.current());
    auto row = rec::FromBson<OwnerRow>(current.get());
    if (!row) return Fail(std::move(row.error()));
    for (const auto& id : row->subscribers) {
      if (wanted.contains(id)) owners[id] = row->email;
    }
  }
  if (auto status = cursor.status(); !status) return Fail(std::move(status.error()));
  return owners;
}

Result<DBProvider> ProvidersCollection::FindBySubscriberID(const Ctx& ctx,
                                                           const ObjectId& subscriber) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneProvider(*handle, ctx, MakeDoc("subscribers", subscriber));
}

Result<DBProvider> ProvidersCollection::FindByProviderID(const Ctx& ctx,
                                                         const ObjectId& child) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneProvider(*handle, ctx, MakeDoc("providers", child));
}

Result<void> ProvidersCollection::AddSubscriber(const Ctx& ctx, std::string_view owner_email,
                                                const ObjectId& subscriber) const {
  if (!handle) return Fail(kErrInvalidInput);
  return UpdateProvider(*handle, ctx, MakeDoc("email", owner_email),
                        MakeDoc("$push", MakeDoc("subscribers", subscriber)));
}

Result<void> ProvidersCollection::RemoveSubscriber(const Ctx& ctx, std::string_view owner_email,
                                                   const ObjectId& subscriber) const {
  if (!handle) return Fail(kErrInvalidInput);
  return UpdateProvider(*handle, ctx, MakeDoc("email", owner_email),
                        MakeDoc("$pull", MakeDoc("subscribers", subscriber)));
}

Result<void> ProvidersCollection::AddProvider(const Ctx& ctx, std::string_view owner_email,
                                              const ObjectId& child) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto found = FindByID(ctx, child);
  if (!found) return Fail(std::move(found.error()));
  // An administrator is never anybody's child.
  if (found->IsAdmin()) return Ok();
  return UpdateProvider(*handle, ctx, MakeDoc("email", owner_email),
                        MakeDoc("$push", MakeDoc("providers", child)));
}

Result<void> ProvidersCollection::RemoveProvider(const Ctx& ctx, std::string_view owner_email,
                                                 const ObjectId& child) const {
  if (!handle) return Fail(kErrInvalidInput);
  return UpdateProvider(*handle, ctx, MakeDoc("email", owner_email),
                        MakeDoc("$pull", MakeDoc("providers", child)));
}

Result<void> ProvidersCollection::AddCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                                const DBCheckPoint& point) const {
  if (!handle) return Fail(kErrInvalidInput);
  return UpdateProvider(*handle, ctx, MakeDoc("email", owner_email),
                        MakeDoc("$push", MakeDoc("checkpoints", point)));
}

Result<void> ProvidersCollection::RemoveCheckPoint(const Ctx& ctx, std::string_view owner_email,
                                                   const DBCheckPoint& point) const {
  if (!handle) return Fail(kErrInvalidInput);
  // A sub-document condition: every element whose six fields equal the point's goes.
  return UpdateProvider(*handle, ctx, MakeDoc("email", owner_email),
                        MakeDoc("$pull", MakeDoc("checkpoints", point)));
}

}  // namespace store
