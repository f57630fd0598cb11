// A mutable tree form of a BSON document. Stored documents stay raw BSON (compact); they are
// decoded into this form only when a filter, update, projection or pipeline needs to look inside.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devdb {

struct Field;

struct Value {
  bson_type_t type = BSON_TYPE_NULL;
  int64_t i = 0;   // int32, int64, bool, date (ms), timestamp (t << 32 | inc), binary subtype
  double d = 0;    // double
  std::string s;   // utf8, symbol, code, binary bytes, 12-byte oid, regex pattern, decimal128
  std::string s2;  // regex options
  std::vector<Field> doc;  // document
  std::vector<Value> arr;  // array

  static Value Null();
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Double(double v);
  static Value Bool(bool v);
  static Value String(std::string v);
  static Value Date(int64_t ms);
  static Value Oid(const bson_oid_t& oid);
  static Value Document();
  static Value Array();
  static Value Array(std::vector<Value> items);
  // A document kept as its encoded bytes, for replies that pass stored documents through
  // unchanged (no decode/encode round trip, a fraction of the memory in open cursors). Only
  // encoding understands it; nothing inspects its fields.
  static Value Raw(std::string bson);
  bool IsRaw() const { return type == BSON_TYPE_DOCUMENT && i == kRawMarker; }
  static constexpr int64_t kRawMarker = 1;

  bool IsDoc() const { return type == BSON_TYPE_DOCUMENT; }
  bool IsArray() const { return type == BSON_TYPE_ARRAY; }
  bool IsNumber() const {
    return type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64 || type == BSON_TYPE_DOUBLE ||
           type == BSON_TYPE_DECIMAL128;
  }
  bool IsNullish() const { return type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED; }
  bool IsString() const { return type == BSON_TYPE_UTF8; }

  // Document access; keys keep their order.
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  void Set(std::string_view key, Value v);  // replaces in place or appends
  bool Remove(std::string_view key);

  double AsDouble() const;                 // numbers only
  std::optional<int64_t> AsInt64() const;  // numbers that are whole
  bool Truthy() const;                     // aggregation truthiness
};

struct Field {
  std::string key;
  Value value;
};

// Defined here, where Field is complete (clang instantiates the vectors eagerly).
inline Value Value::Null() { return Value{}; }
inline Value Value::Int32(int32_t v) {
  Value x;
  x.type = BSON_TYPE_INT32;
  x.i = v;
  return x;
}
inline Value Value::Int64(int64_t v) {
  Value x;
  x.type = BSON_TYPE_INT64;
  x.i = v;
  return x;
}
inline Value Value::Double(double v) {
  Value x;
  x.type = BSON_TYPE_DOUBLE;
  x.d = v;
  return x;
}
inline Value Value::Bool(bool v) {
  Value x;
  x.type = BSON_TYPE_BOOL;
  x.i = v;
  return x;
}
inline Value Value::String(std::string v) {
  Value x;
  x.type = BSON_TYPE_UTF8;
  x.s = std::move(v);
  return x;
}
inline Value Value::Date(int64_t ms) {
  Value x;
  x.type = BSON_TYPE_DATE_TIME;
  x.i = ms;
  return x;
}
inline Value Value::Document() {
  Value x;
  x.type = BSON_TYPE_DOCUMENT;
  return x;
}
inline Value Value::Array() {
  Value x;
  x.type = BSON_TYPE_ARRAY;
  return x;
}
inline Value Value::Raw(std::string bson) {
  Value x = Document();
  x.i = kRawMarker;
  x.s = std::move(bson);
  return x;
}
inline Value Value::Array(std::vector<Value> items) {
  Value x = Array();
  x.arr = std::move(items);
  return x;
}

// MongoDB's nesting limits: what the wire carries and a pipeline produces may nest this many
// levels below its top document; a stored document 20 levels less (room for the wrapping of
// replies and log records around it).
constexpr int kMaxNestingDepth = 200;
constexpr int kMaxStorageDepth = 180;
// Whether nothing inside v is nested more than max levels below it. Stops descending past max,
// so its own recursion stays bounded whatever v holds.
bool NestingWithin(const Value& v, int max);

// Decoding and encoding. DecodeDocument fails on malformed input and on nesting deeper than
// max_depth.
std::optional<Value> DecodeDocument(const uint8_t* data, size_t len,
                                    int max_depth = kMaxNestingDepth);
std::optional<Value> DecodeDocument(const bson_t* b, int max_depth = kMaxNestingDepth);
// For bytes devdb encoded itself (stored documents): no validation pass.
Value DecodeTrusted(const std::string& raw);
Value FromIter(const bson_iter_t* it);
void AppendValue(bson_t* out, std::string_view key, const Value& v);
void EncodeDocument(const Value& doc, bson_t* out);  // out must be initialised
std::string EncodeToString(const Value& doc);        // raw BSON bytes
size_t EncodedSize(const Value& doc);

// MongoDB's canonical ordering across and within types (no collation).
int Compare(const Value& a, const Value& b);
inline bool Equal(const Value& a, const Value& b) { return Compare(a, b) == 0; }
int CanonicalRank(bson_type_t t);

// The name $type and error texts use ("string", "objectId", "array", ...).
std::string TypeName(bson_type_t t);
// The shell-like form MongoDB prints inside error texts: { email: "a@b.c" }, ObjectId('..').
std::string ToShell(const Value& v);

// Sum and product of two numbers with MongoDB's widening: int32 -> int64 on overflow, int64 ->
// double; a double or decimal operand gives a double.
Value AddNumbers(const Value& a, const Value& b);
Value MulNumbers(const Value& a, const Value& b);
Value SubNumbers(const Value& a, const Value& b);
// A double's integer part when it fits an int64 (NaN and infinities do not).
std::optional<int64_t> DoubleToInt64(double d);
// a % b without the trap of INT64_MIN % -1 (b must not be 0).
int64_t SafeMod(int64_t a, int64_t b);

// Splits a dotted path.
std::vector<std::string> SplitPath(std::string_view path);
// A path component that addresses an array element ("0", "12").
std::optional<size_t> ArrayIndex(std::string_view part);

}  // namespace devdb
