// The pair of M3U playlist links of one device, shown by the panel and the portal, and the
// per-device key the public link carries instead of a password.
//
// The key is HMAC-SHA256(subscriber_secret_key, "m3u" ‖ device id ‖ stored password digest), cut
// to 16 bytes and written as 32 lower-case hex characters. It names one device of one subscriber,
// is worthless for signing in, and stops matching when the subscriber's password changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/record/fields.h"

namespace common {

inline constexpr std::string_view kPublicM3uName = "Public M3U";
inline constexpr std::string_view kBasicAuthM3uName = "Basic Auth M3U";

struct PlaylistLink {
  std::string name;
  std::string url;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&PlaylistLink::name, "name"),
                               platform::record::Field(&PlaylistLink::url, "url"));
};

// 32 lower-case hex characters.
std::string PlaylistDeviceKey(std::string_view secret, std::string_view device_id,
                              std::string_view password_digest);
// The given value (hex, either case) against the device's key, in constant time. An empty
// secret matches nothing.
bool PlaylistDeviceKeyMatches(std::string_view secret, std::string_view device_id,
                              std::string_view password_digest, std::string_view given);

// "Public M3U" then "Basic Auth M3U": `base` + "/subscriberui/playlist/<did>.m3u?user=<e-mail in
// lower-case hex>&password=<key>" and `base` + "/subscriberui/protected_playlist/<did>.m3u".
// `base` is "/panel_pro/api" for bare paths, or what MakeSelfUrl puts before the path.
std::vector<PlaylistLink> MakePlaylistLinks(std::string_view base, std::string_view device_id,
                                            std::string_view email, std::string_view key);

}  // namespace common
