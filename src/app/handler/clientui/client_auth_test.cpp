/*
 * Tests the token manager against a clock that the fixture controls. Tokens come either from the
 * manager's own New methods or from `jwt::Sign` and `Raw`, which can build claim sets and headers
 * the manager does not issue. The parsers' outcomes are compared as error texts, with empty text
 * standing for acceptance, so changing an error message in the manager or the JWT library can
 * break these tables. Between them the tests cover the separation of kinds, the returned claims,
 * the exact moment of expiry, altered tokens and an empty key.
 */
#include "src/app/handler/clientui/client_auth.h"

#include <array>
#include <map>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/jwt/jwt.h"

namespace clientui {
namespace {

namespace jwt = platform::jwt;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr std::string_view kKey = "subscriber-key";
constexpr std::string_view kSub = "5f1d7e3a9b2c4d6e8f0a1b2c";
constexpr std::string_view kDevice = "6a1d7e3a9b2c4d6e8f0a1b2d";

// Holds the time that the managers under test see. The fixture is built anew for each test, so a
// test that moves `now_` does not affect the next.
class ClientAuthTest : public ::testing::Test {
 protected:
  ClientAuthManager Manager() {
    // The clock reads `now_` through `this` at each call, so setting `now_` later also moves the
    // time of a manager that already exists. The manager must not outlive the fixture.
    return ClientAuthManager(std::string(kKey), [this] { return now_; });
  }
  // A fixed whole second, so `exp` values can be worked out by hand: a 300 s token issued here
  // ends at 1800000300.
  system_clock::time_point now_ = system_clock::time_point(seconds(1'800'000'000));
};

// Every kind a manager issues, against every parser: each parser takes its own kind only.
TEST_F(ClientAuthTest, NoTokenKindPassesAnotherKindsParser) {
  auto m = Manager();
  struct Kind {
    std::string name;
    std::string token;
  };
  // All tokens are issued and parsed at the same `now_`, so expiry cannot be the cause of a
  // refusal in this test.
  std::vector<Kind> kinds = {
      {"auth", *m.NewAuthJWT(kSub, "a@b.c")},
      {"access", *m.NewClientAccessJWT("a@b.c", kDevice, 3600)},
      {"refresh", *m.NewRefreshToken("a@b.c", kDevice)},
      {"signup", *m.NewSingUpToken("a@b.c")},
      {"session", *m.NewSessionJWT(kSub, "a@b.c", kDevice, 3600)},
      {"session refresh", *m.NewSessionRefreshToken(kSub, "a@b.c", kDevice)},
  };
  // kind -> (access, refresh, auth, signup) outcome: "" accepted, else the error text.
  std::map<std::string, std::array<std::string, 4>> expected = {
      {"auth", {"not valid Token", "not valid Token", "", "not valid Token"}},
      {"access", {"", "not valid Token", "not an auth token", "not valid Token"}},
      {"refresh", {"not valid Token", "", "not an auth token", "not valid Token"}},
      {"signup", {"not valid Token", "not valid Token", "not an auth token", ""}},
      // Session tokens are access-shaped and session refresh tokens refresh-shaped.
      {"session", {"", "not valid Token", "not an auth token", "not valid Token"}},
      {"session refresh", {"not valid Token", "", "not an auth token", "not valid Token"}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    auto outcome = [](const auto& r) { return r ? std::string() : r.error().message(); };
    // `at` throws when a kind has no row, so a kind added to `kinds` but not to `expected` fails
    // the test instead of going unchecked.
    const auto& want = expected.at(k.name);
    EXPECT_EQ(outcome(m.ParseAccessToken(k.token)), want[0]);
    EXPECT_EQ(outcome(m.ParseRefreshToken(k.token)), want[1]);
    EXPECT_EQ(outcome(m.ParseAuthJWT(k.token)), want[2]);
    EXPECT_EQ(outcome(m.ParseSingUpToken(k.token)), want[3]);
  }
}

// Round trip for three kinds: what goes into the New method must come back from the matching
// parser.
TEST_F(ClientAuthTest, ParsersReturnTheirClaims) {
  auto m = Manager();
  auto access = m.ParseAccessToken(*m.NewClientAccessJWT("a@b.c", kDevice, 60));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->email, "a@b.c");
  EXPECT_EQ(access->device, kDevice);
  auto auth = m.ParseAuthJWT(*m.NewAuthJWT(kSub, "a@b.c"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->sub, kSub);
  EXPECT_EQ(auth->email, "a@b.c");
  auto signup = m.ParseSingUpToken(*m.NewSingUpToken("a@b.c"));
  ASSERT_TRUE(signup);
  EXPECT_EQ(*signup, "a@b.c");
}

// Issues three tokens once and then moves the clock over their ends. A token is good while the
// time is below `exp` and refused from `exp` on: the 300 s auth token passes at 299 and fails at
// 300.
TEST_F(ClientAuthTest, TokensExpireExactlyAtTheirLifetime) {
  auto m = Manager();
  auto access = *m.NewClientAccessJWT("a@b.c", kDevice, 3600);
  auto auth = *m.NewAuthJWT(kSub, "a@b.c");
  auto signup = *m.NewSingUpToken("a@b.c");
  auto issued = now_;
  struct Case {
    std::string name;
    seconds after;
    bool access_ok, auth_ok, signup_ok;
  } cases[] = {
      {"just issued", seconds(0), true, true, true},
      {"one second before the auth token's end", seconds(299), true, true, true},
      {"auth token's end", seconds(300), true, false, true},
      {"one second before the access token's end", seconds(3599), true, false, true},
      {"access token's end", seconds(3600), false, false, true},
      {"one second before 72 hours", seconds(72 * 3600 - 1), false, false, true},
      {"72 hours", seconds(72 * 3600), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted from the saved `issued`, not from the current `now_`, so the offsets of the rows do
    // not add up.
    now_ = issued + c.after;
    EXPECT_EQ(m.ParseAccessToken(access).has_value(), c.access_ok);
    EXPECT_EQ(m.ParseAuthJWT(auth).has_value(), c.auth_ok);
    EXPECT_EQ(m.ParseSingUpToken(signup).has_value(), c.signup_ok);
    // Confirms that the refusal comes from the time check and not from a claim check, which would
    // give another text.
    if (!c.access_ok) {
      EXPECT_EQ(m.ParseAccessToken(access).error().message(), "token is expired");
    }
  }
}

// Assembles a token from raw header and payload text, for headers that name an algorithm outside
// the HMAC family. The three parts are base64url without padding, joined by dots. An empty key
// leaves the signature part empty, so the token ends in a dot.
std::string Raw(std::string_view header, std::string_view payload, std::string_view key) {
  using platform::crypto::Base64Encode;
  using platform::crypto::Base64Variant;
  // The MAC covers the encoded parts with the dot between them, not the plain JSON, as the JWT
  // format demands.
  std::string signing = Base64Encode(header, Base64Variant::kRawUrl) + "." +
                        Base64Encode(payload, Base64Variant::kRawUrl);
  // Always HMAC-SHA256, whatever the header says. The RS256 case thus has a matching HMAC under
  // `kKey` and is still refused for its header.
  std::string mac = key.empty() ? std::string() : platform::crypto::HmacSha256(key, signing);
  return signing + "." + Base64Encode(mac, Base64Variant::kRawUrl);
}

// Hand-made tokens: foreign algorithms, a foreign key, wrong claim types, missing and extra
// claims.
TEST_F(ClientAuthTest, HandMadeTokens) {
  auto m = Manager();
  // One minute after the fixture's time. The tokens with 1900000000 in their payload also lie in
  // the future, so none of the cases can fail for being expired.
  const std::int64_t exp = 1'800'000'000 + 60;
  auto sign = [&](boost::json::object claims, jwt::Algorithm alg = jwt::Algorithm::kHS256,
                  std::string_view key = kKey) { return *jwt::Sign(claims, key, alg); };
  // The cases vary one thing at a time from a token that `ParseAccessToken` accepts: algorithm,
  // key, type of a claim, or the set of claims.
  struct Case {
    std::string name;
    std::string token;
    std::string access;  // outcome of ParseAccessToken: "" accepted, else the error text
  } cases[] = {
      {"HS512 under the same key",
       sign({{"email", "a"}, {"device", kDevice}, {"exp", exp}}, jwt::Algorithm::kHS512), ""},
      {"HS384", sign({{"email", "a"}, {"device", kDevice}, {"exp", exp}}, jwt::Algorithm::kHS384),
       ""},
      {"none",
       Raw(R"({"alg":"none","typ":"JWT"})", R"({"email":"a","device":"d","exp":1900000000})", ""),
       "unexpected signing method"},
      {"RS256 header",
       Raw(R"({"alg":"RS256","typ":"JWT"})", R"({"email":"a","device":"d","exp":1900000000})",
           kKey),
       "unexpected signing method"},
      {"another key",
       sign({{"email", "a"}, {"device", kDevice}, {"exp", exp}}, jwt::Algorithm::kHS256,
            "other-key"),
       "signature is invalid"},
      {"exp as text", sign({{"email", "a"}, {"device", kDevice}, {"exp", "1900000000"}}),
       "exp claim is not a number"},
      {"email a number", sign({{"email", 5}, {"device", kDevice}, {"exp", exp}}),
       "not valid Token"},
      {"device an empty object",
       sign({{"email", "a"}, {"device", boost::json::object{}}, {"exp", exp}}), "not valid Token"},
      {"no email", sign({{"device", kDevice}, {"exp", exp}}), "not valid Token"},
      {"extra claims pass", sign({{"email", "a"}, {"device", kDevice}, {"exp", exp}, {"x", 1}}),
       ""},
      {"not a token", "abc", "token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.ParseAccessToken(c.token);
    EXPECT_EQ(r ? std::string() : r.error().message().substr(0, c.access.size()), c.access);
  }
}

// `type` must be exactly "auth": another case, a missing claim and a number all give the kind
// error. Once the type fits, an empty `sub` or a missing `exp` gives the general one.
TEST_F(ClientAuthTest, AuthTokenTypeAndSubject) {
  auto m = Manager();
  const std::int64_t exp = 1'800'000'000 + 60;
  struct Case {
    boost::json::object claims;
    std::string error;
  } cases[] = {
      {{{"sub", kSub}, {"type", "Auth"}, {"exp", exp}}, "not an auth token"},
      {{{"sub", kSub}, {"exp", exp}}, "not an auth token"},
      {{{"sub", kSub}, {"type", 1}, {"exp", exp}}, "not an auth token"},
      {{{"sub", ""}, {"type", "auth"}, {"exp", exp}}, "not valid Token"},
      {{{"sub", kSub}, {"type", "auth"}}, "not valid Token"},
      {{{"sub", kSub}, {"type", "auth"}, {"exp", exp}}, ""},
  };
  for (const auto& c : cases) {
    auto r = m.ParseAuthJWT(*jwt::Sign(c.claims, kKey));
    // The claims are printed on failure because these cases have no name.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << boost::json::serialize(c.claims);
    if (r) {
      EXPECT_EQ(r->email, "");  // no email claim: empty text
    }
  }
}

// Signed directly with `jwt::Sign`, since `NewSingUpToken` always adds `exp`.
TEST_F(ClientAuthTest, SignUpTokenWithoutExpiryIsRefused) {
  auto m = Manager();
  auto r = m.ParseSingUpToken(*jwt::Sign({{"email", "a@b.c"}}, kKey));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not valid Token");
}

TEST_F(ClientAuthTest, AnEmptyKeyCannotSign) {
  // Built by hand because `Manager()` always passes `kKey`. The failure shows up when signing; the
  // constructor takes the empty key without complaint.
  ClientAuthManager m("", [this] { return now_; });
  EXPECT_FALSE(m.NewRefreshToken("a", kDevice));
}

}  // namespace
}  // namespace clientui
