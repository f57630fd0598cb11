/*
 * Turns BSON bytes into the mutable Value tree and back, and supplies the ordering, printing,
 * arithmetic and path helpers that work on that tree. Decoding runs through DecodeDocument, which
 * checks depth and structure before FromIter builds the tree recursively; DecodeTrusted goes to
 * FromIter without those two checks. Encoding runs the other way through AppendValue, so the two
 * must agree on which member of Value holds what for a given type. Comparison, printing and
 * decimal conversion read that same layout. A raw document keeps its encoded bytes in s and leaves
 * doc empty, so the encoding functions test for it before they look at fields.
 */
#include "tools/devdb/value.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <fmt/format.h>

namespace devdb {

// The length is given explicitly because an ObjectId is binary and may contain zero bytes.
Value Value::Oid(const bson_oid_t& oid) {
  Value x;
  x.type = BSON_TYPE_OID;
  x.s.assign(reinterpret_cast<const char*>(oid.bytes), 12);
  return x;
}

// A linear scan in field order, so with duplicate keys the first one wins. The pointer refers into
// doc and stops being valid once a field is added or removed.
const Value* Value::Get(std::string_view key) const {
  for (const auto& f : doc) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

Value* Value::Get(std::string_view key) {
  for (auto& f : doc) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// Replacing keeps the field's position, while a new key goes to the end. Field order matters to
// Compare and to the encoded bytes. Appending may reallocate doc, which invalidates pointers
// obtained earlier from Get.
void Value::Set(std::string_view key, Value v) {
  if (Value* cur = Get(key)) {
    *cur = std::move(v);
    return;
  }
  doc.push_back(Field{std::string(key), std::move(v)});
}

bool Value::Remove(std::string_view key) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it->key == key) {
      // Erasing invalidates the iterator, so the loop must end here. With duplicate keys, just the
      // first is removed.
      doc.erase(it);
      return true;
    }
  }
  return false;
}

namespace {

// Expects the 16 bytes FromIter stores, low half first. The value travels through its decimal
// text, which strtod rounds to a nearby double, so digits beyond double precision are lost.
double DecimalToDouble(const std::string& bytes) {
  bson_decimal128_t dec;
  std::memcpy(&dec.low, bytes.data(), 8);
  std::memcpy(&dec.high, bytes.data() + 8, 8);
  char str[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, str);
  return std::strtod(str, nullptr);
}

}  // namespace

// An int64 beyond 2^53 in magnitude may be rounded here, which is why CompareNumbers and Widening
// work on i directly when both operands are integers. A value that is not a number gives 0.
double Value::AsDouble() const {
  switch (type) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return static_cast<double>(i);
    case BSON_TYPE_DOUBLE:
      return d;
    case BSON_TYPE_DECIMAL128:
      return DecimalToDouble(s);
    default:
      return 0;
  }
}

std::optional<int64_t> Value::AsInt64() const {
  if (type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64) return i;
  if (type == BSON_TYPE_DOUBLE || type == BSON_TYPE_DECIMAL128) {
    double v = AsDouble();
    // The bound lies just under 2^63 (about 9.223e18), so the cast is defined. NaN fails the trunc
    // test because it never equals itself, and infinity passes that test but fails the bound. 3.0
    // gives 3, and 3.5 gives nullopt.
    if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// Types outside the listed cases count as true whatever they hold, so an empty string, array or
// document is true. NaN is true as well, since it differs from 0.
bool Value::Truthy() const {
  switch (type) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_EOD:
      return false;
    case BSON_TYPE_BOOL:
      return i != 0;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DECIMAL128:
      return AsDouble() != 0;
    default:
      return true;
  }
}

// Reads the element the iterator stands on and leaves that iterator where it is; nested containers
// are walked with a child iterator. The recursion has no limit of its own, so DecodeDocument
// checks the depth before calling it. Bytes are copied into the Value, which therefore does not
// depend on the source buffer.
Value FromIter(const bson_iter_t* it) {
  Value v;
  v.type = bson_iter_type(it);
  switch (v.type) {
    case BSON_TYPE_DOUBLE:
      v.d = bson_iter_double(it);
      break;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* str = bson_iter_utf8(it, &len);
      v.s.assign(str, len);
      break;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      bson_iter_recurse(it, &child);
      while (bson_iter_next(&child)) {
        if (v.type == BSON_TYPE_DOCUMENT) {
          v.doc.push_back(Field{bson_iter_key(&child), FromIter(&child)});
        } else {
          // The array's stored keys are dropped and the order alone is kept. AppendValue numbers
          // the elements afresh when encoding.
          v.arr.push_back(FromIter(&child));
        }
      }
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t len = 0;
      const uint8_t* bin = nullptr;
      bson_iter_binary(it, &sub, &len, &bin);
      // The subtype shares member i with the integer types; Compare and AppendValue read it from
      // there.
      v.i = sub;
      v.s.assign(reinterpret_cast<const char*>(bin), len);
      break;
    }
    case BSON_TYPE_OID:
      v.s.assign(reinterpret_cast<const char*>(bson_iter_oid(it)->bytes), 12);
      break;
    case BSON_TYPE_BOOL:
      v.i = bson_iter_bool(it);
      break;
    case BSON_TYPE_DATE_TIME:
      v.i = bson_iter_date_time(it);
      break;
    case BSON_TYPE_REGEX: {
      const char* opts = nullptr;
      const char* re = bson_iter_regex(it, &opts);
      v.s = re ? re : "";
      v.s2 = opts ? opts : "";
      break;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &coll, &oid);
      // The collection name goes into s2 and the 12 id bytes into s, the same member a plain
      // ObjectId uses.
      v.s2.assign(coll, len);
      v.s.assign(reinterpret_cast<const char*>(oid->bytes), 12);
      break;
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* code = bson_iter_code(it, &len);
      v.s.assign(code, len);
      break;
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* sym = bson_iter_symbol(it, &len);
      v.s.assign(sym, len);
      break;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      v.s.assign(code, len);
      // The scope stays as encoded BSON instead of becoming a tree. AppendValue hands these bytes
      // back to libbson, and Compare orders them as plain bytes.
      v.s2.assign(reinterpret_cast<const char*>(scope), scope_len);
      break;
    }
    case BSON_TYPE_INT32:
      v.i = bson_iter_int32(it);
      break;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, inc = 0;
      bson_iter_timestamp(it, &t, &inc);
      // Seconds take the high 32 bits and the increment the low 32, so t = 1 and inc = 2 give
      // 4294967298. Widening to unsigned first keeps the shift from dropping the seconds or
      // touching a sign bit.
      v.i = static_cast<int64_t>((static_cast<uint64_t>(t) << 32) | inc);
      break;
    }
    case BSON_TYPE_INT64:
      v.i = bson_iter_int64(it);
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      // Low half first, then high. DecimalToDouble, AppendValue and ToShell copy the halves back
      // in this order, so a change here must be made in all of them.
      v.s.resize(16);
      std::memcpy(v.s.data(), &dec.low, 8);
      std::memcpy(v.s.data() + 8, &dec.high, 8);
      break;
    }
    // Null, undefined, min key and max key carry nothing beyond their type, which is already set.
    default:
      break;
  }
  return v;
}

// If libbson refuses the buffer, the result is an empty document and not an error. Neither nesting
// nor inner structure is checked beforehand, unlike in DecodeDocument.
Value DecodeTrusted(const std::string& raw) {
  Value v = Value::Document();
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(raw.data()), raw.size()) ||
      !bson_iter_init(&it, &b)) {
    return v;
  }
  while (bson_iter_next(&it)) v.doc.push_back(Field{bson_iter_key(&it), FromIter(&it)});
  return v;
}

std::optional<Value> DecodeDocument(const uint8_t* data, size_t len, int max_depth) {
  bson_t b;
  // The bson_t merely borrows data here. The tree built from it owns copies, so the caller may
  // release the buffer after the call.
  if (!bson_init_static(&b, data, len)) return std::nullopt;
  return DecodeDocument(&b, max_depth);
}

namespace {

// Bounded nesting keeps devdb's recursive code (validation, decoding, matching, encoding)
// within a bounded stack.
bool DepthOk(bson_iter_t* it, int depth, int max_depth) {
  // The top document is depth 0, so with a maximum of 200 a container 200 levels below it passes
  // and one at 201 fails, even if empty. Testing on entry stops the recursion one call past the
  // limit.
  if (depth > max_depth) return false;
  while (bson_iter_next(it)) {
    if (BSON_ITER_HOLDS_DOCUMENT(it) || BSON_ITER_HOLDS_ARRAY(it)) {
      bson_iter_t child;
      if (bson_iter_recurse(it, &child) && !DepthOk(&child, depth + 1, max_depth)) return false;
    }
  }
  return true;
}

// Counts as DepthOk does, but on a tree already built. Scalars add no level: with a maximum of 0,
// { a: 1 } passes, while { a: {} } fails because the inner document sits at depth 1.
bool NestingWithinAt(const Value& v, int depth, int max) {
  if (v.IsRaw()) return true;  // stored bytes, held to the storage limit when written
  if (v.IsDoc()) {
    if (depth > max) return false;
    for (const auto& f : v.doc) {
      if ((f.value.IsDoc() || f.value.IsArray()) && !NestingWithinAt(f.value, depth + 1, max))
        return false;
    }
  } else if (v.IsArray()) {
    if (depth > max) return false;
    for (const auto& e : v.arr) {
      if ((e.IsDoc() || e.IsArray()) && !NestingWithinAt(e, depth + 1, max)) return false;
    }
  }
  return true;
}

}  // namespace

bool NestingWithin(const Value& v, int max) { return NestingWithinAt(v, 0, max); }

std::optional<Value> DecodeDocument(const bson_t* b, int max_depth) {
  bson_iter_t top;
  // Depth comes before bson_validate because validation recurses too and must not meet unbounded
  // nesting.
  if (!bson_iter_init(&top, b) || !DepthOk(&top, 0, max_depth)) return std::nullopt;
  // Validation first: the iterator stops silently on corrupt input, which would hide damage.
  size_t offset = 0;
  // With no extra flags this checks lengths and structure, without asking for UTF-8 or key name
  // checks.
  if (!bson_validate(b, BSON_VALIDATE_NONE, &offset)) return std::nullopt;
  bson_iter_t it;
  // A fresh iterator is needed because DepthOk has already run the first one to its end.
  if (!bson_iter_init(&it, b)) return std::nullopt;
  Value v = Value::Document();
  while (bson_iter_next(&it)) v.doc.push_back(Field{bson_iter_key(&it), FromIter(&it)});
  return v;
}

// The counterpart of FromIter: each case reads the members that FromIter filled for that type. The
// key's length is passed along, so the view need not end in a zero byte.
void AppendValue(bson_t* out, std::string_view key, const Value& v) {
  const char* k = key.data();
  int kl = static_cast<int>(key.size());
  switch (v.type) {
    case BSON_TYPE_DOUBLE:
      bson_append_double(out, k, kl, v.d);
      break;
    case BSON_TYPE_UTF8:
      bson_append_utf8(out, k, kl, v.s.data(), static_cast<int>(v.s.size()));
      break;
    case BSON_TYPE_DOCUMENT: {
      bson_t child;
      // This must come before the field loop. A raw document has an empty doc and would otherwise
      // be written as {}. Its stored bytes are embedded as they are, without decoding.
      if (v.IsRaw()) {
        if (bson_init_static(&child, reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size())) {
          bson_append_document(out, k, kl, &child);
        }
        break;
      }
      bson_append_document_begin(out, k, kl, &child);
      for (const auto& f : v.doc) AppendValue(&child, f.key, f.value);
      bson_append_document_end(out, &child);
      break;
    }
    case BSON_TYPE_ARRAY: {
      bson_t child;
      bson_append_array_begin(out, k, kl, &child);
      char buf[16];
      for (size_t n = 0; n < v.arr.size(); ++n) {
        const char* idx = nullptr;
        // libbson may return a pointer to a constant string for small numbers instead of filling
        // buf, so idx is what must be used. Ten digits and a terminator fit easily in 16 bytes.
        size_t il = bson_uint32_to_string(static_cast<uint32_t>(n), &idx, buf, sizeof buf);
        AppendValue(&child, std::string_view(idx, il), v.arr[n]);
      }
      bson_append_array_end(out, &child);
      break;
    }
    case BSON_TYPE_BINARY:
      bson_append_binary(out, k, kl, static_cast<bson_subtype_t>(v.i),
                         reinterpret_cast<const uint8_t*>(v.s.data()),
                         static_cast<uint32_t>(v.s.size()));
      break;
    case BSON_TYPE_UNDEFINED:
      bson_append_undefined(out, k, kl);
      break;
    case BSON_TYPE_OID: {
      bson_oid_t oid;
      // Relies on s holding 12 bytes, as Value::Oid and FromIter ensure.
      std::memcpy(oid.bytes, v.s.data(), 12);
      bson_append_oid(out, k, kl, &oid);
      break;
    }
    case BSON_TYPE_BOOL:
      bson_append_bool(out, k, kl, v.i != 0);
      break;
    case BSON_TYPE_DATE_TIME:
      bson_append_date_time(out, k, kl, v.i);
      break;
    case BSON_TYPE_NULL:
      bson_append_null(out, k, kl);
      break;
    case BSON_TYPE_REGEX:
      bson_append_regex(out, k, kl, v.s.c_str(), v.s2.c_str());
      break;
    case BSON_TYPE_DBPOINTER: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.s.data(), 12);
      bson_append_dbpointer(out, k, kl, v.s2.c_str(), &oid);
      break;
    }
    case BSON_TYPE_CODE:
      bson_append_code(out, k, kl, v.s.c_str());
      break;
    case BSON_TYPE_SYMBOL:
      bson_append_symbol(out, k, kl, v.s.data(), static_cast<int>(v.s.size()));
      break;
    case BSON_TYPE_CODEWSCOPE: {
      bson_t scope;
      if (bson_init_static(&scope, reinterpret_cast<const uint8_t*>(v.s2.data()), v.s2.size())) {
        bson_append_code_with_scope(out, k, kl, v.s.c_str(), &scope);
      }
      break;
    }
    case BSON_TYPE_INT32:
      bson_append_int32(out, k, kl, static_cast<int32_t>(v.i));
      break;
    case BSON_TYPE_TIMESTAMP:
      // Undoes the packing in FromIter. The unsigned cast makes the shift fill with zeros:
      // 4294967298 splits into 1 and 2.
      bson_append_timestamp(out, k, kl, static_cast<uint32_t>(static_cast<uint64_t>(v.i) >> 32),
                            static_cast<uint32_t>(v.i & 0xffffffff));
      break;
    case BSON_TYPE_INT64:
      bson_append_int64(out, k, kl, v.i);
      break;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      std::memcpy(&dec.low, v.s.data(), 8);
      std::memcpy(&dec.high, v.s.data() + 8, 8);
      bson_append_decimal128(out, k, kl, &dec);
      break;
    }
    case BSON_TYPE_MAXKEY:
      bson_append_maxkey(out, k, kl);
      break;
    case BSON_TYPE_MINKEY:
      bson_append_minkey(out, k, kl);
      break;
    // A value of type BSON_TYPE_EOD, which stands for missing, writes nothing, so its field does
    // not appear in the output.
    default:
      break;
  }
}

// Adds fields to whatever out already holds. A raw document has no fields to walk here;
// EncodeToString and AppendValue deal with that form themselves.
void EncodeDocument(const Value& doc, bson_t* out) {
  for (const auto& f : doc.doc) AppendValue(out, f.key, f.value);
}

// Unless the document is raw, this encodes the whole tree just to measure it, so it costs as much
// as EncodeToString.
size_t EncodedSize(const Value& doc) {
  return doc.IsRaw() ? doc.s.size() : EncodeToString(doc).size();
}

std::string EncodeToString(const Value& doc) {
  if (doc.IsRaw()) return doc.s;
  bson_t b = BSON_INITIALIZER;
  EncodeDocument(doc, &b);
  // The bytes are copied out before bson_destroy, which releases the buffer they live in.
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

// Just the order of these numbers matters, not the gaps. Types that share a rank are compared by
// value in Compare, so int32 1 equals double 1.0, and null, undefined and missing are equal to one
// another. A type outside the list gets 0, between min key and null.
int CanonicalRank(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY:
      return -1;
    case BSON_TYPE_EOD:
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
      return 5;
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return 10;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return 15;
    case BSON_TYPE_DOCUMENT:
      return 20;
    case BSON_TYPE_ARRAY:
      return 25;
    case BSON_TYPE_BINARY:
      return 30;
    case BSON_TYPE_OID:
      return 35;
    case BSON_TYPE_BOOL:
      return 40;
    case BSON_TYPE_DATE_TIME:
      return 45;
    case BSON_TYPE_TIMESTAMP:
      return 47;
    case BSON_TYPE_REGEX:
      return 50;
    case BSON_TYPE_DBPOINTER:
      return 55;
    case BSON_TYPE_CODE:
      return 60;
    case BSON_TYPE_CODEWSCOPE:
      return 65;
    case BSON_TYPE_MAXKEY:
      return 127;
  }
  return 0;
}

namespace {

// Uses nothing but <, so two operands that are unordered come out as equal. CompareNumbers
// therefore handles NaN before calling this on doubles.
template <class T>
int Cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Numbers compare by value across int32/int64/double; a long and a double are compared
// without losing the long's low bits.
int CompareNumbers(const Value& a, const Value& b) {
  bool ai = a.type == BSON_TYPE_INT32 || a.type == BSON_TYPE_INT64;
  bool bi = b.type == BSON_TYPE_INT32 || b.type == BSON_TYPE_INT64;
  // Two integers are compared exactly, without passing through double.
  if (ai && bi) return Cmp3(a.i, b.i);
  double ad = a.AsDouble(), bd = b.AsDouble();
  // NaN sorts before every other number, as in MongoDB.
  if (std::isnan(ad) || std::isnan(bd)) return Cmp3(!std::isnan(ad), !std::isnan(bd));
  if (ai && !bi) {
    if (bd >= 9.3e18) return -1;
    if (bd <= -9.3e18) return 1;
    // The whole parts are compared as integers, and the fraction breaks a tie. For 5 against 5.5,
    // t is 5, the parts tie, and 0.0 against 0.5 gives -1. For 9007199254740993 against
    // 9007199254740992.0 the result is 1, whereas converting the integer to double would make them
    // equal.
    double t = std::trunc(bd);
    int c = Cmp3(a.i, static_cast<int64_t>(t));
    if (c != 0) return c;
    return Cmp3(0.0, bd - t);
  }
  // Swapping the operands reaches the integer-first branch above, and the sign is flipped back. It
  // recurses once at most.
  if (!ai && bi) return -CompareNumbers(b, a);
  return Cmp3(ad, bd);
}

}  // namespace

// Ranks decide first. Once they are equal, both values belong to the same case below, so switching
// on a.type alone is enough even when the two types differ.
int Compare(const Value& a, const Value& b) {
  int ra = CanonicalRank(a.type), rb = CanonicalRank(b.type);
  if (ra != rb) return Cmp3(ra, rb);
  switch (a.type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DECIMAL128:
      return CompareNumbers(a, b);
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
    case BSON_TYPE_CODE: {
      int c = a.s.compare(b.s);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_DOCUMENT: {
      size_t n = std::min(a.doc.size(), b.doc.size());
      for (size_t k = 0; k < n; ++k) {
        const auto& fa = a.doc[k];
        const auto& fb = b.doc[k];
        // For each pair of fields the type rank is decisive first, then the name, then the value.
        // So { b: 1 } sorts before { a: "x" }, because number (10) ranks below string (15) before
        // the names are looked at. Field order counts too: the same fields in another order are
        // not equal.
        int c = Cmp3(CanonicalRank(fa.value.type), CanonicalRank(fb.value.type));
        if (c != 0) return c;
        c = fa.key.compare(fb.key);
        if (c != 0) return c < 0 ? -1 : 1;
        c = Compare(fa.value, fb.value);
        if (c != 0) return c;
      }
      // When one document is a prefix of the other, the shorter sorts first; arrays follow the
      // same rule.
      return Cmp3(a.doc.size(), b.doc.size());
    }
    case BSON_TYPE_ARRAY: {
      size_t n = std::min(a.arr.size(), b.arr.size());
      for (size_t k = 0; k < n; ++k) {
        int c = Compare(a.arr[k], b.arr[k]);
        if (c != 0) return c;
      }
      return Cmp3(a.arr.size(), b.arr.size());
    }
    case BSON_TYPE_BINARY: {
      // Length goes before subtype and content, so a shorter blob sorts first whatever its bytes.
      // It also means memcmp runs on equal sizes.
      if (a.s.size() != b.s.size()) return Cmp3(a.s.size(), b.s.size());
      if (a.i != b.i) return Cmp3(a.i, b.i);
      int c = std::memcmp(a.s.data(), b.s.data(), a.s.size());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_OID:
    case BSON_TYPE_DBPOINTER: {
      int c = a.s.compare(b.s);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_BOOL:
    case BSON_TYPE_DATE_TIME:
      return Cmp3(a.i, b.i);
    case BSON_TYPE_TIMESTAMP:
      // Compared unsigned because seconds occupy the top bits: from 2^31 seconds on, a signed
      // comparison would see a negative number and sort it first.
      return Cmp3(static_cast<uint64_t>(a.i), static_cast<uint64_t>(b.i));
    case BSON_TYPE_REGEX: {
      int c = a.s.compare(b.s);
      if (c != 0) return c < 0 ? -1 : 1;
      c = a.s2.compare(b.s2);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case BSON_TYPE_CODEWSCOPE: {
      int c = a.s.compare(b.s);
      if (c != 0) return c < 0 ? -1 : 1;
      c = a.s2.compare(b.s2);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default:
      return 0;  // null, undefined, minkey, maxkey: all equal within their rank
  }
}

std::string TypeName(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_EOD:
      return "missing";
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binData";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    case BSON_TYPE_CODE:
      return "javascript";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "javascriptWithScope";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_DECIMAL128:
      return "decimal";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
  }
  return "unknown";
}

namespace {

// Escapes just the quote and the backslash; other characters, control characters included, pass
// through unchanged.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: a negative char would shift to a negative index into kHex. 0xAF
  // becomes "af", and a 12-byte id becomes 24 digits.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

std::string ToShell(const Value& v) {
  switch (v.type) {
    case BSON_TYPE_DOUBLE: {
      if (std::isnan(v.d)) return "nan.0";
      if (std::isinf(v.d)) return v.d > 0 ? "inf.0" : "-inf.0";
      // Whole doubles keep one decimal so that they read differently from integers: 5.0 prints as
      // 5.0 and the integer 5 as 5. From 1e15 up, fmt's default form is used instead of a long run
      // of digits.
      if (std::trunc(v.d) == v.d && std::fabs(v.d) < 1e15) return fmt::format("{:.1f}", v.d);
      return fmt::format("{}", v.d);
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      return Quote(v.s);
    case BSON_TYPE_DOCUMENT: {
      if (v.doc.empty()) return "{}";
      std::string out = "{ ";
      for (size_t k = 0; k < v.doc.size(); ++k) {
        if (k) out += ", ";
        out += v.doc[k].key + ": " + ToShell(v.doc[k].value);
      }
      return out + " }";
    }
    case BSON_TYPE_ARRAY: {
      if (v.arr.empty()) return "[]";
      std::string out = "[ ";
      for (size_t k = 0; k < v.arr.size(); ++k) {
        if (k) out += ", ";
        out += ToShell(v.arr[k]);
      }
      return out + " ]";
    }
    case BSON_TYPE_BINARY: {
      std::string hex = Hex(v.s);
      return fmt::format("BinData({}, {})", v.i, hex.empty() ? "" : hex);
    }
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "ObjectId('" + Hex(v.s) + "')";
    case BSON_TYPE_BOOL:
      return v.i ? "true" : "false";
    case BSON_TYPE_DATE_TIME:
      return fmt::format("new Date({})", v.i);
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "/" + v.s + "/" + v.s2;
    case BSON_TYPE_CODE:
    case BSON_TYPE_CODEWSCOPE:
      return v.s;
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return std::to_string(v.i);
    case BSON_TYPE_TIMESTAMP:
      return fmt::format("Timestamp({}, {})", static_cast<uint64_t>(v.i) >> 32, v.i & 0xffffffff);
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      std::memcpy(&dec.low, v.s.data(), 8);
      std::memcpy(&dec.high, v.s.data() + 8, 8);
      char str[BSON_DECIMAL128_STRING];
      // Formatted from the decimal itself and not through AsDouble, so its digits are not rounded.
      bson_decimal128_to_string(&dec, str);
      return std::string("NumberDecimal(\"") + str + "\")";
    }
    case BSON_TYPE_MAXKEY:
      return "MaxKey";
    case BSON_TYPE_MINKEY:
      return "MinKey";
    default:
      return "?";
  }
}

// The result has at least one part, and empty parts are kept: "" gives one empty string, "a..b"
// gives "a", "" and "b", and "a." ends with an empty part.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::optional<size_t> ArrayIndex(std::string_view part) {
  // Nine digits cap the index at 999999999, so the sum below cannot overflow, even in 32 bits.
  // Longer digit strings are treated as field names.
  if (part.empty() || part.size() > 9) return std::nullopt;
  size_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    // "12" goes 0, 1, 12.
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  // "01" is a field name, not an index.
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  return n;
}

namespace {

// `checked` is the integer operation: false and the result, or true on int64 overflow.
template <class DoubleOp, class CheckedOp>
Value Widening(const Value& a, const Value& b, DoubleOp op, CheckedOp checked) {
  // A decimal operand is reduced to double as well, so the result is a double and not a decimal.
  if (a.type == BSON_TYPE_DOUBLE || b.type == BSON_TYPE_DOUBLE || a.type == BSON_TYPE_DECIMAL128 ||
      b.type == BSON_TYPE_DECIMAL128) {
    return Value::Double(op(a.AsDouble(), b.AsDouble()));
  }
  int64_t r;
  // On overflow the operation is repeated in double: INT64_MAX + 1 gives 9223372036854775808.0
  // rather than wrapping.
  if (checked(a.i, b.i, &r)) {
    return Value::Double(op(static_cast<double>(a.i), static_cast<double>(b.i)));
  }
  // The narrow type is kept only if both operands had it and the result fits: 2147483647 + 1
  // becomes the int64 2147483648. An int32 with an int64 stays int64, however small the result.
  if (a.type == BSON_TYPE_INT32 && b.type == BSON_TYPE_INT32 &&
      r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max()) {
    return Value::Int32(static_cast<int32_t>(r));
  }
  return Value::Int64(r);
}

}  // namespace

// The lambda is needed because the compiler's overflow builtin is not an ordinary function that
// could be passed to Widening. Subtraction and multiplication do the same.
Value AddNumbers(const Value& a, const Value& b) {
  return Widening(a, b, std::plus<double>(),
                  [](int64_t x, int64_t y, int64_t* r) { return __builtin_add_overflow(x, y, r); });
}

Value SubNumbers(const Value& a, const Value& b) {
  return Widening(a, b, std::minus<double>(),
                  [](int64_t x, int64_t y, int64_t* r) { return __builtin_sub_overflow(x, y, r); });
}

// The range test must precede the cast, since converting NaN or an out-of-range double is
// undefined behaviour. The cast drops the fraction toward zero, so -2.9 gives -2.
std::optional<int64_t> DoubleToInt64(double d) {
  // 2^63 is the first double past INT64_MAX; -2^63 is exactly INT64_MIN.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
    return std::nullopt;
  return static_cast<int64_t>(d);
}

// Any number modulo -1 is 0, so the shortcut changes no result. It avoids INT64_MIN % -1, whose
// quotient does not fit an int64. Otherwise the sign follows a: -7 and 3 give -1.
int64_t SafeMod(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// Products leave int32 quickly: 100000 times 100000 as int32 gives the int64 10000000000.
Value MulNumbers(const Value& a, const Value& b) {
  return Widening(a, b, std::multiplies<double>(),
                  [](int64_t x, int64_t y, int64_t* r) { return __builtin_mul_overflow(x, y, r); });
}

}  // namespace devdb
