#include "src/app/store/subscription_collection.h"

#include <fmt/format.h>

#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/record/bson.h"
#include "src/app/store/bson_doc.h"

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

Result<DBSubscription> FindOneSubscription(const mongo::Collection& handle, const Ctx& ctx,
                                           const Result<BsonDoc>& filter) {
  if (!filter) return Fail(filter.error());
  auto doc = handle.FindOne(ctx, ViewOf(*filter));
  if (!doc) return Fail(std::move(doc.error()));
  return rec::FromBson<DBSubscription>(doc->bson());
}

}  // namespace

Result<DBSubscription> SubscriptionCollection::Create(const Ctx& ctx,
                                                      const DBSubscriptionFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto doc = rec::ToBson(fields);
  if (!doc) return Fail(std::move(doc.error()));
  auto inserted = handle->InsertOne(ctx, ViewOf(*doc));
  if (!inserted) return Fail(std::move(inserted.error()));
  auto id = inserted->inserted_id.element().AsObjectId();
  if (!id) {
    return Fail(fmt::format("unexpected InsertedID type: {}",
                            mongo::TypeName(inserted->inserted_id.type())));
  }
  DBSubscription out;
  static_cast<DBSubscriptionFields&>(out) = fields;
  out.id = *id;
  return out;
}

Result<void> SubscriptionCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = MakeDoc("_id", id);
  if (!filter) return Fail(filter.error());
  auto deleted = handle->DeleteOne(ctx, ViewOf(*filter));
  if (!deleted) return Fail(std::move(deleted.error()));
  if (deleted->deleted != 1) return Fail(kErrSubscriptionNotFound);
  return Ok();
}

Result<std::vector<DBSubscription>> SubscriptionCollection::FindByIDs(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  if (!handle || ids.empty()) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  auto filter = MakeDoc("_id", MakeDoc("$in", in));
  if (!filter) return Fail(filter.error());
  std::vector<DBSubscription> out;
  auto cursor = handle->Find(ctx, ViewOf(*filter));
  while (cursor.Next()) {
    const mongo::BsonRef current(cursor.current());
    auto subscription = rec::FromBson<DBSubscription>(current.get());
    if (!subscription) return Fail(std::move(subscription.error()));
    out.push_back(std::move(*subscription));
  }
  if (auto status = cursor.status(); !status) return Fail(std::move(status.error()));
  return out;
}

Result<DBSubscription> SubscriptionCollection::FindByIDsWithPackage(const Ctx& ctx,
                                                                    std::span<const ObjectId> ids,
                                                                    const ObjectId& package) const {
  if (!handle || ids.empty()) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  return FindOneSubscription(*handle, ctx, MakeDoc("_id", MakeDoc("$in", in), "package", package));
}

std::optional<DBSubscription> SubscriptionCollection::FindSubscription(
    const Ctx& ctx, std::span<const ObjectId> ids, const ObjectId& package) const {
  // No handle, no ids and no match all mean "no paid subscription". A failing database is
  // hidden from the caller as well, so it shows in the log.
  if (!handle || ids.empty()) return std::nullopt;
  auto found = FindByIDsWithPackage(ctx, ids, package);
  if (found) return std::move(*found);
  if (!found.error().Is(platform::ErrorKind::kNoDocuments)) {
    platform::log::Error("failed to find subscription of package {}: {}", package.Hex(),
                         found.error().message());
  }
  return std::nullopt;
}

Result<DBSubscription> SubscriptionCollection::FindByPaymentID(const Ctx& ctx,
                                                               std::string_view payment) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscription(*handle, ctx, MakeDoc("payment", payment));
}

Result<DBSubscription> SubscriptionCollection::GetSubscriptionByIDWithPackage(
    const Ctx& ctx, const ObjectId& id, const ObjectId& package) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOneSubscription(*handle, ctx, MakeDoc("_id", id, "package", package));
}

}  // namespace store
