// Field tables: how a record declares its members once for every codec (JSON, BSON, YAML).
//
//   struct Device {
//     platform::ObjectId id;
//     std::string name;
//     std::optional<std::int64_t> active_duration;
//     static constexpr auto kFields = platform::record::Fields(
//         platform::record::Field(&Device::id, "id").Bson("_id"),
//         platform::record::Field(&Device::name, "name"),
//         platform::record::Field(&Device::active_duration, "active_duration",
//                                 platform::record::kOmitEmpty));
//   };
//
// See README.md beside this file for the member types, flags and codec calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/text.h"
#include "lib/platform/record/date_time.h"

namespace platform::record {

// Field flags. "Empty" means: false, 0, "", a zero ObjectId or DateTime, an absent optional, an
// empty list or map (set or not). Records and RawJson holding bytes are never empty.
enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmptyJson = 1u << 0,
  kOmitEmptyBson = 1u << 1,
  kOmitEmptyYaml = 1u << 2,
  kOmitEmpty = kOmitEmptyJson | kOmitEmptyBson | kOmitEmptyYaml,
  kNoJson = 1u << 3,  // never written to or read from JSON
  kNoBson = 1u << 4,
  kNoYaml = 1u << 5,
};

enum class Format { kJson, kBson, kYaml };

constexpr unsigned OmitFlag(Format f) {
  return f == Format::kJson ? kOmitEmptyJson : f == Format::kBson ? kOmitEmptyBson : kOmitEmptyYaml;
}
constexpr unsigned SkipFlag(Format f) {
  return f == Format::kJson ? kNoJson : f == Format::kBson ? kNoBson : kNoYaml;
}

// One member with its keys. The BSON and YAML keys default to the JSON key.
template <class C, class M>
struct FieldDef {
  using Class = C;
  using Member = M;
  M C::*member;
  std::string_view json_key;
  std::string_view bson_key;
  std::string_view yaml_key;
  unsigned flags;

  constexpr FieldDef Bson(std::string_view key) const {
    FieldDef f = *this;
    f.bson_key = key;
    return f;
  }
  constexpr FieldDef Yaml(std::string_view key) const {
    FieldDef f = *this;
    f.yaml_key = key;
    return f;
  }
  constexpr std::string_view Key(Format f) const {
    return f == Format::kJson ? json_key : f == Format::kBson ? bson_key : yaml_key;
  }
};

// A member record whose keys are written flat at this place.
template <class C, class E>
struct EmbedDef {
  using Class = C;
  using Member = E;
  E C::*member;
  unsigned flags;  // only kNoJson/kNoBson/kNoYaml are meaningful
};

// A base class whose keys are written flat at this place.
template <class B>
struct EmbedBaseDef {
  using Member = B;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(M C::*member, std::string_view key, unsigned flags = kNoFlags) {
  return {member, key, key, key, flags};
}
template <class C, class E>
constexpr EmbedDef<C, E> Embed(E C::*member, unsigned flags = kNoFlags) {
  return {member, flags};
}
template <class B>
constexpr EmbedBaseDef<B> EmbedBase(unsigned flags = kNoFlags) {
  return {flags};
}

template <class T>
concept Record = requires {
  T::kFields;
};

template <class D>
struct IsFieldDef : std::false_type {};
template <class C, class M>
struct IsFieldDef<FieldDef<C, M>> : std::true_type {};
template <class D>
struct IsEmbedDef : std::false_type {};
template <class C, class E>
struct IsEmbedDef<EmbedDef<C, E>> : std::true_type {};
template <class B>
struct IsEmbedDef<EmbedBaseDef<B>> : std::true_type {};

// The member (or base sub-object) a descriptor names, on a record object.
template <class T, class C, class M>
constexpr M& Access(T& obj, const FieldDef<C, M>& d) {
  return obj.*(d.member);
}
template <class T, class C, class M>
constexpr const M& Access(const T& obj, const FieldDef<C, M>& d) {
  return obj.*(d.member);
}
template <class T, class C, class E>
constexpr E& Access(T& obj, const EmbedDef<C, E>& d) {
  return obj.*(d.member);
}
template <class T, class C, class E>
constexpr const E& Access(const T& obj, const EmbedDef<C, E>& d) {
  return obj.*(d.member);
}
template <class T, class B>
constexpr B& Access(T& obj, const EmbedBaseDef<B>&) {
  return static_cast<B&>(obj);
}
template <class T, class B>
constexpr const B& Access(const T& obj, const EmbedBaseDef<B>&) {
  return static_cast<const B&>(obj);
}

// A record's table: its descriptors, in order. A flat aggregate rather than a std::tuple, whose
// recursive layers and constructor overloads cost every file that includes a record header
// (several hundred tables) more compile time than all the rest of the headers.
namespace detail {
template <std::size_t I, class D>
struct FieldSlot {
  D d;
};
template <class Seq, class... D>
struct FieldSlots;
template <std::size_t... I, class... D>
struct FieldSlots<std::index_sequence<I...>, D...> : FieldSlot<I, D>... {
  template <class Fn>
  constexpr bool All(Fn& fn) const {
    return (fn(static_cast<const FieldSlot<I, D>&>(*this).d) && ...);
  }
};
}  // namespace detail

template <class... D>
struct FieldList : detail::FieldSlots<std::index_sequence_for<D...>, D...> {};

template <class... D>
constexpr FieldList<D...> Fields(D... d) {
  return FieldList<D...>{{{d}...}};
}

template <class L>
struct IsFieldList : std::false_type {};
template <class... D>
struct IsFieldList<FieldList<D...>> : std::true_type {};

// Calls fn(descriptor) for every entry of T's table, in order, while fn returns true. A table
// may also be a std::tuple of descriptors.
template <Record T, class Fn>
constexpr bool ForEachField(Fn&& fn) {
  if constexpr (IsFieldList<std::remove_cv_t<decltype(T::kFields)>>::value)
    return T::kFields.All(fn);
  else
    return std::apply([&](const auto&... d) { return (fn(d) && ...); }, T::kFields);
}

// A list that remembers whether it was ever set: a default-constructed, never-filled list is
// written as null; one constructed from values, assigned, filled or marked with SetEmpty() is
// written as an array ([] when empty). Reading null leaves it unset. Otherwise a std::vector.
template <class T>
class List : public std::vector<T> {
 public:
  using Base = std::vector<T>;
  List() = default;
  List(std::initializer_list<T> init) : Base(init), set_(true) {}
  List(const Base& v) : Base(v), set_(true) {}        // NOLINT: implicit on purpose
  List(Base&& v) : Base(std::move(v)), set_(true) {}  // NOLINT
  template <class It>
  List(It first, It last) : Base(first, last), set_(true) {}

  static List Empty() {
    List l;
    l.set_ = true;
    return l;
  }
  void SetEmpty() {
    this->clear();
    set_ = true;
  }
  void Reset() {
    this->clear();
    set_ = false;
  }
  // Null on the wire: never set and still empty.
  bool IsNull() const { return !set_ && this->empty(); }
  void MarkSet() { set_ = true; }

 private:
  bool set_ = false;
};

// A map with the same never-set semantics; keys in ascending byte order on the wire.
template <class V>
class Map : public std::map<std::string, V, std::less<>> {
 public:
  using Base = std::map<std::string, V, std::less<>>;
  Map() = default;
  Map(std::initializer_list<typename Base::value_type> init) : Base(init), set_(true) {}
  static Map Empty() {
    Map m;
    m.set_ = true;
    return m;
  }
  void Reset() {
    this->clear();
    set_ = false;
  }
  bool IsNull() const { return !set_ && this->empty(); }
  void MarkSet() { set_ = true; }

 private:
  bool set_ = false;
};

// A JSON value kept as text. Written verbatim (null when empty); the caller vouches that the
// bytes are one valid JSON value. Read from JSON as the value's compact serialisation; use
// RawMember (json.h) where the exact received bytes are needed. In BSON and YAML it is stored
// as a string holding the text.
struct RawJson {
  std::string bytes;
  bool operator==(const RawJson&) const = default;
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMapType : std::false_type {};
template <class V>
struct IsMapType<Map<V>> : std::true_type {};
template <class V, class C, class A>
struct IsMapType<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Go-style emptiness for omit-when-empty keys.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, ObjectId> || std::is_same_v<T, DateTime>) {
    return v.IsZero();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsList<T>::value || IsVector<T>::value || IsMapType<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.bytes.empty();
  } else {
    return false;
  }
}

// Written as null (when not omitted): absent optionals, never-set lists and maps, empty RawJson.
template <class T>
bool IsNullValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.IsNull(); }) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.bytes.empty();
  } else {
    return false;
  }
}

// The flattened read table of a record for one format: every leaf field (embedded records
// expanded in place) with its key and its byte offset from the start of the outer record. The
// readers look a received key up here and decode straight into the member.
template <class Fn>
struct Leaf {
  std::string_view key;
  unsigned flags;
  std::ptrdiff_t offset;
  Fn read;
};

// Finds a received key among a read table's keys: exactly first, then ASCII case-insensitively,
// the first such leaf in table order either way. Keys hash on their length and their first,
// middle and last letters (case folded), so a lookup costs one short bucket instead of a scan
// of the table.
class KeyIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  KeyIndex() = default;
  template <class Fn>
  explicit KeyIndex(const std::vector<Leaf<Fn>>& leaves) {
    size_t bits = 3;
    while ((size_t{1} << bits) < leaves.size() * 4) ++bits;
    shift_ = 32 - static_cast<unsigned>(bits);
    head_.assign(size_t{1} << bits, kEnd);
    next_.assign(leaves.size(), kEnd);
    keys_.reserve(leaves.size());
    for (const auto& l : leaves) keys_.push_back(l.key);
    // Chains hold their leaves in table order: built back to front, each at its bucket's head.
    for (size_t i = leaves.size(); i-- > 0;) {
      const size_t b = Bucket(keys_[i]);
      next_[i] = head_[b];
      head_[b] = static_cast<std::uint32_t>(i);
    }
  }

  size_t Find(std::string_view key) const {
    if (head_.empty()) return kNone;
    const std::uint32_t first = head_[Bucket(key)];
    for (std::uint32_t i = first; i != kEnd; i = next_[i])
      if (keys_[i] == key) return i;
    for (std::uint32_t i = first; i != kEnd; i = next_[i])
      if (EqualFold(keys_[i], key)) return i;
    return kNone;
  }

  // Calls fn(i) for every entry that may match `key` (those of its bucket), in table order.
  template <class Fn>
  void Candidates(std::string_view key, Fn&& fn) const {
    if (head_.empty()) return;
    for (std::uint32_t i = head_[Bucket(key)]; i != kEnd; i = next_[i]) fn(static_cast<size_t>(i));
  }

 private:
  static constexpr std::uint32_t kEnd = static_cast<std::uint32_t>(-1);
  // Keys equal but for ASCII letter case share a bucket: setting bit 5 lowers a letter, and
  // other bytes fold only to themselves.
  size_t Bucket(std::string_view k) const {
    if (k.empty()) return 0;
    const auto at = [&](size_t i) {
      return std::uint32_t(static_cast<unsigned char>(k[i]) | 0x20);
    };
    const std::uint32_t h = static_cast<std::uint32_t>(k.size()) | at(0) << 8 |
                            at(k.size() / 2) << 16 | at(k.size() - 1) << 24;
    return (h * 0x9E3779B1u) >> shift_;
  }

  std::vector<std::string_view> keys_;
  std::vector<std::uint32_t> head_;
  std::vector<std::uint32_t> next_;
  unsigned shift_ = 31;
};

namespace detail {

template <Record T, class Fn, class Make, class Keep>
void AppendLeaves(Format f, const T& obj, const char* base, std::vector<Leaf<Fn>>& out,
                  const Make& make, const Keep& keep) {
  ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if (d.flags & SkipFlag(f)) return true;
    if (!keep(d)) return true;
    const auto& m = Access(obj, d);
    const std::ptrdiff_t off = reinterpret_cast<const char*>(std::addressof(m)) - base;
    if constexpr (IsFieldDef<D>::value) {
      out.push_back(
          Leaf<Fn>{d.Key(f), d.flags, off, make(std::type_identity<typename D::Member>{})});
    } else {
      AppendLeaves<typename D::Member>(f, m, base, out, make, keep);
    }
    return true;
  });
}

struct KeepAll {
  constexpr bool operator()(const auto&) const { return true; }
};

}  // namespace detail

// make(std::type_identity<M>) returns the reader for a member of type M; keep(descriptor)
// leaves an entry (a field, or an embedded part with all its keys) out when it returns false.
template <Record T, class Fn, class Make, class Keep = detail::KeepAll>
std::vector<Leaf<Fn>> BuildLeaves(Format f, const Make& make, const Keep& keep = {}) {
  static_assert(std::is_default_constructible_v<T>, "records must be default-constructible");
  const T probe{};
  std::vector<Leaf<Fn>> out;
  detail::AppendLeaves<T, Fn>(f, probe, reinterpret_cast<const char*>(std::addressof(probe)), out,
                              make, keep);
  return out;
}

// What a derived record adds: every entry of T's table but the part its base class Base
// contributes through EmbedBase<Base>() (at any depth), and but the members listed in kSkip
// (member pointers, e.g. &SubProfile::is_paid). Base = void keeps every embedded part.
template <class Base, auto... kSkip>
struct OwnFields {
  template <class A, class B>
  static constexpr bool SameMember(A a, B b) {
    if constexpr (std::is_same_v<A, B>)
      return a == b;
    else
      return false;
  }
  template <class D>
  constexpr bool operator()(const D& d) const {
    if constexpr (std::is_same_v<D, EmbedBaseDef<Base>>)
      return false;
    else if constexpr (IsFieldDef<D>::value)
      return !(SameMember(d.member, kSkip) || ...);
    else
      return true;
  }
};

namespace detail {

// How many entries of T's table (embedded parts expanded) `pred` matches: lets a caller check
// at compile time that a base or member it names really is in the table.
template <Record T, class Pred>
constexpr int CountEntries(const Pred& pred) {
  int n = 0;
  ForEachField<T>([&](const auto& d) {
    using D = std::decay_t<decltype(d)>;
    if (pred(d)) ++n;
    if constexpr (IsEmbedDef<D>::value) n += CountEntries<typename D::Member>(pred);
    return true;
  });
  return n;
}

template <Record T, class Base, auto... kSkip>
constexpr bool NamesOwnParts() {
  constexpr bool base_found =
      std::is_void_v<Base> ||
      CountEntries<T>([](const auto& d) {
        return std::is_same_v<std::decay_t<decltype(d)>, EmbedBaseDef<Base>>;
      }) > 0;
  constexpr bool skips_found =
      (... && (CountEntries<T>([](const auto& d) {
                 if constexpr (IsFieldDef<std::decay_t<decltype(d)>>::value)
                   return OwnFields<void>::SameMember(d.member, kSkip);
                 else
                   return false;
               }) > 0));
  return base_found && skips_found;
}

}  // namespace detail

}  // namespace platform::record
