// Shared protocol values of the media-node link.
#pragma once

#include <cstdint>

namespace quenkit::protocol {

// The connection state of a media service in a node's service-state record.
enum class ConnectionStatus : std::int32_t {};

// True for 0 and 1 only.
constexpr bool IsValid(ConnectionStatus s) {
  return static_cast<std::int32_t>(s) == 0 || static_cast<std::int32_t>(s) == 1;
}

}  // namespace quenkit::protocol
