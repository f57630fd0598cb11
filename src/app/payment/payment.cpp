/*
 * Turns price types into period names, draws random ids and writes amounts as text for the
 * provider clients.
 */
#include "src/app/payment/payment.h"

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"

namespace payment {

namespace {
constexpr std::string_view kRandomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr std::size_t kRandomLength = 16;
}  // namespace

platform::Result<std::string> PeriodOf(PriceType type) {
  switch (type) {
    case PriceType::kDay:
      return std::string("day");
    case PriceType::kMonth:
      return std::string("month");
    case PriceType::kYear:
      return std::string("year");
    // Takes kOneTime as well as numbers cast to PriceType that match no case.
    default:
      return platform::Fail(std::string(kErrNoSuchPeriod));
  }
}

std::string makeRandom() {
  std::string out;
  out.reserve(kRandomLength);
  for (std::size_t i = 0; i < kRandomLength; ++i) {
    auto n = platform::crypto::RandomBelow(kRandomAlphabet.size());
    // The alphabet has 62 characters, so valid indexes run from 0 to 61.
    out.push_back(kRandomAlphabet[n ? *n : 0]);
  }
  return out;
}

// Rounds the stored binary value: 19.999 gives "20.00", but 7.005 gives "7.00".
std::string FormatAmount(double amount) { return fmt::format("{:.2f}", amount); }

}  // namespace payment
