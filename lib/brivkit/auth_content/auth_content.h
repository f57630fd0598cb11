// How a media node protects content requests. The values have no names anywhere in the
// system; the panel writes 2 together with a content secret.
#pragma once

#include <cstdint>

namespace brivkit::auth_content {

enum class AuthContent : std::int64_t {};

// 0, 1 and 2; compared as unsigned, so negatives are invalid.
constexpr bool IsValid(AuthContent a) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(a)) <= 2;
}

}  // namespace brivkit::auth_content
