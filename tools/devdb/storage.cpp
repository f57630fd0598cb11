/*
 * Keeps documents in memory as BSON bytes, with sorted index entries beside them, and makes
 * changes durable through one append-only log per database. A change goes to a Collection first,
 * its Log call queues a record, and Commit writes and syncs the queue; when that fails, memory is
 * rebuilt from the log. At start LoadAll locks the data folder, replays the logs through Apply and
 * only then opens them for writing. Sequence numbers tie index entries to documents and exist in
 * memory only, so the log names documents by _id. Once a log is large and mostly stale, compaction
 * replaces it with one that holds just the live state.
 */
#include "tools/devdb/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <boost/crc.hpp>

namespace devdb {

namespace {

// Compaction starts once the log holds this much and twice the live data; below it a log
// replays fast enough that rewriting would cost more than it saves.
constexpr uint64_t kCompactMinBytes = 64ull << 20;

// Compares field by field and flips the sign where the index runs descending: with dirs {1, -1},
// [5, 9] sorts before [5, 2]. Fields beyond dirs count as ascending. When one key is a prefix of
// the other the shorter comes first, whatever the directions.
int CompareKeys(const IndexKey& a, const IndexKey& b, const std::vector<int>& dirs) {
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    int c = Compare(a[k], b[k]);
    if (c != 0) return k < dirs.size() && dirs[k] < 0 ? -c : c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Lookups by a single value compare the first field only, so they need just its direction; it must
// agree with CompareKeys or equal_range would search a set that is not ordered its way.
int FirstDir(const std::vector<int>& dirs) { return !dirs.empty() && dirs[0] < 0 ? -1 : 1; }

// Collects the values one document contributes to one index path, fanning out over arrays. For the
// path a.b, {a: [{b: 1}, {b: 2}, 3]} gives 1, 2 and null. Every way through pushes at least one
// value, so a document without the field is still indexed, under null.
void KeyValues(const Value& cur, const std::vector<std::string>& parts, size_t i,
               std::vector<Value>& out) {
  if (i == parts.size()) {
    if (cur.IsArray()) {
      // An empty array has no element to index; null stands in so that the document keeps an
      // entry.
      if (cur.arr.empty()) out.push_back(Value::Null());
      // Elements go in as they are: an array inside the array is one value and is not opened
      // further.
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
        // i stays the same, because stepping into an array element uses up no part of the path.
        KeyValues(e, parts, i, out);
      } else {
        out.push_back(Value::Null());
      }
    }
    return;
  }
  out.push_back(Value::Null());
}

// Log format 2: an 8-byte file header, then records of
//   magic (4 bytes) | length of the BSON (u32 LE) | CRC-32C of length and BSON (u32 LE) | BSON
// The magic lets the loader look past damage for intact records: damage followed by nothing
// intact is a torn last write (cut off); damage with intact records after it is refused.
constexpr char kLogHeader[8] = {'d', 'e', 'v', 'd', 'b', 'L', 'G', '2'};
// The first byte is also what NextIntactRecord searches for, so it serves as the cheap test before
// the full check.
constexpr char kRecordMagic[4] = {'\xd5', 'R', 'e', 'C'};
// Magic, length and checksum at 4 bytes each; the BSON starts this far into a record.
constexpr size_t kFrameSize = 12;
// Log records nest one level above the documents they carry; older logs hold documents of up
// to 200 levels, so the loader allows a little more than the wire.
constexpr int kLogRecordDepth = kMaxNestingDepth + 8;

// CRC-32C (Castagnoli), reflected, as iSCSI and ext4 use it.
using Crc32c = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

// Records start at any byte offset, so the value is copied out rather than read through a cast
// pointer. The bytes are taken in host order, which matches the format on a little-endian machine.
uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One framed record around BSON bytes.
std::string Frame(const std::string& bson) {
  std::string out;
  out.reserve(kFrameSize + bson.size());
  out.append(kRecordMagic, 4);
  uint32_t len = static_cast<uint32_t>(bson.size());
  char len_bytes[4];
  std::memcpy(len_bytes, &len, 4);
  out.append(len_bytes, 4);
  Crc32c crc;
  // The length is summed along with the BSON, so a damaged length fails the checksum too.
  // IntactRecordAt has to feed the same bytes in the same order.
  crc.process_bytes(len_bytes, 4);
  crc.process_bytes(bson.data(), bson.size());
  uint32_t sum = crc.checksum();
  char sum_bytes[4];
  std::memcpy(sum_bytes, &sum, 4);
  out.append(sum_bytes, 4);
  out += bson;
  return out;
}

// The length of the intact record at off (frame included), or 0.
size_t IntactRecordAt(const std::string& data, size_t off) {
  // Needs off <= data.size(), since the subtraction is unsigned. The 5 is the smallest BSON
  // document, a 4-byte length and a closing zero, so no record is shorter than 17 bytes.
  if (data.size() - off < kFrameSize + 5 || std::memcmp(data.data() + off, kRecordMagic, 4) != 0)
    return 0;
  uint32_t len = Le32(data.data() + off + 4);
  // Bounds the length before the checksum reads that many bytes; a damaged length could otherwise
  // lead past the end of data.
  if (len < 5 || len > data.size() - off - kFrameSize) return 0;
  Crc32c crc;
  crc.process_bytes(data.data() + off + 4, 4);
  crc.process_bytes(data.data() + off + kFrameSize, len);
  if (crc.checksum() != Le32(data.data() + off + 8)) return 0;
  // BSON starts with its own length, which must agree with the one in the frame.
  if (Le32(data.data() + off + kFrameSize) != len) return 0;
  return kFrameSize + len;
}

// The offset of the first intact record after off, or npos.
size_t NextIntactRecord(const std::string& data, size_t off) {
  // Jumps from one possible magic byte to the next instead of testing each offset. After a false
  // hit the loop goes on one byte later, so a record that starts inside damaged bytes is still
  // found.
  for (size_t p = off + 1; p + kFrameSize <= data.size(); ++p) {
    const void* hit = std::memchr(data.data() + p, kRecordMagic[0], data.size() - p);
    if (!hit) break;
    p = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    if (IntactRecordAt(data, p)) return p;
  }
  return std::string::npos;
}

// A put record built straight from the stored bytes (compaction writes every document).
std::string PutRecord(const std::string& coll, const std::string& raw) {
  // Gives the same shape as Rec with op "p" plus the document under "d", without decoding the
  // document into a Value first.
  bson_t b = BSON_INITIALIZER;
  bson_append_utf8(&b, "op", -1, "p", -1);
  bson_append_utf8(&b, "c", -1, coll.data(), static_cast<int>(coll.size()));
  bson_t d;
  // A static bson_t only views the bytes of raw; the append below copies them into b.
  if (bson_init_static(&d, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) {
    bson_append_document(&b, "d", 1, &d);
  }
  // Copied out before bson_destroy, which frees the buffer that bson_get_data points into.
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

// A write may take only part of the data, so it continues from where the last one stopped. On
// failure errno is still that of the write, and some of the data may already be in the file;
// Commit cuts such a piece off again.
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

// Equal keys are ordered by document number, so all holders of a key lie next to each other and a
// document appears once per key. Conflict relies on both.
bool KeyLess::operator()(const IndexEntry& a, const IndexEntry& b) const {
  int c = CompareKeys(a.key, b.key, dirs);
  return c != 0 ? c < 0 : a.seq < b.seq;
}
// The mixed comparisons ignore the document number, so a search by key alone finds the entries of
// every document that has it.
bool KeyLess::operator()(const IndexEntry& a, const IndexKey& b) const {
  return CompareKeys(a.key, b, dirs) < 0;
}
bool KeyLess::operator()(const IndexKey& a, const IndexEntry& b) const {
  return CompareKeys(a, b.key, dirs) < 0;
}
// Compares the first field only. The set is sorted by that field before the others, so entries
// sharing a first value form one unbroken range even in a compound index.
bool KeyLess::operator()(const IndexEntry& a, const Value& b) const {
  return FirstDir(dirs) * Compare(a.key[0], b) < 0;
}
bool KeyLess::operator()(const Value& a, const IndexEntry& b) const {
  return FirstDir(dirs) * Compare(a, b.key[0]) < 0;
}

// Joins each field with its direction or type: {a: 1, b: -1} becomes a_1_b_-1, and {loc:
// "2dsphere"} becomes loc_2dsphere.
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

// The spec must hold a string "name" and a document "key"; both are used without a check, which is
// why Apply tests for them before it builds an index. The members read spec_, as the parameter has
// been moved from.
Index::Index(Value spec) : spec_(std::move(spec)) {
  name_ = spec_.Get("name")->s;
  if (const Value* u = spec_.Get("unique")) unique_ = u->Truthy();
  // createIndexes compiled the filter before it stored the spec, so this cannot fail here.
  if (const Value* f = spec_.Get("partialFilterExpression"); f && f->IsDoc()) {
    if (auto m = Matcher::Compile(*f)) partial_ = std::make_shared<const Matcher>(std::move(*m));
  }
  std::vector<int> dirs;
  for (const auto& f : spec_.Get("key")->doc) {
    paths_.push_back(SplitPath(f.key));
    // Only a number below zero means descending; other values, strings included, sort ascending.
    dirs.push_back(f.value.IsNumber() && f.value.AsDouble() < 0 ? -1 : 1);
  }
  // Set last, because the comparator takes its own copy of the directions and these must be
  // complete by then.
  entries_ = std::set<IndexEntry, KeyLess>(KeyLess{dirs});
}

// Tells whether a lookup of these values would find every document that holds them. A partial
// index lacks the documents its filter rejects, so it qualifies only when the filter is a single
// condition on the undotted first field and each value passes it. With the filter {n: {$gt: 10}},
// [20] is covered and [20, 5] is not.
bool Index::Covers(const std::vector<Value>& values) const {
  if (!partial_) return true;
  const std::string& field = first_field();
  const Value& filter = *spec_.Get("partialFilterExpression");
  if (field.find('.') != std::string::npos || filter.doc.size() != 1 || filter.doc[0].key != field)
    return false;
  for (const auto& v : values) {
    // Each value is tried as a small document of its own, so the index's compiled filter decides
    // rather than a second copy of its rules.
    Value doc = Value::Document();
    doc.doc.push_back(Field{field, v});
    if (!partial_->Matches(doc)) return false;
  }
  return true;
}

// Builds every combination of the values found under each path. For an index on a and b, {a: [1,
// 2, 1], b: 5} gives [1, 5] and [2, 5]. No keys at all means that a partial index leaves the
// document out.
std::vector<IndexKey> Index::KeysOf(const Value& doc) const {
  if (partial_ && !partial_->Matches(doc)) return {};
  // Starts with one empty key, not with none: each round extends the keys already there, and an
  // empty list would stay empty.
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

// Returns a position in keys, which callers use to name the clashing key in the error. Entries of
// self do not count, so Replace can keep a document's own key.
std::optional<uint64_t> Index::Conflict(const std::vector<IndexKey>& keys, uint64_t self) const {
  for (size_t k = 0; k < keys.size(); ++k) {
    // Entries of one key are ordered by document: the first two tell whether another holds it.
    auto it = entries_.lower_bound(keys[k]);
    // A document has at most one entry per key, so if the first entry is self's, a second one must
    // belong to another document.
    for (int n = 0; n < 2 && it != entries_.end() &&
                    CompareKeys(it->key, keys[k], entries_.key_comp().dirs) == 0;
         ++n, ++it) {
      if (it->seq != self) return k;
    }
  }
  return std::nullopt;
}

void Index::Add(const std::vector<IndexKey>& keys, uint64_t seq) {
  for (const auto& k : keys) entries_.insert(IndexEntry{k, seq});
}

// Needs the keys that were added for the document, so callers derive them from its old content.
void Index::Erase(const std::vector<IndexKey>& keys, uint64_t seq) {
  for (const auto& k : keys) {
    auto it = entries_.find(IndexEntry{k, seq});
    // Keys that compare equal share one entry in the set, so a later one of them may find it
    // already gone.
    if (it != entries_.end()) entries_.erase(it);
  }
}

// Appends to out and may repeat a document: in an index on a and b, {a: 1, b: [2, 3]} has two
// entries under a = 1. Candidates removes the repeats.
void Index::Lookup(const Value& v, std::vector<uint64_t>& out) const {
  auto [lo, hi] = entries_.equal_range(v);
  for (auto it = lo; it != hi; ++it) out.push_back(it->seq);
}

// Pairs the pattern's field names with the key's values: {a: 1, b: 1} and [5, 6] give {a: 5, b:
// 6}, which goes into the message and into keyValue.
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

// Each collection starts with its _id index, and that stays at position 0: FindId, DropIndex,
// Compact and the duplicate checks all find it by that position.
Collection::Collection(std::string db, std::string name)
    : db_(std::move(db)), name_(std::move(name)) {
  Value spec = Value::Document();
  spec.doc.push_back(Field{"v", Value::Int32(2)});
  Value key = Value::Document();
  key.doc.push_back(Field{"_id", Value::Int32(1)});
  spec.doc.push_back(Field{"key", key});
  // The spec carries no "unique", so Insert and Replace enforce uniqueness of _id by testing for
  // position 0.
  spec.doc.push_back(Field{"name", Value::String("_id_")});
  auto idx = std::make_unique<Index>(std::move(spec));
  indexes_.push_back(std::move(idx));
}

// Null when the document is gone. The pointer leads into the collection's own copy, so it must not
// be used after that document is removed.
const std::string* Collection::Raw(uint64_t seq) const {
  auto it = docs_.find(seq);
  return it == docs_.end() ? nullptr : &it->second;
}

namespace {

// Values for which an index lookup answers an equality condition completely. Arrays are indexed by
// element, so a whole array is not found under its own key; null entries also stand for missing
// fields and empty arrays; a regular expression is a pattern to match rather than a value.
bool Indexable(const Value& v) {
  return !v.IsArray() && !v.IsDoc() && v.type != BSON_TYPE_REGEX && !v.IsNullish() &&
         v.type != BSON_TYPE_MINKEY && v.type != BSON_TYPE_MAXKEY && v.type != BSON_TYPE_EOD;
}

// The values an equality condition pins a field to, or nullopt.
std::optional<std::vector<Value>> EqualityValues(const Value& cond) {
  // A first key starting with $ makes this a document of operators. Just a lone $eq or $in is
  // used; {$gt: 1, $lt: 5} pins nothing.
  if (cond.IsDoc() && !cond.doc.empty() && cond.doc[0].key[0] == '$') {
    if (cond.doc.size() != 1) return std::nullopt;
    const auto& [op, arg] = cond.doc[0];
    if (op == "$eq" && Indexable(arg)) return std::vector<Value>{arg};
    if (op == "$in" && arg.IsArray()) {
      for (const auto& v : arg.arr) {
        // One unusable member rules out the whole list, as leaving it out would lose the documents
        // that match it.
        if (!Indexable(v)) return std::nullopt;
      }
      // An empty list is passed on as such: the condition then matches nothing, which differs from
      // nullopt.
      return arg.arr;
    }
    return std::nullopt;
  }
  if (Indexable(cond)) return std::vector<Value>{cond};
  return std::nullopt;
}

}  // namespace

// Nullopt means that no index helps and all documents must be looked at; an empty list means that
// none can match. Just one condition of the filter is used, so the result may hold too many
// documents and the full filter still has to be applied to them.
std::optional<std::vector<uint64_t>> Collection::Candidates(const Value& filter) const {
  const Index* best = nullptr;
  std::vector<Value> values;
  for (const auto& f : filter.doc) {
    if (f.key.empty() || f.key[0] == '$') continue;
    auto eq = EqualityValues(f.value);
    if (!eq) continue;
    for (const auto& idx : indexes_) {
      if (idx->first_field() != f.key || !idx->Covers(*eq)) continue;
      // The _id index replaces any earlier choice and a unique index replaces one that is not;
      // otherwise the first that fits stays. The choice affects only how many candidates come
      // back.
      if (!best || idx.get() == indexes_[0].get() || (idx->unique() && !best->unique())) {
        best = idx.get();
        values = *eq;
      }
    }
  }
  if (!best) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& v : values) best->Lookup(v, out);
  // A document can turn up under several values or entries: a: [1, 2] is found twice for {$in: [1,
  // 2]}. Sorting makes the repeats neighbours for unique and puts the result in insertion order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// doc and raw must be the same document, as the index keys come from one and the stored bytes from
// the other. All indexes are checked before anything changes, so a duplicate leaves the collection
// as it was.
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
  // Counted before the move on the next line empties raw.
  bytes_ += raw.size();
  docs_.emplace(seq, std::move(raw));
  for (size_t n = 0; n < indexes_.size(); ++n) indexes_[n]->Add(keys[n], seq);
  return seq;
}

// Keeps the document's number, and with it its place in the order. old_doc spares a decode, but it
// must equal the stored version: Erase works from its keys, and entries it misses would go on
// pointing at this document.
Res<void> Collection::Replace(uint64_t seq, const Value& doc, std::string raw,
                              const Value* old_doc) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return Err(kInternalError, "document vanished");
  std::optional<Value> decoded;
  if (!old_doc) decoded = DecodeTrusted(it->second);
  const Value* old = old_doc ? old_doc : &*decoded;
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
  // The first change happens here, after every index has passed its check, so a duplicate error
  // needs nothing undone.
  for (size_t n = 0; n < indexes_.size(); ++n) {
    indexes_[n]->Erase(old_keys[n], seq);
    indexes_[n]->Add(new_keys[n], seq);
  }
  // The old size comes off before the bytes are overwritten: going from 100 to 140 bytes is -100,
  // then +140.
  bytes_ -= it->second.size();
  it->second = std::move(raw);
  bytes_ += it->second.size();
  return {};
}

// A number that is no longer there is ignored. As in Replace, old_doc must be the stored version,
// since the entries to erase are worked out from it.
void Collection::Remove(uint64_t seq, const Value* old_doc) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  std::optional<Value> decoded;
  if (!old_doc) decoded = DecodeTrusted(it->second);
  const Value& old = old_doc ? *old_doc : *decoded;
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

// Field order counts, as it decides how entries are sorted: {a: 1, b: 1} and {b: 1, a: 1} are
// different indexes.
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

// The index is filled on the side and joins indexes_ only after every document has gone in, so a
// duplicate halfway leaves the collection without a trace of it.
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
  // Starts after the _id index, so that one cannot be dropped. An unknown name changes nothing.
  for (auto it = indexes_.begin() + 1; it != indexes_.end(); ++it) {
    if ((*it)->name() == name) {
      indexes_.erase(it);
      return;
    }
  }
}

// ---- log ----

DbLog::~DbLog() { Close(); }

// May be called again on a closed log, as Rewrite and the destructor can do. Records still queued
// are not written.
void DbLog::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Res<void> DbLog::Open(const std::string& path) {
  path_ = path;
  broken_ = false;
  // O_APPEND sends each write to the current end of the file, so after Commit has cut a failed
  // write off, the next one starts right at the cut.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return Err(kInternalError, "devdb: open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) == 0) bytes_ = static_cast<uint64_t>(st.st_size);
  // True for a new file and for one that Load cut to nothing because its header was torn.
  if (bytes_ == 0) {
    if (!WriteAll(fd_, kLogHeader, sizeof kLogHeader) || ::fdatasync(fd_) != 0) {
      int err = errno;
      Close();
      return Err(kInternalError, "devdb: write " + path + ": " + std::strerror(err));
    }
    bytes_ = sizeof kLogHeader;
  }
  return {};
}

// Only queues the framed record; nothing reaches the file before Commit, which writes all queued
// records together.
void DbLog::Append(const Value& record) { pending_ += Frame(EncodeToString(record)); }
void DbLog::AppendRaw(const std::string& record) { pending_ += Frame(record); }

// Once this returns without an error on an open log, the queued records have been synced to the
// file. The queue is emptied on failure as well, so records of a failed command cannot slip in
// with the next one.
Res<void> DbLog::Commit() {
  if (pending_.empty()) return {};
  if (fd_ < 0) {
    pending_.clear();
    return {};
  }
  std::string data = std::move(pending_);
  pending_.clear();
  if (broken_) {
    return Err(kInternalError,
               "devdb: " + path_ + " could not be cut back after a failed write; restart devdb");
  }
  if (!WriteAll(fd_, data.data(), data.size()) || ::fdatasync(fd_) != 0) {
    // Kept aside because the calls below overwrite errno, and the caller should see why the write
    // itself failed.
    int err = errno;
    // What reached the file is not acknowledged: cut it off, so the log stays what was
    // acknowledged. If even that fails, no later write is taken until a restart (whose loader
    // cuts a torn end).
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0 || ::fdatasync(fd_) != 0) {
      if (errno != EINVAL) broken_ = true;
    }
    return Err(kInternalError, "devdb: write " + path_ + ": " + std::strerror(err));
  }
  // Moves forward only after the sync, so bytes_ marks the end of the acknowledged data; the cut
  // above and Reload both depend on that.
  bytes_ += data.size();
  return {};
}

// Builds the new log next to the old one and swaps it in by rename, so a crash leaves either the
// old log or the complete new one under path_.
Res<void> DbLog::Rewrite(const std::vector<std::string>& records) {
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(kInternalError, "devdb: open " + tmp + ": " + std::strerror(errno));
  // Counts the header and each frame: records of 100 and 200 bytes make 8 + 112 + 212 = 332.
  uint64_t total = sizeof kLogHeader;
  std::string chunk(kLogHeader, sizeof kLogHeader);
  auto flush = [&] {
    bool ok = WriteAll(fd, chunk.data(), chunk.size());
    chunk.clear();
    return ok;
  };
  for (const auto& r : records) {
    chunk += Frame(r);
    total += kFrameSize + r.size();
    // Collects about 1 MiB per write, so the framed copy of the whole log is not held in memory at
    // once.
    if (chunk.size() >= (1u << 20) && !flush()) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(kInternalError, "devdb: write " + tmp + ": " + std::strerror(errno));
    }
  }
  if (!flush()) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(kInternalError, "devdb: write " + tmp + ": " + std::strerror(errno));
  }
  // The order matters: the contents are synced before the rename makes them the log, otherwise a
  // crash could leave the name on a file whose data did not reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Err(kInternalError, "devdb: replace " + path_ + ": " + std::strerror(errno));
  }
  // Syncing the folder makes the rename itself last. The path needs a slash, which the paths built
  // by Storage have.
  std::string dir = path_.substr(0, path_.find_last_of('/'));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // fd_ still refers to the file that was replaced; without reopening, later commits would go to a
  // file that no longer has this name.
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

// created may be null. The returned pointer stays good while the map grows, since the map holds
// the collection through a unique_ptr.
Collection* Database::GetOrCreate(const std::string& coll, bool* created) {
  auto it = colls_.find(coll);
  if (created) *created = it == colls_.end();
  if (it != colls_.end()) return it->second.get();
  auto c = std::make_unique<Collection>(name_, coll);
  Collection* p = c.get();
  colls_.emplace(coll, std::move(c));
  // This record is what brings a collection without documents or indexes back after a restart.
  LogCreate(coll);
  return p;
}

bool Database::Drop(const std::string& coll) {
  if (colls_.erase(coll) == 0) return false;
  LogDrop(coll);
  return true;
}

// Counts stored document bytes only, not index entries or log frames; MaybeCompact takes it as the
// size of the live data.
size_t Database::bytes() const {
  size_t n = 0;
  for (const auto& [name, c] : colls_) n += c->bytes();
  return n;
}

namespace {

// The common start of log records; Apply branches on "op" and skips a record that lacks either
// field.
Value Rec(const char* op, const std::string& coll) {
  Value r = Value::Document();
  r.doc.push_back(Field{"op", Value::String(op)});
  r.doc.push_back(Field{"c", Value::String(coll)});
  return r;
}

}  // namespace

// The Log functions only queue. The caller makes the change in memory and then calls Commit, which
// makes both last or takes both back.
void Database::LogCreate(const std::string& coll) {
  if (logging()) log_.Append(Rec("c", coll));
}
void Database::LogDrop(const std::string& coll) {
  if (logging()) log_.Append(Rec("dc", coll));
}
void Database::LogIndex(const std::string& coll, const Value& spec) {
  if (!logging()) return;
  Value r = Rec("i", coll);
  r.doc.push_back(Field{"spec", spec});
  log_.Append(r);
}
void Database::LogDropIndex(const std::string& coll, const std::string& name) {
  if (!logging()) return;
  Value r = Rec("di", coll);
  r.doc.push_back(Field{"n", Value::String(name)});
  log_.Append(r);
}
// Inserts and replacements are logged alike, as the whole new document; on replay Apply tells them
// apart by whether the _id exists.
void Database::LogPut(const std::string& coll, const std::string& raw) {
  if (logging()) log_.AppendRaw(PutRecord(coll, raw));
}
// Names the document by _id, because replay hands out new sequence numbers.
void Database::LogRemove(const std::string& coll, const Value& id) {
  if (!logging()) return;
  Value r = Rec("r", coll);
  r.doc.push_back(Field{"id", id});
  log_.Append(r);
}

Res<void> Database::Commit() {
  // A database without a data folder has no log, so its changes stand as they are.
  if (!log_.open()) return {};
  if (auto r = log_.Commit(); !r) {
    // The change is not durable, so it must not stay visible: the state goes back to what
    // the log holds (the acknowledged changes). The command answers with the write error.
    fmt::print(stderr, "{}; rolling back to the log\n", r.error().message);
    if (auto back = Reload(); !back) {
      // Memory and log disagree and nothing can tell which is right: stop rather than serve.
      fmt::print(stderr, "devdb: rolling back failed: {}\n", back.error().message);
      std::abort();
    }
    return r;
  }
  // The change is durable whatever compaction does; a failed one is retried later.
  if (auto r = MaybeCompact(); !r) fmt::print(stderr, "devdb: compaction: {}\n", r.error().message);
  return {};
}

// Throws away all collections and replays the log, so Collection pointers taken before a failed
// Commit are dead afterwards.
Res<void> Database::Reload() {
  colls_.clear();
  // While set, the replayed changes are not logged again and LoadFramed leaves the file untouched.
  replaying_ = true;
  // Reads no further than the acknowledged length, so remains of a failed write that could not be
  // cut off are not replayed.
  auto r = Load(log_.path(), log_.bytes());
  replaying_ = false;
  if (!r) return std::unexpected(r.error());
  return {};
}

// Writes each collection as its create record, then its indexes, then its documents, so replay
// finds the indexes in place when the documents arrive.
Res<void> Database::Compact() {
  std::vector<std::string> records;
  for (const auto& [name, c] : colls_) {
    records.push_back(EncodeToString(Rec("c", name)));
    // Skips the _id index, which the Collection constructor makes by itself.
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

Res<void> Database::MaybeCompact() {
  // Both limits must be reached: a 100 MiB log with 60 MiB of live data stays, as 100 is below
  // 120; with 40 MiB it is rewritten.
  if (log_.bytes() < kCompactMinBytes || log_.bytes() < 2 * bytes()) return {};
  return Compact();
}

// Replays one record. Records with an unknown op or without the fields they need are passed over.
void Database::Apply(const Value& rec) {
  const Value* opv = rec.Get("op");
  const Value* collv = rec.Get("c");
  if (!opv || !collv || !opv->IsString() || !collv->IsString()) return;
  const std::string& op = opv->s;
  const std::string& coll = collv->s;
  if (op == "c") {
    GetOrCreate(coll);
  } else if (op == "dc") {
    // Erases directly instead of calling Drop, which would queue a record for the very change
    // being replayed.
    colls_.erase(coll);
  } else if (op == "i" && rec.Get("spec") && rec.Get("spec")->IsDoc()) {
    Collection* c = GetOrCreate(coll);
    const Value* name = rec.Get("spec")->Get("name");
    // The Index constructor uses name and key unchecked, so both are tested here; an index whose
    // name already exists is not built twice.
    if (name && name->IsString() && rec.Get("spec")->Get("key") && !c->FindIndexByName(name->s)) {
      (void)c->AddIndex(*rec.Get("spec"));
    }
  } else if (op == "di" && rec.Get("n")) {
    if (Collection* c = Find(coll)) c->DropIndex(rec.Get("n")->s);
  } else if (op == "p" && rec.Get("d")) {
    Collection* c = GetOrCreate(coll);
    const Value& d = *rec.Get("d");
    const Value* id = d.Get("_id");
    if (id) {
      if (auto seq = c->FindId(*id)) {
        (void)c->Replace(*seq, d);
      } else {
        (void)c->Insert(d);
      }
    }
  } else if (op == "r" && rec.Get("id")) {
    if (Collection* c = Find(coll)) {
      if (auto seq = c->FindId(*rec.Get("id"))) c->Remove(*seq);
    }
  }
}

Res<void> Database::Load(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(kInternalError, "devdb: open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Err(kInternalError, "devdb: stat " + path + ": " + std::strerror(err));
  }
  // The limit lets Reload stop at the acknowledged end even if the file is longer.
  uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
  std::string data;
  data.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  // Records of the load itself are not logged again (the log is opened after it, and a
  // rollback replays with replaying_ set).
  if (data.empty()) return {};
  // Matches a file that holds only the first few bytes of the header. Once it is cut to zero, Open
  // writes the header anew.
  if (data.size() < sizeof kLogHeader && std::memcmp(data.data(), kLogHeader, data.size()) == 0) {
    // A header torn at creation: nothing was ever acknowledged in this file.
    fmt::print(stderr, "devdb: {}: dropping a torn log header\n", path);
    if (::truncate(path.c_str(), 0) != 0)
      return Err(kInternalError, "devdb: truncate " + path + ": " + std::strerror(errno));
    return {};
  }
  if (data.size() >= sizeof kLogHeader &&
      std::memcmp(data.data(), kLogHeader, sizeof kLogHeader) == 0) {
    return LoadFramed(path, data);
  }
  return LoadLegacy(path, data);
}

// Walks from record to record and applies each one: after the 8-byte header, a record with 100
// bytes of BSON moves the offset from 8 to 120. An error leaves the file alone, though earlier
// records are already applied in memory.
Res<void> Database::LoadFramed(const std::string& path, const std::string& data) {
  size_t off = sizeof kLogHeader;
  while (off < data.size()) {
    size_t n = IntactRecordAt(data, off);
    std::optional<Value> rec;
    if (n > 0) {
      rec = DecodeDocument(reinterpret_cast<const uint8_t*>(data.data() + off + kFrameSize),
                           n - kFrameSize, kLogRecordDepth);
      if (!rec) {
        return Err(kInternalError,
                   fmt::format("devdb: {}: the record at byte {} has a good checksum but is not "
                               "readable BSON; devdb does not start on it and changed nothing",
                               path, off));
      }
      Apply(*rec);
      off += n;
      continue;
    }
    size_t next = NextIntactRecord(data, off);
    if (next != std::string::npos) {
      return Err(kInternalError,
                 fmt::format("devdb: {}: damaged record at byte {} of {}, with intact records "
                             "after it (the next at byte {}); devdb does not start on a log "
                             "damaged before its end and changed nothing. Restore the file from "
                             "a backup, or cut it at byte {} to keep only what precedes the "
                             "damage",
                             path, off, data.size(), next, off));
    }
    // Nothing intact follows: the torn end of a write that was never acknowledged.
    fmt::print(stderr, "devdb: {}: dropping {} bytes of a torn last record at byte {}\n", path,
               data.size() - off, off);
    // The cut must come before the log is opened for appending, or new records would follow the
    // torn bytes and the next start would take them for damage in the middle.
    if (!replaying_ && ::truncate(path.c_str(), static_cast<off_t>(off)) != 0) {
      return Err(kInternalError, "devdb: truncate " + path + ": " + std::strerror(errno));
    }
    break;
  }
  return {};
}

Res<void> Database::LoadLegacy(const std::string& path, const std::string& data) {
  // The first format: bare BSON records, no checksums. Read as far as it goes; the caller
  // keeps the file and converts the log. A file that starts with no readable record is no log
  // of that format (a damaged header of the current one, say): refused.
  int32_t first;
  // With fewer than 4 bytes only part of first is filled; the size test in the next condition
  // comes first and refuses such a file before first is looked at.
  std::memcpy(&first, data.data(), std::min<size_t>(4, data.size()));
  if (data.size() < 5 || first < 5 || static_cast<size_t>(first) > data.size() ||
      !DecodeDocument(reinterpret_cast<const uint8_t*>(data.data()), static_cast<size_t>(first),
                      kLogRecordDepth)) {
    return Err(kInternalError,
               fmt::format("devdb: {}: damaged log header: the file starts with neither devdb's "
                           "header nor a readable record; devdb does not start on it and changed "
                           "nothing",
                           path));
  }
  // Tells LoadAll to keep the old file and rewrite the log in the current format.
  legacy_ = true;
  size_t off = 0;
  while (off + 5 <= data.size()) {
    int32_t len;
    std::memcpy(&len, data.data() + off, 4);
    // Without magic bytes the length is the only way to the next record, so reading ends at the
    // first one that makes no sense.
    if (len < 5 || static_cast<size_t>(len) > data.size() - off) break;
    auto rec = DecodeDocument(reinterpret_cast<const uint8_t*>(data.data() + off),
                              static_cast<size_t>(len), kLogRecordDepth);
    if (!rec || !rec->Get("op") || !rec->Get("c")) break;
    Apply(*rec);
    off += static_cast<size_t>(len);
  }
  if (off < data.size()) {
    fmt::print(stderr,
               "devdb: {}: the old-format log has {} unreadable bytes from byte {} on; they "
               "stay in the kept copy\n",
               path, data.size() - off, off);
  }
  return {};
}

// ---- storage ----

Res<void> ValidateDbName(const std::string& db) {
  // The name becomes a file name in the data folder; the characters allowed below include neither
  // a slash nor a dot, so it stays a single path component.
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
  // Dots inside a name are fine: a.b passes, while .a is refused.
  if (coll.empty() || coll.find('\0') != std::string::npos || coll.find('$') != std::string::npos ||
      coll[0] == '.') {
    return Err(kInvalidNamespace, "Invalid collection name: " + db + "." + coll);
  }
  return {};
}

Storage::~Storage() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Without a data folder everything stays in memory. The first log that cannot be loaded ends the
// start with its error.
Res<void> Storage::LoadAll() {
  if (data_dir_.empty()) return {};
  ::mkdir(data_dir_.c_str(), 0755);
  lock_fd_ = ::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0) {
    return Err(kInternalError, "devdb: open " + data_dir_ + ": " + std::strerror(errno));
  }
  // The lock belongs to the open descriptor, so lock_fd_ stays open until the destructor. LOCK_NB
  // makes a second process fail at once instead of waiting.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (err == EWOULDBLOCK) {
      return Err(kInternalError, "data folder " + data_dir_ + " is in use by another devdb");
    }
    return Err(kInternalError, "devdb: lock " + data_dir_ + ": " + std::strerror(err));
  }
  DIR* dir = ::opendir(data_dir_.c_str());
  if (!dir) return Err(kInternalError, "devdb: open " + data_dir_ + ": " + std::strerror(errno));
  // All names are gathered before any log is loaded, because converting an old log adds files to
  // this same folder.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    // shop.log gives shop. Files ending in .log.tmp or .log.v1 do not match, so leftovers and kept
    // copies are not loaded.
    if (n.size() > 4 && n.substr(n.size() - 4) == ".log")
      names.push_back(n.substr(0, n.size() - 4));
  }
  ::closedir(dir);
  for (const auto& n : names) {
    if (!ValidateDbName(n)) continue;
    auto db = std::make_unique<Database>(n);
    std::string path = data_dir_ + "/" + n + ".log";
    if (auto r = db->Load(path); !r) return r;
    if (db->legacy()) {
      // Kept under another name (a hard link: no copy), then rewritten with checksums.
      std::string kept = path + ".v1";
      // link refuses a name that exists, so an earlier kept copy is not overwritten. It has to
      // come before Compact, whose rename takes the old file's only other name away.
      if (::link(path.c_str(), kept.c_str()) != 0) {
        return Err(kInternalError, "devdb: keeping the old log as " + kept + ": " +
                                       std::strerror(errno) + " (move that file away)");
      }
      // Opens the old file just to give the log its path; nothing is appended before Compact
      // replaces it.
      if (auto r = db->log().Open(path); !r) return r;
      if (auto r = db->Compact(); !r) return r;
      fmt::print(stderr,
                 "devdb: {}: converted to the checksummed log format; the old log is kept as {}\n",
                 path, kept);
      dbs_.emplace(n, std::move(db));
      continue;
    }
    // Opened after Load, so the replay is not logged and the starting length is taken after a torn
    // end was cut.
    if (auto r = db->log().Open(path); !r) return r;
    dbs_.emplace(n, std::move(db));
  }
  return {};
}

// The pointer is used after mu_ is released; it stays valid through a drop because DropDatabase
// keeps the object.
Database* Storage::Find(const std::string& db) {
  std::lock_guard lock(mu_);
  auto it = dbs_.find(db);
  return it == dbs_.end() ? nullptr : it->second.get();
}

// Lookup and creation share one hold of mu_, so two connections asking for the same new name get
// the same database. If its log cannot be opened, the database is not entered.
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
    // Taken out of the map first, so new lookups miss it, and waited for only after mu_ is free,
    // so a long command here does not hold up the other databases.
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

// Afterwards Commit finds no open log and writes nothing, so later changes live in memory only.
void Storage::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& [n, d] : dbs_) {
    // Waits for the command running on this database while mu_ is held, so code that holds a
    // database's mutex must not call into Storage, or the two would wait for each other.
    std::unique_lock l(d->mutex());
    d->log().Close();
  }
}

}  // namespace devdb
