// The client connection over TLS (wss) (see internal/client_impl.h).
#include "lib/platform/ws/internal/client_impl.h"

namespace platform::ws::internal {

Result<std::unique_ptr<ClientConnection>> DialTls(std::unique_ptr<asio::ssl::context> tls,
                                                  const Target& t, std::optional<ProxyTarget> proxy,
                                                  const DialOptions& o) {
  return DialWith(std::make_unique<TlsClient>(std::move(tls)), t, std::move(proxy), o);
}

}  // namespace platform::ws::internal
