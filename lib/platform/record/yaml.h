// YAML for records with a field table (fields.h), through yaml-cpp: keys in table order (YAML
// keys, which default to the JSON keys), embedded records flat, omit-when-empty keys left out,
// absent optionals and never-set lists as null, empty lists as []. Reading matches keys exactly
// (as YAML readers do), ignores unknown keys, treats null as absent and runs no validators.
// Doubles are written in the same shortest form as JSON; NaN and infinity are written as .nan,
// .inf and -.inf.
#pragma once

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/record/json.h"

namespace platform::record {

// The YAML extension point for value types of other libraries, specialised like BsonCodec in
// a codec header of the type's own:
//   static void WriteYaml(YAML::Emitter& e, const T&);
//   static bool ReadYaml(const YAML::Node& node, T& out, std::string& err);
template <class T>
struct YamlCodec;

// Tests for WriteYaml alone. A codec that has no ReadYaml still satisfies this, and then reading
// its type fails to compile.
template <class T>
concept HasValueCodecYaml = requires(YAML::Emitter& e, const T& t) {
  YamlCodec<T>::WriteYaml(e, t);
};

// Declared ahead of the detail helpers because the two sides call each other: a sequence reads its
// elements through ReadYamlValue, which in turn calls the sequence reader.
template <class T>
void WriteYamlValue(YAML::Emitter& e, const T& v);
template <class T>
bool ReadYamlValue(const YAML::Node& n, T& out, std::string& err);
template <Record T>
bool ReadYamlFields(const YAML::Node& n, T& out, std::string& err);

using YamlReadFn = bool (*)(void* member, const YAML::Node& n, std::string& err);

// Strings that a YAML reader would take for something else (true, 12, null, ...) get quotes.
void WriteYamlString(YAML::Emitter& e, std::string_view s);
void WriteYamlDouble(YAML::Emitter& e, double v);
bool ParseYamlBool(std::string_view s, bool& out);
// Returns false when the whole text is not an integer or does not fit in 64 bits. On success, a
// value above the int64 maximum sets is_unsigned_big and goes into big, leaving out untouched;
// every other value goes into out. Callers must therefore test the flag before they use out.
bool ParseYamlInt(std::string_view s, std::int64_t& out, bool& is_unsigned_big, std::uint64_t& big);
bool ParseYamlDouble(std::string_view s, double& out);

namespace detail {

// Returns false so that a reader can set the message and fail in one return statement. It replaces
// err; callers further out then put their key or index in front.
inline bool YamlFail(std::string& err, std::string m) {
  err = std::move(m);
  return false;
}

// Writes keys and values into a mapping that the caller has already opened. That is what keeps
// embedded records flat: an entry that is not a field definition recurses without a BeginMap of
// its own, so its keys land beside those of the outer record. With kNoYaml on such an entry, the
// whole embedded record is left out.
template <class T>
void WriteYamlRecordFields(YAML::Emitter& e, const T& rec) {
  ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if (d.flags & kNoYaml) return true;
    const auto& m = Access(rec, d);
    if constexpr (IsFieldDef<D>::value) {
      if ((d.flags & kOmitEmptyYaml) && IsEmptyValue(m)) return true;
      e << YAML::Key << std::string(d.yaml_key) << YAML::Value;
      WriteYamlValue(e, m);
    } else {
      WriteYamlRecordFields(e, m);
    }
    return true;
  });
}

// Parses at 64 bits and then narrows with a range check, so a value that does not fit is an error
// and is never truncated. For uint8_t, 300 parses into x, exceeds 255 and fails with out
// unchanged.
template <class T>
bool ReadYamlInteger(const YAML::Node& n, T& out, std::string& err) {
  using L = std::numeric_limits<T>;
  if (!n.IsScalar()) return YamlFail(err, "expected an integer");
  std::int64_t x = 0;
  bool big = false;
  std::uint64_t ux = 0;
  if (!ParseYamlInt(n.Scalar(), x, big, ux))
    return YamlFail(err, "cannot read \"" + n.Scalar() + "\" as an integer");
  if (big) {
    // A value flagged big is above the int64 maximum, so no signed type can hold it and the signed
    // case goes straight to the range error.
    if constexpr (std::is_unsigned_v<T>) {
      if (ux <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(ux);
        return true;
      }
    }
    return YamlFail(err, "number " + n.Scalar() + " out of range");
  }
  if constexpr (std::is_signed_v<T>) {
    if (x < static_cast<std::int64_t>(L::min()) || x > static_cast<std::int64_t>(L::max()))
      return YamlFail(err, "number " + n.Scalar() + " out of range");
  } else {
    // The sign is tested before the cast, since -1 cast to uint64 would become the largest value
    // and pass for uint64_t.
    if (x < 0 || static_cast<std::uint64_t>(x) > static_cast<std::uint64_t>(L::max()))
      return YamlFail(err, "number " + n.Scalar() + " out of range");
  }
  out = static_cast<T>(x);
  return true;
}

// Replaces the old contents. Each element is appended first and read in place, so after a failure
// out still holds the elements read so far and the failing one. The index joins the error path, as
// in "ports: [2]: expected an integer".
template <class T>
bool ReadYamlSeq(const YAML::Node& n, T& out, std::string& err) {
  if (!n.IsSequence()) return YamlFail(err, "expected a sequence");
  out.clear();
  size_t i = 0;
  for (const auto& e : n) {
    out.emplace_back();
    if (!ReadYamlValue(e, out.back(), err)) {
      err = "[" + std::to_string(i) + "]: " + err;
      return false;
    }
    ++i;
  }
  return true;
}

// Builds the table once per record type, on first use, and shares it afterwards. Each entry's read
// function is a captureless lambda that casts the void pointer back to the member type M, so the
// pointer passed in must address a member of exactly that type.
template <class T>
const std::vector<Leaf<YamlReadFn>>& YamlLeaves() {
  static const std::vector<Leaf<YamlReadFn>> leaves =
      BuildLeaves<T, YamlReadFn>(Format::kYaml, []<class M>(std::type_identity<M>) -> YamlReadFn {
        return [](void* m, const YAML::Node& n, std::string& err) {
          return ReadYamlValue(n, *static_cast<M*>(m), err);
        };
      });
  return leaves;
}

}  // namespace detail

// Picks the form at compile time, and the first matching branch wins. A codec comes first and so
// overrides the built-in forms; bool must come before the integral branch, which would otherwise
// write true as 1.
template <class T>
void WriteYamlValue(YAML::Emitter& e, const T& v) {
  if constexpr (HasValueCodecYaml<T>) {
    YamlCodec<T>::WriteYaml(e, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    e << (v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    WriteYamlValue(e, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    // Going through std::to_string keeps one-byte integers numeric: an int8_t of 65 is written as
    // 65, not as the character A.
    e << std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteYamlDouble(e, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    WriteYamlString(e, std::string_view(v));
  } else if constexpr (std::is_same_v<T, ObjectId>) {
    e << v.Hex();
  } else if constexpr (std::is_same_v<T, DateTime>) {
    auto text = v.Rfc3339();
    e << (text ? *text : std::string());
  } else if constexpr (IsOptional<T>::value) {
    if (!v)
      e << YAML::Null;
    else
      WriteYamlValue(e, *v);
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if (IsNullValue(v)) {
      e << YAML::Null;
    } else if (v.empty()) {
      // Flow applies to this one sequence only; later collections keep the emitter's own style.
      e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    } else {
      e << YAML::BeginSeq;
      for (const auto& x : v) WriteYamlValue(e, x);
      e << YAML::EndSeq;
    }
  } else if constexpr (IsMapType<T>::value) {
    if (IsNullValue(v)) {
      e << YAML::Null;
    } else if (v.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      e << YAML::BeginMap;
      for (const auto& [k, x] : v) {
        // Map keys are data, unlike the fixed keys of a record, so they get the same quoting as
        // string values: a key of yes is written in quotes.
        e << YAML::Key;
        WriteYamlString(e, k);
        e << YAML::Value;
        WriteYamlValue(e, x);
      }
      e << YAML::EndMap;
    }
  } else if constexpr (std::is_same_v<T, RawJson>) {
    // The JSON text is written as one YAML string, not expanded into YAML structure, and the
    // reader accordingly accepts only a scalar.
    if (v.bytes.empty())
      e << YAML::Null;
    else
      WriteYamlString(e, v.bytes);
  } else if constexpr (Record<T>) {
    e << YAML::BeginMap;
    detail::WriteYamlRecordFields(e, v);
    e << YAML::EndMap;
  } else {
    static_assert(sizeof(T) == 0, "type has no YAML form");
  }
}

template <class T>
bool ReadYamlValue(const YAML::Node& n, T& out, std::string& err) {
  // Handled before the type dispatch, so a codec's ReadYaml is not called for null. Optionals,
  // vectors and maps are emptied, and types with a Reset method are reset; a plain number, bool or
  // string keeps the value it already had.
  if (!n.IsDefined() || n.IsNull()) {
    if constexpr (IsOptional<T>::value) out.reset();
    if constexpr (IsVector<T>::value || IsMapType<T>::value) out.clear();
    if constexpr (requires { out.Reset(); }) out.Reset();
    return true;
  }
  if constexpr (HasValueCodecYaml<T>) {
    return YamlCodec<T>::ReadYaml(n, out, err);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!n.IsScalar() || !ParseYamlBool(n.Scalar(), out))
      return detail::YamlFail(err, "expected a boolean");
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    // Only the underlying integer's range is checked, so a number that matches no enumerator is
    // still stored.
    std::underlying_type_t<T> raw{};
    if (!detail::ReadYamlInteger(n, raw, err)) return false;
    out = static_cast<T>(raw);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::ReadYamlInteger(n, out, err);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (!n.IsScalar() || !ParseYamlDouble(n.Scalar(), d))
      return detail::YamlFail(err, "expected a number");
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!n.IsScalar()) return detail::YamlFail(err, "expected a string");
    out = n.Scalar();
    return true;
  } else if constexpr (std::is_same_v<T, ObjectId>) {
    if (!n.IsScalar()) return detail::YamlFail(err, "expected an ObjectID");
    auto id = ObjectId::FromHex(n.Scalar());
    if (!id) return detail::YamlFail(err, id.error().message());
    out = *id;
    return true;
  } else if constexpr (std::is_same_v<T, DateTime>) {
    if (!n.IsScalar()) return detail::YamlFail(err, "expected a date-time");
    auto t = DateTime::ParseRfc3339(n.Scalar());
    if (!t) return detail::YamlFail(err, t.error().message());
    out = *t;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    // An optional that already holds a value is read into, not replaced, so for a record the
    // members whose keys are missing keep their values.
    if (!out) out.emplace();
    return ReadYamlValue(n, *out, err);
  } else if constexpr (IsList<T>::value) {
    // Marking the list as set before reading keeps an empty sequence distinct from null, which
    // takes the early return above.
    out.MarkSet();
    return detail::ReadYamlSeq(n, out, err);
  } else if constexpr (IsVector<T>::value) {
    return detail::ReadYamlSeq(n, out, err);
  } else if constexpr (IsMapType<T>::value) {
    if (!n.IsMap()) return detail::YamlFail(err, "expected a mapping");
    out.clear();
    if constexpr (requires { out.MarkSet(); }) out.MarkSet();
    for (const auto& kv : n) {
      const std::string k = kv.first.Scalar();
      if (!ReadYamlValue(kv.second, out[k], err)) {
        err = k + ": " + err;
        return false;
      }
    }
    return true;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (!n.IsScalar()) return detail::YamlFail(err, "expected a string");
    out.bytes = n.Scalar();
    return true;
  } else if constexpr (Record<T>) {
    return ReadYamlFields(n, out, err);
  } else {
    static_assert(sizeof(T) == 0, "type has no YAML form");
    return false;
  }
}

// Walks the keys present in the input, looks each one up in the leaf table and reads straight into
// the member at its byte offset from the start of the record. Members whose keys are missing are
// not touched, so out must be initialised beforehand. A failure stops the walk, leaving the
// members read earlier already changed.
template <Record T>
bool ReadYamlFields(const YAML::Node& n, T& out, std::string& err) {
  if (!n.IsDefined() || n.IsNull()) return true;
  if (!n.IsMap()) return detail::YamlFail(err, "expected a mapping");
  const auto& leaves = detail::YamlLeaves<T>();
  char* base = reinterpret_cast<char*>(std::addressof(out));
  for (const auto& kv : n) {
    // A sequence or mapping used as a key cannot match a field name, so it is passed over like an
    // unknown key.
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    for (const auto& leaf : leaves) {
      if (leaf.key != key) continue;
      if (!leaf.read(base + leaf.offset, kv.second, err)) {
        err = key + ": " + err;
        return false;
      }
      break;
    }
  }
  return true;
}

// Writes the record as one YAML value (a block mapping) into a configured emitter.
template <class T>
Result<void> EmitYaml(YAML::Emitter& e, const T& value) {
  // Errors arrive in two ways: codecs and yaml-cpp may throw, while the emitter records misuse in
  // its own state, which is checked after the write. Both become a failed Result.
  try {
    WriteYamlValue(e, value);
  } catch (const std::exception& ex) {
    return Fail(std::string("yaml: ") + ex.what());
  }
  if (!e.good()) return Fail("yaml: " + e.GetLastError());
  return Ok();
}

// Block style with the given indentation, nulls as "null", no document markers.
template <class T>
Result<std::string> ToYaml(const T& value, int indent = 2) {
  YAML::Emitter e;
  e.SetIndent(indent);
  e.SetNullFormat(YAML::LowerNull);
  auto r = EmitYaml(e, value);
  if (!r) return std::unexpected(std::move(r.error()));
  std::string out = e.c_str();
  // The emitter does not end its text with a line break, so one is added here.
  out.push_back('\n');
  return out;
}

// Starts from a value-initialised T, so keys missing from the input leave the type's defaults. The
// partly filled value is dropped on failure, and exceptions raised while reading become the same
// kind of error as bad input.
template <class T>
Result<T> FromYamlNode(const YAML::Node& n) {
  T out{};
  std::string err;
  try {
    if (!ReadYamlValue(n, out, err)) return Fail("yaml: " + err, ErrorKind::kInvalidInput);
  } catch (const std::exception& ex) {
    return Fail(std::string("yaml: ") + ex.what(), ErrorKind::kInvalidInput);
  }
  return out;
}

// Parsing has its own try block because YAML::Load throws on malformed text. Empty text loads as a
// null node, which counts as absent, so the result is a default T and not an error.
template <class T>
Result<T> FromYaml(std::string_view text) {
  YAML::Node n;
  try {
    n = YAML::Load(std::string(text));
  } catch (const std::exception& ex) {
    return Fail(std::string("yaml: ") + ex.what(), ErrorKind::kInvalidInput);
  }
  return FromYamlNode<T>(n);
}

}  // namespace platform::record
