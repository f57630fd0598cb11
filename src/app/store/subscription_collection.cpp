/*
 * Turns each subscription operation into a single call on repo_, building the BSON filter here and
 * handing results and errors back unchanged. FindSubscription is the exception: it goes through
 * FindByIDsWithPackage and folds every failure into an empty optional.
 */
#include "src/app/store/subscription_collection.h"

#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/record/bson.h"

namespace store {

Result<DBSubscription> SubscriptionCollection::Create(const Ctx& ctx,
                                                      const DBSubscriptionFields& fields) const {
  return repo_.InsertFields<DBSubscription>(ctx, fields);
}

Result<void> SubscriptionCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  return repo_.DeleteByID(ctx, id, kErrSubscriptionNotFound);
}

Result<std::vector<DBSubscription>> SubscriptionCollection::FindByIDs(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  // Refused before any query: `$in` with an empty array matches nothing, so the mistake would look
  // like a plain miss.
  if (ids.empty()) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  // Ids without a document are just absent from the result and a repeated id yields its document
  // once, so neither size nor order need follow `ids`.
  return repo_.FindMany<DBSubscription>(ctx, MakeDoc("_id", MakeDoc("$in", in)));
}

Result<DBSubscription> SubscriptionCollection::FindByIDsWithPackage(const Ctx& ctx,
                                                                    std::span<const ObjectId> ids,
                                                                    const ObjectId& package) const {
  if (ids.empty()) return Fail(kErrInvalidInput);
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  // One document must meet both conditions. No sort is given, so if several listed subscriptions
  // have this package, callers can't rely on which one they get.
  return repo_.FindOne<DBSubscription>(
      ctx, MakeDoc("_id", MakeDoc("$in", in), BsonKey<&DBSubscriptionFields::package>(), package));
}

std::optional<DBSubscription> SubscriptionCollection::FindSubscription(
    const Ctx& ctx, std::span<const ObjectId> ids, const ObjectId& package) const {
  // No handle, no ids and no match all mean "no paid subscription". A failing database is
  // hidden from the caller as well, so it shows in the log.
  if (!repo_.handle() || ids.empty()) return std::nullopt;
  auto found = FindByIDsWithPackage(ctx, ids, package);
  if (found) return std::move(*found);
  // A miss is an ordinary answer and stays out of the log.
  if (!found.error().Is(platform::ErrorKind::kNoDocuments)) {
    platform::log::Error("failed to find subscription of package {}: {}", package.Hex(),
                         found.error().message());
  }
  return std::nullopt;
}

Result<DBSubscription> SubscriptionCollection::FindByPaymentID(const Ctx& ctx,
                                                               std::string_view payment) const {
  return repo_.FindOne<DBSubscription>(ctx,
                                       MakeDoc(BsonKey<&DBSubscriptionFields::payment>(), payment));
}

Result<DBSubscription> SubscriptionCollection::GetSubscriptionByIDWithPackage(
    const Ctx& ctx, const ObjectId& id, const ObjectId& package) const {
  // An existing id under a different package gives the same no-document error as an unknown id.
  return repo_.FindOne<DBSubscription>(
      ctx, MakeDoc("_id", id, BsonKey<&DBSubscriptionFields::package>(), package));
}

}  // namespace store
