/*
 * Checks currency codes and decodes price records from JSON. A record's fields are read first, and
 * the currency codec at the end refuses an unknown code during that step, which leaves the null
 * case to the record decoders. The refusal travels as a finished error in the hook, so its text
 * reaches the caller without the field name in front.
 */
#include "lib/brivkit/front/price.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/brivkit/front/quote.h"

namespace brivkit::front {

using platform::Fail;
using platform::Result;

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
  // The list is typed out here, apart from kCurrencies, so a new code has to be added in both
  // places.
  return fmt::format("invalid currency: {} (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN)",
                     Quote(code));
}

Result<PriceEntry> PriceEntry::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PriceEntry>(v);
  if (!d) return platform::Fail(d.error());
  // A null currency reads as the empty text, which no code matches.
  if (d->presence.IsNull("currency")) return Fail(InvalidCurrencyMessage(""));
  return std::move(d->value);
}

// Unlike PriceEntry, a null currency passes here and leaves the code empty.
Result<PricePack> PricePack::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<PricePack>(v);
  if (!d) return platform::Fail(d.error());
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
  // Assigned last, so a refused code leaves out as it was.
  out = std::move(c);
  return true;
}

}  // namespace platform::record
