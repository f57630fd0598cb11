// The 12-byte MongoDB identifier of every stored record. In JSON, URLs and file names it is
// written as 24 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace platform {

class ObjectId {
 public:
  using Bytes = std::array<std::uint8_t, 12>;

  ObjectId() : bytes_{} {}  // the all-zero id ("000000000000000000000000")
  explicit ObjectId(const Bytes& bytes) : bytes_(bytes) {}

  // A fresh id: 4-byte big-endian seconds, 5 random bytes per process, 3-byte counter.
  static ObjectId Generate();
  // Exactly 24 hexadecimal characters (either case); anything else is kInvalidInput.
  static Result<ObjectId> FromHex(std::string_view hex);
  static bool IsValidHex(std::string_view hex);

  std::string Hex() const;  // 24 lower-case characters
  const Bytes& bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  bool IsZero() const;
  std::uint32_t TimestampSeconds() const;

  auto operator<=>(const ObjectId&) const = default;
  bool operator==(const ObjectId&) const = default;

 private:
  Bytes bytes_;
};

}  // namespace platform

template <>
struct std::hash<platform::ObjectId> {
  size_t operator()(const platform::ObjectId& id) const noexcept {
    size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
