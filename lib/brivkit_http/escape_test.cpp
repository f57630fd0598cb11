#include "lib/brivkit_http/escape.h"

#include <gtest/gtest.h>

namespace brivkit_http {
namespace {

TEST(QueryEscapeTest, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a+b&c d", "a%2Bb%26c%20d"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"News Today", "News%20Today"},
      {"=?#/%", "%3D%3F%23%2F%25"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},  // UTF-8 bytes one by one, upper-case hex
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(PathSegmentEscapeTest, AnIdStaysOneSegment) {
  EXPECT_EQ(PathSegmentEscape("5f1a0c2e9b1d4a0001a1b001"), "5f1a0c2e9b1d4a0001a1b001");
  EXPECT_EQ(PathSegmentEscape("a/../b?x=1"), "a%2F..%2Fb%3Fx%3D1");
  EXPECT_EQ(PathSegmentEscape(".."), "%2E%2E");
  EXPECT_EQ(PathSegmentEscape("."), "%2E");
  EXPECT_EQ(PathSegmentEscape("v.1"), "v.1");
}

TEST(BuildPaginationURLTest, OptionalPartsInOrder) {
  struct Case {
    std::string path;
    long long offset, limit;
    std::optional<std::string> name;
    std::optional<bool> visible;
    std::optional<std::string> group;
    std::string want;
  };
  const Case cases[] = {
      {"/server/db/vods", 5, 10, std::nullopt, false, "",
       "/server/db/vods?offset=5&limit=10&visible=false"},
      {"/server/db/lives", 0, -1, std::nullopt, true, "News Today",
       "/server/db/lives?offset=0&limit=-1&visible=true&group=News%20Today"},
      {"/server/db/lives", 0, 20, "", true, "Sport",
       "/server/db/lives?offset=0&limit=20&visible=true&group=Sport"},
      {"/server/db/serials", 3, 7, "a+b&c d", std::nullopt, std::nullopt,
       "/server/db/serials?offset=3&limit=7&name=a%2Bb%26c%20d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPaginationURL(c.path, c.offset, c.limit, c.name, c.visible, c.group), c.want);
  }
}

TEST(StatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(302), "Found");
  EXPECT_EQ(StatusText(299), "");
}

TEST(RedactUrlTest, MasksUserInformationAndTokens) {
  EXPECT_EQ(RedactUrl("https://admin:s3cret@node.example:8443/base?token=abc&x=1"),
            "https://xxxxx@node.example:8443/base?token=xxxxx&x=1");
  EXPECT_EQ(RedactUrl("http://node.example:8088"), "http://node.example:8088");
  EXPECT_EQ(RedactUrl("http://[bad"), "<invalid URL>");
}

}  // namespace
}  // namespace brivkit_http
