// Arbitrary bytes into what the shop's webhook reads from outside: the order body (first byte
// even) and the product page (odd); a value or an error each, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/app/handler/webshop/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)webshop::DecodeOrder(input);
  } else {
    (void)webshop::ParseProduct(input);
  }
  return 0;
}
