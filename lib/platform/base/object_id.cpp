/*
 * Makes, parses and prints the 12-byte ids. Generate combines the clock with state shared by the
 * whole process, while FromHex and Hex convert to and from text. FromHex checks the text with
 * IsValidHex before it decodes, because HexValue answers -1 for a bad character and that must not
 * reach the shifts.
 */
#include "lib/platform/base/object_id.h"

#include <atomic>
#include <chrono>
#include <random>

namespace platform {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ProcessPart {
  std::array<std::uint8_t, 5> random;
  std::atomic<std::uint32_t> counter;
  ProcessPart() {
    std::random_device rd;
    for (auto& b : random) b = static_cast<std::uint8_t>(rd());
    counter = rd();
  }
};

ProcessPart& Process() {
  // Built on first use; C++ makes this initialisation happen once even when threads race for it.
  static ProcessPart part;
  return part;
}

}  // namespace

ObjectId ObjectId::Generate() {
  Bytes b{};
  auto secs = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  b[0] = secs >> 24;
  b[1] = secs >> 16;
  b[2] = secs >> 8;
  b[3] = secs;
  auto& p = Process();
  for (int i = 0; i < 5; ++i) b[4 + i] = p.random[i];
  // Relaxed order is enough: callers need distinct numbers, not ordering of other memory. Only the
  // low 24 bits are kept, so the counter bytes repeat after 16,777,216 ids.
  std::uint32_t c = p.counter.fetch_add(1, std::memory_order_relaxed);
  b[9] = c >> 16;
  b[10] = c >> 8;
  b[11] = c;
  return ObjectId(b);
}

bool ObjectId::IsValidHex(std::string_view hex) {
  if (hex.size() != 24) return false;
  for (char c : hex)
    if (HexValue(c) < 0) return false;
  return true;
}

Result<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (!IsValidHex(hex)) return Fail("the provided hex string is not a valid ObjectID", ErrorKind::kInvalidInput);
  Bytes b{};
  // Two characters make one byte: "5F" gives 5 << 4 | 15, which is 95.
  for (size_t i = 0; i < 12; ++i)
    b[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  return ObjectId(b);
}

std::string ObjectId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0xf];
  }
  return out;
}

bool ObjectId::IsZero() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

std::uint32_t ObjectId::TimestampSeconds() const {
  return std::uint32_t(bytes_[0]) << 24 | std::uint32_t(bytes_[1]) << 16 |
         std::uint32_t(bytes_[2]) << 8 | bytes_[3];
}

}  // namespace platform
