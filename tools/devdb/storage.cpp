#include "tools/devdb/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace devdb {

namespace {

// Compaction starts once the log holds this much and twice the live data; below it a log
// replays fast enough that rewriting would cost more than it saves.
constexpr uint64_t kCompactMinBytes = 64ull << 20;

int CompareKeys(const IndexKey& a, const IndexKey& b, const std::vector<int>& dirs) {
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    int c = Compare(a[k], b[k]);
    if (c != 0) return k < dirs.size() && dirs[k] < 0 ? -c : c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int FirstDir(const std::vector<int>& dirs) { return !dirs.empty() && dirs[0] < 0 ? -1 : 1; }

void KeyValues(const Value& cur, const std::vector<std::string>& parts, size_t i,
               std::vector<Value>& out) {
  if (i == parts.size()) {
    if (cur.IsArray()) {
      if (cur.arr.empty()) out.push_back(Value::Null());
      for (const auto& e : cur.arr) out.push_back(e);
    } else {
      out.push_back(cur);
    }
    return;
  }
  if (cur.IsDoc()) {
    const Value* c = cur.Get(parts[i]);
    if (!c) {
      out.push_back(Value::Null());
    } else {
      KeyValues(*c, parts, i + 1, out);
    }
    return;
  }
  if (cur.IsArray()) {
    if (cur.arr.empty()) out.push_back(Value::Null());
    for (const auto& e : cur.arr) {
      if (e.IsDoc()) {
        KeyValues(e, parts, i, out);
      } else {
        out.push_back(Value::Null());
      }
    }
    return;
  }
  out.push_back(Value::Null());
}

// A put record built straight from the stored bytes (compaction writes every document).
std::string PutRecord(const std::string& coll, const std::string& raw) {
  bson_t b = BSON_INITIALIZER;
  bson_append_utf8(&b, "op", -1, "p", -1);
  bson_append_utf8(&b, "c", -1, coll.data(), static_cast<int>(coll.size()));
  bson_t d;
  if (bson_init_static(&d, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) {
    bson_append_document(&b, "d", 1, &d);
  }
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool KeyLess::operator()(const IndexKey& a, const IndexKey& b) const {
  return CompareKeys(a, b, dirs) < 0;
}
bool KeyLess::operator()(const IndexKey& a, const Value& b) const {
  return FirstDir(dirs) * Compare(a[0], b) < 0;
}
bool KeyLess::operator()(const Value& a, const IndexKey& b) const {
  return FirstDir(dirs) * Compare(a, b[0]) < 0;
}

std::string DefaultIndexName(const Value& key) {
  std::string name;
  for (const auto& f : key.doc) {
    if (!name.empty()) name += "_";
    std::string v;
    if (f.value.IsString()) {
      v = f.value.s;
    } else if (f.value.IsNumber()) {
      v = f.value.AsInt64() ? std::to_string(*f.value.AsInt64())
                            : fmt::format("{}", f.value.AsDouble());
    } else {
      v = ToShell(f.value);
    }
    name += f.key + "_" + v;
  }
  return name;
}

Index::Index(Value spec) : spec_(std::move(spec)) {
  name_ = spec_.Get("name")->s;
  if (const Value* u = spec_.Get("unique")) unique_ = u->Truthy();
  std::vector<int> dirs;
  for (const auto& f : spec_.Get("key")->doc) {
    paths_.push_back(SplitPath(f.key));
    dirs.push_back(f.value.IsNumber() && f.value.AsDouble() < 0 ? -1 : 1);
  }
  entries_ = std::multimap<IndexKey, uint64_t, KeyLess>(KeyLess{dirs});
}

std::vector<IndexKey> Index::KeysOf(const Value& doc) const {
  std::vector<IndexKey> keys = {{}};
  for (const auto& path : paths_) {
    std::vector<Value> vals;
    KeyValues(doc, path, 0, vals);
    // One key per distinct value: an array holding a value twice indexes it once.
    std::vector<Value> uniq;
    for (auto& v : vals) {
      bool dup = false;
      for (const auto& u : uniq) dup = dup || (Compare(u, v) == 0 && u.type == v.type);
      if (!dup) uniq.push_back(std::move(v));
    }
    std::vector<IndexKey> next;
    for (const auto& k : keys) {
      for (const auto& v : uniq) {
        IndexKey nk = k;
        nk.push_back(v);
        next.push_back(std::move(nk));
      }
    }
    keys = std::move(next);
  }
  return keys;
}

std::optional<uint64_t> Index::Conflict(const std::vector<IndexKey>& keys, uint64_t self) const {
  for (size_t k = 0; k < keys.size(); ++k) {
    auto [lo, hi] = entries_.equal_range(keys[k]);
    for (auto it = lo; it != hi; ++it) {
      if (it->second != self) return k;
    }
  }
  return std::nullopt;
}

void Index::Add(const std::vector<IndexKey>& keys, uint64_t seq) {
  for (const auto& k : keys) entries_.emplace(k, seq);
}

void Index::Erase(const std::vector<IndexKey>& keys, uint64_t seq) {
  for (const auto& k : keys) {
    auto [lo, hi] = entries_.equal_range(k);
    for (auto it = lo; it != hi;) {
      if (it->second == seq) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Index::Lookup(const Value& v, std::vector<uint64_t>& out) const {
  auto [lo, hi] = entries_.equal_range(v);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
}

MongoError Index::DuplicateError(const std::string& ns, const IndexKey& key) const {
  Value kv = Value::Document();
  const auto& pattern = key_pattern().doc;
  for (size_t k = 0; k < pattern.size() && k < key.size(); ++k) {
    kv.doc.push_back(Field{pattern[k].key, key[k]});
  }
  MongoError e;
  e.code = kDuplicateKey;
  e.message = "E11000 duplicate key error collection: " + ns + " index: " + name_ +
              " dup key: " + ToShell(kv);
  e.extra.doc.push_back(Field{"keyPattern", key_pattern()});
  e.extra.doc.push_back(Field{"keyValue", kv});
  return e;
}

Collection::Collection(std::string db, std::string name)
    : db_(std::move(db)), name_(std::move(name)) {
  Value spec = Value::Document();
  spec.doc.push_back(Field{"v", Value::Int32(2)});
  Value key = Value::Document();
  key.doc.push_back(Field{"_id", Value::Int32(1)});
  spec.doc.push_back(Field{"key", key});
  spec.doc.push_back(Field{"name", Value::String("_id_")});
  auto idx = std::make_unique<Index>(std::move(spec));
  indexes_.push_back(std::move(idx));
}

const std::string* Collection::Raw(uint64_t seq) const {
  auto it = docs_.find(seq);
  return it == docs_.end() ? nullptr : &it->second;
}

namespace {

bool Indexable(const Value& v) {
  return !v.IsArray() && !v.IsDoc() && v.type != BSON_TYPE_REGEX && !v.IsNullish() &&
         v.type != BSON_TYPE_MINKEY && v.type != BSON_TYPE_MAXKEY && v.type != BSON_TYPE_EOD;
}

// The values an equality condition pins a field to, or nullopt.
std::optional<std::vector<Value>> EqualityValues(const Value& cond) {
  if (cond.IsDoc() && !cond.doc.empty() && cond.doc[0].key[0] == '$') {
    if (cond.doc.size() != 1) return std::nullopt;
    const auto& [op, arg] = cond.doc[0];
    if (op == "$eq" && Indexable(arg)) return std::vector<Value>{arg};
    if (op == "$in" && arg.IsArray()) {
      for (const auto& v : arg.arr) {
        if (!Indexable(v)) return std::nullopt;
      }
      return arg.arr;
    }
    return std::nullopt;
  }
  if (Indexable(cond)) return std::vector<Value>{cond};
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint64_t>> Collection::Candidates(const Value& filter) const {
  const Index* best = nullptr;
  std::vector<Value> values;
  for (const auto& f : filter.doc) {
    if (f.key.empty() || f.key[0] == '$') continue;
    auto eq = EqualityValues(f.value);
    if (!eq) continue;
    for (const auto& idx : indexes_) {
      if (idx->first_field() != f.key) continue;
      if (!best || idx.get() == indexes_[0].get() || (idx->unique() && !best->unique())) {
        best = idx.get();
        values = *eq;
      }
    }
  }
  if (!best) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& v : values) best->Lookup(v, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Res<uint64_t> Collection::Insert(const Value& doc, std::string raw) {
  std::vector<std::vector<IndexKey>> keys;
  for (const auto& idx : indexes_) {
    keys.push_back(idx->KeysOf(doc));
    if (idx->unique() || idx.get() == indexes_[0].get()) {
      if (auto k = idx->Conflict(keys.back(), 0)) {
        return std::unexpected(idx->DuplicateError(ns(), keys.back()[*k]));
      }
    }
  }
  uint64_t seq = next_seq_++;
  bytes_ += raw.size();
  docs_.emplace(seq, std::move(raw));
  for (size_t n = 0; n < indexes_.size(); ++n) indexes_[n]->Add(keys[n], seq);
  return seq;
}

Res<void> Collection::Replace(uint64_t seq, const Value& doc, std::string raw) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return Err(kInternalError, "document vanished");
  auto old = std::optional<Value>(DecodeTrusted(it->second));
  std::vector<std::vector<IndexKey>> old_keys, new_keys;
  for (const auto& idx : indexes_) {
    old_keys.push_back(idx->KeysOf(*old));
    new_keys.push_back(idx->KeysOf(doc));
    if (idx->unique() || idx.get() == indexes_[0].get()) {
      if (auto k = idx->Conflict(new_keys.back(), seq)) {
        return std::unexpected(idx->DuplicateError(ns(), new_keys.back()[*k]));
      }
    }
  }
  for (size_t n = 0; n < indexes_.size(); ++n) {
    indexes_[n]->Erase(old_keys[n], seq);
    indexes_[n]->Add(new_keys[n], seq);
  }
  bytes_ -= it->second.size();
  it->second = std::move(raw);
  bytes_ += it->second.size();
  return {};
}

void Collection::Remove(uint64_t seq) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  Value old = DecodeTrusted(it->second);
  for (const auto& idx : indexes_) idx->Erase(idx->KeysOf(old), seq);
  bytes_ -= it->second.size();
  docs_.erase(it);
}

std::optional<uint64_t> Collection::FindId(const Value& id) const {
  std::vector<uint64_t> out;
  indexes_[0]->Lookup(id, out);
  if (out.empty()) return std::nullopt;
  return out[0];
}

const Index* Collection::FindIndexByName(const std::string& name) const {
  for (const auto& idx : indexes_) {
    if (idx->name() == name) return idx.get();
  }
  return nullptr;
}

const Index* Collection::FindIndexByKey(const Value& key) const {
  for (const auto& idx : indexes_) {
    const Value& k = idx->key_pattern();
    if (k.doc.size() != key.doc.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.doc.size() && same; ++n) {
      same = k.doc[n].key == key.doc[n].key && Equal(k.doc[n].value, key.doc[n].value);
    }
    if (same) return idx.get();
  }
  return nullptr;
}

Res<void> Collection::AddIndex(Value spec) {
  auto idx = std::make_unique<Index>(std::move(spec));
  for (const auto& [seq, raw] : docs_) {
    auto keys = idx->KeysOf(DecodeTrusted(raw));
    if (idx->unique()) {
      if (auto k = idx->Conflict(keys, seq))
        return std::unexpected(idx->DuplicateError(ns(), keys[*k]));
    }
    idx->Add(keys, seq);
  }
  indexes_.push_back(std::move(idx));
  return {};
}

void Collection::DropIndex(const std::string& name) {
  for (auto it = indexes_.begin() + 1; it != indexes_.end(); ++it) {
    if ((*it)->name() == name) {
      indexes_.erase(it);
      return;
    }
  }
}

// ---- log ----

DbLog::~DbLog() { Close(); }

void DbLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Res<void> DbLog::Open(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return Err(kInternalError, "devdb: open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) == 0) bytes_ = static_cast<uint64_t>(st.st_size);
  return {};
}

void DbLog::Append(const Value& record) { pending_ += EncodeToString(record); }

Res<void> DbLog::Commit() {
  if (pending_.empty()) return {};
  if (fd_ < 0) {
    pending_.clear();
    return {};
  }
  std::string data = std::move(pending_);
  pending_.clear();
  if (!WriteAll(fd_, data.data(), data.size()) || ::fdatasync(fd_) != 0) {
    return Err(kInternalError, "devdb: write " + path_ + ": " + std::strerror(errno));
  }
  bytes_ += data.size();
  return {};
}

Res<void> DbLog::Rewrite(const std::vector<std::string>& records) {
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(kInternalError, "devdb: open " + tmp + ": " + std::strerror(errno));
  uint64_t total = 0;
  for (const auto& r : records) {
    if (!WriteAll(fd, r.data(), r.size())) {
      ::close(fd);
      return Err(kInternalError, "devdb: write " + tmp + ": " + std::strerror(errno));
    }
    total += r.size();
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    return Err(kInternalError, "devdb: replace " + path_ + ": " + std::strerror(errno));
  }
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  Close();
  if (auto r = Open(path_); !r) return r;
  bytes_ = total;
  return {};
}

// ---- database ----

Collection* Database::Find(const std::string& coll) {
  auto it = colls_.find(coll);
  return it == colls_.end() ? nullptr : it->second.get();
}

const Collection* Database::Find(const std::string& coll) const {
  auto it = colls_.find(coll);
  return it == colls_.end() ? nullptr : it->second.get();
}

Collection* Database::GetOrCreate(const std::string& coll, bool* created) {
  auto it = colls_.find(coll);
  if (created) *created = it == colls_.end();
  if (it != colls_.end()) return it->second.get();
  auto c = std::make_unique<Collection>(name_, coll);
  Collection* p = c.get();
  colls_.emplace(coll, std::move(c));
  LogCreate(coll);
  return p;
}

bool Database::Drop(const std::string& coll) {
  if (colls_.erase(coll) == 0) return false;
  LogDrop(coll);
  return true;
}

size_t Database::bytes() const {
  size_t n = 0;
  for (const auto& [name, c] : colls_) n += c->bytes();
  return n;
}

namespace {

Value Rec(const char* op, const std::string& coll) {
  Value r = Value::Document();
  r.doc.push_back(Field{"op", Value::String(op)});
  r.doc.push_back(Field{"c", Value::String(coll)});
  return r;
}

}  // namespace

void Database::LogCreate(const std::string& coll) {
  if (log_.open()) log_.Append(Rec("c", coll));
}
void Database::LogDrop(const std::string& coll) {
  if (log_.open()) log_.Append(Rec("dc", coll));
}
void Database::LogIndex(const std::string& coll, const Value& spec) {
  if (!log_.open()) return;
  Value r = Rec("i", coll);
  r.doc.push_back(Field{"spec", spec});
  log_.Append(r);
}
void Database::LogDropIndex(const std::string& coll, const std::string& name) {
  if (!log_.open()) return;
  Value r = Rec("di", coll);
  r.doc.push_back(Field{"n", Value::String(name)});
  log_.Append(r);
}
void Database::LogPut(const std::string& coll, const std::string& raw) {
  if (log_.open()) log_.AppendRaw(PutRecord(coll, raw));
}
void Database::LogRemove(const std::string& coll, const Value& id) {
  if (!log_.open()) return;
  Value r = Rec("r", coll);
  r.doc.push_back(Field{"id", id});
  log_.Append(r);
}

Res<void> Database::Commit() {
  if (!log_.open()) return {};
  if (auto r = log_.Commit(); !r) return r;
  return MaybeCompact();
}

Res<void> Database::MaybeCompact() {
  if (log_.bytes() < kCompactMinBytes || log_.bytes() < 2 * bytes()) return {};
  std::vector<std::string> records;
  for (const auto& [name, c] : colls_) {
    records.push_back(EncodeToString(Rec("c", name)));
    for (size_t n = 1; n < c->indexes().size(); ++n) {
      Value r = Rec("i", name);
      r.doc.push_back(Field{"spec", c->indexes()[n]->spec()});
      records.push_back(EncodeToString(r));
    }
    for (const auto& [seq, raw] : c->docs()) {
      records.push_back(PutRecord(name, raw));
    }
  }
  return log_.Rewrite(records);
}

Res<void> Database::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(kInternalError, "devdb: open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t off = 0;
  while (off + 5 <= data.size()) {
    int32_t len;
    std::memcpy(&len, data.data() + off, 4);
    if (len < 5 || static_cast<size_t>(len) > data.size() - off) break;
    auto rec = DecodeDocument(reinterpret_cast<const uint8_t*>(data.data() + off),
                              static_cast<size_t>(len));
    if (!rec || !rec->Get("op") || !rec->Get("c")) break;
    const std::string& op = rec->Get("op")->s;
    const std::string& coll = rec->Get("c")->s;
    if (op == "c") {
      GetOrCreate(coll);
    } else if (op == "dc") {
      colls_.erase(coll);
    } else if (op == "i" && rec->Get("spec")) {
      Collection* c = GetOrCreate(coll);
      if (!c->FindIndexByName(rec->Get("spec")->Get("name") ? rec->Get("spec")->Get("name")->s
                                                            : "")) {
        (void)c->AddIndex(*rec->Get("spec"));
      }
    } else if (op == "di" && rec->Get("n")) {
      if (Collection* c = Find(coll)) c->DropIndex(rec->Get("n")->s);
    } else if (op == "p" && rec->Get("d")) {
      Collection* c = GetOrCreate(coll);
      const Value& d = *rec->Get("d");
      const Value* id = d.Get("_id");
      if (id) {
        if (auto seq = c->FindId(*id)) {
          (void)c->Replace(*seq, d);
        } else {
          (void)c->Insert(d);
        }
      }
    } else if (op == "r" && rec->Get("id")) {
      if (Collection* c = Find(coll)) {
        if (auto seq = c->FindId(*rec->Get("id"))) c->Remove(*seq);
      }
    }
    off += static_cast<size_t>(len);
  }
  // Records of the load itself are not logged again.
  if (off < data.size()) {
    fmt::print(stderr, "devdb: {}: dropping {} bytes of an incomplete last record\n", path,
               data.size() - off);
    if (::truncate(path.c_str(), static_cast<off_t>(off)) != 0) {
      return Err(kInternalError, "devdb: truncate " + path + ": " + std::strerror(errno));
    }
  }
  return {};
}

// ---- storage ----

Res<void> ValidateDbName(const std::string& db) {
  if (db.empty() || db.size() > 63)
    return Err(kInvalidNamespace, "Invalid database name: '" + db + "'");
  for (char c : db) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return Err(kInvalidNamespace, "Invalid database name: '" + db + "'");
  }
  return {};
}

Res<void> ValidateCollectionName(const std::string& db, const std::string& coll) {
  if (coll.empty() || coll.find('\0') != std::string::npos || coll.find('$') != std::string::npos ||
      coll[0] == '.') {
    return Err(kInvalidNamespace, "Invalid collection name: " + db + "." + coll);
  }
  return {};
}

Res<void> Storage::LoadAll() {
  if (data_dir_.empty()) return {};
  ::mkdir(data_dir_.c_str(), 0755);
  DIR* dir = ::opendir(data_dir_.c_str());
  if (!dir) return Err(kInternalError, "devdb: open " + data_dir_ + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.substr(n.size() - 4) == ".log")
      names.push_back(n.substr(0, n.size() - 4));
  }
  ::closedir(dir);
  for (const auto& n : names) {
    if (!ValidateDbName(n)) continue;
    auto db = std::make_unique<Database>(n);
    std::string path = data_dir_ + "/" + n + ".log";
    if (auto r = db->Load(path); !r) return r;
    if (auto r = db->log().Open(path); !r) return r;
    dbs_.emplace(n, std::move(db));
  }
  return {};
}

Database* Storage::Find(const std::string& db) {
  std::lock_guard lock(mu_);
  auto it = dbs_.find(db);
  return it == dbs_.end() ? nullptr : it->second.get();
}

Res<Database*> Storage::GetOrCreate(const std::string& db) {
  if (auto r = ValidateDbName(db); !r) return std::unexpected(r.error());
  std::lock_guard lock(mu_);
  auto it = dbs_.find(db);
  if (it != dbs_.end()) return it->second.get();
  auto d = std::make_unique<Database>(db);
  if (!data_dir_.empty()) {
    if (auto r = d->log().Open(data_dir_ + "/" + db + ".log"); !r)
      return std::unexpected(r.error());
  }
  Database* p = d.get();
  dbs_.emplace(db, std::move(d));
  return p;
}

void Storage::DropDatabase(const std::string& db) {
  std::unique_ptr<Database> gone;
  {
    std::lock_guard lock(mu_);
    auto it = dbs_.find(db);
    if (it == dbs_.end()) return;
    gone = std::move(it->second);
    dbs_.erase(it);
  }
  // Wait for commands still running on it.
  std::unique_lock lock(gone->mutex());
  if (gone->log().open()) {
    std::string path = gone->log().path();
    gone->log().Close();
    ::unlink(path.c_str());
  }
  lock.unlock();
  // Kept alive: a connection may still hold the pointer it looked up before the drop.
  static std::mutex graveyard_mu;
  static std::vector<std::unique_ptr<Database>> graveyard;
  std::lock_guard g(graveyard_mu);
  graveyard.push_back(std::move(gone));
}

std::vector<std::string> Storage::Names() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, d] : dbs_) out.push_back(n);
  return out;
}

void Storage::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [n, d] : dbs_) {
    std::unique_lock l(d->mutex());
    d->log().Close();
  }
}

}  // namespace devdb
