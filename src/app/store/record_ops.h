// Single-record operations shared by the repositories: reads decoded into a stored record
// through its field table, the insert of a record's stored fields, and the delete by id.
#pragma once

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/base/result.h"
#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/bson.h"
#include "src/app/store/bson_doc.h"
#include "src/app/store/store.h"

namespace store::detail {

// The one matching document (a miss is the driver's no-document error, unchanged), decoded
// where the cursor holds it: subscriber documents are large and every guarded player request
// reads one, so nothing is copied first.
template <class Record>
platform::Result<Record> FindOneAs(const platform::mongo::Collection& handle, const Ctx& ctx,
                                   const platform::Result<BsonDoc>& filter) {
  if (!filter) return platform::Fail(filter.error());
  return handle.FindOneInPlace(ctx, ViewOf(*filter), [](const platform::mongo::View& doc) {
    const platform::mongo::BsonRef bson(doc);
    return platform::record::FromBson<Record>(bson.get());
  });
}

// Every document the cursor yields; the first one that does not decode ends the read.
template <class Record>
platform::Result<std::vector<Record>> DecodeAll(platform::mongo::Cursor& cursor) {
  std::vector<Record> out;
  while (cursor.Next()) {
    const platform::mongo::BsonRef current(cursor.current());
    auto record = platform::record::FromBson<Record>(current.get());
    if (!record) return platform::Fail(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  if (auto status = cursor.status(); !status) return platform::Fail(std::move(status.error()));
  return out;
}

template <class Record>
platform::Result<std::vector<Record>> FindAllAs(const platform::mongo::Collection& handle,
                                                const Ctx& ctx, const platform::mongo::View& filter,
                                                const platform::mongo::FindOptions& options = {}) {
  auto cursor = handle.Find(ctx, filter, options);
  return DecodeAll<Record>(cursor);
}

// Inserts the stored fields and returns the record with the id the insert reports.
template <class Record, class Fields>
platform::Result<Record> InsertFields(const platform::mongo::Collection& handle, const Ctx& ctx,
                                      Fields fields) {
  auto doc = platform::record::ToBson(fields);
  if (!doc) return platform::Fail(std::move(doc.error()));
  auto inserted = handle.InsertOne(ctx, ViewOf(*doc));
  if (!inserted) return platform::Fail(std::move(inserted.error()));
  auto id = inserted->inserted_id.element().AsObjectId();
  if (!id) {
    return platform::Fail(fmt::format("unexpected InsertedID type: {}",
                                      platform::mongo::TypeName(inserted->inserted_id.type())));
  }
  Record out;
  static_cast<Fields&>(out) = std::move(fields);
  out.id = *id;
  return out;
}

// Deletes the document with this id; when none was deleted the answer is `not_found`.
inline platform::Result<void> DeleteByID(const platform::mongo::Collection& handle,
                                         const Ctx& ctx, const platform::ObjectId& id,
                                         const platform::Error& not_found) {
  auto filter = MakeDoc("_id", id);
  if (!filter) return platform::Fail(filter.error());
  auto deleted = handle.DeleteOne(ctx, ViewOf(*filter));
  if (!deleted) return platform::Fail(std::move(deleted.error()));
  if (deleted->deleted != 1) return platform::Fail(not_found);
  return platform::Ok();
}

}  // namespace store::detail
