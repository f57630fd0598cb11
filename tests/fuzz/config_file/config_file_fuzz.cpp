// Arbitrary bytes as the daemon configuration file: LoadConfig answers with a configuration or
// an error, never a crash or an exception, and an accepted configuration writes as YAML again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/record/yaml.h"
#include "src/app/config/config.h"
#include "tests/fuzz/input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = config::LoadConfig(fuzz::WriteInputFile(text, ".conf"));
  if (config && !platform::record::ToYaml(*config)) std::abort();
  return 0;
}
