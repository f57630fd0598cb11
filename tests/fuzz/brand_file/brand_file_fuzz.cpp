// Arbitrary bytes as the brand file: LoadBrandConfig answers with a brand or an error (never a
// crash or an exception), and an accepted brand is written as the file's YAML and as the
// public JSON again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/record/json.h"
#include "src/app/brand/brand.h"
#include "tests/fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto brand = brand::LoadBrandConfig(fuzz::WriteInputFile(text, ".yaml"));
  if (!brand) return 0;
  if (!brand::BrandYaml(*brand)) std::abort();
  (void)platform::record::ToJson(*brand);
  return 0;
}
