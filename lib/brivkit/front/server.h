// A media node's address and credentials, as a package holds them.
#pragma once

#include <optional>
#include <string>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit::front {

namespace rec = platform::record;

struct WSServerFront {
  std::string url;                      // base URL of the node's HTTP API, with an explicit port
  std::optional<std::string> login;     // Basic authentication
  std::optional<std::string> password;  // Basic authentication
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WSServerFront::url, "url"),
                  rec::Field(&WSServerFront::login, "login", rec::kOmitEmpty),
                  rec::Field(&WSServerFront::password, "password", rec::kOmitEmpty));

  // Host (an IPv6 literal without brackets) and port of `url`. A URL without a port fails
  // "failed to split host and port: ..."; a port above 65535 fails "failed to parse port: ...".
  platform::Result<quenkit::HostAndPort> GetHostAndPort() const;
};

}  // namespace brivkit::front
