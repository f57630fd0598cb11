// A collection handle and its cursors. Every operation takes the caller's deadline first (see
// client.h for how deadlines reach the driver) and returns its failure as a value (errors.h).
// Filters, updates and options are BSON documents; an update is either an operator document
// ({$set: ...}) or a pipeline (an array built with Builder::Array()); anything else (a
// replacement document, which would drop every field it does not name) is refused with
// kInvalidInput. Upserts are not offered: the system never creates a document through an update.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"

struct _mongoc_collection_t;
struct _mongoc_cursor_t;

namespace platform::mongo {

struct FindOptions {
  Document sort{};        // empty: none (natural order)
  Document projection{};  // empty: whole documents
  std::int64_t skip = 0;
  std::int64_t limit = 0;       // 0: no limit
  std::int32_t batch_size = 0;  // 0: the server's default
};

struct CountOptions {
  std::int64_t skip = 0;
  std::int64_t limit = 0;  // 0: no limit
};

struct AggregateOptions {
  std::int32_t batch_size = 0;
};

enum class ReturnDocument { kBefore, kAfter };

struct FindOneAndUpdateOptions {
  Document sort{};
  Document projection{};
  ReturnDocument return_document = ReturnDocument::kBefore;
};

struct IndexModel {
  Document keys{};  // {email: 1}, {provider_id: 1, created_at: -1}
  bool unique = false;
  std::string name{};  // empty: the default name derived from the keys ("email_1")
  // Not empty: a partial index over the documents this filter matches ({payment: {$gt: ""}}).
  Document partial_filter{};
};

struct InsertOneResult {
  Value inserted_id;
};

struct InsertManyResult {
  std::vector<Value> inserted_ids;
};

// Matched and modified are kept apart: a matched document that already held the new values
// counts as matched but not modified.
struct UpdateResult {
  std::int64_t matched = 0;
  std::int64_t modified = 0;
};

struct DeleteResult {
  std::int64_t deleted = 0;
};

// The documents of a find or aggregate, fetched in batches as Next() is called. It keeps its
// pooled connection until it dies. Failures (including the ones that happened before the first
// batch) end the iteration; status() then tells them.
//
//   for (auto c = coll.Find(d, filter); c.Next();) Use(c.current());
//   if (!c.status()) ...
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // Advances to the next document; false at the end or on failure.
  bool Next();
  // The current document, valid until the next call of Next().
  View current() const { return current_; }
  // Ok after a complete iteration, else the failure that ended it.
  Result<void> status() const;
  // Reads every remaining document (the usual way to load a list).
  Result<std::vector<Document>> All();

 private:
  friend class Collection;
  explicit Cursor(Error error) : error_(std::move(error)) {}
  Cursor(Client client, _mongoc_collection_t* collection, _mongoc_cursor_t* cursor,
         Deadline deadline)
      : client_(std::move(client)), collection_(collection), cursor_(cursor), deadline_(deadline) {}
  void Release();

  std::optional<Client> client_;
  _mongoc_collection_t* collection_ = nullptr;
  _mongoc_cursor_t* cursor_ = nullptr;
  Deadline deadline_;
  View current_;
  std::optional<Error> error_;
};

class Collection {
 public:
  Collection(std::shared_ptr<const ClientPool> pool, std::string database, std::string name)
      : pool_(std::move(pool)), database_(std::move(database)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::string& database_name() const { return database_; }

  // The first matching document (after sort and skip), or the kNoDocuments error.
  Result<Document> FindOne(const Deadline& deadline, const View& filter,
                           const FindOptions& options = {}) const;
  // As FindOne, but `use(View)` reads the document in place, where the cursor holds it, instead
  // of a copy being made: for readers that decode it at once. The view is valid during the call
  // only. Returns what `use` returns (a Result), or the errors FindOne gives.
  template <class F>
  auto FindOneInPlace(const Deadline& deadline, const View& filter, F&& use,
                      const FindOptions& options = {}) const -> decltype(use(View())) {
    Cursor cursor = FindFirst(deadline, filter, options);
    if (cursor.Next()) return use(cursor.current());
    return platform::Fail(NothingFound(cursor));
  }
  Cursor Find(const Deadline& deadline, const View& filter, const FindOptions& options = {}) const;

  // A document without `_id` gets a fresh ObjectId first, so the id is known to the caller.
  Result<InsertOneResult> InsertOne(const Deadline& deadline, const View& document) const;
  // Ordered: stops at the first failing document; the ones before it stay inserted.
  Result<InsertManyResult> InsertMany(const Deadline& deadline,
                                      std::span<const Document> documents) const;

  Result<UpdateResult> UpdateOne(const Deadline& deadline, const View& filter,
                                 const View& update) const;
  Result<UpdateResult> UpdateMany(const Deadline& deadline, const View& filter,
                                  const View& update) const;

  Result<DeleteResult> DeleteOne(const Deadline& deadline, const View& filter) const;
  Result<DeleteResult> DeleteMany(const Deadline& deadline, const View& filter) const;

  // findAndModify with an update; nothing matched gives the kNoDocuments error.
  Result<Document> FindOneAndUpdate(const Deadline& deadline, const View& filter,
                                    const View& update,
                                    const FindOneAndUpdateOptions& options = {}) const;

  // An exact count of the matching documents.
  Result<std::int64_t> CountDocuments(const Deadline& deadline, const View& filter,
                                      const CountOptions& options = {}) const;
  // The collection's document count from its metadata, without a scan.
  Result<std::int64_t> EstimatedDocumentCount(const Deadline& deadline) const;

  // `pipeline` is an array of stages.
  Cursor Aggregate(const Deadline& deadline, const View& pipeline,
                   const AggregateOptions& options = {}) const;

  // One createIndexes command for all of `indexes`; returns their names in order. Creating an
  // index that exists with the same keys and options changes nothing.
  Result<std::vector<std::string>> CreateIndexes(const Deadline& deadline,
                                                 std::span<const IndexModel> indexes) const;
  // Drops the index of that name; the server's IndexNotFound (27) when there is none.
  Result<void> DropIndex(const Deadline& deadline, std::string_view name) const;

 private:
  template <class F>
  auto WithCollection(const Deadline& deadline, F&& f) const;
  // A command on this collection's database with the deadline's maxTimeMS, as a write command.
  Result<void> WriteCommand(const Deadline& deadline, Builder& command) const;
  // The cursor of a find of at most one document, in a single batch.
  Cursor FindFirst(const Deadline& deadline, const View& filter, const FindOptions& options) const;
  Cursor OpenFind(const Deadline& deadline, const View& filter, const FindOptions& options,
                  std::int64_t limit, std::int32_t batch_size) const;
  // Why a FindFirst cursor gave no document: its failure, or the kNoDocuments error.
  static Error NothingFound(const Cursor& cursor);
  Result<UpdateResult> Update(const Deadline& deadline, const View& filter, const View& update,
                              bool many) const;
  Result<DeleteResult> Delete(const Deadline& deadline, const View& filter, bool many) const;

  std::shared_ptr<const ClientPool> pool_;
  std::string database_;
  std::string name_;
};

}  // namespace platform::mongo
