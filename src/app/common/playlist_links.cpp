/*
 * Derives the key that opens a device's playlist, checks a key given by a client, and builds the
 * two playlist links. The key is computed from the secret, the device id and the password digest
 * and is not stored, so changing any of them makes old links stop matching.
 */
#include "src/app/common/playlist_links.h"

#include <algorithm>
#include <cctype>

#include "lib/platform/crypto/crypto.h"

namespace common {

namespace {
// Bytes of the MAC that are kept; hex doubles them, so a key has 32 characters.
constexpr std::size_t kKeyBytes = 16;
}  // namespace

std::string PlaylistDeviceKey(std::string_view secret, std::string_view device_id,
                              std::string_view password_digest) {
  std::string data = "m3u";
  data.append(device_id);
  data.append(password_digest);
  std::string mac = platform::crypto::HmacSha256(secret, data);
  mac.resize(kKeyBytes);
  return platform::crypto::HexEncode(mac);
}

bool PlaylistDeviceKeyMatches(std::string_view secret, std::string_view device_id,
                              std::string_view password_digest, std::string_view given) {
  // Without a secret every key is refused, even one computed with an empty secret.
  if (secret.empty()) return false;
  // Lower-cased first, so a key typed or passed on in capitals still matches.
  std::string lower(given);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a guess was right.
  return platform::crypto::ConstantTimeEquals(
      lower, PlaylistDeviceKey(secret, device_id, password_digest));
}

std::vector<PlaylistLink> MakePlaylistLinks(std::string_view base, std::string_view device_id,
                                            std::string_view email, std::string_view key) {
  std::string public_url(base);
  public_url.append("/subscriberui/playlist/").append(device_id).append(".m3u?user=");
  // Hex keeps characters such as @ and + out of the query without URL escaping: a@b becomes
  // 614062.
  public_url.append(platform::crypto::HexEncode(email)).append("&password=").append(key);
  // This link carries neither user nor key; the name of its entry points to basic authentication
  // instead.
  std::string basic_url(base);
  basic_url.append("/subscriberui/protected_playlist/").append(device_id).append(".m3u");
  return {{std::string(kPublicM3uName), std::move(public_url)},
          {std::string(kBasicAuthM3uName), std::move(basic_url)}};
}

}  // namespace common
