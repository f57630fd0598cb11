// Any text as the offset and limit of a page query and as a group name to lower-case (both
// come from outside: the player's query, the media node's catalogue). A limit is -1 or the
// offset's own reading; lower-casing keeps ASCII-free bytes' count bounded and is idempotent
// on ASCII.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/handler/clientui/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto offset = clientui::ParseOffset(input);
  const auto limit = clientui::ParseLimit(input);
  if (limit != -1 && limit != offset) std::abort();

  const std::string lower = clientui::LowerUtf8(input);
  // A code point's lower case takes at most 4 bytes; an invalid byte is kept as one byte.
  if (lower.size() > 4 * size) std::abort();
  bool ascii = true;
  for (unsigned char c : input) ascii = ascii && c < 0x80;
  if (ascii) {
    if (lower.size() != size) std::abort();
    for (std::size_t i = 0; i < size; ++i)
      if (lower[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(input[i]))))
        std::abort();
  }
  return 0;
}
