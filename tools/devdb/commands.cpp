/*
 * Answers MongoDB commands from local storage. Run takes a command document, Dispatch picks a
 * handler by the name of its first field, and the handler returns a reply or an error that Run
 * turns into an "ok: 0" reply. Reads hold the database's mutex shared; writes to a collection hold
 * it exclusively and call Commit before they report success. What does not fit into a first batch
 * waits in cursors_, which has a mutex of its own, until GetMore fetches it. A cursor belongs to
 * the connection bound to the thread that made it.
 */
#include "tools/devdb/commands.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "tools/devdb/expr.h"
#include "tools/devdb/matcher.h"
#include "tools/devdb/update.h"

namespace devdb {

namespace {

// Cursors nobody asked for within this time are dropped, as MongoDB's cursor time-out does.
constexpr auto kCursorIdle = std::chrono::minutes(10);
// Default first batch of find and aggregate, as in MongoDB.
constexpr int64_t kDefaultFirstBatch = 101;
// A reply batch stays below this many bytes of documents.
constexpr size_t kBatchBytes = 16 * 1024 * 1024;

// Clients learn the version in three places: this string, versionArray in BuildInfo and
// maxWireVersion in Hello, where 13 is the number of MongoDB 5.0. They must change together.
const char* const kVersion = "5.0.0";

Value Ok() {
  Value v = Value::Document();
  v.doc.push_back(Field{"ok", Value::Double(1)});
  return v;
}

// Appends without looking for the key, so putting one key twice gives a document with both. The
// order of the calls is the order of the fields in the reply.
void Put(Value& doc, const std::string& key, Value v) {
  doc.doc.push_back(Field{key, std::move(v)});
}

// A command carries its collection name as the value of its first field: { find: "users" } gives
// "users". Reading doc[0] needs a command with at least one field, which Run checks.
Res<std::string> CollectionArg(const Value& cmd) {
  const Value& v = cmd.doc[0].value;
  if (!v.IsString()) {
    return Err(kInvalidNamespace, "collection name has invalid type " + TypeName(v.type));
  }
  return v.s;
}

// A missing or nullish option gives an empty document, so callers need no separate case for "no
// filter", "no sort" or "no projection". Any other value that is not a document is refused.
Res<Value> DocOpt(const Value& cmd, const char* key) {
  const Value* v = cmd.Get(key);
  if (!v || v->IsNullish()) return Value::Document();
  if (!v->IsDoc()) {
    return Err(kTypeMismatch, std::string("BSON field '") + key + "' is the wrong type '" +
                                  TypeName(v->type) + "', expected type 'object'");
  }
  return *v;
}

// Gives def when the option is absent or nullish. A number that has no int64 value is refused with
// the same error as a value of another type.
Res<int64_t> IntOpt(const Value& cmd, const char* key, int64_t def) {
  const Value* v = cmd.Get(key);
  if (!v || v->IsNullish()) return def;
  auto n = v->AsInt64();
  if (!v->IsNumber() || !n) {
    return Err(kTypeMismatch, std::string("BSON field '") + key + "' is the wrong type '" +
                                  TypeName(v->type) +
                                  "', expected types '[long, int, decimal, double']");
  }
  return *n;
}

// Stored documents were encoded by devdb (or validated when the log was loaded).
std::optional<Value> Decode(const std::string& raw) { return DecodeTrusted(raw); }

// Matching documents in natural order, with their sequence numbers.
struct Hit {
  // The document's place in its collection. Raw, Replace and Remove take it, and a replaced
  // document keeps it.
  uint64_t seq;
  Value doc;
  // What the matcher reported about the match, handed on unchanged to ApplyUpdate.
  std::optional<size_t> positional;
};

// Calls visit(seq, raw, decoded document, positional) for each match in natural order, until
// it returns false. Decoded documents are handed over, not kept.
template <class Visit>
void ForEachMatch(const Collection& c, const Value& filter, const Matcher& m, Visit&& visit) {
  // Returns whether the walk should go on. A document that cannot be decoded or does not match is
  // passed over, and only visit can end the walk.
  auto consider = [&](uint64_t seq, const std::string& raw) {
    auto doc = Decode(raw);
    if (!doc) return true;
    std::optional<size_t> pos;
    if (!m.Matches(*doc, &pos)) return true;
    return visit(seq, raw, std::move(*doc), pos);
  };
  // The candidates only narrow the search: each one still goes through the matcher, so the list
  // may hold more than the true matches. Without a candidate list the whole collection is scanned.
  if (auto cands = c.Candidates(filter)) {
    for (uint64_t seq : *cands) {
      const std::string* raw = c.Raw(seq);
      if (raw && !consider(seq, *raw)) return;
    }
  } else {
    for (const auto& [seq, raw] : c.docs()) {
      if (!consider(seq, raw)) return;
    }
  }
}

// The matches of a write, all found before any is changed; an $expr failing on a document is
// the statement's error.
Res<std::vector<Hit>> Select(const Collection& c, const Value& filter, const Matcher& m,
                             size_t stop_after = SIZE_MAX) {
  std::vector<Hit> out;
  // The visitor counts after it has added a hit, so without this line a stop_after of 0 would
  // still return one document.
  if (stop_after == 0) return out;
  try {
    ForEachMatch(c, filter, m,
                 [&](uint64_t seq, const std::string&, Value&& doc, std::optional<size_t> pos) {
                   out.push_back(Hit{seq, std::move(doc), pos});
                   return out.size() < stop_after;
                 });
  } catch (const MatchError& e) {
    // Turning the exception into a result here lets Update and Delete report it for the one
    // statement it belongs to. Left to Run, it would end the whole command.
    return std::unexpected(e.error);
  }
  return out;
}

// The index is the statement's position in the batch, counted from 0, by which a client finds the
// one that failed. Extra fields of the error go between the code and the message.
Value WriteError(size_t index, const MongoError& e) {
  Value w = Value::Document();
  Put(w, "index", Value::Int32(static_cast<int32_t>(index)));
  Put(w, "code", Value::Int32(e.code));
  for (const auto& f : e.extra.doc) w.doc.push_back(f);
  Put(w, "errmsg", Value::String(e.message));
  return w;
}

// Expects the encoded document, as the limit applies to bytes. It is needed apart from the
// insert's check because an update can make a stored document grow past the limit.
Res<void> CheckUpdatedSize(const std::string& raw) {
  if (raw.size() > static_cast<size_t>(kMaxBsonObjectSize)) {
    return Err(17419, fmt::format("Resulting document after update is larger than {}",
                                  kMaxBsonObjectSize));
  }
  return {};
}

// Appends to out the documents at seqs[pos...] that still exist (projected), up to limit
// documents and the batch size in bytes; advances pos. The database lock is held.
Res<void> TakeBatch(const Collection& c, const std::vector<uint64_t>& seqs, size_t& pos,
                    const Projection& proj, const ExprContext& ctx, size_t limit, Value& out) {
  size_t bytes = 0;
  while (pos < seqs.size() && out.arr.size() < limit) {
    // Only positions were kept, so a document that was updated since the find is returned in its
    // present state, even if it no longer matches the filter.
    const std::string* raw = c.Raw(seqs[pos]);
    if (!raw) {
      ++pos;  // removed since the find
      continue;
    }
    Value doc;
    if (proj.empty()) {
      // Without a projection the stored bytes go out as they are, with no decoding or encoding.
      doc = Value::Raw(*raw);
    } else {
      auto decoded = Decode(*raw);
      if (!decoded) {
        // The position must move on here as well, or the loop would meet the same document for
        // ever.
        ++pos;
        continue;
      }
      auto r = proj.Apply(*decoded, ctx);
      if (!r) return std::unexpected(r.error());
      doc = Value::Raw(EncodeToString(*r));
    }
    size_t sz = doc.s.size();
    // The first document is taken whatever its size, so a batch always makes progress. With
    // documents of 10 and 7 MiB the second would bring the batch to 17 MiB, over the 16 allowed;
    // pos stays on it and it opens the next batch.
    if (!out.arr.empty() && bytes + sz > kBatchBytes) break;
    bytes += sz;
    out.arr.push_back(std::move(doc));
    ++pos;
  }
  return {};
}

// The document as stored (_id first, generated when absent) and its encoding.
Res<std::pair<Value, std::string>> PrepareInsert(Value doc) {
  if (!doc.IsDoc()) return Err(kTypeMismatch, "document to insert must be an object");
  // Only the top-level names are checked here; a name such as "$set" at this level is refused,
  // while an empty name passes.
  for (const auto& f : doc.doc) {
    if (!f.key.empty() && f.key[0] == '$') {
      return Err(kBadValue, "Document can't have $ prefixed field names: " + f.key);
    }
  }
  const Value* id = doc.Get("_id");
  if (!id) {
    // A client that left out the _id gets a generated one, placed first as for every stored
    // document.
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    doc.doc.insert(doc.doc.begin(), Field{"_id", Value::Oid(oid)});
  } else {
    if (id->IsArray()) return Err(kBadValue, "can't use an array for _id");
    if (id->type == BSON_TYPE_REGEX) return Err(kBadValue, "can't use a regex for _id");
    if (doc.doc.front().key != "_id") {
      // The value is copied before the removal because id points into the document that Remove
      // changes. { a: 1, _id: 5 } becomes { _id: 5, a: 1 }.
      Value idv = *id;
      doc.Remove("_id");
      doc.doc.insert(doc.doc.begin(), Field{"_id", std::move(idv)});
    }
  }
  if (!NestingWithin(doc, kMaxStorageDepth)) return std::unexpected(StorageDepthError());
  std::string raw = EncodeToString(doc);
  // The size can be checked only now, on the encoding, because a generated _id counts towards it.
  if (raw.size() > static_cast<size_t>(kMaxBsonObjectSize)) {
    return Err(kBadValue, fmt::format("object to insert too large. size in bytes: {}, max size: {}",
                                      raw.size(), kMaxBsonObjectSize));
  }
  return std::pair<Value, std::string>(std::move(doc), std::move(raw));
}

// Brings a requested index into the form that is stored and compared. { name: "a_1", key: { a: 1
// }, unique: false, background: true } becomes { v: 2, key: { a: 1 }, name: "a_1" }. Key and name
// are read without a check, so CreateIndexes must have verified both before it calls this.
Value IndexSpecFor(const Value& given) {
  Value spec = Value::Document();
  Put(spec, "v", Value::Int32(2));
  Put(spec, "key", *given.Get("key"));
  Put(spec, "name", *given.Get("name"));
  for (const auto& f : given.doc) {
    if (f.key == "key" || f.key == "name" || f.key == "v" || f.key == "ns") continue;
    if (f.key == "unique" && !f.value.Truthy()) continue;  // unique: false is the default
    if (f.key == "background") continue;                   // ignored since MongoDB 4.2
    spec.doc.push_back(f);
  }
  return spec;
}

// The expressions MongoDB 4.4 admits in a partialFilterExpression: equality, $eq, $exists:
// true, $gt, $gte, $lt, $lte and $type on fields, and $and at the top (4.4 has no $or or $in
// there).
bool PartialFilterSupported(const Value& filter, bool top) {
  // Every field must pass; an empty filter passes because there is nothing to refuse.
  for (const auto& f : filter.doc) {
    if (f.key == "$and") {
      // The parts are checked with top set to false, so an $and inside an $and is refused, as is
      // one whose value is not an array.
      if (!top || !f.value.IsArray()) return false;
      for (const auto& part : f.value.arr)
        if (!part.IsDoc() || !PartialFilterSupported(part, false)) return false;
      continue;
    }
    if (f.key.empty() || f.key[0] == '$') return false;
    // A value is a set of operators only if its first key starts with "$". { a: { b: 1 } } and {
    // a: {} } are therefore equality with a document, and allowed.
    if (!f.value.IsDoc() || f.value.doc.empty() || f.value.doc[0].key.empty() ||
        f.value.doc[0].key[0] != '$') {
      if (f.value.type == BSON_TYPE_REGEX) return false;
      continue;  // equality with a value
    }
    // All operators of the field are looked at, not just the first: { a: { $gt: 1, $in: [2] } } is
    // refused because of $in, and { a: { $exists: false } } because only a true value is admitted.
    for (const auto& op : f.value.doc) {
      if (op.key == "$exists") {
        if (!op.value.Truthy()) return false;
      } else if (op.key != "$eq" && op.key != "$gt" && op.key != "$gte" && op.key != "$lt" &&
                 op.key != "$lte" && op.key != "$type") {
        return false;
      }
    }
  }
  return true;
}

// Compares only the options that change what an index does; the name and the key are compared by
// the caller.
bool SameOptions(const Value& a, const Value& b) {
  for (const char* k :
       {"unique", "sparse", "expireAfterSeconds", "partialFilterExpression", "collation"}) {
    const Value* x = a.Get(k);
    const Value* y = b.Get(k);
    // A false boolean counts as not set, so { unique: false } equals an index that does not
    // mention unique. Other types count as set whatever their value: expireAfterSeconds of 0
    // differs from none.
    bool xt = x && (x->type != BSON_TYPE_BOOL || x->Truthy());
    bool yt = y && (y->type != BSON_TYPE_BOOL || y->Truthy());
    if (xt != yt) return false;
    if (xt && !Equal(*x, *y)) return false;
  }
  return true;
}

}  // namespace

// Wall-clock time, as it ends up in dates that clients see. Cursor ages use the steady clock
// instead, which does not jump when the system time is changed.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MongoError StorageDepthError() {
  return MongoError{kOverflow,
                    fmt::format("Document exceeds maximum nesting depth of {}", kMaxStorageDepth),
                    Value::Document()};
}

MongoError ResultDepthError() {
  return MongoError{kOverflow,
                    fmt::format("cannot convert document to BSON because it exceeds the limit of "
                                "{} levels of nesting",
                                kMaxNestingDepth),
                    Value::Document()};
}

std::string CodeName(int code) {
  switch (code) {
    case kInternalError:
      return "InternalError";
    case kBadValue:
      return "BadValue";
    case kNoSuchKey:
      return "NoSuchKey";
    case kFailedToParse:
      return "FailedToParse";
    case kUnauthorized:
      return "Unauthorized";
    case kTypeMismatch:
      return "TypeMismatch";
    case kOverflow:
      return "Overflow";
    case kInvalidLength:
      return "InvalidLength";
    case kIllegalOperation:
      return "IllegalOperation";
    case kInvalidBSON:
      return "InvalidBSON";
    case kNamespaceNotFound:
      return "NamespaceNotFound";
    case kIndexNotFound:
      return "IndexNotFound";
    case kPathNotViable:
      return "PathNotViable";
    case kConflictingUpdateOperators:
      return "ConflictingUpdateOperators";
    case kCursorNotFound:
      return "CursorNotFound";
    case kNamespaceExists:
      return "NamespaceExists";
    case kDollarPrefixedFieldName:
      return "DollarPrefixedFieldName";
    case kInvalidIdField:
      return "InvalidIdField";
    case kCommandNotFound:
      return "CommandNotFound";
    case kImmutableField:
      return "ImmutableField";
    case kCannotCreateIndex:
      return "CannotCreateIndex";
    case kInvalidOptions:
      return "InvalidOptions";
    case kInvalidNamespace:
      return "InvalidNamespace";
    case kIndexOptionsConflict:
      return "IndexOptionsConflict";
    case kIndexKeySpecsConflict:
      return "IndexKeySpecsConflict";
    case kNotImplemented:
      return "NotImplemented";
    case kDuplicateKey:
      return "DuplicateKey";
    case kBSONObjectTooLarge:
      return "BSONObjectTooLarge";
    case 18:
      return "AuthenticationFailed";
    default:
      // Codes without a case get a name made from the number, so 51024, used for a negative skip,
      // becomes "Location51024".
      return "Location" + std::to_string(code);
  }
}

// Extra fields of the error follow the four standard ones, so a client finds ok, errmsg, code and
// codeName in each error reply.
Value Dispatcher::ErrorReply(const MongoError& e) {
  Value v = Value::Document();
  Put(v, "ok", Value::Double(0));
  Put(v, "errmsg", Value::String(e.message));
  Put(v, "code", Value::Int32(e.code));
  Put(v, "codeName", Value::String(CodeName(e.code)));
  for (const auto& f : e.extra.doc) v.doc.push_back(f);
  return v;
}

Value Dispatcher::Run(const std::string& db, Value cmd) {
  // Handlers read cmd.doc[0] without a check of their own; this test is what allows it.
  if (!cmd.IsDoc() || cmd.doc.empty()) {
    return ErrorReply(MongoError{kFailedToParse, "Empty command object", Value::Document()});
  }
  try {
    // The name is copied because the handler may take values out of the command while it runs.
    std::string name = cmd.doc[0].key;
    auto r = Dispatch(name, db, cmd);
    if (!r) return ErrorReply(r.error());
    return std::move(*r);
  } catch (const MatchError& e) {
    // Find and Count walk the matches without Select, so a matcher exception from them arrives
    // here and becomes the reply to the whole command.
    return ErrorReply(e.error);
  } catch (const std::bad_alloc&) {
    // Running out of memory fails this one command with a reply instead of passing the exception
    // on to the caller.
    return ErrorReply(MongoError{kInternalError, "devdb: out of memory", Value::Document()});
  }
}

// The command is not const because Insert moves the documents out of it. Names are compared
// exactly, so the commands that clients send in two spellings are listed with both.
Res<Value> Dispatcher::Dispatch(const std::string& name, const std::string& db, Value& cmd) {
  if (name == "hello" || name == "isMaster" || name == "ismaster") return Hello(cmd);
  if (name == "ping") return Ok();
  if (name == "buildInfo" || name == "buildinfo") return BuildInfo();
  // Answered with success and no action: cursors are tied to connections here, not to sessions.
  if (name == "endSessions" || name == "killAllSessions") return Ok();
  if (name == "saslStart" || name == "saslContinue" || name == "authenticate") {
    // devdb has no users. The driver verifies the server's SCRAM proof, which cannot be
    // forged without the password, so a client with credentials is refused with a log line
    // telling the operator to drop them from the URI.
    fmt::print(stderr,
               "devdb: authentication refused: devdb has no users; remove the credentials from the "
               "connection string\n");
    // CodeName turns 18 into "AuthenticationFailed".
    return Err(18, "Authentication failed.");
  }
  if (name == "listDatabases") return ListDatabases(cmd);
  if (name == "listCollections") return ListCollections(db, cmd);
  if (name == "create") return Create(db, cmd);
  if (name == "drop") return Drop(db, cmd);
  if (name == "dropDatabase") return DropDatabase(db);
  if (name == "find") return Find(db, cmd);
  if (name == "getMore") return GetMore(db, cmd);
  if (name == "killCursors") return KillCursors(cmd);
  if (name == "insert") return Insert(db, cmd);
  if (name == "update") return Update(db, cmd);
  if (name == "delete") return Delete(db, cmd);
  if (name == "findAndModify" || name == "findandmodify") return FindAndModify(db, cmd);
  if (name == "aggregate") return Aggregate(db, cmd);
  if (name == "count") return Count(db, cmd);
  if (name == "distinct") return Distinct(db, cmd);
  if (name == "createIndexes") return CreateIndexes(db, cmd);
  if (name == "listIndexes") return ListIndexes(db, cmd);
  if (name == "dropIndexes" || name == "deleteIndexes") return DropIndexes(db, cmd);
  return Err(kCommandNotFound, "no such command: '" + name + "'");
}

Res<Value> Dispatcher::Hello(const Value& cmd) {
  Value v = Value::Document();
  // helloOk is echoed only to a client that sent it as true; others see no such field.
  if (cmd.Get("helloOk") && cmd.Get("helloOk")->Truthy()) Put(v, "helloOk", Value::Bool(true));
  // The same fact is given under the old and the new name, so clients that know only one of them
  // still find a primary that takes writes.
  Put(v, "ismaster", Value::Bool(true));
  Put(v, "isWritablePrimary", Value::Bool(true));
  Put(v, "maxBsonObjectSize", Value::Int32(kMaxBsonObjectSize));
  Put(v, "maxMessageSizeBytes", Value::Int32(kMaxMessageSizeBytes));
  // Insert enforces this same limit, so a client that splits its batches by it is not refused
  // there.
  Put(v, "maxWriteBatchSize", Value::Int32(kMaxWriteBatchSize));
  Put(v, "localTime", Value::Date(NowMillis()));
  Put(v, "connectionId", Value::Int32(1));
  Put(v, "minWireVersion", Value::Int32(0));
  Put(v, "maxWireVersion", Value::Int32(13));
  Put(v, "readOnly", Value::Bool(false));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::BuildInfo() {
  Value v = Value::Document();
  Put(v, "version", Value::String(kVersion));
  Put(v, "gitVersion", Value::String("devdb"));
  Put(v, "versionArray",
      Value::Array({Value::Int32(5), Value::Int32(0), Value::Int32(0), Value::Int32(0)}));
  Put(v, "bits", Value::Int32(64));
  Put(v, "maxBsonObjectSize", Value::Int32(kMaxBsonObjectSize));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::ListDatabases(const Value& cmd) {
  bool name_only = cmd.Get("nameOnly") && cmd.Get("nameOnly")->Truthy();
  Value list = Value::Array();
  int64_t total = 0;
  for (const auto& name : storage_.Names()) {
    Database* d = storage_.Find(name);
    // A database may be dropped between listing the names and looking this one up; it is then left
    // out.
    if (!d) continue;
    // One database is locked at a time, so the sizes, and the total made from them, need not
    // belong to a single moment.
    std::shared_lock lock(d->mutex());
    Value e = Value::Document();
    Put(e, "name", Value::String(name));
    if (!name_only) {
      int64_t size = static_cast<int64_t>(d->bytes());
      total += size;
      Put(e, "sizeOnDisk", Value::Int64(size));
      Put(e, "empty", Value::Bool(d->collections().empty()));
    }
    list.arr.push_back(std::move(e));
  }
  Value v = Value::Document();
  Put(v, "databases", std::move(list));
  if (!name_only) Put(v, "totalSize", Value::Int64(total));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::ListCollections(const std::string& db, const Value& cmd) {
  auto filter = DocOpt(cmd, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto m = Matcher::Compile(*filter);
  if (!m) return std::unexpected(m.error());
  bool name_only = cmd.Get("nameOnly") && cmd.Get("nameOnly")->Truthy();
  std::vector<Value> out;
  if (Database* d = storage_.Find(db)) {
    std::shared_lock lock(d->mutex());
    for (const auto& [name, c] : d->collections()) {
      Value e = Value::Document();
      Put(e, "name", Value::String(name));
      Put(e, "type", Value::String("collection"));
      if (!name_only) {
        Put(e, "options", Value::Document());
        Value info = Value::Document();
        Put(info, "readOnly", Value::Bool(false));
        Put(e, "info", std::move(info));
        // Index 0 is the _id index; DropIndexes relies on the same position.
        Put(e, "idIndex", c->indexes()[0]->spec());
      }
      // The filter runs on the entry built for the reply, not on stored documents: { name: "users"
      // } picks one collection. With nameOnly the entry has no options or info, so a filter on
      // those sees them as absent.
      if (m->Matches(e)) out.push_back(std::move(e));
    }
  }
  int64_t batch = kDefaultFirstBatch;
  if (const Value* c = cmd.Get("cursor"); c && c->IsDoc() && c->Get("batchSize")) {
    batch = c->Get("batchSize")->AsInt64().value_or(kDefaultFirstBatch);
  }
  // The namespace is not that of a real collection. A later getMore must name
  // "$cmd.listCollections" as its collection, since GetMore compares the namespaces. An unknown
  // database gives an empty list, not an error.
  return CursorReply(db + ".$cmd.listCollections", std::move(out), batch, false);
}

Res<Value> Dispatcher::Create(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  // The name is checked before the database is looked up, because GetOrCreate would otherwise
  // leave a new database behind for a refused name.
  if (auto r = ValidateCollectionName(db, *coll); !r) return std::unexpected(r.error());
  auto d = storage_.GetOrCreate(db);
  if (!d) return std::unexpected(d.error());
  std::unique_lock lock((*d)->mutex());
  // Tested under the exclusive lock, so of two clients creating the same collection at once just
  // one succeeds.
  if ((*d)->Find(*coll)) {
    return Err(kNamespaceExists, "Collection already exists. NS: " + db + "." + *coll);
  }
  (*d)->GetOrCreate(*coll);
  if (auto r = (*d)->Commit(); !r) return std::unexpected(r.error());
  return Ok();
}

Res<Value> Dispatcher::Drop(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  Database* d = storage_.Find(db);
  if (!d) return Err(kNamespaceNotFound, "ns not found");
  std::unique_lock lock(d->mutex());
  const Collection* c = d->Find(*coll);
  if (!c) return Err(kNamespaceNotFound, "ns not found");
  // Counted before the drop, since c must not be used once the collection is gone.
  int32_t n = static_cast<int32_t>(c->indexes().size());
  d->Drop(*coll);
  if (auto r = d->Commit(); !r) return std::unexpected(r.error());
  Value v = Value::Document();
  Put(v, "nIndexesWas", Value::Int32(n));
  Put(v, "ns", Value::String(db + "." + *coll));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::DropDatabase(const std::string& db) {
  // The reply is the same whether or not the database was there. Cursors still open on it find out
  // at their next getMore.
  storage_.DropDatabase(db);
  Value v = Value::Document();
  Put(v, "dropped", Value::String(db));
  Put(v, "ok", Value::Double(1));
  return v;
}

namespace {
// The connection this thread is serving. BindConnection must set it before a command runs, so that
// AddCursor can mark new cursors with their owner; 0 means that no connection is bound.
thread_local uint64_t t_conn = 0;
}  // namespace

void Dispatcher::BindConnection(uint64_t conn) { t_conn = conn; }

void Dispatcher::CloseConnection(uint64_t conn) {
  // Cursors made on unbound threads all carry 0, so dropping by that value would hit cursors of
  // unrelated callers; they go by age instead.
  if (conn == 0) return;
  std::lock_guard lock(cursors_mu_);
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (it->second.conn == conn) {
      // erase returns the following entry, which is why the iterator is advanced by hand only in
      // the other branch.
      it = cursors_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes no lock: the caller must hold cursors_mu_. There is no timer here, so an idle cursor stays
// until the next AddCursor or GetMore sweeps it out.
void Dispatcher::ExpireCursors(std::chrono::steady_clock::time_point now) {
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (now - it->second.used > kCursorIdle) {
      it = cursors_.erase(it);
    } else {
      ++it;
    }
  }
}

int64_t Dispatcher::AddCursor(Cursor c) {
  std::lock_guard lock(cursors_mu_);
  auto now = std::chrono::steady_clock::now();
  ExpireCursors(now);
  // One generator serves all threads; the mutex held here protects it too.
  static std::mt19937_64 rng{std::random_device{}()};
  int64_t id;
  do {
    // The shift leaves 62 bits and the 1 is added after it, so ids run from 1 to 2^62. They are
    // thus positive and never 0, the value that tells a client there is no cursor. An id already
    // in use is drawn again.
    id = static_cast<int64_t>(rng() >> 2) + 1;
  } while (cursors_.count(id));
  c.conn = t_conn;
  c.used = now;
  cursors_.emplace(id, std::move(c));
  return id;
}

// Sends results that are already computed: the first batch goes into the reply and the rest into a
// cursor. With 250 small documents and a batch size of 101, 101 are sent and 149 wait. Find does
// not use it, as it keeps positions instead of documents.
Value Dispatcher::CursorReply(const std::string& ns, std::vector<Value> docs, int64_t batch_size,
                              bool single_batch) {
  // batch_size 0 leaves the first batch empty (the cursor holds everything).
  size_t limit = batch_size < 0 ? docs.size() : static_cast<size_t>(batch_size);
  Value batch = Value::Array();
  size_t bytes = 0, n = 0;
  for (; n < docs.size() && n < limit; ++n) {
    size_t sz = EncodedSize(docs[n]);
    // The first document goes in even when it alone is over the byte limit, or the client would
    // get empty batches without end.
    if (n > 0 && bytes + sz > kBatchBytes) break;
    bytes += sz;
    batch.arr.push_back(std::move(docs[n]));
  }
  int64_t id = 0;
  // With a single batch the remaining documents are dropped and the id stays 0, so the client does
  // not ask for more.
  if (n < docs.size() && !single_batch) {
    Cursor c;
    c.ns = ns;
    // What waits for getMore is kept encoded: a fraction of the decoded size.
    c.docs.reserve(docs.size() - n);
    for (size_t k = n; k < docs.size(); ++k) {
      // A value that is encoded already is moved as it is; the others are encoded now.
      c.docs.push_back(docs[k].IsRaw() ? std::move(docs[k]) : Value::Raw(EncodeToString(docs[k])));
    }
    id = AddCursor(std::move(c));
  }
  Value cursor = Value::Document();
  Put(cursor, "firstBatch", std::move(batch));
  Put(cursor, "id", Value::Int64(id));
  Put(cursor, "ns", Value::String(ns));
  Value v = Value::Document();
  Put(v, "cursor", std::move(cursor));
  Put(v, "ok", Value::Double(1));
  return v;
}

// Works in three steps: check and compile all options, collect the positions of the matches under
// the shared lock and order them, then send a first batch and leave the other positions in a
// cursor. Compiling before locking means that a bad filter, sort or projection is reported even
// when the collection does not exist.
Res<Value> Dispatcher::Find(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  auto filter = DocOpt(cmd, "filter");
  if (!filter) return std::unexpected(filter.error());
  auto sort_doc = DocOpt(cmd, "sort");
  if (!sort_doc) return std::unexpected(sort_doc.error());
  auto proj_doc = DocOpt(cmd, "projection");
  if (!proj_doc) return std::unexpected(proj_doc.error());
  auto skip = IntOpt(cmd, "skip", 0);
  if (!skip) return std::unexpected(skip.error());
  auto limit = IntOpt(cmd, "limit", 0);
  if (!limit) return std::unexpected(limit.error());
  auto batch = IntOpt(cmd, "batchSize", kDefaultFirstBatch);
  if (!batch) return std::unexpected(batch.error());
  if (*skip < 0)
    return Err(51024, "BSON field 'skip' value must be >= 0, actual value '" +
                          std::to_string(*skip) + "'");
  if (*batch < 0)
    return Err(51024, "BSON field 'batchSize' value must be >= 0, actual value '" +
                          std::to_string(*batch) + "'");
  bool single = cmd.Get("singleBatch") && cmd.Get("singleBatch")->Truthy();
  if (*limit < 0) {
    // A negative limit is the legacy form of limit + singleBatch; -INT64_MIN is no int64.
    *limit = *limit == INT64_MIN ? INT64_MAX : -*limit;
    single = true;
  }
  auto m = Matcher::Compile(*filter);
  if (!m) return std::unexpected(m.error());
  auto sort = SortSpec::Compile(*sort_doc);
  if (!sort) return std::unexpected(sort.error());
  auto proj = Projection::Compile(*proj_doc);
  if (!proj) return std::unexpected(proj.error());

  // Matches are kept as their positions (plus a sort key): what the first batch does not
  // take stays a list of positions in the cursor, read again at getMore.
  struct Row {
    uint64_t seq;
    std::vector<Value> key;
  };
  std::vector<Row> rows;
  // An explicit batchSize wins. Without one, a single batch with a limit takes the whole limit: a
  // limit of -500 returns up to 500 documents, where the default of 101 would lose the others, as
  // no cursor follows.
  int64_t first = kDefaultFirstBatch;
  if (cmd.Get("batchSize")) {
    first = *batch;
  } else if (single && *limit > 0) {
    first = *limit;
  }
  // The time is taken once, so all documents of this batch are projected with the same "now".
  ExprContext ctx{NowMillis()};
  // Shared because a cursor may need the projection after this call has returned.
  auto shared_proj = std::make_shared<const Projection>(std::move(*proj));
  Value out = Value::Array();
  std::vector<uint64_t> rest;
  Database* d = storage_.Find(db);
  if (d) {
    std::shared_lock lock(d->mutex());
    if (const Collection* c = d->Find(*coll)) {
      size_t stop = SIZE_MAX;
      // Without a sort the first skip + limit matches are the answer, so skip 20 and limit 10 end
      // the scan after 30. A sort needs all matches before it can name the first. The comparison
      // with INT64_MAX - limit keeps the sum from overflowing; such a huge skip scans everything.
      if (sort->empty() && *limit > 0 && *skip < INT64_MAX - *limit) {
        stop = static_cast<size_t>(*skip + *limit);
      }
      if (stop > 0) {
        ForEachMatch(
            *c, *filter, *m,
            [&](uint64_t seq, const std::string&, Value&& doc, std::optional<size_t>) {
              // The sort key is taken now, while the document is decoded; the document itself is
              // let go after the visit.
              rows.push_back(Row{seq, sort->empty() ? std::vector<Value>{} : sort->KeyOf(doc)});
              return rows.size() < stop;
            });
      }
      if (!sort->empty()) {
        // A stable sort leaves documents with equal keys in natural order, so the same find on
        // unchanged data pages the same way.
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const Row& a, const Row& b) { return sort->KeyLess(a.key, b.key); });
      }
      // A skip past the end is cut to the number of rows and gives an empty result. With 7 rows,
      // skip 5 and limit 10, from is 5 and to is 7, so two documents remain.
      size_t from = std::min(rows.size(), static_cast<size_t>(*skip));
      size_t to = rows.size();
      if (*limit > 0) to = std::min(to, from + static_cast<size_t>(*limit));
      std::vector<uint64_t> seqs;
      seqs.reserve(to - from);
      for (size_t n = from; n < to; ++n) seqs.push_back(rows[n].seq);
      rows.clear();
      size_t limit_first = first < 0 ? SIZE_MAX : static_cast<size_t>(first);
      size_t n = 0;
      // Runs under the same lock as the scan, so no document found above can have been removed
      // yet. n comes back as the count of positions used up, and the others go to the cursor.
      auto r = TakeBatch(*c, seqs, n, *shared_proj, ctx, limit_first, out);
      if (!r) return std::unexpected(r.error());
      // For a single batch the positions left over are forgotten, and the reply carries id 0.
      if (n < seqs.size() && !single)
        rest.assign(seqs.begin() + static_cast<std::ptrdiff_t>(n), seqs.end());
    }
  }
  int64_t id = 0;
  if (!rest.empty()) {
    // The cursor is filed after the database lock has been released, so the database's mutex and
    // the cursor table's are not held together.
    Cursor cur;
    cur.ns = db + "." + *coll;
    cur.db = d;
    cur.coll = *coll;
    cur.seqs = std::move(rest);
    // A cursor without a projection keeps a null pointer, which GetMore replaces with an empty
    // projection.
    if (!shared_proj->empty()) cur.proj = shared_proj;
    id = AddCursor(std::move(cur));
  }
  Value cursor = Value::Document();
  Put(cursor, "firstBatch", std::move(out));
  Put(cursor, "id", Value::Int64(id));
  Put(cursor, "ns", Value::String(db + "." + *coll));
  Value v = Value::Document();
  Put(v, "cursor", std::move(cursor));
  Put(v, "ok", Value::Double(1));
  return v;
}

// Continues a cursor of either kind: one with a database holds positions whose documents are read
// now, one without holds the encoded documents themselves.
Res<Value> Dispatcher::GetMore(const std::string& db, const Value& cmd) {
  const Value& idv = cmd.doc[0].value;
  if (idv.type != BSON_TYPE_INT64) {
    return Err(kTypeMismatch, "Field 'getMore' must be of type long in: " + ToShell(cmd));
  }
  const Value* collv = cmd.Get("collection");
  if (!collv || !collv->IsString()) {
    return Err(kFailedToParse, "BSON field 'getMore.collection' is missing but a required field");
  }
  // Without a batchSize, or with 0, only the byte limit ends the batch; the default of 101 applies
  // to the first batch alone.
  auto batch = IntOpt(cmd, "batchSize", 0);
  if (!batch) return std::unexpected(batch.error());
  std::string ns = db + "." + collv->s;
  // Taken out of the table while it is read (no lock order between the table and a
  // database), put back unless finished.
  Cursor c;
  {
    std::lock_guard lock(cursors_mu_);
    ExpireCursors(std::chrono::steady_clock::now());
    auto it = cursors_.find(idv.i);
    if (it == cursors_.end()) {
      return Err(kCursorNotFound, "cursor id " + std::to_string(idv.i) + " not found");
    }
    // Compared before the cursor is taken out, so a request with the wrong namespace leaves it in
    // place for its owner.
    if (it->second.ns != ns) {
      return Err(kUnauthorized, "Requested getMore on namespace '" + ns +
                                    "', but cursor belongs to a different namespace " +
                                    it->second.ns);
    }
    // From here until it is put back, a second getMore or a killCursors for this id does not find
    // it, so two threads cannot read one cursor at once.
    c = std::move(it->second);
    cursors_.erase(it);
  }
  size_t limit = *batch <= 0 ? SIZE_MAX : static_cast<size_t>(*batch);
  Value next = Value::Array();
  if (c.db) {
    // A dropped database stays allocated for commands still holding it: not a source.
    bool live = storage_.Find(c.db->name()) == c.db;
    std::shared_lock lock(c.db->mutex());
    // The pointers were compared, not just the names, so a database dropped and made again under
    // the same name does not count as the source of this cursor.
    const Collection* coll = live ? c.db->Find(c.coll) : nullptr;
    if (!coll) {
      c.pos = c.seqs.size();  // the collection went: nothing more to send
    } else {
      static const Projection kNone;
      ExprContext ctx{NowMillis()};
      auto r = TakeBatch(*coll, c.seqs, c.pos, c.proj ? *c.proj : kNone, ctx, limit, next);
      // A failed projection ends the cursor: it was taken out of the table above and is not put
      // back.
      if (!r) return std::unexpected(r.error());
    }
  } else {
    size_t bytes = 0;
    while (c.pos < c.docs.size() && next.arr.size() < limit) {
      size_t sz = EncodedSize(c.docs[c.pos]);
      if (!next.arr.empty() && bytes + sz > kBatchBytes) break;
      // Same rule as in TakeBatch: the first document always goes in, and one that does not fit
      // stays at pos for the next call.
      bytes += sz;
      next.arr.push_back(std::move(c.docs[c.pos++]));
    }
  }
  int64_t id = idv.i;
  if (c.done()) {
    // An id of 0 tells the client that this was the last batch.
    id = 0;
  } else {
    // The idle time starts again with each getMore, so a long read stays alive as long as the
    // client keeps asking. The cursor returns under its old id.
    c.used = std::chrono::steady_clock::now();
    std::lock_guard lock(cursors_mu_);
    cursors_.emplace(id, std::move(c));
  }
  Value cursor = Value::Document();
  Put(cursor, "nextBatch", std::move(next));
  Put(cursor, "id", Value::Int64(id));
  Put(cursor, "ns", Value::String(ns));
  Value v = Value::Document();
  Put(v, "cursor", std::move(cursor));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::KillCursors(const Value& cmd) {
  const Value* ids = cmd.Get("cursors");
  if (!ids || !ids->IsArray())
    return Err(kFailedToParse, "BSON field 'killCursors.cursors' is missing but a required field");
  Value killed = Value::Array(), missing = Value::Array();
  std::lock_guard lock(cursors_mu_);
  for (const auto& id : ids->arr) {
    // An id that is not an integer is reported as not found in the form it was sent, just like one
    // that has expired or was read to its end.
    auto n = id.AsInt64();
    if (n && cursors_.erase(*n)) {
      killed.arr.push_back(Value::Int64(*n));
    } else {
      missing.arr.push_back(id);
    }
  }
  Value v = Value::Document();
  Put(v, "cursorsKilled", std::move(killed));
  Put(v, "cursorsNotFound", std::move(missing));
  Put(v, "cursorsAlive", Value::Array());
  Put(v, "cursorsUnknown", Value::Array());
  Put(v, "ok", Value::Double(1));
  return v;
}

// The whole batch runs under one exclusive lock, so a reader sees none of it or all that went in.
// Each stored document is logged at once and a single Commit follows before the reply.
Res<Value> Dispatcher::Insert(const std::string& db, Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  if (auto r = ValidateCollectionName(db, *coll); !r) return std::unexpected(r.error());
  Value* docs = cmd.Get("documents");
  if (!docs || !docs->IsArray()) {
    return Err(kFailedToParse, "BSON field 'insert.documents' is missing but a required field");
  }
  if (docs->arr.size() > static_cast<size_t>(kMaxWriteBatchSize)) {
    return Err(kInvalidLength,
               fmt::format("Write batch sizes must be between 1 and {}. Got {} operations.",
                           kMaxWriteBatchSize, docs->arr.size()));
  }
  // A missing "ordered" means true.
  bool ordered = !cmd.Get("ordered") || cmd.Get("ordered")->Truthy();
  auto d = storage_.GetOrCreate(db);
  if (!d) return std::unexpected(d.error());
  std::unique_lock lock((*d)->mutex());
  Collection* c = (*d)->GetOrCreate(*coll);
  int32_t n = 0;
  Value errors = Value::Array();
  for (size_t k = 0; k < docs->arr.size(); ++k) {
    // The document is moved out of the command, so the batch is not held twice in memory; errors
    // therefore refer to it by index.
    auto prepared = PrepareInsert(std::move(docs->arr[k]));
    Res<uint64_t> seq = prepared ? c->Insert(prepared->first, std::move(prepared->second))
                                 : std::unexpected(prepared.error());
    if (!seq) {
      errors.arr.push_back(WriteError(k, seq.error()));
      // Documents before the failure stay inserted. Of three documents where the second is a
      // duplicate, an ordered insert stores one and an unordered insert two; both report index 1.
      if (ordered) break;
      continue;
    }
    (*d)->LogPut(*coll, *c->Raw(*seq));
    ++n;
  }
  // Committed even when some documents failed, since the others are already in the collection and
  // the log.
  if (auto r = (*d)->Commit(); !r) return std::unexpected(r.error());
  Value v = Value::Document();
  Put(v, "n", Value::Int32(n));
  // The reply still says ok: 1 when documents failed, because the command itself ran; the client
  // has to look at writeErrors.
  if (!errors.arr.empty()) Put(v, "writeErrors", std::move(errors));
  Put(v, "ok", Value::Double(1));
  return v;
}

// Runs its statements one after another under one lock, so a later one sees what an earlier one
// changed. Each is validated, its matches are collected, and each changed document is replaced and
// logged.
Res<Value> Dispatcher::Update(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  if (auto r = ValidateCollectionName(db, *coll); !r) return std::unexpected(r.error());
  const Value* ups = cmd.Get("updates");
  if (!ups || !ups->IsArray()) {
    return Err(kFailedToParse, "BSON field 'update.updates' is missing but a required field");
  }
  bool ordered = !cmd.Get("ordered") || cmd.Get("ordered")->Truthy();
  auto d = storage_.GetOrCreate(db);
  if (!d) return std::unexpected(d.error());
  std::unique_lock lock((*d)->mutex());
  // Looked up, not created: without upsert, an update on an absent collection has nothing to do.
  Collection* c = (*d)->Find(*coll);
  int32_t n = 0, modified = 0;
  Value errors = Value::Array();
  ExprContext ctx{NowMillis()};
  for (size_t k = 0; k < ups->arr.size(); ++k) {
    const Value& u = ups->arr[k];
    // A lambda, so that a return on failure ends one statement and not the command; the loop below
    // records the error and decides whether to go on.
    auto one = [&]() -> Res<void> {
      if (!u.IsDoc() || !u.Get("q") || !u.Get("u")) {
        return Err(kFailedToParse, "BSON field 'update.updates.q' is missing but a required field");
      }
      const Value& q = *u.Get("q");
      const Value& upd = *u.Get("u");
      if (!q.IsDoc())
        return Err(kTypeMismatch, "BSON field 'update.updates.q' is the wrong type '" +
                                      TypeName(q.type) + "', expected type 'object'");
      // Checked before anything is matched, so a malformed update is refused even when no document
      // would be touched.
      if (auto r = ValidateUpdate(upd); !r) return r;
      bool multi = u.Get("multi") && u.Get("multi")->Truthy();
      if (u.Get("upsert") && u.Get("upsert")->Truthy()) {
        return Err(kNotImplemented, "devdb does not support upsert");
      }
      if (const Value* af = u.Get("arrayFilters"); af && af->IsArray() && !af->arr.empty()) {
        return Err(kNotImplemented, "devdb does not support arrayFilters");
      }
      // An update whose first key has no "$" replaces the whole document, _id aside, and that
      // makes no sense for several documents at once.
      if (multi && upd.IsDoc() && (upd.doc.empty() || upd.doc[0].key[0] != '$')) {
        return Err(kFailedToParse, "multi update is not supported for replacement-style update");
      }
      auto m = Matcher::Compile(q);
      if (!m) return std::unexpected(m.error());
      // Comes after the checks, so a faulty statement is reported whether or not the collection
      // exists; a correct one then counts zero.
      if (!c) return {};
      auto hits = Select(*c, q, *m, multi ? SIZE_MAX : 1);
      if (!hits) return std::unexpected(hits.error());
      for (auto& h : *hits) {
        auto next = ApplyUpdate(h.doc, upd, h.positional, ctx);
        // A failure here ends the statement, but documents changed earlier in the same multi
        // update stay changed and stay in the counts.
        if (!next) return std::unexpected(next.error());
        std::string raw = EncodeToString(*next);
        if (auto r = CheckUpdatedSize(raw); !r) return r;
        // Counts matches, before it is known whether anything differs. Setting a field to the
        // value it already has gives n 1 and nModified 0, and neither replaces nor logs the
        // document.
        ++n;
        if (raw == *c->Raw(h.seq)) continue;
        // The encoding is moved into the collection, so the log call after it reads the stored
        // bytes back instead of using raw.
        if (auto r = c->Replace(h.seq, *next, std::move(raw), &h.doc); !r) return r;
        (*d)->LogPut(*coll, *c->Raw(h.seq));
        ++modified;
      }
      return {};
    };
    if (auto r = one(); !r) {
      errors.arr.push_back(WriteError(k, r.error()));
      if (ordered) break;
    }
  }
  if (auto r = (*d)->Commit(); !r) return std::unexpected(r.error());
  Value v = Value::Document();
  Put(v, "n", Value::Int32(n));
  Put(v, "nModified", Value::Int32(modified));
  if (!errors.arr.empty()) Put(v, "writeErrors", std::move(errors));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::Delete(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  const Value* dels = cmd.Get("deletes");
  if (!dels || !dels->IsArray()) {
    return Err(kFailedToParse, "BSON field 'delete.deletes' is missing but a required field");
  }
  bool ordered = !cmd.Get("ordered") || cmd.Get("ordered")->Truthy();
  Database* d = storage_.Find(db);
  int32_t n = 0;
  Value errors = Value::Array();
  // Declared empty because the database may be missing. An unknown database or collection is no
  // error: the statements are still checked and n stays 0.
  std::unique_lock<std::shared_mutex> lock;
  if (d) lock = std::unique_lock(d->mutex());
  Collection* c = d ? d->Find(*coll) : nullptr;
  for (size_t k = 0; k < dels->arr.size(); ++k) {
    const Value& del = dels->arr[k];
    auto one = [&]() -> Res<void> {
      if (!del.IsDoc() || !del.Get("q") || !del.Get("q")->IsDoc()) {
        return Err(kFailedToParse, "BSON field 'delete.deletes.q' is missing but a required field");
      }
      const Value* lim = del.Get("limit");
      // 0 deletes all matches and 1 only the first in natural order. The field is required, so a
      // client that forgot it does not delete everything.
      if (!lim || !lim->IsNumber() || (lim->AsDouble() != 0 && lim->AsDouble() != 1)) {
        return Err(kFailedToParse, "The limit field in delete objects must be 0 or 1. Got " +
                                       (lim ? ToShell(*lim) : std::string("nothing")));
      }
      auto m = Matcher::Compile(*del.Get("q"));
      if (!m) return std::unexpected(m.error());
      if (!c) return {};
      auto hits = Select(*c, *del.Get("q"), *m, lim->AsDouble() == 1 ? 1 : SIZE_MAX);
      if (!hits) return std::unexpected(hits.error());
      for (auto& h : *hits) {
        // The log names the removed document by its _id. It is read from the decoded copy in the
        // hit, which PrepareInsert's rule guarantees to have one.
        d->LogRemove(*coll, *h.doc.Get("_id"));
        c->Remove(h.seq, &h.doc);
        ++n;
      }
      return {};
    };
    if (auto r = one(); !r) {
      errors.arr.push_back(WriteError(k, r.error()));
      if (ordered) break;
    }
  }
  if (d) {
    // Statements that succeeded before or beside a failed one are committed too.
    if (auto r = d->Commit(); !r) return std::unexpected(r.error());
  }
  Value v = Value::Document();
  Put(v, "n", Value::Int32(n));
  if (!errors.arr.empty()) Put(v, "writeErrors", std::move(errors));
  Put(v, "ok", Value::Double(1));
  return v;
}

// Changes or removes at most one document and returns it, finding and writing under one exclusive
// lock, so two clients cannot take the same document. Contradictory options are refused before any
// lock is taken.
Res<Value> Dispatcher::FindAndModify(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  auto query = DocOpt(cmd, "query");
  if (!query) return std::unexpected(query.error());
  auto sort_doc = DocOpt(cmd, "sort");
  if (!sort_doc) return std::unexpected(sort_doc.error());
  auto fields = DocOpt(cmd, "fields");
  if (!fields) return std::unexpected(fields.error());
  bool remove = cmd.Get("remove") && cmd.Get("remove")->Truthy();
  bool want_new = cmd.Get("new") && cmd.Get("new")->Truthy();
  const Value* upd = cmd.Get("update");
  // A null update counts as none, so { remove: true, update: null } is accepted and { update: null
  // } alone is not.
  if (upd && upd->IsNullish()) upd = nullptr;
  if (!remove && !upd)
    return Err(kFailedToParse, "Either an update or remove=true must be specified");
  if (remove && upd) return Err(kFailedToParse, "Cannot specify both an update and remove=true");
  if (remove && want_new)
    return Err(kFailedToParse,
               "Cannot specify both new=true and remove=true; 'remove' always returns the deleted "
               "document");
  if (cmd.Get("upsert") && cmd.Get("upsert")->Truthy()) {
    return Err(kNotImplemented, "devdb does not support upsert");
  }
  if (upd) {
    if (auto r = ValidateUpdate(*upd); !r) return std::unexpected(r.error());
  }
  auto m = Matcher::Compile(*query);
  if (!m) return std::unexpected(m.error());
  auto sort = SortSpec::Compile(*sort_doc);
  if (!sort) return std::unexpected(sort.error());
  auto proj = Projection::Compile(*fields);
  if (!proj) return std::unexpected(proj.error());
  ExprContext ctx{NowMillis()};

  Database* d = nullptr;
  if (upd) {
    auto r = storage_.GetOrCreate(db);
    if (!r) return std::unexpected(r.error());
    d = *r;
  } else {
    d = storage_.Find(db);
  }
  // Stays null when nothing matches; a client tells a miss from a hit by this value.
  Value value = Value::Null();
  Value last = Value::Document();
  if (d) {
    std::unique_lock lock(d->mutex());
    Collection* c = d->Find(*coll);
    std::vector<Hit> hits;
    if (c) {
      // Without a sort the first match is the answer and the search stops there; with one, all
      // matches are needed to find the best.
      auto found = Select(*c, *query, *m, sort->empty() ? 1 : SIZE_MAX);
      if (!found) return std::unexpected(found.error());
      hits = std::move(*found);
    }
    if (!hits.empty() && !sort->empty()) {
      size_t best = 0;
      for (size_t k = 1; k < hits.size(); ++k) {
        // Picks the smallest in one pass instead of sorting. The strict comparison keeps the
        // earlier document when two are equal, as the stable sort in Find does.
        if (sort->CompareDocs(hits[k].doc, hits[best].doc) < 0) best = k;
      }
      hits = {std::move(hits[best])};
    }
    if (!hits.empty()) {
      Hit& h = hits[0];
      Value result;
      if (remove) {
        d->LogRemove(*coll, *h.doc.Get("_id"));
        c->Remove(h.seq, &h.doc);
        // The decoded copy in the hit outlives the removal from the collection and becomes the
        // returned value.
        result = std::move(h.doc);
        Put(last, "n", Value::Int32(1));
      } else {
        auto next = ApplyUpdate(h.doc, *upd, h.positional, ctx);
        if (!next) return std::unexpected(next.error());
        std::string raw = EncodeToString(*next);
        if (auto r = CheckUpdatedSize(raw); !r) return std::unexpected(r.error());
        // An update that changes nothing writes nothing, yet the document is still returned and
        // counted as found.
        if (raw != *c->Raw(h.seq)) {
          if (auto r = c->Replace(h.seq, *next, std::move(raw), &h.doc); !r)
            return std::unexpected(r.error());
          d->LogPut(*coll, *c->Raw(h.seq));
        }
        // The document before the change is the default answer; new: true asks for the one after
        // it.
        result = want_new ? std::move(*next) : std::move(h.doc);
        Put(last, "n", Value::Int32(1));
        Put(last, "updatedExisting", Value::Bool(true));
      }
      // The projection shapes only what is returned; the stored document keeps all its fields.
      auto projected = proj->Apply(result, ctx);
      if (!projected) return std::unexpected(projected.error());
      value = std::move(*projected);
    } else {
      Put(last, "n", Value::Int32(0));
      // A removal reports only the count, so this field appears for updates alone.
      if (!remove) Put(last, "updatedExisting", Value::Bool(false));
    }
    if (auto r = d->Commit(); !r) return std::unexpected(r.error());
  } else {
    Put(last, "n", Value::Int32(0));
  }
  Value v = Value::Document();
  Put(v, "lastErrorObject", std::move(last));
  Put(v, "value", std::move(value));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::Aggregate(const std::string& db, const Value& cmd) {
  const Value& target = cmd.doc[0].value;
  // An aggregation on the database itself sends the number 1 here instead of a collection name.
  if (!target.IsString()) {
    return Err(kInvalidNamespace, "devdb supports only collection aggregations");
  }
  const Value* pipeline = cmd.Get("pipeline");
  if (!pipeline || !pipeline->IsArray()) {
    return Err(kFailedToParse, "BSON field 'aggregate.pipeline' is missing but a required field");
  }
  const Value* cursor = cmd.Get("cursor");
  if (!cursor || !cursor->IsDoc()) {
    return Err(kFailedToParse,
               "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  int64_t batch = kDefaultFirstBatch;
  if (const Value* b = cursor->Get("batchSize")) batch = b->AsInt64().value_or(kDefaultFirstBatch);
  // The whole pipeline is searched before any document is read, so a stage that writes is refused
  // wherever it stands.
  for (const auto& stage : pipeline->arr) {
    if (stage.IsDoc() && !stage.doc.empty() &&
        (stage.doc[0].key == "$out" || stage.doc[0].key == "$merge")) {
      return Err(kNotImplemented, "devdb does not support " + stage.doc[0].key);
    }
  }
  // A leading $match narrows the input through the indexes.
  Value filter = Value::Document();
  // The $match stays in the pipeline and runs again there, so this first pass affects speed and
  // memory, not the result. Any other first stage leaves the filter empty and all documents are
  // loaded.
  if (!pipeline->arr.empty() && pipeline->arr[0].IsDoc() && !pipeline->arr[0].doc.empty() &&
      pipeline->arr[0].doc[0].key == "$match" && pipeline->arr[0].doc[0].value.IsDoc()) {
    filter = pipeline->arr[0].doc[0].value;
  }
  auto m = Matcher::Compile(filter);
  if (!m) return std::unexpected(m.error());
  std::vector<Value> docs;
  if (Database* d = storage_.Find(db)) {
    std::shared_lock lock(d->mutex());
    if (const Collection* c = d->Find(target.s)) {
      auto hits = Select(*c, filter, *m);
      if (!hits) return std::unexpected(hits.error());
      // The documents are moved out of the hits so that the pipeline works on its own copies. It
      // runs after the shared lock is released, and a slow pipeline does not hold up writers.
      for (auto& h : *hits) docs.push_back(std::move(h.doc));
    }
  }
  ExprContext ctx{NowMillis()};
  auto out = RunPipeline(std::move(docs), *pipeline, ctx);
  if (!out) return std::unexpected(out.error());
  return CursorReply(db + "." + target.s, std::move(*out), batch, false);
}

Res<Value> Dispatcher::Count(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  auto query = DocOpt(cmd, "query");
  if (!query) return std::unexpected(query.error());
  auto skip = IntOpt(cmd, "skip", 0);
  if (!skip) return std::unexpected(skip.error());
  auto limit = IntOpt(cmd, "limit", 0);
  if (!limit) return std::unexpected(limit.error());
  auto m = Matcher::Compile(*query);
  if (!m) return std::unexpected(m.error());
  int64_t n = 0;
  if (Database* d = storage_.Find(db)) {
    std::shared_lock lock(d->mutex());
    if (const Collection* c = d->Find(*coll)) {
      // An empty query matches everything, so the collection's size answers it without decoding a
      // document.
      if (query->doc.empty()) {
        n = static_cast<int64_t>(c->size());
      } else {
        ForEachMatch(*c, *query, *m,
                     [&](uint64_t, const std::string&, Value&&, std::optional<size_t>) {
                       ++n;
                       return true;
                     });
      }
    }
  }
  // 25 matches with skip 20 and limit 10 leave 5, which the limit does not reduce. A skip beyond
  // the count gives 0, a negative skip counts as 0, and a limit of 0 means no limit.
  n = std::max<int64_t>(0, n - std::max<int64_t>(0, *skip));
  if (*limit != 0) n = std::min<int64_t>(n, *limit < 0 ? -*limit : *limit);
  Value v = Value::Document();
  // Sent as a 32-bit integer while it fits and as a 64-bit one above 2147483647.
  Put(v, "n", n <= INT32_MAX ? Value::Int32(static_cast<int32_t>(n)) : Value::Int64(n));
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::Distinct(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  const Value* key = cmd.Get("key");
  if (!key || !key->IsString())
    return Err(kFailedToParse, "BSON field 'distinct.key' is missing but a required field");
  auto query = DocOpt(cmd, "query");
  if (!query) return std::unexpected(query.error());
  auto m = Matcher::Compile(*query);
  if (!m) return std::unexpected(m.error());
  std::vector<Value> all;
  if (Database* d = storage_.Find(db)) {
    std::shared_lock lock(d->mutex());
    if (const Collection* c = d->Find(*coll)) {
      auto path = SplitPath(key->s);
      auto hits = Select(*c, *query, *m);
      if (!hits) return std::unexpected(hits.error());
      for (auto& h : *hits) {
        Value v = PathValue(h.doc, path);
        // Documents without the field add nothing; a field that is present with a null value is
        // kept as a value.
        if (IsMissing(v)) continue;
        // An array counts as its elements, one level deep: the values [1, 2] and 2 together give 1
        // and 2. An array inside an array stays one value.
        if (v.IsArray()) {
          for (auto& e : v.arr) all.push_back(std::move(e));
        } else {
          all.push_back(std::move(v));
        }
      }
    }
  }
  // Sorting puts equal values side by side, which is why the loop below need only compare each
  // with the last one kept. The reply is therefore in ascending order.
  std::stable_sort(all.begin(), all.end(),
                   [](const Value& a, const Value& b) { return Compare(a, b) < 0; });
  Value values = Value::Array();
  for (auto& v : all) {
    if (!values.arr.empty() && Equal(values.arr.back(), v)) continue;
    values.arr.push_back(std::move(v));
  }
  Value v = Value::Document();
  Put(v, "values", std::move(values));
  Put(v, "ok", Value::Double(1));
  return v;
}

// Works in phases so that a refused request changes as little as possible: check every spec,
// compare them with the existing indexes, build the missing ones, and only then log them.
Res<Value> Dispatcher::CreateIndexes(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  if (auto r = ValidateCollectionName(db, *coll); !r) return std::unexpected(r.error());
  const Value* list = cmd.Get("indexes");
  if (!list || !list->IsArray() || list->arr.empty()) {
    return Err(kBadValue, "Must specify at least one index to create");
  }
  std::vector<Value> specs;
  for (const auto& given : list->arr) {
    if (!given.IsDoc())
      return Err(kTypeMismatch, "The elements of the 'indexes' array must be objects");
    const Value* key = given.Get("key");
    const Value* name = given.Get("name");
    if (!key || !key->IsDoc() || key->doc.empty()) {
      return Err(kFailedToParse,
                 "Error in index spec " + ToShell(given) +
                     " :: caused by :: The 'key' field is a required property of an index spec");
    }
    if (!name || !name->IsString() || name->s.empty()) {
      return Err(kFailedToParse,
                 "Error in index spec " + ToShell(given) +
                     " :: caused by :: The 'name' field is a required property of an index spec");
    }
    for (const auto& f : key->doc) {
      // Any number other than 0 passes, such as 1 or -1; strings that name special index kinds are
      // refused.
      if (!f.value.IsNumber() || f.value.AsDouble() == 0) {
        return Err(kCannotCreateIndex,
                   "devdb supports only ascending and descending index keys, not " +
                       ToShell(f.value) + " on " + f.key);
      }
    }
    if (const Value* partial = given.Get("partialFilterExpression")) {
      if (!partial->IsDoc()) {
        return Err(kTypeMismatch,
                   "Invalid index " + ToShell(given) +
                       " :: caused by :: The field 'partialFilterExpression' must be an object");
      }
      // Compiled only to report a malformed expression with the matcher's own error, before the
      // narrower rules for partial indexes are applied.
      if (auto m = Matcher::Compile(*partial); !m) return std::unexpected(m.error());
      if (!PartialFilterSupported(*partial, true)) {
        return Err(
            kCannotCreateIndex,
            "Invalid index " + ToShell(given) +
                " :: caused by :: Expression not supported in partial index: " + ToShell(*partial));
      }
    }
    specs.push_back(IndexSpecFor(given));
  }
  auto dr = storage_.GetOrCreate(db);
  if (!dr) return std::unexpected(dr.error());
  Database* d = *dr;
  std::unique_lock lock(d->mutex());
  bool created = false;
  // created tells whether this command made the collection; it goes into the reply and decides
  // whether a failure removes the collection again.
  Collection* c = d->GetOrCreate(*coll, &created);
  int32_t before = static_cast<int32_t>(c->indexes().size());
  std::vector<Value> todo;
  for (auto& spec : specs) {
    const std::string& name = spec.Get("name")->s;
    // The name is looked up first. Same name, key and options means that the index exists and is
    // skipped, which makes repeating the command harmless; the same name with another key or other
    // options is a conflict.
    if (const Index* same_name = c->FindIndexByName(name)) {
      bool same_key = Equal(same_name->key_pattern(), *spec.Get("key"));
      if (!same_key) {
        return Err(kIndexKeySpecsConflict,
                   "An existing index has the same name as the requested index. When index names "
                   "are not specified, they are auto generated and can cause conflicts. Please "
                   "refer to our documentation. Requested index: " +
                       ToShell(spec) + ", existing index: " + ToShell(same_name->spec()));
      }
      if (!SameOptions(same_name->spec(), spec)) {
        return Err(kIndexOptionsConflict,
                   "An equivalent index already exists with the same name but different options. "
                   "Requested index: " +
                       ToShell(spec) + ", existing index: " + ToShell(same_name->spec()));
      }
      continue;  // already there
    }
    // Reached only when the name is new, so an index with this key must have a different name.
    // That is a conflict either way; the options only decide the message.
    if (const Index* same_key = c->FindIndexByKey(*spec.Get("key"))) {
      if (SameOptions(same_key->spec(), spec)) {
        return Err(kIndexOptionsConflict,
                   "Index already exists with a different name: " + same_key->name());
      }
      return Err(
          kIndexOptionsConflict,
          "An existing index has the same key pattern but different options. Requested index: " +
              ToShell(spec) + ", existing index: " + ToShell(same_key->spec()));
    }
    bool dup = false;
    // A name that appears twice in one request is built once, from its first spec. Existing
    // indexes cannot show this, since nothing has been added yet.
    for (const auto& t : todo) dup = dup || t.Get("name")->s == name;
    if (!dup) todo.push_back(spec);
  }
  std::vector<std::string> added;
  for (const auto& spec : todo) {
    // Can fail on the documents already stored. The indexes built so far are then dropped, so the
    // request takes effect as a whole or not at all; they were not logged yet and need no log
    // entry for their removal.
    if (auto r = c->AddIndex(spec); !r) {
      for (const auto& n : added) c->DropIndex(n);
      if (created) d->Drop(*coll);
      (void)d->Commit();
      return std::unexpected(r.error());
    }
    added.push_back(spec.Get("name")->s);
  }
  // Logged only now, when all of them are built.
  for (const auto& spec : todo) d->LogIndex(*coll, spec);
  if (auto r = d->Commit(); !r) return std::unexpected(r.error());
  Value v = Value::Document();
  Put(v, "numIndexesBefore", Value::Int32(before));
  Put(v, "numIndexesAfter", Value::Int32(static_cast<int32_t>(c->indexes().size())));
  // Nothing was left to build, so the note takes the place of the field about the collection.
  if (todo.empty()) {
    Put(v, "note", Value::String("all indexes already exist"));
  } else {
    Put(v, "createdCollectionAutomatically", Value::Bool(created));
  }
  Put(v, "ok", Value::Double(1));
  return v;
}

Res<Value> Dispatcher::ListIndexes(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  std::vector<Value> out;
  Database* d = storage_.Find(db);
  // An unknown database or collection is an error here, unlike in ListCollections, which answers
  // with an empty list.
  if (!d) return Err(kNamespaceNotFound, "ns does not exist: " + db + "." + *coll);
  {
    std::shared_lock lock(d->mutex());
    const Collection* c = d->Find(*coll);
    if (!c) return Err(kNamespaceNotFound, "ns does not exist: " + db + "." + *coll);
    // The specs are copied out inside this block, so the lock is gone before CursorReply may take
    // the cursor table's mutex.
    for (const auto& idx : c->indexes()) out.push_back(idx->spec());
  }
  int64_t batch = kDefaultFirstBatch;
  if (const Value* cur = cmd.Get("cursor"); cur && cur->IsDoc() && cur->Get("batchSize")) {
    batch = cur->Get("batchSize")->AsInt64().value_or(kDefaultFirstBatch);
  }
  return CursorReply(db + "." + *coll, std::move(out), batch, false);
}

Res<Value> Dispatcher::DropIndexes(const std::string& db, const Value& cmd) {
  auto coll = CollectionArg(cmd);
  if (!coll) return std::unexpected(coll.error());
  const Value* which = cmd.Get("index");
  if (!which)
    return Err(kFailedToParse, "BSON field 'dropIndexes.index' is missing but a required field");
  Database* d = storage_.Find(db);
  if (!d) return Err(kNamespaceNotFound, "ns not found " + db + "." + *coll);
  std::unique_lock lock(d->mutex());
  Collection* c = d->Find(*coll);
  if (!c) return Err(kNamespaceNotFound, "ns not found " + db + "." + *coll);
  // Counted before anything is dropped and with the _id index included: a collection with two more
  // indexes reports 3.
  int32_t was = static_cast<int32_t>(c->indexes().size());
  std::vector<std::string> names;
  if (which->IsString() && which->s == "*") {
    // Starts at 1 because index 0 is the _id index, which "*" leaves in place. The names are
    // collected first, as dropping inside this loop would shift the positions.
    for (size_t n = 1; n < c->indexes().size(); ++n) names.push_back(c->indexes()[n]->name());
  } else if (which->IsString() || which->IsArray()) {
    // A single name is treated as a list of one. All names are checked before the first drop, so
    // one unknown name leaves every index as it was.
    std::vector<Value> list = which->IsArray() ? which->arr : std::vector<Value>{*which};
    for (const auto& n : list) {
      if (!n.IsString()) return Err(kTypeMismatch, "dropIndexes index names must be strings");
      if (n.s == "_id_") return Err(kInvalidOptions, "cannot drop _id index");
      if (!c->FindIndexByName(n.s)) {
        return Err(kIndexNotFound, "index not found with name [" + n.s + "]");
      }
      names.push_back(n.s);
    }
  } else if (which->IsDoc()) {
    // A document selects the index by its key pattern, such as { a: 1 }, and the _id index is
    // protected on this path too.
    const Index* idx = c->FindIndexByKey(*which);
    if (!idx) return Err(kIndexNotFound, "can't find index with key: " + ToShell(*which));
    if (idx->name() == "_id_") return Err(kInvalidOptions, "cannot drop _id index");
    names.push_back(idx->name());
  } else {
    return Err(kTypeMismatch, "BSON field 'dropIndexes.index' is the wrong type");
  }
  for (const auto& n : names) {
    c->DropIndex(n);
    d->LogDropIndex(*coll, n);
  }
  if (auto r = d->Commit(); !r) return std::unexpected(r.error());
  Value v = Value::Document();
  Put(v, "nIndexesWas", Value::Int32(was));
  Put(v, "ok", Value::Double(1));
  return v;
}

}  // namespace devdb
