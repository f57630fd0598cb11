// The portal's tokens against every kind of token the system signs, and the readers of the
// Authorization header.
#include "src/app/handler/portal/auth.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <functional>
#include <string>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/jwt/jwt.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/panel/auth.h"

namespace portal {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kKey = "subscriber-key";
// Stands for the stored password digest; the manager only hashes it as text, so its form does not
// matter to these tests.
constexpr std::string_view kDigest = "5f4dcc3b5aa765d61d8327deb882cf99";

// Shared by all tests in this file. A test that moves it has to put it back, or later tests will
// run at the wrong time.
std::chrono::system_clock::time_point now_at = std::chrono::system_clock::now();
// The lambda reads now_at at each call rather than keeping a copy, so a manager built earlier
// follows when a test moves the time.
SubscriberAuthManager::Clock Clock() {
  return [] { return now_at; };
}

// Dereferencing is fine because the key is not empty, the one case New refuses. Login tokens made
// here last an hour.
SubscriberAuthManager Portal() {
  return *SubscriberAuthManager::New(std::string(kKey), 3600, Clock());
}

// Signs one token of each kind, all under the same key, and offers them to the parsers. With equal
// keys a signature cannot tell the kinds apart, so a refusal has to come from the claims. A new
// token kind belongs in `kinds`, and a new portal parser also needs its index and a wider loop.
TEST(PortalTokensTest, OnlyEachKindsOwnParserAcceptsIt) {
  const auto portal = Portal();
  const clientui::ClientAuthManager player{std::string(kKey)};
  // Signed under the subscriber key by mistake: the claims alone must keep it out.
  const panel::ProvAuthManager provider{std::string(kKey), 3600s};
  struct Kind {
    std::string name;
    std::string token;
    int portal_parser;  // index of the one portal parser that takes it, -1: none
  };
  const std::string e = "a@example.com";
  const std::vector<Kind> kinds = {
      {"portal login", *portal.NewSubscriberJWT(e), 0},
      {"portal reset", *portal.NewSubscriberTempJWT(e, kResetTokenLifetime, kDigest), 1},
      {"portal sign-up", *portal.NewSingUpToken(e), 2},
      {"player auth", *player.NewAuthJWT("0123456789abcdef01234567", e), -1},
      {"player access", *player.NewClientAccessJWT(e, "0123456789abcdef01234567", 600), -1},
      {"player refresh", *player.NewRefreshToken(e, "0123456789abcdef01234567"), -1},
      {"player session",
       *player.NewSessionJWT("0123456789abcdef01234567", e, "0123456789abcdef01234567", 600), -1},
      {"player session refresh",
       *player.NewSessionRefreshToken("0123456789abcdef01234567", e, "0123456789abcdef01234567"),
       -1},
      {"player sign-up", *player.NewSingUpToken(e), -1},
      {"panel", *provider.NewJWT(e), -1},
  };
  // The order matters: positions 0, 1 and 2 are the numbers used as portal_parser in the table
  // above.
  const std::array<std::function<bool(const std::string&)>, 3> portal_parsers = {
      [&](const std::string& t) { return portal.ParseSubscriberToken(t).has_value(); },
      [&](const std::string& t) { return portal.ParseSubscriberTempJWT(t).has_value(); },
      [&](const std::string& t) { return portal.ParseSingUpToken(t).has_value(); },
  };
  const std::array<std::function<bool(const std::string&)>, 5> other_parsers = {
      [&](const std::string& t) { return player.ParseAccessToken(t).has_value(); },
      [&](const std::string& t) { return player.ParseRefreshToken(t).has_value(); },
      [&](const std::string& t) { return player.ParseAuthJWT(t).has_value(); },
      [&](const std::string& t) { return player.ParseSingUpToken(t).has_value(); },
      [&](const std::string& t) { return provider.ParseToken(t).has_value(); },
  };
  for (const auto& kind : kinds) {
    // Checks acceptance and refusal at once: the sign-up token with index 2 must fail at 0 and 1
    // and pass at 2. An index of -1 equals no p, so all three parsers must refuse that token.
    for (int p = 0; p < 3; ++p)
      EXPECT_EQ(portal_parsers[p](kind.token), p == kind.portal_parser)
          << kind.name << " against portal parser " << p;
    // The remaining check is about portal tokens only. The other families' tokens stop here, since
    // some of these parsers are meant to take them.
    if (kind.portal_parser < 0) continue;
    for (std::size_t p = 0; p < other_parsers.size(); ++p) {
      EXPECT_FALSE(other_parsers[p](kind.token)) << kind.name << " against other parser " << p;
    }
  }
}

// Each case departs from a good login token in one respect, so a refusal points to that one rule.
// Where the message is given, it also shows which stage refused the token.
TEST(PortalTokensTest, RefusesForeignSignaturesAlgorithmsAndExpiredTokens) {
  const auto portal = Portal();
  const std::string good = *portal.NewSubscriberJWT("a@example.com");
  // The expiry lies far ahead of the test clock, so it cannot be the reason why one of these
  // tokens is refused.
  const boost::json::object claims{
      {"email", "a@example.com"}, {"type", kLoginType}, {"exp", 32503680000}};
  std::string tampered = good;
  // Picks a letter that differs from the one there, so the token always changes. The middle is
  // used because the last character of an unpadded Base64 signature can carry unused bits, and
  // changing only those might decode to the same bytes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // "" when any error will do
  };
  // Put together by hand as header, payload and an empty signature, with the trailing dot kept so
  // that it still has three parts.
  const auto none = [&] {
    const auto b64 = [](std::string_view s) {
      return platform::crypto::Base64Encode(s, platform::crypto::Base64Variant::kRawUrl);
    };
    return b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(boost::json::serialize(claims)) + ".";
  }();
  const Case cases[] = {
      {"other key", *platform::jwt::Sign(claims, "other", platform::jwt::Algorithm::kHS256), ""},
      {"HS512 is an HMAC too (accepted)",
       *platform::jwt::Sign(claims, kKey, platform::jwt::Algorithm::kHS512), "ok"},
      {"none", none, "unexpected signing method"},
      {"tampered", tampered, ""},
      {"no exp",
       *platform::jwt::Sign({{"email", "a@example.com"}, {"type", kLoginType}}, kKey,
                            platform::jwt::Algorithm::kHS256),
       "not valid Token"},
      {"email not text",
       *platform::jwt::Sign({{"email", 5}, {"type", kLoginType}, {"exp", 32503680000}}, kKey,
                            platform::jwt::Algorithm::kHS256),
       "not valid Token"},
  };
  for (const auto& c : cases) {
    auto parsed = portal.ParseSubscriberToken(c.token);
    // "ok" is a marker for a token that must be accepted, not an error text.
    if (c.error == "ok") {
      EXPECT_TRUE(parsed.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

// Tests both limits of a reset token: its time and the password it was issued for.
TEST(PortalTokensTest, ResetTokenLastsNineHundredSecondsAndOnlyForItsPassword) {
  const auto issued = now_at;
  const auto portal = Portal();
  const std::string token =
      *portal.NewSubscriberTempJWT("a@example.com", kResetTokenLifetime, kDigest);
  // The checks sit one second either side of the 900 s limit. `exp` is cut to whole seconds:
  // issued at 1000.6 it is 1900, so 1899.6 is still inside and 1901.6 is past it whatever the
  // fraction.
  now_at = issued + 899s;
  auto claims = portal.ParseSubscriberTempJWT(token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->email, "a@example.com");
  EXPECT_TRUE(portal.ResetTokenMatches(*claims, kDigest));
  // The token is still in time and its signature is good; only the digest differs, as it would
  // after a password change.
  EXPECT_FALSE(portal.ResetTokenMatches(*claims, platform::crypto::Md5Hex("new password")));
  now_at = issued + 901s;
  EXPECT_FALSE(portal.ParseSubscriberTempJWT(token).has_value());
  // Back to the starting time, because now_at outlives this test.
  now_at = issued;
}

// No clock is passed, which the default argument allows; the key is refused before a manager is
// built.
TEST(PortalTokensTest, EmptyKeyIsRefused) {
  auto made = SubscriberAuthManager::New("", 60);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message(), "subscriber JWT secret key is required");
}

TEST(PortalCredentialsTest, AuthorizationHeaderForms) {
  struct Case {
    std::string header;
    // Holds either the token or the message; the loop below compares whichever of the two the call
    // produced.
    std::string token_or_error;
  };
  // "Token abc" passes because the scheme word is not looked at, while the double blank fails for
  // having one separator too many.
  const Case bearer[] = {
      {"Bearer abc", "abc"},
      {"Token abc", "abc"},
      {"", "missing authorization header"},
      {"Bearer", "invalid authorization format"},
      {"Bearer abc def", "invalid authorization format"},
      {"Bearer  abc", "invalid authorization format"},
  };
  for (const auto& c : bearer) {
    auto t = BearerToken(c.header);
    EXPECT_EQ(t ? *t : t.error().message(), c.token_or_error) << c.header;
  }
  const auto b64 = [](std::string_view s) { return "Basic " + platform::crypto::Base64Encode(s); };
  struct Basic {
    std::string header;
    std::string user;  // "" when refused
    std::string password;
  };
  const Basic basic[] = {
      {b64("Ann@Example.COM:PassWord"), "ann@example.com", "PassWord"},
      {b64("a@b.c:pa:ss"), "a@b.c", "pa:ss"},
      {"Basic not*base64", "", ""},
      {b64("no-colon"), "", ""},
      {b64(":password"), "", ""},
      {b64("a@b.c:"), "", ""},
      {"Bearer " + platform::crypto::Base64Encode("a@b.c:pw"), "", ""},
  };
  for (const auto& c : basic) {
    auto creds = parseBasicAuthValue(c.header);
    // An empty user can mark refusal without ambiguity, since the parser never accepts an empty
    // user name.
    if (c.user.empty()) {
      ASSERT_FALSE(creds.has_value()) << c.header;
      EXPECT_EQ(creds.error().message(), "invalid input authorization");
    } else {
      ASSERT_TRUE(creds.has_value()) << c.header;
      EXPECT_EQ(creds->User, c.user);
      EXPECT_EQ(creds->Password, c.password);
    }
  }
}

}  // namespace
}  // namespace portal
