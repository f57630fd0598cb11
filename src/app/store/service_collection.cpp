#include "src/app/store/service_collection.h"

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
using brivkit_models::DBPriceEntry;
using detail::BsonDoc;
using detail::MakeDoc;
using detail::ViewOf;
using platform::Fail;
using platform::ObjectId;
using platform::Ok;
using platform::Result;

namespace {

Result<DBPackage> FindOnePackage(const mongo::Collection& handle, const Ctx& ctx,
                                 const Result<BsonDoc>& filter) {
  return detail::FindOneAs<DBPackage>(handle, ctx, filter);
}

}  // namespace

Result<std::vector<DBPackage>> ServiceCollection::List(const Ctx& ctx) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::FindAllAs<DBPackage>(*handle, ctx, mongo::View());
}

Result<std::int64_t> ServiceCollection::Count(const Ctx& ctx) const {
  if (!handle) return Fail(kErrInvalidInput);
  return handle->EstimatedDocumentCount(ctx);
}

Result<DBPackage> ServiceCollection::FindByID(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOnePackage(*handle, ctx, MakeDoc("_id", id));
}

Result<DBPackage> ServiceCollection::FindByPaymentPackageID(const Ctx& ctx,
                                                            std::string_view pid) const {
  if (!handle) return Fail(kErrInvalidInput);
  return FindOnePackage(*handle, ctx, MakeDoc("prices.pid", pid));
}

Result<DBPackage> ServiceCollection::Create(const Ctx& ctx, const DBPackageFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  // The record's table leaves out empty prices and an absent location.
  return detail::InsertFields<DBPackage>(*handle, ctx, fields);
}

Result<DBPackage> ServiceCollection::Update(const Ctx& ctx, const ObjectId& id,
                                            const DBPackageFields& fields) const {
  if (!handle) return Fail(kErrInvalidInput);
  // A package without prices is free: its list goes as null, as a missing list reads.
  const std::optional<std::vector<DBPriceEntry>> prices =
      fields.prices.empty() ? std::nullopt : std::optional(fields.prices);
  auto set =
      MakeDoc("name", fields.name, "host", fields.host, "visible", fields.visible, "description",
              fields.description, "background_url", fields.background_url, "local", fields.local,
              "available_on_signup", fields.available_on_signup, "public_sso", fields.public_sso,
              "tags", fields.tags, "location", fields.location, "prices", prices);
  auto filter = MakeDoc("_id", id);
  auto update = MakeDoc("$set", set);
  if (!filter || !update) return Fail(!filter ? filter.error() : update.error());
  auto result = handle->UpdateOne(ctx, ViewOf(*filter), ViewOf(*update));
  if (!result) return Fail(std::move(result.error()));
  if (result->matched == 0) return Fail(kErrServiceNotFound);
  DBPackage out;
  static_cast<DBPackageFields&>(out) = fields;
  out.id = id;
  return out;
}

Result<void> ServiceCollection::Delete(const Ctx& ctx, const ObjectId& id) const {
  if (!handle) return Fail(kErrInvalidInput);
  return detail::DeleteByID(*handle, ctx, id, kErrServiceNotFound);
}

Result<std::unordered_map<ObjectId, DBPackage>> ServiceCollection::FindByIDs(
    const Ctx& ctx, std::span<const ObjectId> ids) const {
  std::unordered_map<ObjectId, DBPackage> out;
  out.reserve(ids.size());
  if (!handle || ids.empty()) return out;
  const std::vector<ObjectId> in(ids.begin(), ids.end());
  auto filter = MakeDoc("_id", MakeDoc("$in", in));
  if (!filter) return Fail(filter.error());
  auto cursor = handle->Find(ctx, ViewOf(*filter));
  while (cursor.Next()) {
    const mongo::BsonRef current(cursor.current());
    auto package = rec::FromBson<DBPackage>(current.get());
    // One broken package must not hide a subscriber's other packages.
    if (!package) {
      platform::log::Warning("failed to decode package document: {}", package.error().message());
      continue;
    }
    const ObjectId key = package->id;
    out.insert_or_assign(key, std::move(*package));
  }
  if (auto status = cursor.status(); !status) return Fail(std::move(status.error()));
  return out;
}

}  // namespace store
