// The one place a repository meets its collection: the handle, typed reads decoded through a
// stored record's field table, inserts, updates and deletes with the error rules of store.h.
//
// A repository built without a handle answers "invalid input" to every operation, here and
// nowhere else. Filters, updates, sorts and projections are taken as the result of building
// them (record::MakeDoc), so a failure to build one is passed on and callers check nothing:
//
//   return repo_.FindOne<DBPackage>(ctx, MakeDoc("prices.pid", pid));
//   return repo_.UpdateOne(ctx, MakeDoc("_id", id), MakeDoc("$set", set), kErrServiceNotFound);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/bson/bson.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/bson.h"
#include "src/app/store/store.h"

namespace store {

// The names every repository's code writes its queries with.
namespace rec = platform::record;
using platform::Fail;
using platform::ObjectId;
using platform::Ok;
using platform::Result;
using rec::BsonKey;
using rec::MakeDoc;

// A built document, or why it could not be built.
using Doc = platform::Result<platform::bson::Document>;

// What a find asks beyond its filter.
struct FindSpec {
  Doc sort{};        // empty: natural order
  Doc projection{};  // empty: whole documents
  std::int64_t skip = 0;
  std::int64_t limit = 0;  // 0: no limit
};

// A dotted key path ("devices.$.name") from stored keys and operators.
inline std::string Path(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// A record that reads nothing: for lookups that only ask whether a document matches.
struct Matched {
  static constexpr auto kFields = platform::record::Fields();
};

// A lookup that found nothing reported as `missing` instead of the driver's no-document error.
template <class T>
platform::Result<T> MissingAs(platform::Result<T> found, const platform::Error& missing) {
  if (!found && found.error().Is(platform::ErrorKind::kNoDocuments)) {
    return platform::Fail(missing);
  }
  return found;
}

class Repository {
 public:
  Repository() = default;  // no handle: every operation answers "invalid input"
  explicit Repository(std::optional<platform::mongo::Collection> collection)
      : handle_(std::move(collection)) {}

  // The handle of the collection; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return handle_; }

  // The handle, or "invalid input".
  platform::Result<const platform::mongo::Collection*> Bound() const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    return &*handle_;
  }

  // The one matching document (a miss is the driver's no-document error, unchanged), decoded
  // where the cursor holds it: subscriber documents are large and every guarded player request
  // reads one, so nothing is copied first (and nothing is built for options it does not have).
  template <class Record>
  platform::Result<Record> FindOne(const Ctx& ctx, const Doc& filter) const {
    return FindOneWith<Record>(ctx, filter, nullptr);
  }
  template <class Record>
  platform::Result<Record> FindOne(const Ctx& ctx, const Doc& filter, FindSpec spec) const {
    auto options = Options(std::move(spec));
    if (!options) return platform::Fail(std::move(options.error()));
    return FindOneWith<Record>(ctx, filter, &*options);
  }

  // Every matching document; the first one that does not decode ends the read.
  template <class Record>
  platform::Result<std::vector<Record>> FindMany(const Ctx& ctx, const Doc& filter,
                                                 FindSpec spec = {}) const {
    auto options = Options(std::move(spec));
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    if (!options) return platform::Fail(std::move(options.error()));
    auto cursor = handle_->Find(ctx, filter->view(), *options);
    return DecodeAll<Record>(cursor);
  }

  // Every document the cursor yields; the first one that does not decode ends the read.
  template <class Record>
  static platform::Result<std::vector<Record>> DecodeAll(platform::mongo::Cursor& cursor) {
    std::vector<Record> out;
    while (cursor.Next()) {
      const platform::bson::BsonRef current(cursor.current());
      auto record = platform::record::FromBson<Record>(current.get());
      if (!record) return platform::Fail(std::move(record.error()));
      out.push_back(std::move(*record));
    }
    if (auto status = cursor.status(); !status) return platform::Fail(std::move(status.error()));
    return out;
  }

  // Inserts the record and returns it with the id the insert reports (the generated one for a
  // zero id that the table leaves out).
  template <class Record>
  platform::Result<Record> Insert(const Ctx& ctx, Record record) const {
    auto id = InsertDocument(ctx, platform::record::ToBson(record));
    if (!id) return platform::Fail(std::move(id.error()));
    record.id = *id;
    return record;
  }

  // Inserts a record's stored fields and returns the whole record with the reported id.
  template <class Record, class Fields>
  platform::Result<Record> InsertFields(const Ctx& ctx, Fields fields) const {
    auto id = InsertDocument(ctx, platform::record::ToBson(fields));
    if (!id) return platform::Fail(std::move(id.error()));
    Record out;
    static_cast<Fields&>(out) = std::move(fields);
    out.id = *id;
    return out;
  }

  // One ordered batch: records before a failing one stay stored.
  template <class Record>
  platform::Result<void> InsertMany(const Ctx& ctx, std::span<const Record> records) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    std::vector<platform::bson::Document> docs;
    docs.reserve(records.size());
    for (const Record& r : records) {
      auto doc = platform::record::ToBson(r);
      if (!doc) return platform::Fail(std::move(doc.error()));
      docs.push_back(std::move(*doc));
    }
    auto inserted = handle_->InsertMany(ctx, docs);
    if (!inserted) return platform::Fail(std::move(inserted.error()));
    return platform::Ok();
  }

  // One update-one. Matching nothing is no error here; the counts tell the caller.
  platform::Result<platform::mongo::UpdateResult> UpdateOne(const Ctx& ctx, const Doc& filter,
                                                            const Doc& update) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    if (!update) return platform::Fail(update.error());
    return handle_->UpdateOne(ctx, filter->view(), update->view());
  }
  // One update-one; a filter that matches nothing gives `not_found`.
  platform::Result<platform::mongo::UpdateResult> UpdateOne(
      const Ctx& ctx, const Doc& filter, const Doc& update,
      const platform::Error& not_found) const {
    auto result = UpdateOne(ctx, filter, update);
    if (result && result->matched == 0) return platform::Fail(not_found);
    return result;
  }
  platform::Result<platform::mongo::UpdateResult> UpdateMany(const Ctx& ctx, const Doc& filter,
                                                             const Doc& update) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    if (!update) return platform::Fail(update.error());
    return handle_->UpdateMany(ctx, filter->view(), update->view());
  }

  // findAndModify; nothing matched is the no-document error.
  platform::Result<platform::bson::Document> FindOneAndUpdate(
      const Ctx& ctx, const Doc& filter, const Doc& update, const Doc& projection,
      platform::mongo::ReturnDocument returned) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    if (!update) return platform::Fail(update.error());
    if (!projection) return platform::Fail(projection.error());
    platform::mongo::FindOneAndUpdateOptions options;
    options.projection = *projection;
    options.return_document = returned;
    return handle_->FindOneAndUpdate(ctx, filter->view(), update->view(), options);
  }

  // Deletes the one matching document; when none was deleted the answer is `not_found`.
  platform::Result<void> DeleteOne(const Ctx& ctx, const Doc& filter,
                                   const platform::Error& not_found) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    auto deleted = handle_->DeleteOne(ctx, filter->view());
    if (!deleted) return platform::Fail(std::move(deleted.error()));
    if (deleted->deleted != 1) return platform::Fail(not_found);
    return platform::Ok();
  }
  platform::Result<void> DeleteByID(const Ctx& ctx, const platform::ObjectId& id,
                                    const platform::Error& not_found) const {
    return DeleteOne(ctx, platform::record::MakeDoc("_id", id), not_found);
  }

  // The exact number of matching documents.
  platform::Result<std::int64_t> Count(const Ctx& ctx, const Doc& filter) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    return handle_->CountDocuments(ctx, filter->view());
  }
  // The estimated count from the collection's metadata.
  platform::Result<std::int64_t> EstimatedCount(const Ctx& ctx) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    return handle_->EstimatedDocumentCount(ctx);
  }

 private:
  template <class Record>
  platform::Result<Record> FindOneWith(const Ctx& ctx, const Doc& filter,
                                       const platform::mongo::FindOptions* options) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!filter) return platform::Fail(filter.error());
    const auto decode = [](const platform::bson::View& doc) {
      const platform::bson::BsonRef bson(doc);
      return platform::record::FromBson<Record>(bson.get());
    };
    if (options == nullptr) return handle_->FindOneInPlace(ctx, filter->view(), decode);
    return handle_->FindOneInPlace(ctx, filter->view(), decode, *options);
  }

  static platform::Result<platform::mongo::FindOptions> Options(FindSpec spec) {
    if (!spec.sort) return platform::Fail(std::move(spec.sort.error()));
    if (!spec.projection) return platform::Fail(std::move(spec.projection.error()));
    platform::mongo::FindOptions options;
    options.sort = std::move(*spec.sort);
    options.projection = std::move(*spec.projection);
    options.skip = spec.skip;
    options.limit = spec.limit;
    return options;
  }

  platform::Result<platform::ObjectId> InsertDocument(const Ctx& ctx, const Doc& doc) const {
    if (!handle_) return platform::Fail(kErrInvalidInput);
    if (!doc) return platform::Fail(doc.error());
    auto inserted = handle_->InsertOne(ctx, doc->view());
    if (!inserted) return platform::Fail(std::move(inserted.error()));
    auto id = inserted->inserted_id.element().AsObjectId();
    if (!id) {
      return platform::Fail(fmt::format("unexpected InsertedID type: {}",
                                        platform::bson::TypeName(inserted->inserted_id.type())));
    }
    return *id;
  }

  std::optional<platform::mongo::Collection> handle_;
};

}  // namespace store
