// Any text through the version readers (versions come from media nodes): a found version is
// "D.D.D.D" of digit runs, its short form is its first three parts, and the "D.D.D.D Revision: "
// it came from is in the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/quenkit/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto full = quenkit::FullVersion(input);
  auto short_version = quenkit::ShortVersion(input);
  if (full.has_value() != short_version.has_value()) std::abort();
  if (!full) return 0;
  int dots = 0;
  for (char c : *full) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      std::abort();
    }
  }
  if (dots != 3) std::abort();
  if (full->substr(0, full->rfind('.')) != *short_version) std::abort();
  if (input.find(*full + " Revision: ") == std::string_view::npos) std::abort();
  return 0;
}
