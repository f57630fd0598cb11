/*
 * Runs the token functions on known, tampered and malformed input and compares exact error
 * messages, so a change of wording or of the order of checks shows up here. Good tokens come from
 * Sign or a published example, while Forge builds tokens that Sign would not make. Nothing reads
 * the real clock: time points are fixed values passed in.
 */
#include "lib/platform/jwt/jwt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lib/platform/crypto/crypto.h"

namespace platform::jwt {
namespace {

namespace json = boost::json;
using crypto::Base64Decode;
using crypto::Base64Encode;
using crypto::Base64Variant;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

std::string B64(std::string_view s) { return Base64Encode(s, Base64Variant::kRawUrl); }

// RFC 7515 appendix A.1: the HS256 example, its JWK "k" and the resulting compact JWS.
const std::string kRfcKey = *Base64Decode(
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow",
    Base64Variant::kRawUrl);
constexpr std::string_view kRfcToken =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlf"
    "Q"
    ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

TEST(Jwt, VerifiesTheRfc7515Example) {
  auto claims = Verify(kRfcToken, kRfcKey, kOnlyHS256);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  // Boost.JSON keeps members in insertion order, so comparing text also pins the order in which
  // they were parsed.
  EXPECT_EQ(json::serialize(*claims),
            R"({"iss":"joe","exp":1300819380,"http://example.com/is_root":true})");

  // The example's exp is 2011-03-22T18:43:00Z.
  EXPECT_TRUE(ValidateTimeClaims(*claims, TimePoint(seconds(1300819379))).has_value());
  EXPECT_EQ(ValidateTimeClaims(*claims, TimePoint(seconds(1300819380))).error().message(),
            "token is expired");
}

TEST(Jwt, SignsAndVerifiesEveryHmacAlgorithm) {
  json::object claims{
      {"exp", 1700000000}, {"email", "a@b.c"}, {"device", "5f1d7a2b3c4d5e6f708192a3"}};
  for (Algorithm alg : kAllHmac) {
    auto token = Sign(claims, "secret", alg);
    ASSERT_TRUE(token.has_value()) << token.error().message();
    auto header = Base64Decode(token->substr(0, token->find('.')), Base64Variant::kRawUrl);
    EXPECT_EQ(*header, R"({"alg":")" + std::string(AlgorithmName(alg)) + R"(","typ":"JWT"})");

    auto back = Verify(*token, "secret", kAllHmac);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // exp enters as an int and is parsed back as int64. A double would not compare equal, so this
    // also shows that integers stay integers on the round trip.
    EXPECT_EQ(*back, claims);
  }
}

// Builds "header.claims.signature" with a valid HS256 MAC over whatever header is given.
std::string Forge(std::string_view header, std::string_view claims, std::string_view key) {
  // Neither part is checked, so unwanted headers can carry a correct MAC. HmacSha256 is called
  // directly, which gets past Sign's refusal of an empty key.
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + B64(crypto::HmacSha256(key, input));
}

TEST(Jwt, RefusesTamperedAndForeignTokens) {
  const std::string good = *Sign(json::object{{"email", "a@b.c"}}, "secret");
  const size_t dot2 = good.rfind('.');
  // Keeps the header and signature of the good token and replaces the payload; substr(dot2) brings
  // the second dot along.
  const std::string other_claims =
      good.substr(0, good.find('.') + 1) + B64(R"({"email":"x@b.c"})") + good.substr(dot2);
  const std::string mac = *Base64Decode(good.substr(dot2 + 1), Base64Variant::kRawUrl);
  // Drops one byte of the decoded MAC (32 become 31) and encodes again. Cutting the text instead
  // could yield invalid Base64url and fail in Split, before the comparison under test.
  const std::string truncated_sig = good.substr(0, dot2 + 1) + B64(mac.substr(0, mac.size() - 1));
  std::string flipped_sig = good;
  // Replaces the fifth signature character with a different one. The last would be a poor choice:
  // 32 bytes need 43 characters, and the final one holds 2 bits that carry no data.
  flipped_sig[dot2 + 5] = flipped_sig[dot2 + 5] == 'A' ? 'B' : 'A';
  const std::string hs512_header_hs256_mac =
      Forge(R"({"alg":"HS512","typ":"JWT"})", R"({"email":"a@b.c"})", "secret");

  // The "empty key" token has a MAC that is correct for the empty key, and "alg not allowed" is
  // properly signed, so their errors must come from the explicit checks and not from a mismatch.
  // The spans point at the constant arrays in the header, which outlive the table.
  struct Case {
    std::string name, token, key;
    std::span<const Algorithm> allowed;
    std::string error;
  } cases[] = {
      {"wrong key", good, "other", kAllHmac, "signature is invalid"},
      {"claims changed", other_claims, "secret", kAllHmac, "signature is invalid"},
      {"signature changed", flipped_sig, "secret", kAllHmac, "signature is invalid"},
      {"signature cut", truncated_sig, "secret", kAllHmac, "signature is invalid"},
      {"signature removed", good.substr(0, dot2 + 1), "secret", kAllHmac, "signature is invalid"},
      {"alg swapped", hs512_header_hs256_mac, "secret", kAllHmac, "signature is invalid"},
      {"alg not allowed", *Sign(json::object{}, "secret", Algorithm::kHS512), "secret", kOnlyHS256,
       "unexpected signing method"},
      {"nothing allowed", good, "secret", {}, "unexpected signing method"},
      {"none", B64(R"({"alg":"none"})") + "." + B64(R"({"email":"a@b.c"})") + ".", "secret",
       kAllHmac, "unexpected signing method"},
      {"none with a MAC", Forge(R"({"alg":"none"})", "{}", "secret"), "secret", kAllHmac,
       "unexpected signing method"},
      {"RS256", Forge(R"({"alg":"RS256"})", "{}", "secret"), "secret", kAllHmac,
       "unexpected signing method"},
      {"lower-case name", Forge(R"({"alg":"hs256"})", "{}", "secret"), "secret", kAllHmac,
       "unexpected signing method"},
      {"empty key", Forge(R"({"alg":"HS256"})", "{}", ""), "", kAllHmac, "HMAC key is empty"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.token, c.key, c.allowed);
    // Stops the test on an unexpected success, because the lines below need a result that holds an
    // error.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput)) << c.name;
  }
}

TEST(Jwt, MalformedInputIsAnErrorValue) {
  // Both are valid segments, so a row fails on the piece it breaks.
  const std::string h = B64(R"({"alg":"HS256"})");
  const std::string c = B64("{}");
  // Split decodes from left to right, which decides the message. In ".." the header is empty: that
  // passes as Base64url but not as JSON. Many rows end in a dot and so have an empty signature,
  // which decodes well and would be refused later, at the MAC. The 100 brackets exceed the default
  // nesting limit of Boost.JSON.
  struct Case {
    std::string token, error;
  } cases[] = {
      {"", "token is malformed: token contains an invalid number of segments"},
      {"abc", "token is malformed: token contains an invalid number of segments"},
      {h + "." + c, "token is malformed: token contains an invalid number of segments"},
      {h + "." + c + ".x.y", "token is malformed: token contains an invalid number of segments"},
      {"..", "token is malformed: header is not a JSON object"},
      {"e30=." + c + ".", "token is malformed: header is not valid base64url"},  // padded
      {"e+0." + c + ".", "token is malformed: header is not valid base64url"},
      {B64("[1]") + "." + c + ".", "token is malformed: header is not a JSON object"},
      {B64(R"({"alg":"HS256"} x)") + "." + c + ".",
       "token is malformed: header is not a JSON object"},
      {B64("{}") + "." + c + ".", "token is malformed: header has no alg"},
      {B64(R"({"alg":256})") + "." + c + ".", "token is malformed: header has no alg"},
      {h + "." + B64("\"text\"") + ".", "token is malformed: payload is not a JSON object"},
      {h + "." + B64("{\"a\":") + ".", "token is malformed: payload is not a JSON object"},
      {h + ".!!.", "token is malformed: payload is not valid base64url"},
      {h + "." + c + ".a+b", "token is malformed: signature is not valid base64url"},
      {h + "." + B64(std::string(100, '[') + std::string(100, ']')) + ".",
       "token is malformed: payload is not a JSON object"},  // nesting too deep
  };
  for (const auto& k : cases) {
    auto r = Verify(k.token, "secret", kAllHmac);
    ASSERT_FALSE(r.has_value()) << k.token;
    EXPECT_EQ(r.error().message(), k.error) << k.token;
  }
}

TEST(Jwt, SigningRefusesAnEmptyKeyAndNonFiniteNumbers) {
  EXPECT_EQ(Sign(json::object{{"a", 1}}, "").error().message(), "HMAC key is empty");
  // The NaN sits in an array inside an object, so finding it takes both recursive branches of
  // AllFinite. The key is not empty here, since Sign checks the key first.
  json::object nan{{"nested", json::array{1, std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_EQ(Sign(nan, "k").error().message(), "claims hold a number that is not finite");
  json::object inf{{"exp", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(Sign(inf, "k").error().message(), "claims hold a number that is not finite");
}

TEST(Jwt, TimeClaims) {
  // 1000.5 is exact in binary, so the rows that give 1000.5 meet true equality: exp must be later
  // and fails, nbf may be equal and passes.
  const TimePoint now = TimePoint(seconds(1000)) + std::chrono::milliseconds(500);
  // The huge exp is the largest uint64 and goes through that branch of NumberOf. The last two rows
  // fix the order of checks: with exp 2000 the nbf error appears, with exp 999 the exp error wins
  // although nbf fails as well.
  struct Case {
    std::string claims;
    std::string error;  // empty: valid
  } cases[] = {
      {R"({})", ""},
      {R"({"email":"x"})", ""},
      {R"({"exp":1001})", ""},
      {R"({"exp":1000.6})", ""},
      {R"({"exp":1000.5})", "token is expired"},  // not later than now: no leeway
      {R"({"exp":1000})", "token is expired"},
      {R"({"exp":-5})", "token is expired"},
      {R"({"exp":18446744073709551615})", ""},
      {R"({"exp":"1001"})", "exp claim is not a number"},
      {R"({"exp":null})", "exp claim is not a number"},
      {R"({"exp":true})", "exp claim is not a number"},
      {R"({"nbf":1000})", ""},
      {R"({"nbf":1000.5})", ""},
      {R"({"nbf":1001})", "token is not valid yet"},
      {R"({"nbf":[]})", "nbf claim is not a number"},
      {R"({"exp":2000,"nbf":1001})", "token is not valid yet"},
      {R"({"exp":999,"nbf":1001})", "token is expired"},
  };
  for (const auto& c : cases) {
    auto r = ValidateTimeClaims(json::parse(c.claims).as_object(), now);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.claims << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.claims;
      EXPECT_EQ(r.error().message(), c.error) << c.claims;
    }
  }
}

TEST(Jwt, AlgorithmNames) {
  for (Algorithm a : kAllHmac) EXPECT_EQ(ParseAlgorithm(AlgorithmName(a)), a);
  // Matching is exact, so the lower-case and the empty name are refused.
  for (std::string_view bad : {"none", "", "HS1024", "RS256", "hs256"})
    EXPECT_EQ(ParseAlgorithm(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace platform::jwt
