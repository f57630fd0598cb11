/*
 * Checks and prepares text input: trimming, required-value checks, mail address parsing, random
 * strings and lower-casing of addresses. ValidateEmail trims Unicode white space first and then
 * hands the rest to MailParser, which itself skips only spaces and tabs. The parser walks the text
 * once as a bare address and, if that fails and a '<' is present, again as a display name with an
 * address in angle brackets. Failures come back as Result errors, with the caller's label put into
 * the validators' messages.
 */
#include "lib/quenkit/validate.h"

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"

namespace quenkit {
namespace {

using platform::Fail;
using platform::Result;

// Length of the Unicode white-space character at s[i] (UTF-8), 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  // Reads past the end as 0, which matches none of the bytes tested below, so a sequence cut off
  // at the end of the text is not taken for a space.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], 0 when there is none.
size_t SpaceBefore(std::string_view s, size_t end) {
  // The length found must equal the distance to end, or the character would not stop there. For
  // "a" plus U+00A0 (61 C2 A0), n = 1 looks at A0 and finds nothing; n = 2 looks at C2, gets 2 and
  // returns it.
  for (size_t n = 1; n <= 3 && n <= end; ++n)
    if (SpaceAt(s, end - n) == n) return n;
  return 0;
}

bool IsAtext(unsigned char c, bool dot) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c >= 0x80) return true;  // UTF-8 in addresses, as mail readers accept it
  if (dot && c == '.') return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Single-use cursor over a view: the text must outlive the parser, and each method starts at pos_
// and leaves it after what it consumed.
class MailParser {
 public:
  explicit MailParser(std::string_view s) : s_(s) {}

  Result<std::string> Parse() {
    SkipSpace();
    if (Done()) return Fail("mail: no address");
    // A bare address first.
    const size_t start = pos_;
    auto bare = AddrSpec();
    if (bare) {
      SkipSpace();
      if (Done()) return bare;
      // A valid address followed by more text, as in "a@b c", is not accepted as bare.
      bare = Fail("mail: expected single address");
    }
    // Without angle brackets the address-spec error is the precise one.
    if (s_.find('<', start) == std::string_view::npos) {
      if (s_.find('@', start) == std::string_view::npos)
        return Fail("mail: missing '@' or angle-addr");
      return bare;
    }
    // The bare attempt may have moved anywhere in the text, so the second reading starts over from
    // the first non-blank character.
    pos_ = start;
    // Otherwise: display-name "<" addr-spec ">".
    std::string display;
    // Each round consumes at least one character or returns an error, so the loop ends. No words
    // at all is fine: "<a@b>" goes straight to the bracket.
    while (!Done() && Peek() != '<') {
      auto word = Word();
      if (!word) return platform::Fail(word.error());
      if (!display.empty()) display += ' ';
      display += *word;
      SkipSpace();
    }
    // Reached when the only '<' was inside a quoted word, as in "a<b" written with its quotes.
    if (Done()) {
      bool atext = true;
      for (char c : display)
        if (!IsAtext(static_cast<unsigned char>(c), true)) atext = false;
      if (atext) return Fail("mail: missing '@' or angle-addr");
      return Fail("mail: no angle-addr");
    }
    ++pos_;  // '<'
    auto spec = AddrSpec();
    if (!spec) return spec;
    if (Done() || Peek() != '>') return Fail("mail: unclosed angle-addr");
    ++pos_;
    SkipSpace();
    if (!Done()) return Fail("mail: expected single address");
    return spec;
  }

 private:
  bool Done() const { return pos_ >= s_.size(); }
  // Must not be called at the end of the text; callers test Done() first.
  char Peek() const { return s_[pos_]; }
  void SkipSpace() {
    while (!Done() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
  }

  // Returns the content without the quotes and with the escaping backslashes removed. A backslash
  // as the last character ends as an unclosed string.
  Result<std::string> Quoted() {  // at '"'
    ++pos_;
    std::string out;
    while (!Done() && Peek() != '"') {
      if (Peek() == '\\') {
        ++pos_;
        if (Done()) break;
      }
      const auto c = static_cast<unsigned char>(Peek());
      if (c < 0x20 && c != '\t') return Fail("mail: bad character in quoted-string");
      out += Peek();
      ++pos_;
    }
    if (Done()) return Fail("mail: unclosed quoted-string");
    ++pos_;
    return out;
  }

  Result<std::string> DotAtom() {
    const size_t start = pos_;
    while (!Done() && IsAtext(static_cast<unsigned char>(Peek()), true)) ++pos_;
    // The run is taken greedily, dots included, and the dot rules are applied afterwards, so
    // "a..b" fails as a whole instead of stopping at "a".
    std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return Fail("mail: invalid string");
    if (atom.front() == '.') return Fail("mail: leading dot in atom");
    if (atom.back() == '.') return Fail("mail: trailing dot in atom");
    if (atom.find("..") != std::string_view::npos) return Fail("mail: double dot in atom");
    return std::string(atom);
  }

  Result<std::string> Word() {
    if (Peek() == '"') return Quoted();
    const size_t start = pos_;
    while (!Done() && IsAtext(static_cast<unsigned char>(Peek()), true)) ++pos_;
    // Bytes from 0x80 up count as atext, so the character reported here is plain ASCII and not
    // half of a UTF-8 sequence.
    if (pos_ == start) return Fail(fmt::format("mail: unexpected character '{}'", Peek()));
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<std::string> AddrSpec() {
    if (Done()) return Fail("mail: no addr-spec");
    Result<std::string> local = Peek() == '"' ? Quoted() : DotAtom();
    if (!local) return local;
    if (Done() || Peek() != '@') return Fail("mail: missing @ in addr-spec");
    ++pos_;
    if (Done()) return Fail("mail: no domain in addr-spec");
    std::string domain;
    if (Peek() == '[') {
      const size_t start = pos_;
      while (!Done() && Peek() != ']') ++pos_;
      if (Done()) return Fail("mail: unclosed domain-literal");
      ++pos_;
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      auto d = DotAtom();
      if (!d) return d;
      domain = *d;
    }
    return *local + "@" + domain;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Returns a view into s, so the caller's text must stay alive. For text that is all white space
// the first loop brings b up to e, the second does not run, and the result is empty.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

Result<void> ValidateNotEmpty(const std::optional<std::string>& value, std::string_view label) {
  if (!value) return Fail(fmt::format("{} is required", label));
  if (TrimSpace(*value).empty())
    return Fail(fmt::format("{} cannot be empty or whitespace only", label));
  return platform::Ok();
}

Result<std::string> ParseMailAddress(std::string_view text) { return MailParser(text).Parse(); }

Result<void> ValidateEmail(const std::optional<std::string>& value, std::string_view label) {
  if (!value) return Fail(fmt::format("{} is required", label));
  const std::string_view trimmed = TrimSpace(*value);
  if (trimmed.empty()) return Fail(fmt::format("{} cannot be empty", label));
  auto addr = ParseMailAddress(trimmed);
  if (!addr) return Fail(fmt::format("invalid {} format: {}", label, addr.error().message()));
  return platform::Ok();
}

Result<std::string> Generate(std::int64_t length, std::string_view alphabet) {
  // Must come before the cast to size_t below, which would turn a negative length into a huge one.
  if (length < 1) return Fail("invalid length");
  if (alphabet.empty()) return Fail("invalid alphabet");
  std::string out;
  out.reserve(static_cast<size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    // One draw for each character, used as a byte index into the alphabet; a multi-byte character
    // there would be split. If a draw fails, the part built so far is discarded and the error is
    // passed on.
    auto idx = platform::crypto::RandomBelow(alphabet.size());
    if (!idx) return platform::Fail(std::move(idx.error()));
    out += alphabet[*idx];
  }
  return out;
}

// Lowers ASCII letters only, independent of locale, and leaves UTF-8 bytes alone. It neither trims
// nor validates.
std::string NormalizeEmail(std::string_view email) {
  std::string out(email);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quenkit
