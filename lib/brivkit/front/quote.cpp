/*
 * Turns arbitrary bytes into a double-quoted text in one pass from left to right. ASCII bytes are
 * copied or escaped one at a time; a higher byte is taken together with its continuation bytes or,
 * failing that, written as a hex escape.
 */
#include "lib/brivkit/front/quote.h"

#include <fmt/format.h>

namespace brivkit::front {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // A well-formed multi-byte sequence is kept as it is.
    const size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The length is tested first, so the loop never reads past the end when a sequence is cut off.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Just this byte is escaped and the scan resumes at the next, so 0xc3 followed by 'a' gives
      // \xc3 and then a plain a.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brivkit::front
