// Arbitrary bytes as what an SMTP server sends: split into lines as the client reads them, fed
// to the reply reader, and every complete reply's text parsed as an EHLO extension list. A
// reply keeps one code and its bounded text; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/mail/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::mail;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ReplyReader reader;
  while (!input.empty()) {
    auto nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto done = reader.Add(line);
    if (!done) {
      reader = ReplyReader();
      continue;
    }
    if (!*done) continue;
    const Reply& reply = reader.reply();
    if (reply.code < 0 || reply.code > 999 || reply.text.size() > kMaxReplyBytes) std::abort();
    for (const auto& [key, params] : ParseExtensions(reply.text))
      if (key.empty() || key.find('\n') != std::string::npos) std::abort();
    reader = ReplyReader();
  }
  return 0;
}
