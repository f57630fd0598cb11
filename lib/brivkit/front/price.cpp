#include "lib/brivkit/front/price.h"

#include <algorithm>

#include <fmt/format.h>

namespace brivkit::front {

using platform::Fail;
using platform::Result;

namespace {

// The received text as Go's %q shows it: double quotes, backslash escapes, \x for bytes that
// are not printable or not UTF-8.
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
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool Currency::IsValid() const {
  return std::find(std::begin(kCurrencies), std::end(kCurrencies), code) != std::end(kCurrencies);
}

std::string Currency::ToLower() const {
  std::string s = code;
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Currency::ToUpper() const {
  std::string s = code;
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string InvalidCurrencyMessage(std::string_view code) {
  return fmt::format("invalid currency: {} (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN)",
                     Quote(code));
}

Result<PriceEntry> PriceEntry::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PriceEntry>(v);
  if (!d) return std::unexpected(d.error());
  // A null currency reads as the empty text, which no code matches.
  if (d->presence.IsNull("currency")) return Fail(InvalidCurrencyMessage(""));
  return std::move(d->value);
}

Result<PricePack> PricePack::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PricePack>(v);
  if (!d) return std::unexpected(d.error());
  return std::move(d->value);
}

}  // namespace brivkit::front

namespace platform::record {

bool ValueCodec<brivkit::front::Currency>::ReadJson(const boost::json::value& v,
                                                    brivkit::front::Currency& out, ReadError& err) {
  if (!v.is_string()) return err.Set("expected a string, got " + std::string(JsonKindName(v)));
  brivkit::front::Currency c(std::string(v.get_string()));
  if (!c.IsValid()) {
    err.hook = Error(brivkit::front::InvalidCurrencyMessage(c.code), ErrorKind::kInvalidInput);
    return false;
  }
  out = std::move(c);
  return true;
}

}  // namespace platform::record
