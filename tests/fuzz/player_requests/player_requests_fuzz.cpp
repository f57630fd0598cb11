// Arbitrary bytes into what the player logins read from outside: the device description and
// the token-renewal bodies, Telegram init data (with a hash that sometimes matches, so the
// user record's decoder is reached too) and a landing address for the mail host. Nothing may
// throw or crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/platform/crypto/crypto.h"
#include "src/app/handler/clientui/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)clientui::LoginInfo::Decode(input);
  (void)clientui::DeviceLoginRequest::Decode(input);
  (void)clientui::GettingAccessToken::Decode(input);
  (void)clientui::MailHost(input, "fallback.test");

  auto now = std::chrono::system_clock::now();
  std::chrono::seconds day(24 * 3600);
  (void)clientui::verifyTelegramInitData(input, "1:bot", now, day);
  // The same bytes as "user", signed, so the checks after the hash run as well.
  std::string user =
      "auth_date=" +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
      "\nuser=" + std::string(input);
  std::string secret = platform::crypto::HmacSha256("WebAppData", "1:bot");
  std::string hash = platform::crypto::HmacSha256Hex(secret, user);
  std::string signed_data;
  for (char c : std::string(input)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    signed_data += '%';
    signed_data += kHex[static_cast<unsigned char>(c) >> 4];
    signed_data += kHex[static_cast<unsigned char>(c) & 15];
  }
  signed_data = "auth_date=" + user.substr(10, user.find('\n') - 10) + "&user=" + signed_data +
                "&hash=" + hash;
  (void)clientui::verifyTelegramInitData(signed_data, "1:bot", now, day);
  return 0;
}
