/*
 * Converts YAML scalar text to booleans, integers and doubles, and writes strings and doubles so
 * that they read back as the same kind of value. The parsers signal failure by returning false and
 * leave the message to the caller. The string writer runs these same parsers over its text, so
 * widening what a parser accepts also widens what gets quoted.
 */
#include "lib/platform/record/yaml.h"

#include <cmath>

namespace platform::record {
namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Both parsers are needed: the double parser takes 12 and 1e3 but stops at the x of 0x1F, which
// the integer parser accepts.
bool LooksLikeNumber(std::string_view s) {
  double d;
  if (ParseYamlDouble(s, d)) return true;
  std::int64_t i;
  bool big;
  std::uint64_t u;
  return ParseYamlInt(s, i, big, u);
}

}  // namespace

bool ParseYamlBool(std::string_view s, bool& out) {
  if (OneOf(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"})) {
    out = true;
    return true;
  }
  if (OneOf(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"})) {
    out = false;
    return true;
  }
  return false;
}

bool ParseYamlInt(std::string_view s, std::int64_t& out, bool& is_unsigned_big,
                  std::uint64_t& big) {
  is_unsigned_big = false;
  if (s.empty()) return false;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  int base = 10;
  bool neg = !body.empty() && body.front() == '-';
  std::string_view digits = neg ? body.substr(1) : body;
  // The length check ensures that something follows the prefix. For -0x10 the digits give 16 and
  // the result is -16; 010 has no prefix and reads as decimal 10.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.size() > 2 && digits[0] == '0' && digits[1] == 'o') {
    base = 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return false;
  std::uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  if (neg) {
    // A negative magnitude may be one above the int64 maximum: 9223372036854775808 becomes the
    // int64 minimum, and the unsigned subtraction wraps without signed overflow.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
    out = static_cast<std::int64_t>(0 - u);
    return true;
  }
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    is_unsigned_big = true;
    big = u;
    return true;
  }
  out = static_cast<std::int64_t>(u);
  return true;
}

bool ParseYamlDouble(std::string_view s, double& out) {
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) {
    out = std::nan("");
    return true;
  }
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    out = HUGE_VAL;
    return true;
  }
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    out = -HUGE_VAL;
    return true;
  }
  // std::from_chars accepts a leading minus but no plus, so +1.5 is cut to 1.5 first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

void WriteYamlString(YAML::Emitter& e, std::string_view s) {
  bool ambiguous = s.empty() || OneOf(s, {"~", "null", "Null", "NULL"}) || LooksLikeNumber(s);
  bool b;
  if (!ambiguous && ParseYamlBool(s, b)) ambiguous = true;
  if (ambiguous) e << YAML::DoubleQuoted;
  e << std::string(s);
}

void WriteYamlDouble(YAML::Emitter& e, double v) {
  // NaN and infinity must be handled before JsonWriter, as JSON has no number form for them.
  if (std::isnan(v)) {
    e << ".nan";
    return;
  }
  if (std::isinf(v)) {
    e << (v > 0 ? ".inf" : "-.inf");
    return;
  }
  std::string out;
  JsonWriter w(out);
  w.Double(v);
  e << out;
}

}  // namespace platform::record
