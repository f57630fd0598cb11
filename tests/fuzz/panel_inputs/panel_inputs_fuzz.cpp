// Any text through the panel's checks of outside input for media servers and uploads: the Host
// header a local node's URL is built on, the node URL of a remote package, the image tag of a
// deployment, the name of an uploaded image or playlist, and the code mail's body. What passes
// is safe to put into a URL, an image reference, a file name or a mail header.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/handler/panel/brand/settings.h"
#include "src/app/handler/panel/servers/containers.h"
#include "src/app/handler/panel/servers/servers.h"
#include "src/app/handler/panel/subscribers/subscribers.h"
#include "src/app/handler/panel/subscribers/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::http::Request r;
  r.host = std::string(input);
  if (auto host = panel::NodePublicHost(r)) {
    for (unsigned char ch : *host) {
      if (ch <= 0x20 || ch >= 0x7f || ch == '/' || ch == '@' || ch == '?' || ch == '#')
        std::abort();
    }
  }
  brivkit::front::WSServerFront node{std::string(input), std::nullopt, std::nullopt};
  if (panel::CheckRemoteNodeURL(node)) {
    if (!input.starts_with("http://") && !input.starts_with("https://")) std::abort();
    if (!node.GetHostAndPort()) std::abort();
  }
  if (panel::IsValidImageTag(input)) {
    if (input.size() > 128 || input.find_first_of("/: @") != std::string_view::npos) std::abort();
  }
  if (panel::IsImageFileName(input) && input.find('.') == std::string_view::npos) std::abort();
  if (panel::IsPlaylistFileName(input)) {
    std::string lower(input);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool m3u = lower.size() > 4 && lower.ends_with(".m3u");
    const bool m3u8 = lower.size() > 5 && lower.ends_with(".m3u8");
    if (!m3u && !m3u8) std::abort();
  }
  if (auto code = panel::DecodeSubscriberCode(input)) {
    if (code->email.size() > 254 || code->code.size() > 256) std::abort();
    for (unsigned char ch : code->email) {
      if (ch < 0x20 || ch == 0x7f) std::abort();
    }
  }
  return 0;
}
