/*
 * Turns brand and price values into the text that page templates insert. Link builds on Text,
 * which stores a raw and a JavaScript-escaped entry, so one call fills two or three keys, and
 * setting a name again replaces them.
 */
#include "src/app/handler/commerce/page.h"

#include <fmt/format.h>

namespace commerce {

std::string JsStringEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed bytes from 0x80 up would be negative and pass the c <
    // 0x20 test below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // U+2028 and U+2029 end a line inside older scripts' strings: E2 80 A8 / E2 80 A9.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's own ++i steps past the third byte.
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        c == '&' || c == '`') {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Always two decimals: 5 gives "5.00".
std::string PlainPrice(double amount) { return fmt::format("{:.2f}", amount); }

PageData& PageData::Text(std::string_view name, std::string_view value) {
  data_[name] = value;
  data_[std::string(name) + "JS"] = JsStringEscape(value);
  return *this;
}

PageData& PageData::Link(std::string_view name, std::string_view value) {
  Text(name, value);
  data_[std::string(name) + "Href"] = SafeHref(value);
  return *this;
}

PageData BrandPage(std::string_view brand_name, std::string_view landing) {
  PageData d;
  d.Text("BrandName", brand_name).Link("Landing", landing);
  return d;
}

}  // namespace commerce
