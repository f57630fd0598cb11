// The server connection over plain TCP (see internal/server_connection.h).
#include "lib/platform/ws/internal/server_connection.h"

namespace platform::ws::internal {

template Result<std::shared_ptr<Connection>> Finish(
    std::unique_ptr<http::internal::PlainStream> stream, http::internal::HijackedConnection&& h,
    std::string remote, const AcceptOptions& options);

}  // namespace platform::ws::internal
