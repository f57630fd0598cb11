/*
 * Reads page numbers and lower-cases UTF-8 text. ParseOffset and ParseLimit share one strict
 * integer parser, which reports three outcomes, and they differ only in what they return for each.
 * LowerUtf8 decodes one character at a time, maps it and encodes it again, so its result can
 * differ in length from the input.
 */
#include "src/app/handler/clientui/text.h"

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <limits>

#include <locale.h>

namespace clientui {
namespace {

enum class Parsed { kOk, kNotNumber, kOutOfRange };

// On kOutOfRange `out` already holds the nearest bound, which ParseOffset returns and ParseLimit
// discards.
Parsed ParseInt64(std::string_view text, std::int64_t& out) {
  // An optional sign, then digits only (no spaces), as the players send them.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Parsed::kNotNumber;
  // from_chars takes a minus but no plus, so "+5" is read as "5" while "-5" keeps its sign.
  // Parsing the minus with the digits lets the lowest int64 fit.
  std::string_view whole = negative ? text : digits;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), out);
  if (ec == std::errc::result_out_of_range) {
    out = negative ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
    return Parsed::kOutOfRange;
  }
  return ec == std::errc() && end == whole.data() + whole.size() ? Parsed::kOk : Parsed::kNotNumber;
}

}  // namespace

std::int64_t ParseOffset(std::optional<std::string_view> text) {
  std::int64_t v = 0;
  if (!text || ParseInt64(*text, v) == Parsed::kNotNumber) return 0;
  return v;
}

// Twenty nines give -1 here, but the highest int64 from ParseOffset. A negative number in range is
// returned unchanged.
std::int64_t ParseLimit(std::optional<std::string_view> text) {
  std::int64_t v = 0;
  if (!text || ParseInt64(*text, v) != Parsed::kOk) return -1;
  return v;
}

std::string LowerUtf8(std::string_view s) {
  // Created once and kept for the life of the process. If it is null, only ASCII letters are
  // lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      ok = (d >> 6) == 2;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is copied, so the next byte gets its own chance to start a character:
      // 0xD0 followed by 'A' gives 0xD0 and 'a'.
      out.push_back(s[i++]);
      continue;
    }
    if (n == 1) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      i += 1;
      continue;
    }
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // The length comes from the mapped character, not from `n`: the three-byte Kelvin sign can
    // become the one-byte 'k'.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    i += n;
  }
  return out;
}

}  // namespace clientui
