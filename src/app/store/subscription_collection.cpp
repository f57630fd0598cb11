#include "src/app/store/subscription_collection.h"

#include <fmt/format.h>

#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/record/bson.h"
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

Result<DBSubscription> FindOneSubscription(const mongo::Collection& handle, const Ctx& ctx,
                                           const Result<BsonDoc>& filter) {
  return detail::FindOneAs<DBSubscription>(handle, ctx, filter);
}

}  // namespace

Result<DBSubscription> SubscriptionCollection::Create(const Ctx& ctx,
                                                      const DBSubscriptionFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::InsertFields<DBSubscription>(*handle, ctx, fields);
}

Result<void> SubscriptionCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::DeleteByID(*handle, ctx, id, kErrSubscriptionNotFound);
}

Result<std::vector<DBSubscription>> SubscriptionCollection::FindByIDs(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  if (!handle || ids.empty()) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  auto filter = MakeDoc("_id", MakeDoc("$in", in));
  if (!filter) return Fail(filter.error());
  return detail::FindAllAs<DBSubscription>(*handle, ctx, ViewOf(*filter));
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
