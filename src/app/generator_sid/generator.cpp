/*
 * Makes subscriber IDs by passing a length and the ten digits to quenkit::Generate, whose result,
 * error included, is returned unchanged.
 */
#include "src/app/generator_sid/generator.h"

#include <fmt/format.h>

#include "lib/quenkit/validate.h"

namespace generator_sid {

namespace {
constexpr std::string_view kDigits = "0123456789";
}  // namespace

platform::Result<std::string> StandardGenerator::GenerateSID() const {
  return quenkit::Generate(Len, kDigits);
}

platform::Result<std::string> CustomersGenerator::GenerateSID() const {
  return quenkit::Generate(Len, kDigits);
}

platform::Result<std::unique_ptr<CustomersGenerator>> NewCustomerGenerator(std::int8_t len,
                                                                           std::string url) {
  // The length is tested before the URL, so 8 with an empty URL reports the length. fmt prints an
  // int8_t as a number, which gives "12" in the message.
  if (len < kMinSIDLength) {
    return platform::Fail(fmt::format("lenght of sid shoult be more or equel {}", kMinSIDLength));
  }
  if (url.empty()) return platform::Fail("invalid url");
  return std::make_unique<CustomersGenerator>(len, std::move(url));
}

}  // namespace generator_sid
