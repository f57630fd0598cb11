/*
 * Rebuilds the device key from the platform's HMAC and compares it with PlaylistDeviceKey, then
 * checks which inputs the matcher accepts and how the two links are spelled. The three constants
 * are one device's data shared by the tests, so a table row that departs from them in one field
 * shows what that field does to the result.
 */
#include "src/app/common/playlist_links.h"

#include <gtest/gtest.h>

#include "lib/platform/crypto/crypto.h"

namespace common {
namespace {

constexpr std::string_view kSecret = "secret";
constexpr std::string_view kDevice = "65a000000000000000000001";
constexpr std::string_view kDigest = "5f4dcc3b5aa765d61d8327deb882cf99";

TEST(PlaylistLinksTest, KeyIsTheCutMacOfDeviceAndDigest) {
  std::string mac = platform::crypto::HmacSha256(kSecret, std::string("m3u") + std::string(kDevice) +
                                                              std::string(kDigest));
  std::string key = PlaylistDeviceKey(kSecret, kDevice, kDigest);
  // The MAC is cut while still raw: 16 of its 32 bytes become 32 hex characters. Cutting after
  // encoding would give a different length for the same count.
  EXPECT_EQ(key, platform::crypto::HexEncode(mac.substr(0, 16)));
  EXPECT_EQ(key.size(), 32u);
}

TEST(PlaylistLinksTest, KeyMatchesOnlyItsDeviceAndPassword) {
  std::string key = PlaylistDeviceKey(kSecret, kDevice, kDigest);
  std::string upper = key;
  // std::toupper is undefined for negative values other than EOF, hence the inner cast. Digits
  // pass unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string_view secret, device, digest, given;
    bool match;
  } cases[] = {
      {kSecret, kDevice, kDigest, key, true},
      {kSecret, kDevice, kDigest, upper, true},
      {kSecret, "65a000000000000000000002", kDigest, key, false},  // another device
      {kSecret, kDevice, "0c9669ec677a29edba9daea8a68227df", key, false},  // password changed
      {"other", kDevice, kDigest, key, false},
      {"", kDevice, kDigest, PlaylistDeviceKey("", kDevice, kDigest), false},  // no secret
      {kSecret, kDevice, kDigest, "", false},
      {kSecret, kDevice, kDigest, key.substr(0, 31), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaylistDeviceKeyMatches(c.secret, c.device, c.digest, c.given), c.match)
        << c.device << " " << c.digest << " " << c.given;
  }
}

TEST(PlaylistLinksTest, LinksNameTheDeviceAndTheHexEmail) {
  auto links = MakePlaylistLinks("/panel_pro/api", kDevice, "a@b.io", "k1");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].name, "Public M3U");
  EXPECT_EQ(links[0].url,
            "/panel_pro/api/subscriberui/playlist/65a000000000000000000001.m3u?user=6140622e696f"
            "&password=k1");
  EXPECT_EQ(links[1].name, "Basic Auth M3U");
  EXPECT_EQ(links[1].url,
            "/panel_pro/api/subscriberui/protected_playlist/65a000000000000000000001.m3u");
  auto full = MakePlaylistLinks("https://tv.example/panel_pro/api", kDevice, "a@b.io", "k1");
  EXPECT_EQ(full[1].url,
            "https://tv.example/panel_pro/api/subscriberui/protected_playlist/"
            "65a000000000000000000001.m3u");
}

}  // namespace
}  // namespace common
