// Any text as a campaign's body and subject: the mail's HTML holds no markup but our own (every
// piece of the text escaped, only http(s) addresses as links), and the message's header part
// stays the four lines we write, whatever the subject holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/handler/panel/analytics/campaigns.h"

namespace {

void RemoveAll(std::string& text, std::string_view piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
    text.erase(at, piece.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view base : {"https://tv.example/", ""}) {
    auto mail = panel::buildHTMLEmail(input, base, "0123456789abcdef01234567", 5);
    if (mail.urls.size() > 5) std::abort();
    for (const auto& u : mail.urls) {
      if (!u.starts_with("http://") && !u.starts_with("https://")) std::abort();
      if (u.size() > panel::kMaxTrackedURLBytes) std::abort();
      if (u.find_first_of(" \t\r\n\v\f<>\"`)]") != std::string::npos) std::abort();
    }
    std::string rest = mail.html;
    // Longest first: the image's tail holds `">` itself.
    for (std::string_view markup :
         {R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>)",
          R"(" width="1" height="1" alt="" style="display:none">)", "</body></html>",
          R"(<img src=")", R"(<a href=")", R"(">)", "</a>", "<br>", "<p>", "</p>"}) {
      RemoveAll(rest, markup);
    }
    if (rest.find_first_of("<>\"") != std::string::npos) std::abort();
  }
  const std::string message = panel::ComposeCampaignMessage("a@example.com", input, "<p>x</p>");
  const auto header_end = message.find("\r\n\r\n");
  if (header_end == std::string::npos) std::abort();
  std::size_t lines = 0;
  for (auto at = message.find('\n'); at < header_end; at = message.find('\n', at + 1)) ++lines;
  if (lines != 3) std::abort();
  for (std::size_t i = 0; i < header_end; ++i) {
    if (message[i] == '\r' && message[i + 1] != '\n') std::abort();
  }
  return 0;
}
