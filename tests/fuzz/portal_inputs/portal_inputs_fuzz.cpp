// Any text through the portal's readers of outside input: the Authorization header (Basic
// credentials and the token after the scheme word), the hex user and password of the public
// playlist link, the three token parsers, the query's offset and limit, and the M3U line writer
// that node texts pass through. What passes must hold the readers' promises, and no node text
// may add a line to a playlist.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/platform/crypto/crypto.h"
#include "src/app/handler/portal/auth.h"
#include "src/app/handler/portal/handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto creds = portal::parseBasicAuthValue(input)) {
    if (creds->User.empty() || creds->Password.empty()) std::abort();
    if (std::any_of(creds->User.begin(), creds->User.end(),
                    [](char c) { return c >= 'A' && c <= 'Z'; }))
      std::abort();
  }
  if (auto token = portal::BearerToken(input)) {
    if (token->find(' ') != std::string::npos) std::abort();
  }
  if (auto decoded = platform::crypto::HexDecode(input)) {
    if (decoded->size() * 2 != input.size()) std::abort();
  }
  static const auto auth = *portal::SubscriberAuthManager::New("fuzz-key", 3600);
  (void)auth.ParseSubscriberToken(input);
  (void)auth.ParseSingUpToken(input);
  if (auto reset = auth.ParseSubscriberTempJWT(input)) (void)auth.ResetTokenMatches(*reset, input);

  platform::http::Request r;
  r.raw_query = std::string(input);
  const auto window = portal::parseOffsetLimit(r);
  if (window.offset < 0 || window.limit < 0) std::abort();

  const std::string attribute = portal::M3uAttribute(input);
  if (attribute.find_first_of("\r\n\"") != std::string::npos) std::abort();
  if (portal::M3uText(input).find_first_of("\r\n") != std::string::npos) std::abort();
  std::string lines;
  portal::AppendM3uItem(lines, {input, input, input, input, input, input});
  if (std::count(lines.begin(), lines.end(), '\n') != 2 || lines.back() != '\n') std::abort();
  return 0;
}
