// Arbitrary bytes as the player's favourite, recent and resume bodies: nothing may throw or
// crash, and whatever decodes carries its required value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/record/json.h"
#include "src/app/handler/clientui/item_state_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace rec = platform::record;
  if (auto r = rec::FromJson<clientui::FavoriteRequest>(text); r && !r->favorite) std::abort();
  if (auto r = rec::FromJson<clientui::RecentRequest>(text); r && !r->recent) std::abort();
  if (auto r = rec::FromJson<clientui::InterruptRequest>(text); r && !r->interrupt) std::abort();
  return 0;
}
