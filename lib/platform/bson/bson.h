// The system's one BSON layer, under the record codec and the MongoDB client alike: an owning
// Document, a Builder that keeps every value's BSON type exactly as asked (an int64 stays an
// int64 even when it is small), a non-owning View/Element reader whose typed getters fail
// instead of guessing, and extended JSON for tests and logs. Stored records are written into a
// Builder by the record codec (lib/platform/record/bson.h), through AppendWith.
#pragma once

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"

namespace platform::bson {

// BSON date-times hold milliseconds since the Unix epoch; finer parts are dropped on write.
using DateTime = std::chrono::system_clock::time_point;

enum class Type : std::uint8_t {
  kEod = 0x00,
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDbPointer = 0x0C,
  kJavascript = 0x0D,
  kSymbol = 0x0E,
  kJavascriptWithScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMaxKey = 0x7F,
  kMinKey = 0xFF,
};

// "string", "int64", "objectId", ... as used in error texts.
std::string_view TypeName(Type type);

bson_oid_t ToBsonOid(const ObjectId& id);
ObjectId FromBsonOid(const bson_oid_t& oid);

struct Binary {
  std::span<const std::uint8_t> bytes;
  std::uint8_t subtype = 0;
};

class Document;
class View;

// One key and value inside a document or array; valid while the bytes it points into live.
class Element {
 public:
  explicit Element(const bson_iter_t& iter) : iter_(iter) {}

  std::string_view key() const;
  Type type() const;
  bool IsNull() const { return type() == Type::kNull; }

  // Exact getters: a value of any other BSON type is a kInvalidInput error naming both types.
  Result<std::string_view> AsString() const;
  Result<std::int32_t> AsInt32() const;
  Result<std::int64_t> AsInt64() const;
  Result<double> AsDouble() const;
  Result<bool> AsBool() const;
  Result<ObjectId> AsObjectId() const;
  Result<DateTime> AsDateTime() const;
  Result<View> AsDocument() const;
  Result<View> AsArray() const;
  Result<Binary> AsBinary() const;

  // Converting getters for numbers whose stored width is not ours to choose (a server-side
  // $sum gives int32 for small totals): int32 and int64 widen; a double converts only when it
  // holds an integer within range.
  Result<std::int64_t> ToInt64() const;
  // Any of int32, int64 or double.
  Result<double> ToDouble() const;

  const bson_iter_t& iter() const { return iter_; }

 private:
  Error WrongType(std::string_view wanted) const;
  bson_iter_t iter_;
};

// A read-only window on BSON bytes owned elsewhere (a Document, a cursor's current batch).
class View {
 public:
  View();  // the empty document
  View(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit View(const bson_t* doc) : data_(bson_get_data(doc)), size_(doc->len) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ <= 5; }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Element;

    Iterator() = default;
    Element operator*() const { return Element(iter_); }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const Iterator& o) const { return done_ == o.done_; }

   private:
    friend class View;
    explicit Iterator(const View& v);
    bson_iter_t iter_{};
    bool done_ = true;
  };
  Iterator begin() const { return Iterator(*this); }
  Iterator end() const { return Iterator(); }

  std::optional<Element> Find(std::string_view key) const;
  // "a.b.c" descends through sub-documents and arrays ("devices.0.id").
  std::optional<Element> FindPath(std::string_view dotted) const;
  // As Find/FindPath, with a kNotFound error naming the key when it is missing.
  Result<Element> Get(std::string_view key) const;
  Result<Element> GetPath(std::string_view dotted) const;

  Document Copy() const;
  std::string ToRelaxedJson() const;
  std::string ToCanonicalJson() const;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// A bson_t over a View's bytes for libbson/libmongoc calls, valid while the bytes live. It must
// stay where it was built: libbson's static bson_t points into itself, so copies would dangle.
class BsonRef {
 public:
  explicit BsonRef(const View& view);
  BsonRef(const BsonRef&) = delete;
  BsonRef& operator=(const BsonRef&) = delete;
  const bson_t* get() const { return &bson_; }

 private:
  bson_t bson_;
};

// Owns one BSON document (a heap bson_t). Copies are deep.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;

  // Copies and validates the bytes; malformed BSON is kInvalidInput.
  static Result<Document> FromBytes(const std::uint8_t* data, std::size_t size);
  // Relaxed or canonical extended JSON.
  static Result<Document> FromJson(std::string_view json);
  // Takes over a bson_t that libbson/libmongoc filled in place (a reply, a stack document):
  // the contents move into the Document and `src` is destroyed.
  static Document Steal(bson_t* src);
  // Copies a document the driver has already framed (a cursor's current document) without
  // walking it again: a reader on the hot path pays for one memcpy, not a full validation of a
  // document that came from the server. Bytes that do not frame as BSON give the empty document,
  // as View::Copy does.
  static Document CopyFramed(const View& view);

  View view() const { return View(doc_); }
  operator View() const { return view(); }  // NOLINT: a Document is usable wherever a View is
  const bson_t* bson() const { return doc_; }
  bson_t* mutable_bson() { return doc_; }
  bool empty() const { return doc_->len <= 5; }

  std::string ToRelaxedJson() const { return view().ToRelaxedJson(); }
  std::string ToCanonicalJson() const { return view().ToCanonicalJson(); }

  bool operator==(const Document& o) const;

 private:
  explicit Document(bson_t* owned) : doc_(owned) {}
  bson_t* doc_;
};

// One owned BSON value (an inserted id, a file id), kept as a one-key document so that the
// reader's typed getters apply to it.
class Value {
 public:
  Value();  // null
  static Value Of(const Element& element);
  static Value Of(const ObjectId& id);
  Element element() const;
  Type type() const { return element().type(); }

 private:
  Document holder_;
};

// Builds a document or array in one pass. Nested documents and arrays are opened with Begin*
// and closed with End(). Array elements take no key (keys "0", "1", ... are generated);
// document fields need one. A failed append (a key holding a NUL byte, a key given inside an
// array or missing inside a document, an unbalanced End) is remembered and reported by Build(),
// so one check covers the whole document.
class Builder {
 public:
  Builder();               // a document
  static Builder Array();  // a top-level array (pipelines)
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Builder& AppendString(std::string_view key, std::string_view value);
  Builder& AppendInt32(std::string_view key, std::int32_t value);
  Builder& AppendInt64(std::string_view key, std::int64_t value);
  Builder& AppendDouble(std::string_view key, double value);
  Builder& AppendBool(std::string_view key, bool value);
  Builder& AppendNull(std::string_view key);
  Builder& AppendObjectId(std::string_view key, const ObjectId& value);
  Builder& AppendDateTime(std::string_view key, DateTime value);
  Builder& AppendDocument(std::string_view key, const View& value);
  Builder& AppendArray(std::string_view key, const View& value);
  Builder& AppendBinary(std::string_view key, std::span<const std::uint8_t> bytes,
                        std::uint8_t subtype = 0);
  Builder& AppendElement(std::string_view key, const Element& value);
  Builder& BeginDocument(std::string_view key);
  Builder& BeginArray(std::string_view key);

  // The same, as elements of the array being built.
  Builder& AppendString(std::string_view value);
  Builder& AppendInt32(std::int32_t value);
  Builder& AppendInt64(std::int64_t value);
  Builder& AppendDouble(double value);
  Builder& AppendBool(bool value);
  Builder& AppendNull();
  Builder& AppendObjectId(const ObjectId& value);
  Builder& AppendDateTime(DateTime value);
  Builder& AppendDocument(const View& value);
  Builder& AppendArray(const View& value);
  Builder& AppendBinary(std::span<const std::uint8_t> bytes, std::uint8_t subtype = 0);
  Builder& AppendElement(const Element& value);
  Builder& BeginDocument();
  Builder& BeginArray();

  Builder& End();

  // Appends one value written by `write(bson_t* parent, std::string_view key, std::string&
  // error)`, which adds exactly one value under the key it is given and returns false with a
  // failure text otherwise: how the record codec writes records, lists and enums. The failure
  // is kept as "bson: <key>: <text>"; a text that already starts with "bson: " is kept as is.
  template <class Write>
  Builder& AppendWith(std::string_view key, Write&& write) {
    return AddWith(key, write);
  }
  template <class Write>
  Builder& AppendWith(Write&& write) {
    return AddWith(std::nullopt, write);
  }

  // Hands the document over (the builder is empty afterwards), or the first failure.
  Result<Document> Build();

 private:
  struct Frame;
  bson_t* Top();
  // Resolves the key for the next value: the given one in a document, the next index in an
  // array. Returns false (and records the failure) when the wrong form was used.
  bool NextKey(std::optional<std::string_view> key, std::string& out);
  template <class F>
  Builder& Add(std::optional<std::string_view> key, F&& append);
  Builder& Begin(std::optional<std::string_view> key, bool array);
  void WriteFailed(std::string_view key, std::string text);
  template <class Write>
  Builder& AddWith(std::optional<std::string_view> key, Write& write) {
    if (error_) return *this;
    std::string k;
    if (!NextKey(key, k)) return *this;
    std::string text;
    if (!write(Top(), std::string_view(k), text)) WriteFailed(k, std::move(text));
    return *this;
  }

  Document root_;
  bool root_is_array_ = false;
  std::uint32_t root_index_ = 0;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::optional<Error> error_;
};

}  // namespace platform::bson
