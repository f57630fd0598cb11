/*
 * Turns calls on a collection into libmongoc calls, each on a connection borrowed from the pool.
 * Writes and counts run inside WithCollection, which works out maxTimeMS, takes a client, bounds
 * the network waits and gives everything back before returning. Queries and aggregations instead
 * hand the client, the driver's collection and the driver's cursor to a Cursor, which keeps the
 * connection until it is exhausted, fails or is destroyed. A failure to open such a query is
 * stored in the Cursor too, so callers see it through Next and status. Index commands are
 * assembled as documents and sent by WriteCommand.
 */
#include "lib/platform/mongo/collection.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <limits>

#include "lib/platform/mongo/errors.h"

namespace platform::mongo {
namespace {

// Options documents for the driver, freed on every way out.
struct Opts {
  // Appending may move the contents to the heap, so the destructor has to run even for a document
  // that began on the stack. Copying is deleted because two holders would free the same buffer.
  bson_t b = BSON_INITIALIZER;
  Opts() = default;
  Opts(const Opts&) = delete;
  Opts& operator=(const Opts&) = delete;
  ~Opts() { bson_destroy(&b); }
  bson_t* get() { return &b; }
  void Int64(const char* key, std::int64_t v) { BSON_APPEND_INT64(&b, key, v); }
  void Bool(const char* key, bool v) { BSON_APPEND_BOOL(&b, key, v); }
  void Doc(const char* key, const View& v) {
    BsonRef ref(v);
    BSON_APPEND_DOCUMENT(&b, key, ref.get());
  }
};

// A reply filled in place by the driver; destroyed with the holder.
struct Reply {
  // Left uninitialised until the driver writes it, so view and Count may be used only after out()
  // has been passed to a driver call.
  bson_t b;
  bool filled = false;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (filled) bson_destroy(&b);
  }
  bson_t* out() {
    // Set before the driver runs, because libmongoc initialises the reply on failure as well as on
    // success and it then needs destroying either way.
    filled = true;
    return &b;
  }
  View view() const { return View(&b); }
  std::int64_t Count(std::string_view key) const {
    // A missing field and one that does not convert to an integer both count as 0, so a caller
    // cannot tell them from a real zero.
    if (auto e = view().Find(key))
      if (auto n = e->ToInt64()) return *n;
    return 0;
  }
};

// Zero or empty means "not set" and the key is left out, so the server's default applies. The
// limit and batch size come from the parameters; those inside `o` are ignored here.
void AppendFindOptions(Opts& opts, const FindOptions& o, std::int64_t limit,
                       std::int32_t batch_size, std::int64_t max_ms) {
  if (!o.sort.empty()) opts.Doc("sort", o.sort);
  if (!o.projection.empty()) opts.Doc("projection", o.projection);
  if (o.skip != 0) opts.Int64("skip", o.skip);
  if (limit != 0) opts.Int64("limit", limit);
  if (batch_size != 0) opts.Int64("batchSize", batch_size);
  opts.Int64("maxTimeMS", max_ms);
}

// The document to send for an insert and its id: the caller's own `_id`, or a fresh ObjectId
// put in front of the other keys.
struct Prepared {
  // Empty when the caller's document already has an `_id` and can be sent as it is; callers must
  // then use the original document.
  std::optional<Document> owned;
  Value id;
};

// The `_id` is settled on this side, before sending, so the insert methods can return it without
// reading it from the server's reply. For {a: 1} the result owns {_id: <new id>, a: 1}; for {a: 1,
// _id: 7} nothing is built and id is 7.
Prepared PrepareInsert(const View& document) {
  Prepared p;
  if (auto id = document.Find("_id")) {
    p.id = Value::Of(*id);
    return p;
  }
  ObjectId fresh = ObjectId::Generate();
  Document doc;
  bson_oid_t oid = ToBsonOid(fresh);
  BSON_APPEND_OID(doc.mutable_bson(), "_id", &oid);
  BsonRef rest(document);
  // Appends the caller's keys after `_id`. There can be no second `_id`, since the lookup above
  // found none.
  bson_concat(doc.mutable_bson(), rest.get());
  p.owned = std::move(doc);
  p.id = Value::Of(fresh);
  return p;
}

enum class UpdateKind { kOperators, kPipeline };

// An update must be operators or a pipeline: anything else would be a replacement document
// and silently wipe every field the caller did not name.
Result<UpdateKind> ClassifyUpdate(const View& update) {
  auto bad = [] {
    return Fail("mongo: an update must be operators ($set, ...) or a pipeline",
                ErrorKind::kInvalidInput);
  };
  // An empty update is refused, whether it was meant as operators or as a pipeline, since both
  // arrive here as a view without elements.
  auto first = update.begin();
  if (first == update.end()) return bad();
  // BSON arrays are documents keyed "0", "1" and so on, so the first key tells a pipeline from
  // operators. [{$set: {a: 1}}] arrives as {"0": {$set: {a: 1}}} and passes; {"0": 5} fails
  // because the stage is not a document.
  if ((*first).key() == "0") {
    for (Element stage : update)
      if (stage.type() != Type::kDocument) return bad();
    return UpdateKind::kPipeline;
  }
  // Every key is checked, not just the first: {$set: {a: 1}, b: 2} is refused at b.
  for (Element op : update)
    if (!op.key().starts_with('$')) return bad();
  return UpdateKind::kOperators;
}

}  // namespace

// ---- Cursor ----

Cursor::Cursor(Cursor&& other) noexcept
    : client_(std::move(other.client_)),
      collection_(std::exchange(other.collection_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      deadline_(other.deadline_),
      current_(std::exchange(other.current_, View())),
      error_(std::move(other.error_)) {
  // Leaves the source without a connection, matching its null cursor and collection, so its
  // destructor and any later Next do nothing.
  other.client_.reset();
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    // What this cursor held must go first, while its own client and deadline are still in place:
    // closing the old cursor uses both.
    Release();
    client_ = std::move(other.client_);
    other.client_.reset();
    collection_ = std::exchange(other.collection_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    deadline_ = other.deadline_;
    current_ = std::exchange(other.current_, View());
    error_ = std::move(other.error_);
  }
  return *this;
}

Cursor::~Cursor() { Release(); }

// Safe to repeat, as the pointers are null after the first run. The order matters: the current
// view points into the cursor's memory, the cursor uses the collection and the client, and the
// client may be taken by another thread once it is back in the pool.
void Cursor::Release() {
  current_ = View();
  if (cursor_ != nullptr) {
    // Closing a cursor the server still holds sends killCursors: bounded like the cursor.
    const IoDeadline io(client_->pool().EndOf(deadline_));
    mongoc_cursor_destroy(cursor_);
  }
  if (collection_ != nullptr) mongoc_collection_destroy(collection_);
  cursor_ = nullptr;
  collection_ = nullptr;
  client_.reset();  // the connection goes back to the pool as soon as the cursor is done
}

// Moves to the next document, which stays readable through current() only until the following
// Next, a Release or the cursor's end. False means either exhausted or failed; status() tells
// which. In both cases the connection has already been given back.
bool Cursor::Next() {
  if (cursor_ == nullptr) return false;
  // Checked here because documents left in a batch already received need no network wait, so
  // IoDeadline alone would let the iteration run on past the deadline.
  if (deadline_.at() && Deadline::Clock::now() >= *deadline_.at()) {
    error_ = DeadlineError();
    Release();
    return false;
  }
  // Each step is bounded on its own: a caller's deadline ends the whole iteration, the
  // operation time-out one batch.
  const IoDeadline io(client_->pool().EndOf(deadline_));
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) {
    current_ = View(doc);
    return true;
  }
  bson_error_t err{};
  const bson_t* reply = nullptr;
  // The error is built before Release because the reply belongs to the cursor. Without a driver
  // error this is the ordinary end and error_ stays as it was.
  if (mongoc_cursor_error_document(cursor_, &err, &reply))
    error_ =
        io.Explain(reply != nullptr ? FromDriverReply(View(reply), err) : FromDriverError(err));
  Release();
  return false;
}

// Worth asking after Next has returned false: an error here means the iteration was cut short, or
// that the query was never opened.
Result<void> Cursor::status() const {
  if (error_) return Fail(*error_);
  return Ok();
}

// Reads from the current position to the end. Each document is copied because its view dies with
// the next step. On failure the documents read so far are dropped and only the error is returned.
Result<std::vector<Document>> Cursor::All() {
  std::vector<Document> out;
  while (Next()) out.push_back(current().Copy());
  if (error_) return Fail(*error_);
  return out;
}

// ---- Collection ----

// Runs `f(collection, max_time_ms)` on a pooled connection.
template <class F>
auto Collection::WithCollection(const Deadline& deadline, F&& f) const {
  using R = decltype(f(static_cast<mongoc_collection_t*>(nullptr), std::int64_t{}));
  // An expired deadline fails here, before a connection is taken. The callback must return a
  // Result, since failures before and after it are passed back as that same type.
  auto max_ms = pool_->MaxTimeMs(deadline);
  if (!max_ms) return R(std::unexpected(max_ms.error()));
  auto client = pool_->Acquire(deadline);
  if (!client) return R(std::unexpected(client.error()));
  mongoc_collection_t* coll =
      mongoc_client_get_collection(client->get(), database_.c_str(), name_.c_str());
  // The inner function ends the IoDeadline scope and settles the result before the collection is
  // destroyed. A driver error caused by a cut-off wait is turned into the time-out error here, so
  // callbacks report driver errors as they come.
  R result = [&] {
    const IoDeadline io(pool_->EndOf(deadline));
    R r = f(coll, *max_ms);
    if (!r) return R(std::unexpected(io.Explain(std::move(r.error()))));
    return r;
  }();
  // Must precede the return, where `client` goes out of scope and its connection becomes available
  // to other threads.
  mongoc_collection_destroy(coll);
  return result;
}

Result<Document> Collection::FindOne(const Deadline& deadline, const View& filter,
                                     const FindOptions& options) const {
  // The cursor lives until the return value has been made, so the copy is taken while the driver's
  // memory is still valid.
  Cursor cursor = FindFirst(deadline, filter, options);
  // The driver has framed the document already; validating all of it again cost more than the
  // rest of the call.
  if (cursor.Next()) return Document::CopyFramed(cursor.current());
  return Fail(NothingFound(cursor));
}

// Expects a cursor whose Next has returned false. A stored error wins, so a time-out or server
// failure is not mistaken for an empty result.
Error Collection::NothingFound(const Cursor& cursor) {
  if (cursor.error_) return *cursor.error_;
  return NoDocumentsError();
}

Cursor Collection::FindFirst(const Deadline& deadline, const View& filter,
                             const FindOptions& options) const {
  // Limit 1 replaces whatever the options say, and batch size 0 leaves batchSize out of the
  // request.
  return OpenFind(deadline, filter, options, 1, 0);
}

Cursor Collection::Find(const Deadline& deadline, const View& filter,
                        const FindOptions& options) const {
  return OpenFind(deadline, filter, options, options.limit, options.batch_size);
}

// `limit` and `batch_size` stand in for the options' own, so that FindFirst needs no copy of
// them.
Cursor Collection::OpenFind(const Deadline& deadline, const View& filter,
                            const FindOptions& options, std::int64_t limit,
                            std::int32_t batch_size) const {
  // There is no Result to return here, so a failure becomes a Cursor that holds only the error:
  // its Next is false at once and status() reports it.
  auto max_ms = pool_->MaxTimeMs(deadline);
  if (!max_ms) return Cursor(max_ms.error());
  auto client = pool_->Acquire(deadline);
  if (!client) return Cursor(client.error());
  Opts opts;
  AppendFindOptions(opts, options, limit, batch_size, *max_ms);
  // Lets the server close its cursor with the first reply, so that Release has none to kill. A
  // plain Find whose options.limit is 1 gets this too.
  if (limit == 1) opts.Bool("singleBatch", true);  // nothing left to fetch later
  mongoc_collection_t* coll =
      mongoc_client_get_collection(client->get(), database_.c_str(), name_.c_str());
  BsonRef f(filter);
  const IoDeadline io(pool_->EndOf(deadline));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, f.get(), opts.get(), nullptr);
  // The client, collection and cursor change owner together, as the cursor needs the other two for
  // later batches. The returned pointer is not inspected: an error recorded by the driver comes
  // out at the first Next.
  return Cursor(std::move(*client), coll, cursor, deadline);
}

Result<InsertOneResult> Collection::InsertOne(const Deadline& deadline,
                                              const View& document) const {
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<InsertOneResult> {
        Prepared p = PrepareInsert(document);
        // `doc` may point into p.owned, so `p` must stay alive and unchanged until the insert is
        // done; only then is its id moved out.
        View doc = p.owned ? p.owned->view() : document;
        BsonRef ref(doc);
        Opts opts;
        opts.Int64("maxTimeMS", max_ms);
        Reply reply;
        bson_error_t err{};
        if (!mongoc_collection_insert_one(coll, ref.get(), opts.get(), reply.out(), &err))
          return Fail(FromDriverReply(reply.view(), err));
        return InsertOneResult{std::move(p.id)};
      });
}

Result<InsertManyResult> Collection::InsertMany(const Deadline& deadline,
                                                std::span<const Document> documents) const {
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<InsertManyResult> {
        std::vector<Prepared> prepared;
        // Needed for correctness, not just speed: `docs` keeps pointers to documents owned by
        // these elements, and a reallocation in push_back would move them.
        prepared.reserve(documents.size());
        // A plain array: bson_t's alignment attribute makes templates over const bson_t* warn.
        const bson_t** docs =
            static_cast<const bson_t**>(bson_malloc0(sizeof(bson_t*) * (documents.size() + 1)));
        // Frees only the pointer array, on every return. The documents belong to `prepared` or to
        // the caller. The array has one slot more than needed (three documents, four slots), so
        // its size is never zero.
        struct FreeDocs {
          const bson_t** p;
          ~FreeDocs() { bson_free(p); }
        } free_docs{docs};
        for (std::size_t i = 0; i < documents.size(); ++i) {
          prepared.push_back(PrepareInsert(documents[i]));
          docs[i] = prepared.back().owned ? prepared.back().owned->bson() : documents[i].bson();
        }
        Opts opts;
        opts.Int64("maxTimeMS", max_ms);
        // The server stops at the first document it rejects. Those before it stay stored, yet the
        // call returns just the error and no ids.
        opts.Bool("ordered", true);
        Reply reply;
        bson_error_t err{};
        if (!mongoc_collection_insert_many(coll, docs, documents.size(), opts.get(), reply.out(),
                                           &err))
          return Fail(FromDriverReply(reply.view(), err));
        InsertManyResult result;
        result.inserted_ids.reserve(prepared.size());
        // The ids come back in the order of `documents`, one for each.
        for (Prepared& p : prepared) result.inserted_ids.push_back(std::move(p.id));
        return result;
      });
}

Result<UpdateResult> Collection::Update(const Deadline& deadline, const View& filter,
                                        const View& update, bool many) const {
  // Checked before WithCollection, so a malformed update costs no connection.
  auto kind = ClassifyUpdate(update);
  if (!kind) return Fail(kind.error());
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<UpdateResult> {
        // Sent as a plain command: the driver's update helpers put unknown options such as
        // maxTimeMS into the update statement, where the server refuses them.
        Builder command;
        // Builds {update: name, updates: [{q, u, multi}], ordered, maxTimeMS}. The command's name
        // has to be the first key, as the server takes it from there. No upsert is sent, so a
        // filter that matches nothing inserts nothing and gives counts of 0, not an error.
        command.AppendString("update", name_)
            .BeginArray("updates")
            .BeginDocument()
            .AppendDocument("q", filter);
        // Both kinds are held as a View, but the server tells them apart by BSON type: a pipeline
        // sent as a document would be read as having fields "0", "1" and so on.
        if (*kind == UpdateKind::kPipeline)
          command.AppendArray("u", update);
        else
          command.AppendDocument("u", update);
        // The first End closes the statement, the second the updates array; what follows belongs
        // to the command itself.
        command.AppendBool("multi", many)
            .End()
            .End()
            .AppendBool("ordered", true)
            .AppendInt64("maxTimeMS", max_ms);
        auto doc = command.Build();
        if (!doc) return Fail(doc.error());
        BsonRef cmd(*doc);
        Reply reply;
        bson_error_t err{};
        if (!mongoc_collection_write_command_with_opts(coll, cmd.get(), nullptr, reply.out(), &err))
          return Fail(FromDriverReply(reply.view(), err));
        // A write command succeeds (ok: 1) even when its statement failed.
        if (reply.view().Find("writeErrors") || reply.view().Find("writeConcernError"))
          return Fail(FromDriverReply(reply.view(), err));
        // `n` counts the matched documents and `nModified` those really changed: setting a field
        // to the value it already has gives 1 and 0.
        return UpdateResult{reply.Count("n"), reply.Count("nModified")};
      });
}

Result<UpdateResult> Collection::UpdateOne(const Deadline& deadline, const View& filter,
                                           const View& update) const {
  return Update(deadline, filter, update, false);
}

Result<UpdateResult> Collection::UpdateMany(const Deadline& deadline, const View& filter,
                                            const View& update) const {
  return Update(deadline, filter, update, true);
}

// An empty filter matches every document, so with `many` it clears the collection. Matching
// nothing is a success with count 0.
Result<DeleteResult> Collection::Delete(const Deadline& deadline, const View& filter,
                                        bool many) const {
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<DeleteResult> {
        BsonRef f(filter);
        Opts opts;
        opts.Int64("maxTimeMS", max_ms);
        Reply reply;
        bson_error_t err{};
        bool ok = many ? mongoc_collection_delete_many(coll, f.get(), opts.get(), reply.out(), &err)
                       : mongoc_collection_delete_one(coll, f.get(), opts.get(), reply.out(), &err);
        if (!ok) return Fail(FromDriverReply(reply.view(), err));
        return DeleteResult{reply.Count("deletedCount")};
      });
}

Result<DeleteResult> Collection::DeleteOne(const Deadline& deadline, const View& filter) const {
  return Delete(deadline, filter, false);
}

Result<DeleteResult> Collection::DeleteMany(const Deadline& deadline, const View& filter) const {
  return Delete(deadline, filter, true);
}

Result<Document> Collection::FindOneAndUpdate(const Deadline& deadline, const View& filter,
                                              const View& update,
                                              const FindOneAndUpdateOptions& options) const {
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<Document> {
        auto kind = ClassifyUpdate(update);
        // Returns before the driver's options object exists, so nothing has to be freed on this
        // path.
        if (!kind) return Fail(kind.error());
        mongoc_find_and_modify_opts_t* fam = mongoc_find_and_modify_opts_new();
        BsonRef u(update), f(filter), sort(options.sort), fields(options.projection);
        mongoc_find_and_modify_opts_set_update(fam, u.get());
        if (!options.sort.empty()) mongoc_find_and_modify_opts_set_sort(fam, sort.get());
        if (!options.projection.empty()) mongoc_find_and_modify_opts_set_fields(fam, fields.get());
        mongoc_find_and_modify_opts_set_flags(fam, options.return_document == ReturnDocument::kAfter
                                                       ? MONGOC_FIND_AND_MODIFY_RETURN_NEW
                                                       : MONGOC_FIND_AND_MODIFY_NONE);
        // The driver takes 32 bits here. Without the cap, 4294967296 ms would wrap to 0, which the
        // server reads as no limit at all; with it, 4294967295 is sent.
        mongoc_find_and_modify_opts_set_max_time_ms(
            fam, static_cast<std::uint32_t>(
                     std::min<std::int64_t>(max_ms, std::numeric_limits<std::uint32_t>::max())));
        Reply reply;
        bson_error_t err{};
        bool ok =
            mongoc_collection_find_and_modify_with_opts(coll, f.get(), fam, reply.out(), &err);
        // Freed before the result is looked at, so that the returns below need no clean-up of
        // their own.
        mongoc_find_and_modify_opts_destroy(fam);
        if (!ok) return Fail(FromDriverReply(reply.view(), err));
        auto value = reply.view().Find("value");
        // When no document matched, the server still reports success but `value` is null. That
        // becomes the same no-documents error FindOne gives.
        if (!value || value->type() != Type::kDocument) return Fail(NoDocumentsError());
        // Copied because the value lies inside the reply, which is destroyed on return.
        return value->AsDocument()->Copy();
      });
}

Result<std::int64_t> Collection::CountDocuments(const Deadline& deadline, const View& filter,
                                                const CountOptions& options) const {
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<std::int64_t> {
        BsonRef f(filter);
        Opts opts;
        // A skip or limit of 0 is not sent, so 0 means "no limit", not "count nothing". With 10
        // matches, skip 2 and limit 5 the answer is 5: 8 remain and the limit caps them.
        if (options.skip != 0) opts.Int64("skip", options.skip);
        if (options.limit != 0) opts.Int64("limit", options.limit);
        opts.Int64("maxTimeMS", max_ms);
        Reply reply;
        bson_error_t err{};
        std::int64_t n = mongoc_collection_count_documents(coll, f.get(), opts.get(), nullptr,
                                                           reply.out(), &err);
        // The driver signals failure with a negative count; 0 is a valid answer.
        if (n < 0) return Fail(FromDriverReply(reply.view(), err));
        return n;
      });
}

// Takes no filter: the server answers from the collection's metadata instead of scanning, so the
// number can be off, for example after an unclean shutdown.
Result<std::int64_t> Collection::EstimatedDocumentCount(const Deadline& deadline) const {
  return WithCollection(
      deadline, [&](mongoc_collection_t* coll, std::int64_t max_ms) -> Result<std::int64_t> {
        Opts opts;
        opts.Int64("maxTimeMS", max_ms);
        Reply reply;
        bson_error_t err{};
        std::int64_t n = mongoc_collection_estimated_document_count(coll, opts.get(), nullptr,
                                                                    reply.out(), &err);
        if (n < 0) return Fail(FromDriverReply(reply.view(), err));
        return n;
      });
}

// Opens its cursor the way OpenFind does: failures travel inside the Cursor, and the connection
// stays taken until the iteration ends or the Cursor is destroyed.
Cursor Collection::Aggregate(const Deadline& deadline, const View& pipeline,
                             const AggregateOptions& options) const {
  auto max_ms = pool_->MaxTimeMs(deadline);
  if (!max_ms) return Cursor(max_ms.error());
  auto client = pool_->Acquire(deadline);
  if (!client) return Cursor(client.error());
  Opts opts;
  if (options.batch_size != 0) opts.Int64("batchSize", options.batch_size);
  opts.Int64("maxTimeMS", *max_ms);
  mongoc_collection_t* coll =
      mongoc_client_get_collection(client->get(), database_.c_str(), name_.c_str());
  BsonRef p(pipeline);
  const IoDeadline io(pool_->EndOf(deadline));
  mongoc_cursor_t* cursor =
      mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, p.get(), opts.get(), nullptr);
  return Cursor(std::move(*client), coll, cursor, deadline);
}

Result<std::vector<std::string>> Collection::CreateIndexes(
    const Deadline& deadline, std::span<const IndexModel> indexes) const {
  std::vector<std::string> names;
  if (indexes.empty()) return names;  // the server refuses an empty list; nothing to do
  Builder command;
  command.AppendString("createIndexes", name_).BeginArray("indexes");
  for (const IndexModel& index : indexes) {
    // Checks run while the command is being assembled, so one bad index means none of them is
    // sent.
    if (index.keys.empty())
      return Fail("mongo: an index needs at least one key", ErrorKind::kInvalidInput);
    std::string name = index.name;
    if (name.empty()) {
      // Derives the customary name from the keys, so {a: 1, b: -1} becomes "a_1_b_-1". The string
      // is the driver's allocation and must be released with bson_free once copied.
      char* derived = mongoc_collection_keys_to_index_string(index.keys.bson());
      if (derived == nullptr)
        return Fail("mongo: index keys must be field names with 1, -1 or a text type",
                    ErrorKind::kInvalidInput);
      name = derived;
      bson_free(derived);
    }
    // The index document stays open until the End below, so that the optional fields land inside
    // it.
    command.BeginDocument().AppendDocument("key", index.keys).AppendString("name", name);
    if (index.unique) command.AppendBool("unique", true);
    if (!index.partial_filter.empty())
      command.AppendDocument("partialFilterExpression", index.partial_filter);
    command.End();
    // Moved only after the command has taken the name. The list follows the order of `indexes` and
    // holds the names requested, including those of identical indexes that already existed.
    names.push_back(std::move(name));
  }
  // Closes the array only. The command itself stays open because WriteCommand still adds
  // maxTimeMS.
  command.End();
  auto done = WriteCommand(deadline, command);
  if (!done) return Fail(done.error());
  return names;
}

// The name goes to the server unchanged, and there "*" means every index except the one on `_id`.
Result<void> Collection::DropIndex(const Deadline& deadline, std::string_view name) const {
  Builder command;
  command.AppendString("dropIndexes", name_).AppendString("index", name);
  return WriteCommand(deadline, command);
}

// Finishes and sends a command whose nested arrays and documents are already closed. It adds
// maxTimeMS itself, so callers must not, and a builder should be passed in only once.
Result<void> Collection::WriteCommand(const Deadline& deadline, Builder& command) const {
  auto max_ms = pool_->MaxTimeMs(deadline);
  if (!max_ms) return Fail(max_ms.error());
  command.AppendInt64("maxTimeMS", *max_ms);
  auto doc = command.Build();
  // Building before WithCollection means a command that cannot be built never takes a connection.
  // `doc` sits outside the callback and outlives the driver call that reads it.
  if (!doc) return Fail(doc.error());
  // The callback ignores its time argument, because the command already carries the limit.
  return WithCollection(deadline, [&](mongoc_collection_t* coll, std::int64_t) -> Result<void> {
    BsonRef cmd(*doc);
    Reply reply;
    bson_error_t err{};
    if (!mongoc_collection_write_command_with_opts(coll, cmd.get(), nullptr, reply.out(), &err))
      return Fail(FromDriverReply(reply.view(), err));
    return Ok();
  });
}

}  // namespace platform::mongo
