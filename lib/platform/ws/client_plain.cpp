// The client connection over plain TCP (ws) (see internal/client_impl.h).
#include "lib/platform/ws/internal/client_impl.h"

namespace platform::ws::internal {

Result<std::unique_ptr<ClientConnection>> DialPlain(const Target& t,
                                                    std::optional<ProxyTarget> proxy,
                                                    const DialOptions& o) {
  return DialWith(std::make_unique<PlainClient>(nullptr), t, std::move(proxy), o);
}

}  // namespace platform::ws::internal
