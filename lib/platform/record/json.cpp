/*
 * Holds the non-template half of the JSON codec: formatting numbers and strings into the writer's
 * buffer, and walking a parsed object to fill records through tables of offsets and reader
 * functions. Reading starts with the text parser, whose document goes either to the single-table
 * reader or to the walk that feeds several parts at once. Each received key is looked up to a leaf
 * number, its presence is recorded, and the leaf's reader writes into the target at its offset.
 * Errors gain a key prefix at each level on the way out, so a message ends up as a path. The raw
 * member lookup works on the source text instead, because a parsed value no longer has its
 * original bytes.
 */
#include "lib/platform/record/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <boost/json/parse.hpp>

namespace platform::record {

void JsonWriter::Int(std::int64_t v) {
  // 24 bytes hold the longest case, the 20 characters of -9223372036854775808, so the result code
  // needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

bool JsonWriter::Double(double v) {
  if (!std::isfinite(v))
    return Fail("unsupported value: " + std::string(std::isnan(v) ? "NaN"
                                                    : v > 0       ? "+Inf"
                                                                  : "-Inf"));
  char buf[400];
  const double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" -> "1e-7", as the usual JSON encoders write it.
    char* e = std::find(buf, r.ptr, 'e');
    // Only a two-digit exponent with a leading zero is shortened. Given the range test above, that
    // means e-07 to e-09; "e+21" and "e-10" keep both digits.
    if (r.ptr - e == 4 && e[2] == '0') {
      e[2] = e[3];
      --r.ptr;
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out_.append(buf, r.ptr);
  return true;
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80), 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  // Bounds for the second byte only. Some lead bytes narrow them below; later bytes always use the
  // full 0x80 to 0xBF range.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
  // none of them is accepted as a lead.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of b(1) and beyond, which would otherwise run past the end on a
  // truncated sequence.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return n;
}

}  // namespace

void JsonWriter::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  // Start of the run not yet copied. Plain bytes only advance i; a run is appended in one go when
  // a byte needs replacing, and once more after the loop.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Invalid UTF-8 would make the whole document unreadable; such bytes become U+FFFD.
      if (const size_t n = Utf8Length(s, i)) {
        // The loop's own ++i supplies the last step of the sequence.
        i += n - 1;
        continue;
      }
      out_.append(s.data() + start, i - start);
      out_.append("\\ufffd", 6);
      // Only one byte is consumed, so a truncated E2 82 at the end of the text gives two
      // replacement characters.
      start = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"", 2);
        break;
      case '\\':
        out_.append("\\\\", 2);
        break;
      case '\n':
        out_.append("\\n", 2);
        break;
      case '\r':
        out_.append("\\r", 2);
        break;
      case '\t':
        out_.append("\\t", 2);
        break;
      case '\b':
        out_.append("\\b", 2);
        break;
      case '\f':
        out_.append("\\f", 2);
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out_.append(esc, 6);
      }
    }
  }
  out_.append(s.data() + start, s.size() - start);
  out_.push_back('"');
}

std::string_view JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

namespace detail {

// `out` must point at the type the table was built for, since members are reached by raw offset.
// Null succeeds and leaves the target untouched. On failure, members read earlier keep their new
// values.
bool ReadJsonFieldsWith(const JsonTable& table, const boost::json::value& v, void* out,
                        Presence* presence, ReadError& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) return err.Set("expected an object, got " + std::string(JsonKindName(v)));
  char* base = static_cast<char*>(out);
  for (const auto& kv : v.get_object()) {
    const size_t idx = table.index.Find(kv.key());
    if (idx == KeyIndex::kNone) continue;  // unknown keys are ignored
    const auto& leaf = table.leaves[idx];
    if (presence)
      presence->SetIndex(idx, kv.value().is_null() ? KeyState::kNull : KeyState::kPresent);
    if (!leaf.read(base + leaf.offset, kv.value(), err)) {
      // Prefixes are added from the inside out, giving for example "items: [2]: expected a number,
      // got string". A hook's error is passed on as it is, so its message gets no path.
      if (!err.hook) err.message = std::string(leaf.key) + ": " + err.message;
      return false;
    }
  }
  return true;
}

}  // namespace detail

namespace {

// One received member into the part's leaf `idx` (none: an unknown key); a failure stops the
// part.
void ReadPartLeaf(JsonPart& part, size_t idx, const boost::json::value& value) {
  if (idx == KeyIndex::kNone) return;
  const auto& leaf = part.table->leaves[idx];
  part.presence.SetIndex(idx, value.is_null() ? KeyState::kNull : KeyState::kPresent);
  if (!leaf.read(static_cast<char*>(part.target) + leaf.offset, value, part.err)) {
    if (!part.err.hook) part.err.message = std::string(leaf.key) + ": " + part.err.message;
    part.failed = true;
  }
}

}  // namespace

void ReadJsonParts(const boost::json::value& v, std::span<JsonPart> parts) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    for (auto& p : parts) {
      p.err.Set("expected an object, got " + std::string(JsonKindName(v)));
      p.failed = true;
    }
    return;
  }
  for (const auto& kv : v.get_object()) {
    for (auto& p : parts) {
      if (!p.failed) ReadPartLeaf(p, p.table->index.Find(kv.key()), kv.value());
    }
  }
}

PartsIndex::PartsIndex(std::span<const JsonPart> parts) : parts_(parts.size()) {
  // Find fills a caller's array of kMaxParts entries, so a longer list would write past its end.
  if (parts.size() > kMaxParts) std::abort();  // a decoder's fixed list, never outside input
  std::vector<Leaf<JsonReadFn>> keys;
  for (size_t p = 0; p < parts.size(); ++p) {
    const auto& leaves = parts[p].table->leaves;
    for (size_t i = 0; i < leaves.size(); ++i) {
      entries_.push_back(
          Entry{leaves[i].key, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(i)});
      // Pushed in step with entries_, so a position reported by index_ is also a position in
      // entries_. Only the key matters here; the offset and reader are placeholders.
      keys.push_back(Leaf<JsonReadFn>{leaves[i].key, 0, 0, nullptr});
    }
  }
  index_ = KeyIndex(keys);
}

void PartsIndex::Find(std::string_view key, size_t (&leaf)[kMaxParts]) const {
  for (size_t p = 0; p < parts_; ++p) leaf[p] = KeyIndex::kNone;
  // A part's exact match wins over its folded ones; entries come in table order per part. The
  // folded pass runs only when a candidate of the key's length did not match exactly.
  bool may_fold = false;
  index_.Candidates(key, [&](size_t i) {
    const Entry& e = entries_[i];
    if (e.key.size() != key.size()) return;
    if (leaf[e.part] == KeyIndex::kNone && e.key == key)
      leaf[e.part] = e.leaf;
    else
      may_fold = true;
  });
  if (!may_fold) return;
  // Needs the exact pass to be complete. With "ID" before "id" in one table, the key "id" has
  // already taken the second leaf, and the folded match on "ID" must not replace it.
  index_.Candidates(key, [&](size_t i) {
    const Entry& e = entries_[i];
    if (leaf[e.part] == KeyIndex::kNone && EqualFold(e.key, key)) leaf[e.part] = e.leaf;
  });
}

void ReadJsonParts(const boost::json::value& v, std::span<JsonPart> parts,
                   const PartsIndex& index) {
  // Only the count is checked. found[p] is a leaf number in the table the index was built with, so
  // the order of the tables must match too.
  if (parts.size() != index.parts()) std::abort();
  if (!v.is_object()) return ReadJsonParts(v, parts);  // null, or the same error for every part
  size_t found[PartsIndex::kMaxParts];
  for (const auto& kv : v.get_object()) {
    index.Find(kv.key(), found);
    for (size_t p = 0; p < parts.size(); ++p)
      if (!parts[p].failed) ReadPartLeaf(parts[p], found[p], kv.value());
  }
}

bool ParseJsonText(std::string_view text, boost::json::value& out, std::string& error) {
  return ParseJsonText(text, out, error, {});
}

bool ParseJsonText(std::string_view text, boost::json::value& out, std::string& error,
                   boost::json::storage_ptr storage) {
  boost::json::parse_options opt;
  // Deeper nesting is a parse error, which also bounds the recursion of code that walks the
  // document.
  opt.max_depth = 256;
  boost::system::error_code ec;
  // On failure the parser returns null, so `out` loses its former value. With equal storage the
  // assignment takes over the nodes; with different storage Boost.JSON copies them.
  out = boost::json::parse(text, ec, std::move(storage), opt);
  if (ec) {
    error = text.empty() ? std::string("unexpected end of JSON input") : ec.message();
    return false;
  }
  return true;
}

namespace {

// A small scanner that finds value boundaries without building anything; the text has been
// validated by the parser before it is walked.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void Ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  void SkipString() {  // at the opening quote
    ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
  }
  void SkipValue() {
    Ws();
    if (i >= s.size()) return;
    if (s[i] == '"') return SkipString();
    if (s[i] == '{' || s[i] == '[') {
      // One counter serves both bracket kinds because validated text nests them correctly. Strings
      // are skipped whole, so the bracket inside ["]"] is not counted.
      int depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          SkipString();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            return;
          }
        }
        ++i;
      }
      return;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
           s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
      ++i;
  }
};

}  // namespace

// The returned view points into `text`, which must outlive it.
Result<std::optional<std::string_view>> RawMember(std::string_view text, std::string_view key) {
  boost::json::value v;
  std::string error;
  if (!ParseJsonText(text, v, error)) return Fail(error, ErrorKind::kInvalidInput);
  if (!v.is_object()) return Fail("expected an object, got " + std::string(JsonKindName(v)));
  const auto& obj = v.get_object();
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::string_view>();
  // Walk the members in text order; the last occurrence of the key is the one the parser kept.
  Scanner sc{text};
  sc.Ws();
  ++sc.i;  // '{'
  std::optional<std::string_view> found;
  while (true) {
    sc.Ws();
    if (sc.i >= text.size() || text[sc.i] == '}') break;
    size_t kstart = sc.i;
    sc.SkipString();
    boost::json::value kv;
    std::string kerr;
    ParseJsonText(text.substr(kstart, sc.i - kstart), kv, kerr);
    sc.Ws();
    ++sc.i;  // ':'
    sc.Ws();
    size_t vstart = sc.i;
    sc.SkipValue();
    // Later matches overwrite earlier ones: {"a": 1 , "a":[2]} yields [2]. Surrounding whitespace
    // is left out of the view.
    if (kv.is_string() && kv.get_string() == key) found = text.substr(vstart, sc.i - vstart);
    sc.Ws();
    if (sc.i < text.size() && text[sc.i] == ',') ++sc.i;
  }
  return found;
}

}  // namespace platform::record
