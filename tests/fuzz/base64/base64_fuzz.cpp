// Any byte string through every Base64 variant and the hex decoder: decoding must either fail
// with an error value or give bytes that encode back to exactly the input (the decoders are
// strict, so each accepted text is the canonical one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::crypto;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (auto variant :
       {Base64Variant::kStd, Base64Variant::kUrl, Base64Variant::kRawStd, Base64Variant::kRawUrl}) {
    auto decoded = Base64Decode(input, variant);
    if (decoded && Base64Encode(*decoded, variant) != input) std::abort();
    // And the other way round: any bytes survive a round trip.
    auto back = Base64Decode(Base64Encode(input, variant), variant);
    if (!back || *back != input) std::abort();
  }
  auto hex = HexDecode(input);
  if (hex && *HexDecode(HexEncode(*hex)) != *hex) std::abort();
  return 0;
}
