// Any text as the offset and limit of a page query and as a group name of the IPTV regrouping
// (both come from outside: the player's query, the media node's catalogue). A limit is -1 or
// the offset's own reading; a regrouped item lands in "All" and in its group's package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/packages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto offset = clientui::ParseOffset(input);
  const auto limit = clientui::ParseLimit(input);
  if (limit != -1 && limit != offset) std::abort();

  clientui::player::OttPackageInfo pack;
  clientui::player::ChannelInfo channel;
  channel.id = "c";
  channel.groups = {std::string(input)};
  pack.streams = {channel};
  auto out = clientui::RegroupIptv({pack}, "", 0);
  if (out.empty() || out[0].name != "All" || out[0].streams.empty()) std::abort();
  const std::size_t want = input == "All" ? 1 : 2;
  if (out.size() != want) std::abort();
  return 0;
}
