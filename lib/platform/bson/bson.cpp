/*
 * Wraps libbson for reading and writing documents. Reading goes from a View over borrowed bytes to
 * an Element placed on one key and then to a typed value; strings, binaries and nested views still
 * point into those bytes, which must outlive them. Writing goes through Builder, which stacks the
 * open children, skips further appends once an error is recorded and reports it from Build.
 * Document owns a bson_t, and Value keeps a single element alive inside a small Document of its
 * own.
 */
#include "lib/platform/bson/bson.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace platform::bson {
namespace {

// Static storage lets a default View and the BsonRef fallback point here without an owner.
const std::uint8_t kEmptyDocument[5] = {5, 0, 0, 0, 0};

// Takes over the text allocated by libbson, which has to be released with bson_free.
std::string TakeJson(char* json) {
  if (json == nullptr) return {};  // only for bytes that are not valid BSON
  std::string out(json);
  bson_free(json);
  return out;
}

}  // namespace

// The return after the switch serves type numbers outside the enumeration, since Element casts
// whatever number it reads.
std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kEod:
      return "end";
    case Type::kDouble:
      return "double";
    case Type::kString:
      return "string";
    case Type::kDocument:
      return "document";
    case Type::kArray:
      return "array";
    case Type::kBinary:
      return "binary";
    case Type::kUndefined:
      return "undefined";
    case Type::kObjectId:
      return "objectId";
    case Type::kBool:
      return "bool";
    case Type::kDateTime:
      return "dateTime";
    case Type::kNull:
      return "null";
    case Type::kRegex:
      return "regex";
    case Type::kDbPointer:
      return "dbPointer";
    case Type::kJavascript:
      return "javascript";
    case Type::kSymbol:
      return "symbol";
    case Type::kJavascriptWithScope:
      return "javascriptWithScope";
    case Type::kInt32:
      return "int32";
    case Type::kTimestamp:
      return "timestamp";
    case Type::kInt64:
      return "int64";
    case Type::kDecimal128:
      return "decimal128";
    case Type::kMaxKey:
      return "maxKey";
    case Type::kMinKey:
      return "minKey";
  }
  return "unknown";
}

bson_oid_t ToBsonOid(const ObjectId& id) {
  bson_oid_t oid;
  std::memcpy(oid.bytes, id.data(), 12);
  return oid;
}

ObjectId FromBsonOid(const bson_oid_t& oid) {
  ObjectId::Bytes b;
  std::memcpy(b.data(), oid.bytes, 12);
  return ObjectId(b);
}

// ---- Element ----

std::string_view Element::key() const { return bson_iter_key(&iter_); }

// The plain cast needs Type's enumerators to equal libbson's type numbers.
Type Element::type() const { return static_cast<Type>(bson_iter_type(&iter_)); }

// Asking for an int32 where "age" is a string gives: bson: "age" is string, not int32.
Error Element::WrongType(std::string_view wanted) const {
  return Error(fmt::format("bson: \"{}\" is {}, not {}", key(), TypeName(type()), wanted),
               ErrorKind::kInvalidInput);
}

// The type is checked first because libbson returns no text for other types. The explicit length
// keeps NUL bytes inside the string.
Result<std::string_view> Element::AsString() const {
  if (type() != Type::kString) return Fail(WrongType("string"));
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&iter_, &len);
  return std::string_view(s, len);
}

// The As methods want the exact type: an int64 holding 5 is refused here, while ToInt64 takes
// either width.
Result<std::int32_t> Element::AsInt32() const {
  if (type() != Type::kInt32) return Fail(WrongType("int32"));
  return bson_iter_int32(&iter_);
}

Result<std::int64_t> Element::AsInt64() const {
  if (type() != Type::kInt64) return Fail(WrongType("int64"));
  return bson_iter_int64(&iter_);
}

Result<double> Element::AsDouble() const {
  if (type() != Type::kDouble) return Fail(WrongType("double"));
  return bson_iter_double(&iter_);
}

Result<bool> Element::AsBool() const {
  if (type() != Type::kBool) return Fail(WrongType("bool"));
  return bson_iter_bool(&iter_);
}

// The id is copied out, so unlike a string it may outlive the document's bytes.
Result<ObjectId> Element::AsObjectId() const {
  if (type() != Type::kObjectId) return Fail(WrongType("objectId"));
  return FromBsonOid(*bson_iter_oid(&iter_));
}

Result<DateTime> Element::AsDateTime() const {
  if (type() != Type::kDateTime) return Fail(WrongType("dateTime"));
  std::int64_t ms = bson_iter_date_time(&iter_);
  // BSON dates span far more than system_clock's nanosecond range; refuse instead of overflowing.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(DateTime::duration::max()).count();
  // With nanosecond ticks the limit is 9,223,372,036,854 ms, about 292 years on either side of
  // 1970.
  if (ms > kLimit || ms < -kLimit)
    return Fail(fmt::format("bson: \"{}\" date-time {} ms is out of range", key(), ms),
                ErrorKind::kInvalidInput);
  return DateTime(std::chrono::duration_cast<DateTime::duration>(std::chrono::milliseconds(ms)));
}

// Nothing is copied or validated here: the nested View borrows its range from the outer bytes.
Result<View> Element::AsDocument() const {
  if (type() != Type::kDocument) return Fail(WrongType("document"));
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&iter_, &len, &data);
  return View(data, len);
}

Result<View> Element::AsArray() const {
  if (type() != Type::kArray) return Fail(WrongType("array"));
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_array(&iter_, &len, &data);
  return View(data, len);
}

Result<Binary> Element::AsBinary() const {
  if (type() != Type::kBinary) return Fail(WrongType("binary"));
  bson_subtype_t subtype;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&iter_, &subtype, &len, &data);
  return Binary{std::span<const std::uint8_t>(data, len), static_cast<std::uint8_t>(subtype)};
}

// Accepts any numeric type that holds a whole number: a double of 3.0 gives 3, while 3.5 is an
// error. Decimal128 is refused as a wrong type.
Result<std::int64_t> Element::ToInt64() const {
  switch (type()) {
    case Type::kInt32:
      return bson_iter_int32(&iter_);
    case Type::kInt64:
      return bson_iter_int64(&iter_);
    case Type::kDouble: {
      double d = bson_iter_double(&iter_);
      // 2^63 is exactly representable; anything at or above it does not fit.
      constexpr double kTwo63 = 9223372036854775808.0;
      // The lower bound is inclusive because -2^63 fits in an int64. The tests come before the
      // cast, which is undefined for NaN, infinities and values out of range.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo63)
        return static_cast<std::int64_t>(d);
      return Fail(fmt::format("bson: \"{}\" holds {}, not an integer", key(), d),
                  ErrorKind::kInvalidInput);
    }
    default:
      return Fail(WrongType("an integer"));
  }
}

Result<double> Element::ToDouble() const {
  switch (type()) {
    case Type::kInt32:
      return bson_iter_int32(&iter_);
    case Type::kInt64:
      // Beyond 2^53 not every integer has a double, so large values may be rounded.
      return static_cast<double>(bson_iter_int64(&iter_));
    case Type::kDouble:
      return bson_iter_double(&iter_);
    default:
      return Fail(WrongType("a number"));
  }
}

// ---- View ----

View::View() : data_(kEmptyDocument), size_(sizeof kEmptyDocument) {}

View::Iterator::Iterator(const View& v) {
  // Bytes that libbson cannot frame and an empty document both start out done, so a loop over
  // either runs zero times.
  done_ = !(bson_iter_init_from_data(&iter_, v.data_, v.size_) && bson_iter_next(&iter_));
}

View::Iterator& View::Iterator::operator++() {
  // libbson answers false at the end and also on a corrupt element, so the loop stops the same way
  // for both.
  done_ = !bson_iter_next(&iter_);
  return *this;
}

// Scans from the front, so the first of several equal keys wins. Unframed bytes give the same
// nullopt as an absent key.
std::optional<Element> View::Find(std::string_view key) const {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data_, size_)) return std::nullopt;
  // The length is passed along because a string_view need not end in a NUL.
  if (!bson_iter_find_w_len(&it, key.data(), static_cast<int>(key.size()))) return std::nullopt;
  return Element(it);
}

// Each dot steps into a nested document or array, with array positions as keys: "a.0.b" reads b in
// the first entry of a.
std::optional<Element> View::FindPath(std::string_view dotted) const {
  bson_iter_t it, found;
  if (!bson_iter_init_from_data(&it, data_, size_)) return std::nullopt;
  // libbson wants a NUL-terminated path, hence the copy.
  std::string path(dotted);
  if (!bson_iter_find_descendant(&it, path.c_str(), &found)) return std::nullopt;
  return Element(found);
}

// Turns absence into a kNotFound error that names the key, for callers to whom a missing key is a
// failure.
Result<Element> View::Get(std::string_view key) const {
  if (auto e = Find(key)) return *e;
  return Fail(fmt::format("bson: no key \"{}\"", key), ErrorKind::kNotFound);
}

Result<Element> View::GetPath(std::string_view dotted) const {
  if (auto e = FindPath(dotted)) return *e;
  return Fail(fmt::format("bson: no key \"{}\"", dotted), ErrorKind::kNotFound);
}

// Validates while copying, and malformed bytes give an empty Document instead of an error. Callers
// that must tell the two apart use FromBytes.
Document View::Copy() const {
  auto doc = Document::FromBytes(data_, size_);
  return doc ? std::move(*doc) : Document();
}

// Relaxed output writes ordinary numbers plainly, where the canonical form wraps them to keep
// their type, as in {"$numberInt":"5"}.
std::string View::ToRelaxedJson() const {
  BsonRef b(*this);
  return TakeJson(bson_as_relaxed_extended_json(b.get(), nullptr));
}

std::string View::ToCanonicalJson() const {
  BsonRef b(*this);
  return TakeJson(bson_as_canonical_extended_json(b.get(), nullptr));
}

BsonRef::BsonRef(const View& view) {
  // Only borrows the view's bytes, so they must outlive this object. If the framing is bad, the
  // empty document takes their place and get() still has a usable bson_t.
  if (!bson_init_static(&bson_, view.data(), view.size()))
    bson_init_static(&bson_, kEmptyDocument, sizeof kEmptyDocument);
}

// ---- Document ----

Document::Document() : doc_(bson_new()) {}
Document::~Document() { bson_destroy(doc_); }
Document::Document(const Document& other) : doc_(bson_copy(other.doc_)) {}
Document& Document::operator=(const Document& other) {
  if (this != &other) {
    // The copy is made before the old document is destroyed, and doc_ then takes it over.
    bson_t* copy = bson_copy(other.doc_);
    bson_destroy(doc_);
    doc_ = copy;
  }
  return *this;
}
// A moved-from Document is an empty one, so every member stays usable.
Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, bson_new())) {}
Document& Document::operator=(Document&& other) noexcept {
  // The old bson_t passes to the other object, whose destructor frees it.
  std::swap(doc_, other.doc_);
  return *this;
}

// Works in two stages: bson_new_from_data copies the bytes and checks the outer framing, then
// validation walks the elements. Until the final return no Document owns the copy, so the failure
// path destroys it by hand.
Result<Document> Document::FromBytes(const std::uint8_t* data, std::size_t size) {
  bson_t* doc = bson_new_from_data(data, size);
  if (doc == nullptr) return Fail("bson: malformed document", ErrorKind::kInvalidInput);
  bson_error_t err{};
  if (!bson_validate_with_error(doc, BSON_VALIDATE_NONE, &err)) {
    bson_destroy(doc);
    return Fail(fmt::format("bson: malformed document: {}", err.message), ErrorKind::kInvalidInput);
  }
  return Document(doc);
}

// Reads extended JSON, so a member such as {"$oid": ...} becomes a typed value and not a nested
// document.
Result<Document> Document::FromJson(std::string_view json) {
  bson_error_t err{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &err);
  if (doc == nullptr)
    return Fail(fmt::format("bson: invalid JSON: {}", err.message), ErrorKind::kInvalidInput);
  return Document(doc);
}

// Checks the outer framing only, not the elements, which makes it cheaper than Copy; a bad frame
// gives an empty Document.
Document Document::CopyFramed(const View& view) {
  bson_t* doc = bson_new_from_data(view.data(), view.size());
  return doc != nullptr ? Document(doc) : Document();
}

// Consumes src, which the caller must not use or destroy afterwards. The copy is a heap bson_t
// that ~Document can free.
Document Document::Steal(bson_t* src) {
  Document d(bson_copy(src));
  bson_destroy(src);
  return d;
}

// Compares the encoded bytes, so key order counts and an int32 5 differs from an int64 5.
bool Document::operator==(const Document& o) const { return bson_equal(doc_, o.doc_); }

// ---- Value ----

Value::Value() { bson_append_null(holder_.mutable_bson(), "v", 1); }

Value Value::Of(const Element& element) {
  Value v;
  // The constructor has already stored a null under "v". Without a fresh holder that null would
  // stay first, and element() would return it.
  v.holder_ = Document();
  bson_append_iter(v.holder_.mutable_bson(), "v", 1, &element.iter());
  return v;
}

Value Value::Of(const ObjectId& id) {
  Value v;
  v.holder_ = Document();
  bson_oid_t oid = ToBsonOid(id);
  bson_append_oid(v.holder_.mutable_bson(), "v", 1, &oid);
  return v;
}

// Reads the holder's first element. The result points into holder_, so it is valid only while this
// Value lives unchanged.
Element Value::element() const { return *holder_.view().begin(); }

// ---- Builder ----

struct Builder::Frame {
  // An open child is linked to its parent's bson_t, so its address must not change. Frames are
  // held by unique_ptr and stay put when frames_ grows.
  bson_t child;
  bool array = false;
  // The next position in an array; UINT32_MAX instead marks a detached frame, which End discards.
  std::uint32_t index = 0;
};

Builder::Builder() = default;
Builder::~Builder() {
  // libbson needs every open child closed before the parent is freed.
  while (!frames_.empty()) End();
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&& other) noexcept {
  if (this != &other) {
    while (!frames_.empty()) End();
    // Our own children were closed first, as they write into the root being replaced. Only the
    // root's pointer moves, so the other builder's open children still refer to the right parent.
    root_ = std::exchange(other.root_, Document());
    root_is_array_ = other.root_is_array_;
    root_index_ = other.root_index_;
    frames_ = std::move(other.frames_);
    other.frames_.clear();
    error_ = std::exchange(other.error_, std::nullopt);
  }
  return *this;
}

Builder Builder::Array() {
  Builder b;
  b.root_is_array_ = true;
  return b;
}

// Appends must go to the innermost open child, because a libbson parent may not be written while a
// child is open.
bson_t* Builder::Top() { return frames_.empty() ? root_.mutable_bson() : &frames_.back()->child; }

// Settles the key for the next value and advances the array position. In an array the keys are
// made here, "0" then "1", and a given key is an error; in a document a missing key is one.
bool Builder::NextKey(std::optional<std::string_view> key, std::string& out) {
  bool in_array = frames_.empty() ? root_is_array_ : frames_.back()->array;
  if (in_array) {
    if (key) {
      error_ = Error(fmt::format("bson: key \"{}\" given inside an array", *key),
                     ErrorKind::kInvalidInput);
      return false;
    }
    std::uint32_t& index = frames_.empty() ? root_index_ : frames_.back()->index;
    out = std::to_string(index++);
    return true;
  }
  if (!key) {
    error_ = Error("bson: a value without a key outside an array", ErrorKind::kInvalidInput);
    return false;
  }
  // BSON stores keys as NUL-terminated text, so a NUL inside would cut the key short.
  if (key->find('\0') != std::string_view::npos) {
    error_ = Error("bson: a key holds a NUL byte", ErrorKind::kInvalidInput);
    return false;
  }
  out.assign(*key);
  return true;
}

// The common path of the appenders. Once an error is recorded, calls do nothing, so a chain needs
// no check before Build. The callback returns false when libbson or a size check refuses the
// value.
template <class F>
Builder& Builder::Add(std::optional<std::string_view> key, F&& append) {
  if (error_) return *this;
  std::string k;
  if (!NextKey(key, k)) return *this;
  if (!append(Top(), k.c_str(), static_cast<int>(k.size())))
    error_ = Error(fmt::format("bson: cannot append \"{}\"", k), ErrorKind::kInvalidInput);
  return *this;
}

Builder& Builder::Begin(std::optional<std::string_view> key, bool array) {
  std::string k;
  if (error_ || !NextKey(key, k)) {
    // Keep Begin/End balanced even after a failure; the failure itself is already recorded.
    auto f = std::make_unique<Frame>();
    f->array = array;
    // Gives the detached frame a valid document of its own, which End can later destroy.
    bson_init(&f->child);
    frames_.push_back(std::move(f));
    frames_.back()->index = UINT32_MAX;  // marks a frame that is not attached to its parent
    return *this;
  }
  auto f = std::make_unique<Frame>();
  f->array = array;
  // Top() must still name the parent here, so the new frame is pushed only afterwards.
  bool ok =
      array ? bson_append_array_begin(Top(), k.c_str(), static_cast<int>(k.size()), &f->child)
            : bson_append_document_begin(Top(), k.c_str(), static_cast<int>(k.size()), &f->child);
  if (!ok) {
    error_ = Error(fmt::format("bson: cannot append \"{}\"", k), ErrorKind::kInvalidInput);
    bson_init(&f->child);
    f->index = UINT32_MAX;
  }
  frames_.push_back(std::move(f));
  return *this;
}

// Text that already starts with "bson: " is kept, so the prefix is not doubled. Otherwise the key
// is added: "price" and "too big" give "bson: price: too big". An error recorded earlier is
// replaced.
void Builder::WriteFailed(std::string_view key, std::string text) {
  if (text.starts_with("bson: ")) {
    error_ = Error(std::move(text), ErrorKind::kInvalidInput);
  } else {
    error_ = Error(fmt::format("bson: {}: {}", key, text), ErrorKind::kInvalidInput);
  }
}

Builder& Builder::End() {
  if (frames_.empty()) {
    if (!error_) error_ = Error("bson: End without Begin", ErrorKind::kInvalidInput);
    return *this;
  }
  std::unique_ptr<Frame> f = std::move(frames_.back());
  // Popped before Top() is called below, so that Top() yields the parent the child is closed into.
  frames_.pop_back();
  if (f->index == UINT32_MAX) {
    bson_destroy(&f->child);
    return *this;
  }
  if (f->array)
    bson_append_array_end(Top(), &f->child);
  else
    bson_append_document_end(Top(), &f->child);
  return *this;
}

Result<Document> Builder::Build() {
  // Checked before the loop below closes the open frames, which would hide the missing End.
  if (!error_ && !frames_.empty())
    error_ = Error(fmt::format("bson: {} unclosed document(s)", frames_.size()),
                   ErrorKind::kInvalidInput);
  while (!frames_.empty()) End();
  // Success and failure both leave the builder empty and ready for reuse; an array builder stays
  // one and counts from "0" again.
  root_index_ = 0;
  if (error_) {
    Error e = std::move(*error_);
    error_.reset();
    root_ = Document();
    return Fail(std::move(e));
  }
  return std::exchange(root_, Document());
}

// Defines two overloads for each name: one with a key and one without, for use inside arrays. Call
// sees b, k, n and value and must yield a bool; a comma in it outside parentheses would split the
// macro argument.
#define LOMVIRA_BSON_APPENDERS(Name, Param, Call)                                    \
  Builder& Builder::Name(std::string_view key, Param value) {                        \
    return Add(key, [&](bson_t* b, const char* k, int n) { return Call; });          \
  }                                                                                  \
  Builder& Builder::Name(Param value) {                                              \
    return Add(std::nullopt, [&](bson_t* b, const char* k, int n) { return Call; }); \
  }

// libbson takes lengths as int and reads a negative one as "up to the NUL"; refuse sizes that
// would wrap (no stored document can hold them anyway: the server's limit is 16 MiB).
constexpr std::size_t kMaxValueSize = std::numeric_limits<std::int32_t>::max() / 2;

// The size test comes first, so an oversized string fails before its length is narrowed to int.
LOMVIRA_BSON_APPENDERS(AppendString, std::string_view,
                       value.size() <= kMaxValueSize &&
                           bson_append_utf8(b, k, n, value.data(), static_cast<int>(value.size())))
LOMVIRA_BSON_APPENDERS(AppendInt32, std::int32_t, bson_append_int32(b, k, n, value))
LOMVIRA_BSON_APPENDERS(AppendInt64, std::int64_t, bson_append_int64(b, k, n, value))
LOMVIRA_BSON_APPENDERS(AppendDouble, double, bson_append_double(b, k, n, value))
LOMVIRA_BSON_APPENDERS(AppendBool, bool, bson_append_bool(b, k, n, value))
LOMVIRA_BSON_APPENDERS(AppendObjectId, const ObjectId&, [&] {
  bson_oid_t oid = ToBsonOid(value);
  return bson_append_oid(b, k, n, &oid);
}())
LOMVIRA_BSON_APPENDERS(
    AppendDateTime, DateTime,
    bson_append_date_time(
        b, k, n, std::chrono::floor<std::chrono::milliseconds>(value.time_since_epoch()).count()))
LOMVIRA_BSON_APPENDERS(AppendDocument, const View&, [&] {
  // The reference needs to live only for this call, since libbson copies the bytes into the
  // parent. A view with bad framing is appended as an empty document.
  BsonRef ref(value);
  return bson_append_document(b, k, n, ref.get());
}())
LOMVIRA_BSON_APPENDERS(AppendArray, const View&, [&] {
  // The view's keys are copied as they stand and not renumbered, so they should already be "0",
  // "1" and so on.
  BsonRef ref(value);
  return bson_append_array(b, k, n, ref.get());
}())
LOMVIRA_BSON_APPENDERS(AppendElement, const Element&, bson_append_iter(b, k, n, &value.iter()))

#undef LOMVIRA_BSON_APPENDERS

Builder& Builder::AppendNull(std::string_view key) {
  return Add(key, [](bson_t* b, const char* k, int n) { return bson_append_null(b, k, n); });
}
Builder& Builder::AppendNull() {
  return Add(std::nullopt,
             [](bson_t* b, const char* k, int n) { return bson_append_null(b, k, n); });
}

// Written out by hand because the subtype is a second argument, which the macro has no place for.
Builder& Builder::AppendBinary(std::string_view key, std::span<const std::uint8_t> bytes,
                               std::uint8_t subtype) {
  return Add(key, [&](bson_t* b, const char* k, int n) {
    return bytes.size() <= kMaxValueSize &&
           bson_append_binary(b, k, n, static_cast<bson_subtype_t>(subtype), bytes.data(),
                              static_cast<std::uint32_t>(bytes.size()));
  });
}
Builder& Builder::AppendBinary(std::span<const std::uint8_t> bytes, std::uint8_t subtype) {
  return Add(std::nullopt, [&](bson_t* b, const char* k, int n) {
    return bytes.size() <= kMaxValueSize &&
           bson_append_binary(b, k, n, static_cast<bson_subtype_t>(subtype), bytes.data(),
                              static_cast<std::uint32_t>(bytes.size()));
  });
}

Builder& Builder::BeginDocument(std::string_view key) { return Begin(key, false); }
Builder& Builder::BeginArray(std::string_view key) { return Begin(key, true); }
// The forms without a key are valid only inside an array; elsewhere NextKey records an error and
// the frame is detached.
Builder& Builder::BeginDocument() { return Begin(std::nullopt, false); }
Builder& Builder::BeginArray() { return Begin(std::nullopt, true); }

}  // namespace platform::bson
