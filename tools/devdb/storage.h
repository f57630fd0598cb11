// Databases, collections and their indexes, with the optional append-only log that makes every
// acknowledged change durable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tools/devdb/error.h"
#include "tools/devdb/matcher.h"
#include "tools/devdb/value.h"

namespace devdb {

using IndexKey = std::vector<Value>;

// One index entry: a key and the document holding it.
struct IndexEntry {
  IndexKey key;
  uint64_t seq;
};

// Entries are ordered by key (per-field direction), then by document, so removing one
// document's entry is one O(log n) lookup however many documents share its key (the null key
// of every empty array, say).
struct KeyLess {
  std::vector<int> dirs;
  using is_transparent = void;
  bool operator()(const IndexEntry& a, const IndexEntry& b) const;
  // Key lookups (equal_range over every document with a key) compare the key only.
  bool operator()(const IndexEntry& a, const IndexKey& b) const;
  bool operator()(const IndexKey& a, const IndexEntry& b) const;
  // Prefix lookups compare the first component only.
  bool operator()(const IndexEntry& a, const Value& b) const;
  bool operator()(const Value& a, const IndexEntry& b) const;
};

class Index {
 public:
  // spec is the stored description: { v: 2, key: {...}, name: "...", unique: true, ... }.
  Index(Value spec);

  const std::string& name() const { return name_; }
  const Value& spec() const { return spec_; }
  const Value& key_pattern() const { return *spec_.Get("key"); }
  bool unique() const { return unique_; }
  // A partial index holds only the documents its partialFilterExpression matches, so it can
  // neither answer a lookup for every document nor refuse a duplicate outside its filter.
  bool partial() const { return partial_ != nullptr; }
  // Whether every document whose first (top-level) key field equals one of the values is in
  // the index: always for a full index; for a partial one when its filter names only that
  // field and each value passes it. Only then may a lookup read the index.
  bool Covers(const std::vector<Value>& values) const;
  const std::vector<std::string>& first_path() const { return paths_[0]; }
  const std::string& first_field() const { return key_pattern().doc[0].key; }

  // Every key of a document (several when a path crosses an array); a missing value is null.
  // None for a document outside a partial index's filter.
  std::vector<IndexKey> KeysOf(const Value& doc) const;

  // The document (other than self) that holds one of keys, if any.
  std::optional<uint64_t> Conflict(const std::vector<IndexKey>& keys, uint64_t self) const;
  void Add(const std::vector<IndexKey>& keys, uint64_t seq);
  void Erase(const std::vector<IndexKey>& keys, uint64_t seq);
  // Documents whose first key component equals v.
  void Lookup(const Value& v, std::vector<uint64_t>& out) const;

  // The MongoDB duplicate-key error for a key of this index.
  MongoError DuplicateError(const std::string& ns, const IndexKey& key) const;

 private:
  Value spec_;
  std::string name_;
  bool unique_ = false;
  std::shared_ptr<const Matcher> partial_;
  std::vector<std::vector<std::string>> paths_;
  std::set<IndexEntry, KeyLess> entries_;
};

class Collection {
 public:
  Collection(std::string db, std::string name);

  const std::string& name() const { return name_; }
  std::string ns() const { return db_ + "." + name_; }
  size_t size() const { return docs_.size(); }
  size_t bytes() const { return bytes_; }

  // Natural (insertion) order.
  const std::map<uint64_t, std::string>& docs() const { return docs_; }
  const std::string* Raw(uint64_t seq) const;

  // The documents an equality on an indexed field (or _id) narrows a filter to, in natural
  // order; nullopt when the filter needs a scan.
  std::optional<std::vector<uint64_t>> Candidates(const Value& filter) const;

  // doc must carry _id first; raw is its encoding. Fails on a duplicate key without changing
  // anything.
  Res<uint64_t> Insert(const Value& doc, std::string raw);
  Res<uint64_t> Insert(const Value& doc) { return Insert(doc, EncodeToString(doc)); }
  // old, when given, is the stored document already decoded (saves decoding it again).
  Res<void> Replace(uint64_t seq, const Value& doc, std::string raw, const Value* old = nullptr);
  Res<void> Replace(uint64_t seq, const Value& doc) {
    return Replace(seq, doc, EncodeToString(doc));
  }
  void Remove(uint64_t seq, const Value* old = nullptr);
  std::optional<uint64_t> FindId(const Value& id) const;

  const std::vector<std::unique_ptr<Index>>& indexes() const { return indexes_; }
  const Index* FindIndexByName(const std::string& name) const;
  const Index* FindIndexByKey(const Value& key) const;
  // Builds the index over the stored documents; fails with 11000 on duplicated data.
  Res<void> AddIndex(Value spec);
  void DropIndex(const std::string& name);

 private:
  std::string db_;
  std::string name_;
  std::map<uint64_t, std::string> docs_;
  uint64_t next_seq_ = 1;
  size_t bytes_ = 0;
  std::vector<std::unique_ptr<Index>> indexes_;  // [0] is _id_
};

// The append log of one database: one BSON record per change, fsync'd per command.
class DbLog {
 public:
  ~DbLog();
  bool open() const { return fd_ >= 0; }
  Res<void> Open(const std::string& path);
  void Append(const Value& record);           // buffered until Commit
  void AppendRaw(const std::string& record);  // BSON bytes of one record
  // Writes and fdatasyncs what was appended. On failure the file is cut back to what it held
  // before, so the log keeps only acknowledged changes.
  Res<void> Commit();
  uint64_t bytes() const { return bytes_; }
  // Rewrites the log as the given records (atomically: temp file, fsync, rename).
  Res<void> Rewrite(const std::vector<std::string>& raw_records);
  void Close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
  uint64_t bytes_ = 0;
  bool broken_ = false;  // a failed write could not be cut back: no more writes
};

class Database {
 public:
  explicit Database(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::shared_mutex& mutex() { return mu_; }

  Collection* Find(const std::string& coll);
  const Collection* Find(const std::string& coll) const;
  // Creates the collection (with its _id index) when absent.
  Collection* GetOrCreate(const std::string& coll, bool* created = nullptr);
  bool Drop(const std::string& coll);
  const std::map<std::string, std::unique_ptr<Collection>>& collections() const { return colls_; }
  size_t bytes() const;

  // Persistence hooks, no-ops without a log. Each command calls Commit once at its end.
  DbLog& log() { return log_; }
  void LogCreate(const std::string& coll);
  void LogDrop(const std::string& coll);
  void LogIndex(const std::string& coll, const Value& spec);
  void LogDropIndex(const std::string& coll, const std::string& name);
  void LogPut(const std::string& coll, const std::string& raw);
  void LogRemove(const std::string& coll, const Value& id);
  Res<void> Commit();

  // Replays a log file (its first limit bytes) into this database. A torn last record is cut
  // off; damage with intact records after it fails the load and changes nothing on disk.
  Res<void> Load(const std::string& path, uint64_t limit = UINT64_MAX);
  // Whether Load met the first log format (no checksums), which LoadAll converts.
  bool legacy() const { return legacy_; }
  // Rewrites the log from the current state.
  Res<void> Compact();

 private:
  Res<void> MaybeCompact();
  Res<void> LoadFramed(const std::string& path, const std::string& data);
  Res<void> LoadLegacy(const std::string& path, const std::string& data);
  void Apply(const Value& record);
  // Rebuilds the state from the log after a failed commit.
  Res<void> Reload();
  bool logging() const { return log_.open() && !replaying_; }

  std::string name_;
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Collection>> colls_;
  DbLog log_;
  bool replaying_ = false;
  bool legacy_ = false;
};

class Storage {
 public:
  // data_dir empty: memory only.
  explicit Storage(std::string data_dir) : data_dir_(std::move(data_dir)) {}
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Takes the data folder for this process (an exclusive flock held until the Storage ends:
  // two servers appending to one log would lose acknowledged writes), then replays its logs.
  // A folder another devdb holds fails with "data folder DIR is in use by another devdb".
  Res<void> LoadAll();
  Database* Find(const std::string& db);
  Res<Database*> GetOrCreate(const std::string& db);
  // Removes the database and its file.
  void DropDatabase(const std::string& db);
  std::vector<std::string> Names();
  void CloseAll();

 private:
  std::string data_dir_;
  int lock_fd_ = -1;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Database>> dbs_;
};

// MongoDB's rules for database and collection names (devdb also uses database names as file
// names, so they are held to the portable subset).
Res<void> ValidateDbName(const std::string& db);
Res<void> ValidateCollectionName(const std::string& db, const std::string& coll);

// Default index name from a key pattern: {email: 1} -> "email_1".
std::string DefaultIndexName(const Value& key);

}  // namespace devdb
