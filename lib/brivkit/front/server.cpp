/*
 * Splits a media node's URL into host and port, and refuses a URL that has no explicit port
 * instead of falling back on the scheme's default.
 */
#include "lib/brivkit/front/server.h"

#include <charconv>

#include "lib/brivkit/media/stream.h"

namespace brivkit::front {

using platform::Fail;
using platform::Result;

Result<quenkit::HostAndPort> WSServerFront::GetHostAndPort() const {
  auto u = media::ParseUrl(url);
  if (!u) return platform::Fail(std::move(u.error()).Wrap("failed to parse URL"));
  const std::string host_port(u->encoded_host_and_port());
  if (!u->has_port())
    return Fail("failed to split host and port: address " + host_port +
                ": missing port in address");
  const std::string_view port = u->port();
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars moves ptr past all the digits even on overflow, so 99999999999 passes this test and
  // fails the range test below, where 65536, which fits in unsigned, is caught by the comparison.
  if (port.empty() || ec == std::errc::invalid_argument || ptr != port.data() + port.size())
    return Fail("failed to parse port: parsing \"" + std::string(port) + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range || value > 65535)
    return Fail("failed to parse port: port " + std::string(port) + " out of range");
  quenkit::HostAndPort out;
  if (u->host_type() == boost::urls::host_type::ipv6)
    out.host = std::string(u->encoded_host_address());
  else
    out.host = u->host();
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace brivkit::front
