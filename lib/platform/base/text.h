// Small ASCII text helpers for the parsers of headers, lists, file names and keys. ASCII only on
// purpose: the texts they see are ASCII tokens, and no locale may change what they match.
#pragma once

#include <string>
#include <string_view>

namespace platform {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// `s` without the leading and trailing characters of `blanks` (space and tab by default).
constexpr std::string_view Trim(std::string_view s, std::string_view blanks = " \t") {
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Equal but for the letter case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Puts a backslash before each of \ . [ ] { } ( ) * + ? ^ $ | in one left-to-right pass, so a
// text matches itself literally inside a regular expression.
struct RegexEscaperType {
  std::string Replace(std::string_view text) const {
    static constexpr std::string_view kSpecial = "\\.[]{}()*+?^$|";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
      if (kSpecial.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }
  std::string operator()(std::string_view text) const { return Replace(text); }
};
inline constexpr RegexEscaperType RegexEscaper{};

}  // namespace platform
