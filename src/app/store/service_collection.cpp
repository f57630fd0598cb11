/*
 * Stores, edits and looks up the package records of one MongoDB collection. Most operations pass a
 * filter or a record to the shared repository helper and return its result as it comes. Two do
 * more work here: Update builds its own $set document from a fixed list of fields, and FindByIDs
 * runs its query on the bare handle and decodes document by document.
 */
#include "src/app/store/service_collection.h"

#include <utility>

#include "lib/brivkit/front/price_codec.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/bson.h"

namespace store {

using brivkit_models::DBPriceEntry;

Result<std::vector<DBPackage>> ServiceCollection::List(const Ctx& ctx) const {
  return repo_.FindMany<DBPackage>(ctx, Doc());
}

Result<std::int64_t> ServiceCollection::Count(const Ctx& ctx) const {
  return repo_.EstimatedCount(ctx);
}

Result<DBPackage> ServiceCollection::FindByID(const Ctx& ctx, const ObjectId& id) const {
  return repo_.FindOne<DBPackage>(ctx, MakeDoc("_id", id));
}

Result<DBPackage> ServiceCollection::FindByPaymentPackageID(const Ctx& ctx,
                                                            std::string_view pid) const {
  // The dotted path reaches into the array of prices, so MongoDB matches a package when any one
  // entry has this pid. A package with the entries prod_1 and P-2 is found by either.
  return repo_.FindOne<DBPackage>(ctx,
                                  MakeDoc(fmt::format("{}.{}", BsonKey<&DBPackageFields::prices>(),
                                                      BsonKey<&DBPriceEntry::pid>()),
                                          pid));
}

Result<DBPackage> ServiceCollection::Create(const Ctx& ctx, const DBPackageFields& fields) const {
  // The record's table leaves out empty prices and an absent location.
  return repo_.InsertFields<DBPackage>(ctx, fields);
}

Result<DBPackage> ServiceCollection::Update(const Ctx& ctx, const ObjectId& id,
                                            const DBPackageFields& fields) const {
  using F = DBPackageFields;
  platform::bson::Builder set;
  // The creation date is not in this list, so the stored one survives an edit whatever the caller
  // passes. A new field that should be editable has to be added here. An absent location is
  // written as null, which clears the stored one.
  rec::AppendFields<&F::name, &F::host, &F::visible, &F::description, &F::background_url, &F::local,
                    &F::available_on_signup, &F::public_sso, &F::tags, &F::location>(set, fields);
  // A package without prices is free: its list goes as null, as a missing list reads.
  const std::optional<std::vector<DBPriceEntry>> prices =
      fields.prices.empty() ? std::nullopt : std::optional(fields.prices);
  rec::AppendValue(set, BsonKey<&F::prices>(), prices);
  auto updated =
      repo_.UpdateOne(ctx, MakeDoc("_id", id), MakeDoc("$set", set.Build()), kErrServiceNotFound);
  if (!updated) return Fail(std::move(updated.error()));
  // The answer is put together from the caller's fields and the id, with no second read, so its
  // creation date can differ from the stored one.
  DBPackage out;
  static_cast<DBPackageFields&>(out) = fields;
  out.id = id;
  return out;
}

Result<void> ServiceCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  return repo_.DeleteByID(ctx, id, kErrServiceNotFound);
}

Result<std::unordered_map<ObjectId, DBPackage>> ServiceCollection::FindByIDs(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  std::unordered_map<ObjectId, DBPackage> out;
  out.reserve(ids.size());
  auto handle = repo_.Bound();
  // Both cases return before a query is made, so the caller can't tell a missing handle from ids
  // that match nothing.
  if (!handle || ids.empty()) return out;
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  auto filter = MakeDoc("_id", MakeDoc("$in", in));
  if (!filter) return Fail(filter.error());
  auto cursor = (*handle)->Find(ctx, *filter);
  while (cursor.Next()) {
    const platform::bson::BsonRef current(cursor.current());
    auto package = rec::FromBson<DBPackage>(current.get());
    // One broken package must not hide a subscriber's other packages.
    if (!package) {
      platform::log::Warning("failed to decode package document: {}", package.error().message());
      continue;
    }
    // The id is copied first, so the key does not refer into the package that the same call moves
    // from.
    const ObjectId key = package->id;
    out.insert_or_assign(key, std::move(*package));
  }
  // The loop also ends when the cursor fails, so the status decides whether the map is complete.
  // An id without a document is no failure: it is just not in the map.
  if (auto status = cursor.status(); !status) return Fail(std::move(status.error()));
  return out;
}

}  // namespace store
