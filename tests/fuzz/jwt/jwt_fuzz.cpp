// Any byte string as a token: Verify must answer with claims or an error, never crash, throw
// or read out of bounds. Half of the inputs get a valid signature appended, so the fuzzer
// also reaches the claims and time checks behind the MAC, and the panel's token parser (its
// claim rules) behind them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/jwt/jwt.h"
#include "src/app/handler/panel/auth.h"

namespace {
constexpr std::string_view kKey = "fuzz-key";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

  static const panel::ProvAuthManager panel_tokens(std::string(kKey), std::chrono::hours(1), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  });
  auto check = [&](std::string_view token) {
    auto claims = jwt::Verify(token, kKey, jwt::kAllHmac);
    if (claims) (void)jwt::ValidateTimeClaims(*claims, now);
    (void)panel_tokens.ParseToken(token);
  };
  check(input);

  // "header.payload" taken from the input, signed for real.
  if (!input.empty() && (input[0] & 1)) {
    std::string signing_input(input.substr(1));
    std::string token = signing_input + "." +
                        crypto::Base64Encode(crypto::HmacSha256(kKey, signing_input),
                                             crypto::Base64Variant::kRawUrl);
    check(token);
  }
  return 0;
}
