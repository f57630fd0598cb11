#include <gtest/gtest.h>

#include "lib/brivkit/media/stream.h"
#include "lib/quenkit/types.h"

namespace brivkit::media {
namespace {

// Expected hashes computed outside the code under test:
//   printf '%s' "$TEXT" | openssl md5 -binary | base64 | tr '+/' '-_'
struct SignCase {
  const char* name;
  const char* uri;
  const char* token;
  std::optional<std::int64_t> ttl;
  std::optional<std::string> link;
};

constexpr std::int64_t kNow = 1700000000;

TEST(CDN77Prop, SignedLinks) {
  const SignCase cases[] = {
      // "/live/stream.m3u8secret"; port, query and fragment dropped; scheme forced to https.
      {"no ttl", "http://cdn.example.com:8080/live/stream.m3u8?x=1#frag", "secret", std::nullopt,
       "https://cdn.example.com/live/stream.m3u8?secure=O9Fp73hS-xJ3-md81M744Q=="},
      // "1700003600/live/stream.m3u8secret"
      {"ttl", "https://cdn.example.com/live/stream.m3u8", "secret", 3600,
       "https://cdn.example.com/live/stream.m3u8?secure=EthGMkpx3y8s1HZoIhpgjw==,1700003600"},
      // "/live/a.m3u8tok": a relative address gets its leading slash
      {"no leading slash", "live/a.m3u8", "tok", std::nullopt,
       "https:///live/a.m3u8?secure=zSTd7mjyCthi00brLSYF3Q=="},
      // "/live/stream.m3u8": the empty token adds nothing
      {"empty token", "https://cdn.example.com/live/stream.m3u8", "", std::nullopt,
       "https://cdn.example.com/live/stream.m3u8?secure=7u6Ookl868Ie3Z5iRs0khQ=="},
      // "/my film/a.m3u8secret": hashed decoded, sent escaped
      {"escaped path", "https://cdn.example.com/my%20film/a.m3u8", "secret", std::nullopt,
       "https://cdn.example.com/my%20film/a.m3u8?secure=wqLZx7TyDMhgUdXfHQ9zkA=="},
      // "/фильм 1/a.m3u8secret": raw UTF-8 and blanks are accepted and hashed as they are
      {"raw utf-8 path", "https://cdn.example.com/фильм 1/a.m3u8", "secret", std::nullopt,
       "https://cdn.example.com/%D1%84%D0%B8%D0%BB%D1%8C%D0%BC%201/a.m3u8"
       "?secure=hIB6O2rBySl3RN_16XZHzA=="},
      // "/a.m3u8secret": an IPv6 host keeps its brackets, loses its port
      {"ipv6", "http://[::1]:8080/a.m3u8", "secret", std::nullopt,
       "https://[::1]/a.m3u8?secure=WnXGrHfV23ttmRokTwWsdg=="},
      // "/secret": an address without a path is signed for "/"
      {"no path", "https://cdn.example.com", "secret", std::nullopt,
       "https://cdn.example.com/?secure=xkMZ0GNkUoEgqflq9i6oPQ=="},
      {"not a url", "http://[::1/a", "secret", std::nullopt, std::nullopt},
      {"text after the port", "http://h:80x/p", "secret", std::nullopt, std::nullopt},
      {"bad escape", "https://cdn.example.com/%zz", "secret", std::nullopt, std::nullopt},
      {"control character", "https://cdn.example.com/a\nb", "secret", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CDN77Prop prop{c.token, c.ttl};
    EXPECT_EQ(prop.GetSignedUrlParameterAt(c.uri, kNow), c.link);
  }
}

TEST(CDN77Prop, TtlCountsFromNow) {
  CDN77Prop prop{"secret", 60};
  const auto before = quenkit::Seconds(quenkit::NewUTCTimestamp());
  auto link = prop.GetSignedUrlParameter("https://cdn.example.com/a.m3u8");
  const auto after = quenkit::Seconds(quenkit::NewUTCTimestamp());
  ASSERT_TRUE(link);
  const auto comma = link->rfind(',');
  ASSERT_NE(comma, std::string::npos);
  const auto expiry = std::stoll(link->substr(comma + 1));
  EXPECT_GE(expiry, before + 60);
  EXPECT_LE(expiry, after + 60);
  EXPECT_EQ(*link, *prop.GetSignedUrlParameterAt("https://cdn.example.com/a.m3u8", expiry - 60));
}

}  // namespace
}  // namespace brivkit::media
