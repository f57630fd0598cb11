// Reads shared by the repositories: one document, or every document of a cursor, decoded into
// a stored record through its field table.
#pragma once

#include <utility>
#include <vector>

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

}  // namespace store::detail
