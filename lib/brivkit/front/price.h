// Prices of packages, streams and series: the payment-provider and price-type numbers, the
// currency codes the system accepts, and the price records. Their BSON and YAML forms need
// price_codec.h as well (only store, configuration and brand code include it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/record/json.h"

namespace brivkit::front {

namespace rec = platform::record;

// 6 and 7 name no provider.
enum class PaymentProvider : std::int32_t {
  kStripe = 0,
  kPaypal = 1,
  kWooCommerce = 2,
  kCRM = 3,
  kHelio = 4,
  kTelegram = 5,  // a login provider
  kMMG = 8,
  kInstagram = 9,  // a login provider
};

enum class PriceType : std::int32_t {
  kDay = 0,    // renewed every day
  kMonth = 1,  // every month
  kYear = 2,   // every year
  kOneTime = 3,
};

// 0 sandbox, any other number live.
enum class PaypalMode : std::int32_t {
  kSandbox = 0,
  kLive = 1,
};
constexpr bool IsLive(PaypalMode m) { return m != PaypalMode::kSandbox; }

// A currency code. Decoding from JSON accepts exactly the eight codes of kCurrencies; stored
// and YAML values are read as they are.
struct Currency {
  std::string code;

  Currency() = default;
  Currency(std::string c) : code(std::move(c)) {}  // NOLINT: implicit, reads like the code
  Currency(const char* c) : code(c) {}             // NOLINT

  bool IsValid() const;
  std::string ToLower() const;
  std::string ToUpper() const;
  bool operator==(const Currency&) const = default;
};

inline constexpr std::string_view kCurrencies[] = {"USD", "EUR", "RUB", "BYN",
                                                   "AUD", "GYD", "TTD", "PLN"};

// "invalid currency: \"usd\" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN)".
std::string InvalidCurrencyMessage(std::string_view code);

// One price of a package, stream or series.
struct PriceEntry {
  double amount = 0;
  PriceType type = PriceType::kDay;
  Currency currency;
  PaymentProvider provider = PaymentProvider::kStripe;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&PriceEntry::amount, "amount"), rec::Field(&PriceEntry::type, "type"),
      rec::Field(&PriceEntry::currency, "currency"), rec::Field(&PriceEntry::provider, "provider"));
  // Only to refuse a null currency like an empty one; otherwise a plain decode.
  static platform::Result<PriceEntry> DecodeJson(const boost::json::value& v);
};

// A price without provider.
struct PricePack {
  double amount = 0;
  PriceType type = PriceType::kDay;
  Currency currency;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PricePack::amount, "amount"), rec::Field(&PricePack::type, "type"),
                  rec::Field(&PricePack::currency, "currency"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal PricePack";
  static platform::Result<PricePack> DecodeJson(const boost::json::value& v);

  // Same type, numerically equal amount (NaN never equal), same currency text.
  bool IsEqual(const PricePack& o) const {
    return type == o.type && amount == o.amount && currency.code == o.currency.code;
  }
};

}  // namespace brivkit::front

namespace platform::record {

template <>
struct ValueCodec<brivkit::front::Currency> {
  static bool WriteJson(JsonWriter& w, const brivkit::front::Currency& c) {
    w.String(c.code);
    return true;
  }
  // Any text outside the eight codes fails with the currency message, unprefixed.
  static bool ReadJson(const boost::json::value& v, brivkit::front::Currency& out, ReadError& err);
};

}  // namespace platform::record
