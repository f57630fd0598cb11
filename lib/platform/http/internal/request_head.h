// The server's reading of a request head on its own, so the fuzz target reaches the exact code
// the connections run (Beast's parser with the server's field and Transfer-Encoding checks).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::http::internal {

// The status the server answers these bytes with before any handler runs (400 or 431), or 0
// when the head is accepted or still incomplete. `bytes` is what the client sent first.
int RequestHeadStatus(std::string_view bytes, size_t max_header_bytes);

}  // namespace platform::http::internal
