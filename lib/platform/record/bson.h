// BSON for records with a field table (fields.h), written and read straight through libbson:
// keys in table order (BSON keys, which default to the JSON keys), embedded records flat,
// omit-when-empty keys left out, never-set lists and absent optionals as null.
//
// Types: bool; integers of up to 32 bits (and unsigned up to 16) and enums as int32; wider
// integers as int64 (an unsigned value above INT64_MAX is a write error); double; UTF-8 string;
// ObjectId as ObjectID; DateTime as UTC date-time; records and string maps as documents; lists
// as arrays; RawJson as a string holding the text.
// Reading accepts int32, int64 and integral doubles for any integer (range-checked), any number
// for a double, null as absent (lists become empty), unknown keys ignored, a key matched exactly
// first and then ASCII case-insensitively.
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/platform/base/result.h"
#include "lib/platform/bson/bson.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/record/json.h"

namespace platform::record {

// The BSON extension point for value types of other libraries (the JSON one is ValueCodec in
// json.h). Specialise, in a codec header of the type's own (so that only the code that stores
// the type pulls libbson in), with
//   static bool WriteBson(bson_t* doc, std::string_view key, const T&, std::string& err);
//   static bool ReadBson(const bson_iter_t* it, T& out, std::string& err);
template <class T>
struct BsonCodec;

template <class T>
concept HasValueCodecBson = requires(bson_t* d, const T& t, std::string_view k, std::string& e) {
  BsonCodec<T>::WriteBson(d, k, t, e);
};

template <class T>
bool WriteBsonValue(bson_t* doc, std::string_view key, const T& v, std::string& err);
template <class T>
bool ReadBsonValue(const bson_iter_t* it, T& out, std::string& err);
template <Record T>
bool WriteBsonFields(bson_t* doc, const T& rec, std::string& err);
template <Record T>
bool ReadBsonFields(const bson_t* doc, T& out, std::string& err);

using BsonReadFn = bool (*)(void* member, const bson_iter_t* it, std::string& err);

// The name of a BSON type in failure texts (the shared BSON layer's names).
inline std::string_view BsonTypeName(bson_type_t t) {
  return bson::TypeName(static_cast<bson::Type>(t));
}

namespace detail {

inline bool BsonFail(std::string& err, std::string m) {
  err = std::move(m);
  return false;
}

// The current element's type and key, read in place: bson_iter_next has checked both, and the
// reader asks for them once per element, where a call into libbson each cost a tenth of a
// subscriber's decoding.
inline bson_type_t IterType(const bson_iter_t* it) {
  return static_cast<bson_type_t>(it->raw[it->type]);
}
inline std::string_view IterKey(const bson_iter_t* it) {
  return {reinterpret_cast<const char*>(it->raw + it->key), it->d1 - it->key - 1};
}

template <class T>
bool ReadBsonInteger(const bson_iter_t* it, T& out, std::string& err) {
  using L = std::numeric_limits<T>;
  std::int64_t x;
  switch (IterType(it)) {
    case BSON_TYPE_INT32:
      x = bson_iter_int32_unsafe(it);
      break;
    case BSON_TYPE_INT64:
      x = bson_iter_int64_unsafe(it);
      break;
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double_unsafe(it);
      if (!(d == std::floor(d)) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return BsonFail(err, "double " + std::to_string(d) + " is not an integer");
      x = static_cast<std::int64_t>(d);
      break;
    }
    default:
      return BsonFail(err, "expected an integer, got " + std::string(BsonTypeName(IterType(it))));
  }
  if constexpr (std::is_signed_v<T>) {
    if (x < static_cast<std::int64_t>(L::min()) || x > static_cast<std::int64_t>(L::max()))
      return BsonFail(err, "number " + std::to_string(x) + " out of range");
  } else {
    if (x < 0 || static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(L::max()))
      return BsonFail(err, "number " + std::to_string(x) + " out of range");
  }
  out = static_cast<T>(x);
  return true;
}

template <class T>
bool WriteBsonArray(bson_t* doc, std::string_view key, const T& v, std::string& err) {
  bson_t child;
  if (!bson_append_array_begin(doc, key.data(), static_cast<int>(key.size()), &child))
    return BsonFail(err, "document too large");
  std::uint32_t i = 0;
  for (const auto& e : v) {
    char buf[16];
    const char* k;
    const size_t n = bson_uint32_to_string(i++, &k, buf, sizeof buf);
    if (!WriteBsonValue(&child, std::string_view(k, n), e, err)) return false;
  }
  return bson_append_array_end(doc, &child) || BsonFail(err, "document too large");
}

template <class T>
bool ReadBsonArray(const bson_iter_t* it, T& out, std::string& err) {
  if (IterType(it) != BSON_TYPE_ARRAY)
    return BsonFail(err, "expected an array, got " + std::string(BsonTypeName(IterType(it))));
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return BsonFail(err, "corrupt array");
  out.clear();
  size_t i = 0;
  while (bson_iter_next(&child)) {
    out.emplace_back();
    if (!ReadBsonValue(&child, out.back(), err)) {
      err = "[" + std::to_string(i) + "]: " + err;
      return false;
    }
    ++i;
  }
  return true;
}

template <class T>
bool WriteBsonRecordFields(bson_t* doc, const T& rec, std::string& err) {
  return ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if (d.flags & kNoBson) return true;
    const auto& m = Access(rec, d);
    if constexpr (IsFieldDef<D>::value) {
      if ((d.flags & kOmitEmptyBson) && IsEmptyValue(m)) return true;
      if (!WriteBsonValue(doc, d.bson_key, m, err)) {
        err = std::string(d.bson_key) + ": " + err;
        return false;
      }
      return true;
    } else {
      return WriteBsonRecordFields(doc, m, err);
    }
  });
}

template <class T>
const std::vector<Leaf<BsonReadFn>>& BsonLeaves() {
  static const std::vector<Leaf<BsonReadFn>> leaves =
      BuildLeaves<T, BsonReadFn>(Format::kBson, []<class M>(std::type_identity<M>) -> BsonReadFn {
        return [](void* m, const bson_iter_t* it, std::string& err) {
          return ReadBsonValue(it, *static_cast<M*>(m), err);
        };
      });
  return leaves;
}

bool WriteBsonJson(bson_t* doc, std::string_view key, const boost::json::value& v,
                   std::string& err);
bool ReadBsonJson(const bson_iter_t* it, boost::json::value& out, std::string& err);

}  // namespace detail

template <class T>
bool WriteBsonValue(bson_t* doc, std::string_view key, const T& v, std::string& err) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  bool ok = true;
  if constexpr (HasValueCodecBson<T>) {
    return BsonCodec<T>::WriteBson(doc, key, v, err);
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = bson_append_bool(doc, k, kl, v);
  } else if constexpr (std::is_enum_v<T>) {
    return WriteBsonValue(doc, key, static_cast<std::underlying_type_t<T>>(v), err);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr ((std::is_signed_v<T> && sizeof(T) <= 4) ||
                  (!std::is_signed_v<T> && sizeof(T) <= 2)) {
      ok = bson_append_int32(doc, k, kl, static_cast<std::int32_t>(v));
    } else {
      if constexpr (!std::is_signed_v<T> && sizeof(T) == 8) {
        if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
          return detail::BsonFail(err, std::to_string(v) + " overflows int64");
      }
      ok = bson_append_int64(doc, k, kl, static_cast<std::int64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    ok = bson_append_double(doc, k, kl, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view s(v);
    ok = bson_append_utf8(doc, k, kl, s.data(), static_cast<int>(s.size()));
  } else if constexpr (std::is_same_v<T, ObjectId>) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, v.data(), 12);
    ok = bson_append_oid(doc, k, kl, &oid);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    ok = bson_append_date_time(doc, k, kl, v.UnixMillis());
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      ok = bson_append_null(doc, k, kl);
    } else {
      return WriteBsonValue(doc, key, *v, err);
    }
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if (IsNullValue(v))
      ok = bson_append_null(doc, k, kl);
    else
      return detail::WriteBsonArray(doc, key, v, err);
  } else if constexpr (IsMapType<T>::value) {
    if (IsNullValue(v)) {
      ok = bson_append_null(doc, k, kl);
    } else {
      bson_t child;
      if (!bson_append_document_begin(doc, k, kl, &child))
        return detail::BsonFail(err, "document too large");
      for (const auto& [mk, mv] : v)
        if (!WriteBsonValue(&child, mk, mv, err)) return false;
      ok = bson_append_document_end(doc, &child);
    }
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.bytes.empty())
      ok = bson_append_null(doc, k, kl);
    else
      ok = bson_append_utf8(doc, k, kl, v.bytes.data(), static_cast<int>(v.bytes.size()));
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return detail::WriteBsonJson(doc, key, v, err);
  } else if constexpr (Record<T>) {
    bson_t child;
    if (!bson_append_document_begin(doc, k, kl, &child))
      return detail::BsonFail(err, "document too large");
    if (!detail::WriteBsonRecordFields(&child, v, err)) return false;
    ok = bson_append_document_end(doc, &child);
  } else {
    static_assert(sizeof(T) == 0, "type has no BSON form");
  }
  return ok || detail::BsonFail(err, "document too large");
}

template <class T>
bool ReadBsonValue(const bson_iter_t* it, T& out, std::string& err) {
  const bson_type_t type = detail::IterType(it);
  if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
    if constexpr (IsOptional<T>::value) out.reset();
    if constexpr (IsVector<T>::value || IsMapType<T>::value) out.clear();
    if constexpr (requires { out.Reset(); }) out.Reset();
    if constexpr (std::is_same_v<T, RawJson>) out.bytes.clear();
    return true;
  }
  if constexpr (HasValueCodecBson<T>) {
    return BsonCodec<T>::ReadBson(it, out, err);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != BSON_TYPE_BOOL)
      return detail::BsonFail(err, "expected a boolean, got " + std::string(BsonTypeName(type)));
    out = bson_iter_bool_unsafe(it);
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    if (!detail::ReadBsonInteger(it, raw, err)) return false;
    out = static_cast<T>(raw);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::ReadBsonInteger(it, out, err);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (type == BSON_TYPE_DOUBLE)
      out = static_cast<T>(bson_iter_double_unsafe(it));
    else if (type == BSON_TYPE_INT32)
      out = static_cast<T>(bson_iter_int32_unsafe(it));
    else if (type == BSON_TYPE_INT64)
      out = static_cast<T>(bson_iter_int64_unsafe(it));
    else
      return detail::BsonFail(err, "expected a number, got " + std::string(BsonTypeName(type)));
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != BSON_TYPE_UTF8)
      return detail::BsonFail(err, "expected a string, got " + std::string(BsonTypeName(type)));
    std::size_t len;
    const char* s = bson_iter_utf8_unsafe(it, &len);
    out.assign(s, len);
    return true;
  } else if constexpr (std::is_same_v<T, ObjectId>) {
    if (type != BSON_TYPE_OID)
      return detail::BsonFail(err, "expected an ObjectID, got " + std::string(BsonTypeName(type)));
    ObjectId::Bytes b;
    std::memcpy(b.data(), bson_iter_oid_unsafe(it)->bytes, 12);
    out = ObjectId(b);
    return true;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (type != BSON_TYPE_DATE_TIME)
      return detail::BsonFail(err, "expected a date-time, got " + std::string(BsonTypeName(type)));
    out = DateTime::FromUnixMillis(bson_iter_int64_unsafe(it));  // a date-time is an int64
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return ReadBsonValue(it, *out, err);
  } else if constexpr (IsList<T>::value) {
    out.MarkSet();
    return detail::ReadBsonArray(it, out, err);
  } else if constexpr (IsVector<T>::value) {
    return detail::ReadBsonArray(it, out, err);
  } else if constexpr (IsMapType<T>::value) {
    if (type != BSON_TYPE_DOCUMENT)
      return detail::BsonFail(err, "expected a document, got " + std::string(BsonTypeName(type)));
    bson_iter_t child;
    if (!bson_iter_recurse(it, &child)) return detail::BsonFail(err, "corrupt document");
    out.clear();
    if constexpr (requires { out.MarkSet(); }) out.MarkSet();
    while (bson_iter_next(&child)) {
      std::string k(detail::IterKey(&child));
      if (!ReadBsonValue(&child, out[k], err)) {
        err = k + ": " + err;
        return false;
      }
    }
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (type != BSON_TYPE_UTF8)
      return detail::BsonFail(err, "expected a string, got " + std::string(BsonTypeName(type)));
    std::size_t len;
    const char* s = bson_iter_utf8_unsafe(it, &len);
    out.bytes.assign(s, len);
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return detail::ReadBsonJson(it, out, err);
  } else if constexpr (Record<T>) {
    if (type != BSON_TYPE_DOCUMENT)
      return detail::BsonFail(err, "expected a document, got " + std::string(BsonTypeName(type)));
    std::uint32_t len;
    const std::uint8_t* data;
    bson_iter_document(it, &len, &data);
    bson_t child;
    if (!bson_init_static(&child, data, len)) return detail::BsonFail(err, "corrupt document");
    return ReadBsonFields(&child, out, err);
  } else {
    static_assert(sizeof(T) == 0, "type has no BSON form");
    return false;
  }
}

template <Record T>
bool WriteBsonFields(bson_t* doc, const T& rec, std::string& err) {
  return detail::WriteBsonRecordFields(doc, rec, err);
}

namespace detail {

// Whether no two leaves share a key, so the first exact match may be looked for anywhere.
template <class Fn>
bool UniqueKeys(const std::vector<Leaf<Fn>>& leaves) {
  for (size_t i = 0; i < leaves.size(); ++i)
    for (size_t j = i + 1; j < leaves.size(); ++j)
      if (leaves[i].key == leaves[j].key) return false;
  return true;
}

}  // namespace detail

template <Record T>
bool ReadBsonFields(const bson_t* doc, T& out, std::string& err) {
  const auto& leaves = detail::BsonLeaves<T>();
  static const bool unique = detail::UniqueKeys(leaves);
  char* base = reinterpret_cast<char*>(std::addressof(out));
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return detail::BsonFail(err, "corrupt document");
  // Stored documents hold their keys in table order, so the leaf after the last match is the
  // likely one: one comparison per key instead of a scan of the table.
  size_t expected = 0;
  while (bson_iter_next(&it)) {
    const std::string_view key = detail::IterKey(&it);
    size_t idx = leaves.size();
    if (unique && expected < leaves.size() && leaves[expected].key == key) {
      idx = expected;
    } else {
      for (size_t i = 0; i < leaves.size(); ++i) {
        if (leaves[i].key == key) {
          idx = i;
          break;
        }
      }
    }
    if (idx == leaves.size()) {
      for (size_t i = 0; i < leaves.size(); ++i) {
        if (EqualFold(leaves[i].key, key)) {
          idx = i;
          break;
        }
      }
      if (idx == leaves.size()) continue;
    }
    const auto& leaf = leaves[idx];
    if (!leaf.read(base + leaf.offset, &it, err)) {
      err = std::string(leaf.key) + ": " + err;
      return false;
    }
    expected = idx + 1;
  }
  return true;
}

// Appends the record's keys to an open document.
template <Record T>
Result<void> AppendBson(bson_t* doc, const T& rec) {
  std::string err;
  if (!WriteBsonFields(doc, rec, err)) return Fail("bson: " + err);
  return Ok();
}

template <Record T>
Result<bson::Document> ToBson(const T& rec) {
  bson::Document doc;
  auto r = AppendBson(doc.mutable_bson(), rec);
  if (!r) return std::unexpected(std::move(r.error()));
  return doc;
}

template <Record T>
Result<T> FromBson(const bson_t* doc) {
  T out{};
  std::string err;
  if (!ReadBsonFields(doc, out, err)) return Fail("bson: " + err, ErrorKind::kInvalidInput);
  return out;
}

// Decodes into an existing record (keys the document lacks keep their values).
template <Record T>
Result<void> FromBsonInto(const bson_t* doc, T& out) {
  std::string err;
  if (!ReadBsonFields(doc, out, err)) return Fail("bson: " + err, ErrorKind::kInvalidInput);
  return Ok();
}

// One value (not a whole record): appends it under `key`, as update documents need.
template <class T>
Result<void> AppendBsonValue(bson_t* doc, std::string_view key, const T& v) {
  std::string err;
  if (!WriteBsonValue(doc, key, v, err)) return Fail("bson: " + err);
  return Ok();
}

template <class T>
Result<T> FromBsonValue(const bson_iter_t* it) {
  T out{};
  std::string err;
  if (!ReadBsonValue(it, out, err)) return Fail("bson: " + err, ErrorKind::kInvalidInput);
  return out;
}

// ---- Filters, updates and options ----
//
// Documents written in the notation of the queries they are:
//
//   auto filter = MakeDoc("_id", id, "devices.id", device);
//   auto update = MakeDoc("$set", MakeDoc("devices.$.name", name, "devices.$.status", status));
//
// Keys alternate with values. Values are written by this codec, so a stored record, an enum or
// a list gets exactly the BSON form it has in the stored documents; a nested MakeDoc(...)
// result (or a Document) is a sub-document and a text a string. A failure to build a nested
// document is passed on, so one check of the outer result covers all. MakeDoc is the
// one-expression form of bson::Builder; AppendValue adds a codec value to a Builder that is
// filled step by step.
template <class T>
bson::Builder& AppendValue(bson::Builder& b, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, Result<bson::Document>>) {
    if (value) return b.AppendDocument(key, value->view());
    return b.AppendWith(key, [&](bson_t*, std::string_view, std::string& err) {
      err = value.error().message();
      return false;
    });
  } else if constexpr (std::is_same_v<T, bson::Document>) {
    return b.AppendDocument(key, value.view());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !HasValueCodecBson<T>) {
    return b.AppendString(key, std::string_view(value));
  } else {
    return b.AppendWith(key, [&](bson_t* doc, std::string_view k, std::string& err) {
      return WriteBsonValue(doc, k, value, err);
    });
  }
}

namespace detail {

inline void AppendPairs(bson::Builder&) {}

template <class V, class... Rest>
void AppendPairs(bson::Builder& b, std::string_view key, const V& value, const Rest&... rest) {
  AppendValue(b, key, value);
  AppendPairs(b, rest...);
}

}  // namespace detail

template <class... Args>
Result<bson::Document> MakeDoc(const Args&... key_values) {
  static_assert(sizeof...(Args) % 2 == 0, "MakeDoc takes keys and values in pairs");
  bson::Builder b;
  detail::AppendPairs(b, key_values...);
  return b.Build();
}

// ---- Stored keys from the field tables ----
//
// A filter or update names a record's field by the key its table gives it, so renaming a key
// in the table renames it in every query: BsonKey<&DBSubscriberFields::email>() is "email".
// The record's own table is searched, embedded records and bases included; a member the table
// does not hold does not compile.

namespace detail {

template <class T, class C, class M>
constexpr std::string_view FindBsonKey(M C::*member) {
  std::string_view out;
  ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if constexpr (IsFieldDef<D>::value) {
      if constexpr (std::is_same_v<typename D::Class, C> && std::is_same_v<typename D::Member, M>) {
        if (d.member == member) out = d.bson_key;
      }
    } else if constexpr (Record<typename D::Member>) {
      if (out.empty()) out = FindBsonKey<typename D::Member>(member);
    }
    return out.empty();
  });
  return out;
}

template <class C, class M>
constexpr std::string_view BsonKeyOf(M C::*member) {
  return FindBsonKey<C>(member);
}

}  // namespace detail

template <auto Member>
constexpr std::string_view BsonKey() {
  constexpr std::string_view key = detail::BsonKeyOf(Member);
  static_assert(!key.empty(), "the member is not in its record's field table");
  return key;
}

// {key: value, ...} of the named members of a record, each under its stored key and in its
// stored form: the $set of an update that writes exactly these fields.
template <auto... Members, class R>
bson::Builder& AppendFields(bson::Builder& b, const R& rec) {
  (AppendValue(b, BsonKey<Members>(), rec.*Members), ...);
  return b;
}
template <auto... Members, class R>
Result<bson::Document> FieldsDoc(const R& rec) {
  bson::Builder b;
  return AppendFields<Members...>(b, rec).Build();
}

}  // namespace platform::record
