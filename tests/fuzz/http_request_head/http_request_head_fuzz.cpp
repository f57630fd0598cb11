// Arbitrary bytes as the first bytes a client sends: the server's request parser (with its
// field-length and Transfer-Encoding checks) must answer 400 or 431 or accept, and never throw
// (a throw out of an I/O thread would end the process). The header limit is 64 KiB here, so
// inputs reach both it and the 65,533-byte field bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/http/internal/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int status = 0;
  try {
    status = platform::http::internal::RequestHeadStatus(bytes, 64 * 1024);
  } catch (...) {
    std::abort();
  }
  if (status != 0 && status != 400 && status != 431) std::abort();
  return 0;
}
