// JSON for records with a field table (fields.h): compact writing straight into a string, and
// reading from a Boost.JSON document with the rules of the whole system:
//  - keys in table order, embedded records flat, omit-when-empty keys left out, never-set lists
//    and maps as null, NaN and infinity are a write error (never null);
//  - unknown keys ignored, null as absent (an optional becomes absent, anything else keeps its
//    value), a key matched exactly first and then ASCII case-insensitively, integers
//    range-checked (a fraction or an out-of-range number fails), presence kept for validators.
//
// A record with a validating decoder declares
//   static platform::Result<T> DecodeJson(const boost::json::value& v);
// and may declare a prefix for parse failures of its own body:
//   static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Machine";
// FromJson/FromJsonValue of T, and every record holding a T, then go through DecodeJson. Inside
// it, DecodeFields<T>(v) decodes the table alone (no recursion into DecodeJson) and reports
// which keys were present.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Only the parts of Boost.JSON the codec's templates use (the whole of <boost/json.hpp>, with its
// parsers and conversion traits, costs every file that includes a record header); include the
// parser or value_to where a file uses them.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace platform::record {

// ---------------------------------------------------------------------------------------------
// Writing

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  void Null() { out_.append("null", 4); }
  void Bool(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // Shortest text that reads back to the same number (fixed notation for 1e-6 <= |v| < 1e21,
  // exponent form otherwise). NaN and infinity fail.
  bool Double(double v);
  void String(std::string_view s);
  // "key": — keys of field tables are plain ASCII and written without escaping.
  void Key(std::string_view key) {
    out_.push_back('"');
    out_.append(key);
    out_.append("\":", 2);
  }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  const std::string& error() const { return error_; }
  void PrefixError(std::string_view prefix) { error_.insert(0, std::string(prefix) + ": "); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------
// Reading

// A decoding failure. A validating decoder's own error travels as `hook` and reaches the caller
// unchanged; type mismatches are described in `message` with the path of keys.
struct ReadError {
  std::string message;
  std::optional<Error> hook;

  bool Set(std::string m) {
    message = std::move(m);
    return false;
  }
  Error ToError() const { return hook ? *hook : Error(message, ErrorKind::kInvalidInput); }
};

enum class KeyState : std::uint8_t { kAbsent = 0, kNull = 1, kPresent = 2 };

using JsonReadFn = bool (*)(void* member, const boost::json::value& v, ReadError& err);

// Which keys of a record's table the decoded JSON object held (by JSON key, embedded records'
// keys included).
class Presence {
 public:
  Presence() = default;
  Presence(const std::vector<Leaf<JsonReadFn>>* leaves) : leaves_(leaves) {
    // Most tables fit the inline states: a decode then allocates nothing for presence.
    if (leaves->size() > kInline) heap_.assign(leaves->size(), KeyState::kAbsent);
  }

  KeyState State(std::string_view key) const {
    if (!leaves_) return KeyState::kAbsent;
    for (size_t i = 0; i < leaves_->size(); ++i)
      if ((*leaves_)[i].key == key) return states()[i];
    return KeyState::kAbsent;
  }
  // Present and not null: what the validators call "required".
  bool Has(std::string_view key) const { return State(key) == KeyState::kPresent; }
  bool IsNull(std::string_view key) const { return State(key) == KeyState::kNull; }
  bool IsAbsent(std::string_view key) const { return State(key) == KeyState::kAbsent; }
  // Present at all, null included.
  bool Seen(std::string_view key) const { return State(key) != KeyState::kAbsent; }

  void SetIndex(size_t i, KeyState s) { (heap_.empty() ? inline_ : heap_.data())[i] = s; }

 private:
  static constexpr size_t kInline = 48;
  const KeyState* states() const { return heap_.empty() ? inline_ : heap_.data(); }

  const std::vector<Leaf<JsonReadFn>>* leaves_ = nullptr;
  KeyState inline_[kInline] = {};
  std::vector<KeyState> heap_;
};

template <class T>
struct Decoded {
  T value;
  Presence presence;
};

// A type-erased JSON value for envelopes whose payload is "any value": holds a copy of any
// value the codec can write (or, after reading, the received JSON). Default: null.
class AnyJson {
 public:
  AnyJson() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, AnyJson>)
      AnyJson(T&& v)  // NOLINT: implicit, so that OkResponse{record} reads naturally
      : holder_(std::make_shared<Holder<std::decay_t<T>>>(std::forward<T>(v))) {}

  // Refers to `v` without copying; `v` must outlive every use of this AnyJson (e.g. a record
  // answered within the same handler call).
  template <class T>
  static AnyJson Ref(const T& v) {
    AnyJson a;
    a.holder_ = std::make_shared<RefHolder<T>>(v);
    return a;
  }

  bool IsNull() const { return !holder_; }
  bool Write(JsonWriter& w) const {
    if (!holder_) {
      w.Null();
      return true;
    }
    return holder_->Write(w);
  }
  // The received value after reading; nullptr otherwise.
  const boost::json::value* Json() const { return holder_ ? holder_->Json() : nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual bool Write(JsonWriter& w) const = 0;
    virtual const boost::json::value* Json() const { return nullptr; }
  };
  template <class T>
  struct Holder;
  template <class T>
  struct RefHolder;
  std::shared_ptr<const Base> holder_;
};

// The JSON extension point for value types of other libraries: specialise with
//   static bool WriteJson(JsonWriter&, const T&);
//   static bool ReadJson(const boost::json::value&, T&, ReadError&);   // v is never null
// The other formats have their own extension points, BsonCodec (bson.h) and YamlCodec
// (yaml.h), specialised in a codec header apart from the type's model header.
template <class T>
struct ValueCodec;

template <class T>
concept HasJsonHook = requires(const boost::json::value& v) {
  { T::DecodeJson(v) } -> std::same_as<Result<T>>;
};
template <class T>
concept HasValueCodecJson = requires(JsonWriter& w, const T& t) {
  ValueCodec<T>::WriteJson(w, t);
};

template <class T>
bool WriteJsonValue(JsonWriter& w, const T& v);
template <class T>
bool ReadJsonValue(const boost::json::value& v, T& out, ReadError& err);
template <Record T>
bool ReadJsonFields(const boost::json::value& v, T& out, Presence* presence, ReadError& err);

std::string_view JsonKindName(const boost::json::value& v);
bool ParseJsonText(std::string_view text, boost::json::value& out, std::string& error);
// The same with the document's nodes taken from `storage` (out must use the same storage).
bool ParseJsonText(std::string_view text, boost::json::value& out, std::string& error,
                   boost::json::storage_ptr storage);

template <class T>
struct AnyJson::Holder final : AnyJson::Base {
  template <class U>
  explicit Holder(U&& u) : value(std::forward<U>(u)) {}
  bool Write(JsonWriter& w) const override { return WriteJsonValue(w, value); }
  const boost::json::value* Json() const override {
    if constexpr (std::is_same_v<T, boost::json::value>) return &value;
    return nullptr;
  }
  T value;
};

template <class T>
struct AnyJson::RefHolder final : AnyJson::Base {
  explicit RefHolder(const T& v) : value(v) {}
  bool Write(JsonWriter& w) const override { return WriteJsonValue(w, value); }
  const T& value;
};

// Finds a member: exact key first, then ASCII case-insensitively (the first such member).
inline const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  for (const auto& kv : obj)
    if (EqualFold(kv.key(), key)) return &kv.value();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Implementation of the value codec

namespace detail {

template <class T>
bool WriteRecordFields(JsonWriter& w, const T& rec, bool& first) {
  return ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if (d.flags & kNoJson) return true;
    const auto& m = Access(rec, d);
    if constexpr (IsFieldDef<D>::value) {
      if ((d.flags & kOmitEmptyJson) && IsEmptyValue(m)) return true;
      if (!first) w.Char(',');
      first = false;
      w.Key(d.json_key);
      if (!WriteJsonValue(w, m)) {
        w.PrefixError(d.json_key);
        return false;
      }
      return true;
    } else {
      return WriteRecordFields(w, m, first);
    }
  });
}

template <class T>
bool ReadInteger(const boost::json::value& v, T& out, ReadError& err) {
  using L = std::numeric_limits<T>;
  if (v.is_int64()) {
    const std::int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x >= static_cast<std::int64_t>(L::min()) && x <= static_cast<std::int64_t>(L::max())) {
        out = static_cast<T>(x);
        return true;
      }
    } else {
      if (x >= 0 && static_cast<std::uint64_t>(x) <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(x);
        return true;
      }
    }
    return err.Set("number " + std::to_string(x) + " out of range");
  }
  if (v.is_uint64()) {
    const std::uint64_t x = v.get_uint64();
    if (x <= static_cast<std::uint64_t>(L::max())) {
      out = static_cast<T>(x);
      return true;
    }
    return err.Set("number " + std::to_string(x) + " out of range");
  }
  if (v.is_double()) return err.Set("number " + boost::json::serialize(v) + " is not an integer");
  return err.Set(std::string("expected a number, got ") + std::string(JsonKindName(v)));
}

// Infinity anywhere inside a value (the parser's reading of numbers like 1e999).
inline bool HasNonFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array())
        if (HasNonFinite(e)) return true;
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object())
        if (HasNonFinite(kv.value())) return true;
      return false;
    default:
      return false;
  }
}

template <class T>
bool ReadVector(const boost::json::value& v, T& out, ReadError& err) {
  if (!v.is_array()) return err.Set("expected an array, got " + std::string(JsonKindName(v)));
  const auto& arr = v.get_array();
  out.clear();
  out.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    out.emplace_back();
    if (!ReadJsonValue(arr[i], out.back(), err)) {
      if (!err.hook) err.message = "[" + std::to_string(i) + "]: " + err.message;
      return false;
    }
  }
  return true;
}

struct MakeJsonReader {
  template <class M>
  JsonReadFn operator()(std::type_identity<M>) const {
    return [](void* m, const boost::json::value& v, ReadError& err) {
      return ReadJsonValue(v, *static_cast<M*>(m), err);
    };
  }
};

// A record's read table with its key index, built once per record type.
struct JsonTable {
  std::vector<Leaf<JsonReadFn>> leaves;
  KeyIndex index;
  explicit JsonTable(std::vector<Leaf<JsonReadFn>> l) : leaves(std::move(l)), index(leaves) {}
};

template <class T>
const JsonTable& JsonTableOf() {
  static const JsonTable table(BuildLeaves<T, JsonReadFn>(Format::kJson, MakeJsonReader{}));
  return table;
}
template <class T>
const std::vector<Leaf<JsonReadFn>>& JsonLeaves() {
  return JsonTableOf<T>().leaves;
}

template <class T, class Base, auto... kSkip>
const JsonTable& OwnJsonTable() {
  static const JsonTable table(
      BuildLeaves<T, JsonReadFn>(Format::kJson, MakeJsonReader{}, OwnFields<Base, kSkip...>{}));
  return table;
}

bool ReadJsonFieldsWith(const JsonTable& table, const boost::json::value& v, void* out,
                        Presence* presence, ReadError& err);

}  // namespace detail

// One part of a record in a shared walk over one JSON object (ReadJsonParts): a table (the
// whole of a record's, or what a derived record adds), the object its members are read into,
// the keys seen and the part's first error.
struct JsonPart {
  const detail::JsonTable* table = nullptr;
  void* target = nullptr;
  Presence presence;
  ReadError err;
  bool failed = false;
};

// T's whole table, read into `target` (which may be a base sub-object of a larger record).
template <Record T>
JsonPart PartOf(T& target) {
  const auto& t = detail::JsonTableOf<T>();
  return JsonPart{&t, std::addressof(target), Presence(&t.leaves), {}, false};
}
// What T adds to Base, as DecodeOwnFields<T, Base, kSkip...> reads it.
template <Record T, class Base, auto... kSkip>
JsonPart OwnPartOf(T& target) {
  static_assert(detail::NamesOwnParts<T, Base, kSkip...>(),
                "the base or a skipped member is not in the record's table");
  const auto& t = detail::OwnJsonTable<T, Base, kSkip...>();
  return JsonPart{&t, std::addressof(target), Presence(&t.leaves), {}, false};
}

// Reads several parts of a record from one object in a single walk, as layered decoders do
// that read the same body once per layer: every key goes to each part whose table holds it.
// A part stops at its first error (kept in it) while the others go on, so every part ends
// with the values, presence and first error a walk of its own would give. Null reads as an
// empty object; any other non-object fails every part.
void ReadJsonParts(const boost::json::value& v, std::span<JsonPart> parts);

// One key index over the tables of a fixed list of parts, so that a shared walk looks each
// received key up once instead of once per part. Build it once per list (a static beside the
// decoder) and pass it with parts of the same tables in the same order.
class PartsIndex {
 public:
  static constexpr size_t kMaxParts = 8;
  explicit PartsIndex(std::span<const JsonPart> parts);

  // The leaf of each part for `key`, by each part's own rule (exact first, then folded, the
  // first in its table either way); KeyIndex::kNone where the part has none.
  void Find(std::string_view key, size_t (&leaf)[kMaxParts]) const;
  size_t parts() const { return parts_; }

 private:
  struct Entry {
    std::string_view key;
    std::uint32_t part;
    std::uint32_t leaf;
  };
  size_t parts_ = 0;
  std::vector<Entry> entries_;
  KeyIndex index_;  // over the entries' keys, in entry order
};

// ReadJsonParts with the parts' shared index.
void ReadJsonParts(const boost::json::value& v, std::span<JsonPart> parts, const PartsIndex& index);

template <class T>
bool WriteJsonValue(JsonWriter& w, const T& v) {
  if constexpr (HasValueCodecJson<T>) {
    return ValueCodec<T>::WriteJson(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    return WriteJsonValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      w.Int(v);
    else
      w.Uint(v);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
    return true;
  } else if constexpr (std::is_same_v<T, ObjectId>) {
    w.String(v.Hex());
    return true;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    auto text = v.Rfc3339();
    if (!text) return w.Fail(text.error().message());
    w.String(*text);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      w.Null();
      return true;
    }
    return WriteJsonValue(w, *v);
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if (IsNullValue(v)) {
      w.Null();
      return true;
    }
    w.Char('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Char(',');
      first = false;
      if (!WriteJsonValue(w, e)) return false;
    }
    w.Char(']');
    return true;
  } else if constexpr (IsMapType<T>::value) {
    if (IsNullValue(v)) {
      w.Null();
      return true;
    }
    w.Char('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      if (!WriteJsonValue(w, e)) return false;
    }
    w.Char('}');
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (v.bytes.empty())
      w.Null();
    else
      w.Raw(v.bytes);
    return true;
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    return v.Write(w);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    switch (v.kind()) {
      case boost::json::kind::double_:
        return w.Double(v.get_double());
      case boost::json::kind::array: {
        w.Char('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
          if (!first) w.Char(',');
          first = false;
          if (!WriteJsonValue(w, e)) return false;
        }
        w.Char(']');
        return true;
      }
      case boost::json::kind::object: {
        w.Char('{');
        bool first = true;
        for (const auto& kv : v.get_object()) {
          if (!first) w.Char(',');
          first = false;
          w.String(kv.key());
          w.Char(':');
          if (!WriteJsonValue(w, kv.value())) return false;
        }
        w.Char('}');
        return true;
      }
      case boost::json::kind::string:
        w.String(v.get_string());
        return true;
      default:
        w.Raw(boost::json::serialize(v));
        return true;
    }
  } else if constexpr (Record<T>) {
    w.Char('{');
    bool first = true;
    if (!detail::WriteRecordFields(w, v, first)) return false;
    w.Char('}');
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
    return false;
  }
}

template <class T>
bool ReadJsonValue(const boost::json::value& v, T& out, ReadError& err) {
  if constexpr (HasValueCodecJson<T>) {
    if (v.is_null()) return true;
    return ValueCodec<T>::ReadJson(v, out, err);
  } else if constexpr (Record<T> && HasJsonHook<T>) {
    // Like the validating decoders of the system: they see null too (and usually refuse it).
    auto r = T::DecodeJson(v);
    if (!r) {
      err.hook = std::move(r.error());
      return false;
    }
    out = std::move(*r);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return ReadJsonValue(v, *out, err);
  } else if constexpr (IsList<T>::value) {
    if (v.is_null()) {
      out.Reset();
      return true;
    }
    out.MarkSet();
    return detail::ReadVector(v, out, err);
  } else if constexpr (std::is_same_v<T, AnyJson>) {
    if (detail::HasNonFinite(v)) return err.Set("number out of range");
    // A copy of its own: the document read may live in an arena that ends with the call.
    out = v.is_null() ? AnyJson() : AnyJson(boost::json::value(v, boost::json::storage_ptr()));
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    if (detail::HasNonFinite(v)) return err.Set("number out of range");
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (detail::HasNonFinite(v)) return err.Set("number out of range");
    out.bytes = v.is_null() ? std::string() : boost::json::serialize(v);
    return true;
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsMapType<T>::value) out.clear();
      if constexpr (requires { out.Reset(); }) out.Reset();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return err.Set("expected a boolean, got " + std::string(JsonKindName(v)));
      out = v.get_bool();
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw{};
      if (!detail::ReadInteger(v, raw, err)) return false;
      out = static_cast<T>(raw);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return detail::ReadInteger(v, out, err);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_double()) {
        // The parser reads 1e999 as infinity; such a number fits no double (and could not be
        // written again).
        if (!std::isfinite(v.get_double()) || !std::isfinite(static_cast<T>(v.get_double())))
          return err.Set("number out of range");
        out = static_cast<T>(v.get_double());
      } else if (v.is_int64())
        out = static_cast<T>(v.get_int64());
      else if (v.is_uint64())
        out = static_cast<T>(v.get_uint64());
      else
        return err.Set("expected a number, got " + std::string(JsonKindName(v)));
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return err.Set("expected a string, got " + std::string(JsonKindName(v)));
      out.assign(v.get_string().data(), v.get_string().size());
      return true;
    } else if constexpr (std::is_same_v<T, ObjectId>) {
      if (!v.is_string())
        return err.Set("expected an ObjectID, got " + std::string(JsonKindName(v)));
      std::string_view s = v.get_string();
      if (s.empty()) {
        out = ObjectId();
        return true;
      }
      auto id = ObjectId::FromHex(s);
      if (!id) return err.Set(id.error().message());
      out = *id;
      return true;
    } else if constexpr (std::is_same_v<T, DateTime>) {
      if (!v.is_string())
        return err.Set("expected a date-time, got " + std::string(JsonKindName(v)));
      auto t = DateTime::ParseRfc3339(v.get_string());
      if (!t) return err.Set(t.error().message());
      out = *t;
      return true;
    } else if constexpr (IsVector<T>::value) {
      return detail::ReadVector(v, out, err);
    } else if constexpr (IsMapType<T>::value) {
      if (!v.is_object()) return err.Set("expected an object, got " + std::string(JsonKindName(v)));
      out.clear();
      if constexpr (requires { out.MarkSet(); }) out.MarkSet();
      for (const auto& kv : v.get_object()) {
        auto& slot = out[std::string(kv.key())];
        if (!ReadJsonValue(kv.value(), slot, err)) {
          if (!err.hook) err.message = std::string(kv.key()) + ": " + err.message;
          return false;
        }
      }
      return true;
    } else if constexpr (Record<T>) {
      return ReadJsonFields(v, out, nullptr, err);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
      return false;
    }
  }
}

template <Record T>
bool ReadJsonFields(const boost::json::value& v, T& out, Presence* presence, ReadError& err) {
  return detail::ReadJsonFieldsWith(detail::JsonTableOf<T>(), v, std::addressof(out), presence,
                                    err);
}

// ---------------------------------------------------------------------------------------------
// The calls

template <class T>
Result<void> AppendJson(std::string& out, const T& value) {
  JsonWriter w(out);
  if (!WriteJsonValue(w, value)) return Fail("json: " + w.error());
  return Ok();
}

template <class T>
Result<std::string> ToJson(const T& value) {
  std::string out;
  out.reserve(256);
  auto r = AppendJson(out, value);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
Result<boost::json::value> ToJsonValue(const T& value) {
  auto text = ToJson(value);
  if (!text) return std::unexpected(std::move(text.error()));
  boost::json::value v;
  std::string error;
  if (!ParseJsonText(*text, v, error)) return Fail(error);
  return v;
}

namespace detail {
template <class T>
Error WithParsePrefix(Error e) {
  if constexpr (requires { T::kJsonParsePrefix; })
    return std::move(e).Wrap(T::kJsonParsePrefix);
  else
    return e;
}
}  // namespace detail

// A failed part's error as DecodeFields<T> gives it: with T's kJsonParsePrefix when declared.
template <Record T>
Error PartError(const JsonPart& part) {
  return detail::WithParsePrefix<T>(part.err.ToError());
}

// The table alone, with presence; errors carry T's kJsonParsePrefix when it declares one.
template <Record T>
Result<Decoded<T>> DecodeFields(const boost::json::value& v) {
  Decoded<T> d{T{}, Presence(&detail::JsonLeaves<T>())};
  ReadError err;
  if (!ReadJsonFields(v, d.value, &d.presence, err))
    return std::unexpected(detail::WithParsePrefix<T>(err.ToError()));
  return d;
}

// Only what the derived record T adds to its base class Base (see OwnFields in fields.h), and
// not the members kSkip: for decoders that read the base part with its own decoder first and
// then check their own keys. Presence knows only the keys read; errors are wrapped with
// `error_prefix` (none when empty). The other members of the value keep their defaults.
//   auto own = rec::DecodeOwnFields<SubscriberAdd, SubscriberSignUpFront>(v, "invalid ...");
template <Record T, class Base = void, auto... kSkip>
Result<Decoded<T>> DecodeOwnFields(const boost::json::value& v, std::string_view error_prefix) {
  static_assert(detail::NamesOwnParts<T, Base, kSkip...>(),
                "the base or a skipped member is not in the record's table");
  const auto& table = detail::OwnJsonTable<T, Base, kSkip...>();
  Decoded<T> d{T{}, Presence(&table.leaves)};
  ReadError err;
  if (!detail::ReadJsonFieldsWith(table, v, std::addressof(d.value), &d.presence, err)) {
    Error e = err.ToError();
    if (!error_prefix.empty()) e = std::move(e).Wrap(error_prefix);
    return std::unexpected(std::move(e));
  }
  return d;
}

// The text readers parse into an arena that lives for the call: a body is thousands of small
// nodes, and nothing decoded keeps a reference into the document (strings are copied out, held
// JSON values are copied into storage of their own).
class ParseArena {
 public:
  ParseArena() : resource_(buffer_, sizeof buffer_) {}
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  boost::json::storage_ptr storage() { return &resource_; }

 private:
  unsigned char buffer_[4096];
  boost::json::monotonic_resource resource_;
};

template <Record T>
Result<Decoded<T>> DecodeFields(std::string_view text) {
  ParseArena arena;
  boost::json::value v(arena.storage());
  std::string error;
  if (!ParseJsonText(text, v, error, arena.storage()))
    return std::unexpected(detail::WithParsePrefix<T>(Error(error, ErrorKind::kInvalidInput)));
  return DecodeFields<T>(v);
}
template <Record T>
Result<Decoded<T>> DecodeFields(const char* text) {
  return DecodeFields<T>(std::string_view(text));
}

template <class T>
Result<T> FromJsonValue(const boost::json::value& v) {
  T out{};
  ReadError err;
  if (!ReadJsonValue(v, out, err)) {
    if constexpr (Record<T> && !HasJsonHook<T>)
      return std::unexpected(detail::WithParsePrefix<T>(err.ToError()));
    else
      return std::unexpected(err.ToError());
  }
  return out;
}

template <class T>
Result<T> FromJson(std::string_view text) {
  ParseArena arena;
  boost::json::value v(arena.storage());
  std::string error;
  if (!ParseJsonText(text, v, error, arena.storage()))
    return std::unexpected(detail::WithParsePrefix<T>(Error(error, ErrorKind::kInvalidInput)));
  return FromJsonValue<T>(v);
}

// The exact bytes of a top-level member's value (nullopt when the key is absent; exact key
// match only). Fails on malformed JSON or when the text is no object.
Result<std::optional<std::string_view>> RawMember(std::string_view text, std::string_view key);

}  // namespace platform::record
