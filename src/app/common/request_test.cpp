/*
 * Checks the request helpers mostly with tables whose neighbouring rows differ by little, so that
 * they show where a rule ends. Requests, signatures and ids are built in memory, and no server or
 * database is needed. The credit test brings its own small record types, which also show what
 * fields the template expects of real ones.
 */
#include "src/app/common/request.h"

#include <gtest/gtest.h>

#include "lib/platform/crypto/crypto.h"

namespace common {
namespace {

using platform::record::DateTime;

TEST(NotExpired, StartMarkersAndNow) {
  // A fixed now makes the border exact: an expiry equal to it has passed, and one millisecond
  // later has not.
  const DateTime now = DateTime::FromUnixMillis(1'700'000'000'000);
  struct Case {
    std::int64_t ms;
    bool not_expired;
  } cases[] = {{0, true},
               {10, true},
               {1, false},
               {1'700'000'000'000, false},
               {1'699'999'999'999, false},
               {1'700'000'000'001, true}};
  for (const auto& c : cases)
    EXPECT_EQ(NotExpired(DateTime::FromUnixMillis(c.ms), now), c.not_expired) << c.ms;
  EXPECT_FALSE(NotExpired(DateTime::FromUnixMillis(1)));
  // This overload reads the real clock, so the expiry lies a minute ahead to leave room for a slow
  // run.
  EXPECT_TRUE(NotExpired(DateTime::FromUnixMillis(DateTime::Now().UnixMillis() + 60'000)));
}

TEST(Hashes, Md5AndWebhookSignature) {
  EXPECT_EQ(GetHashMD5("password"), "5f933566e6a228758725650790720349");
  const std::string body = R"({"id":1})", secret = "s3cret";
  const std::string good =
      platform::crypto::Base64Encode(platform::crypto::HmacSha256(secret, body));
  EXPECT_TRUE(ValidateSignatureFromHook(body, good, secret));
  std::string one_off = good;
  // Swaps one character for another valid Base64 letter and keeps the length, so the refusal comes
  // from the content. The condition makes sure the character really changes.
  one_off[3] = one_off[3] == 'A' ? 'B' : 'A';
  // Besides the altered text, the correct MAC in hex and an empty signature must fail with the
  // same message, so the caller cannot tell the cases apart.
  for (const std::string& bad :
       {one_off, platform::crypto::HmacSha256Hex(secret, body), std::string()}) {
    auto r = ValidateSignatureFromHook(body, bad, secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid signature");
  }
  // No secret configured: even a signature made with the empty key is refused.
  const std::string empty_key =
      platform::crypto::Base64Encode(platform::crypto::HmacSha256("", body));
  for (const std::string& sig : {empty_key, std::string()}) {
    auto r = ValidateSignatureFromHook(body, sig, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid signature");
  }
}

// Sets just the host, the TLS flag and the headers; the context stays empty, so MakeSelfUrl falls
// back to the host unless a test adds a base URL.
platform::http::Request Req(std::string host, bool tls = false,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::http::Request r;
  r.host = std::move(host);
  r.tls = tls;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(PeerUrl, OnlyHttpsOrLoopbackHttpMayCarrySecrets) {
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://crm.example.com", true},   {"HTTPS://crm.example.com/api", true},
      {"http://127.0.0.1:8080", true},     {"http://127.9.9.9", true},
      {"http://[::1]:9000/x", true},       {"http://localhost", true},
      {"http://crm.example.com", false},   {"http://10.0.0.1", false},
      {"http://127.0.0.1.evil.com", false}, {"http://127.0.0.1.evil.com/x", false},
      {"http://localhost.evil.com", false}, {"http://user@127.0.0.1", false},
      {"http://127.0.0.1:80x", false},     {"http://[::1", false},
      {"ftp://127.0.0.1", false},          {"crm.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(common::SecureOrLoopbackUrl(c.url), c.ok) << c.url;
}

TEST(SelfUrl, SchemeRules) {
  // The port the client sent stays in the link, and with neither TLS nor forwarding headers the
  // scheme is http.
  EXPECT_EQ(MakeSelfUrl(Req("tv.example.com:8080"), "/confirm"),
            "http://tv.example.com:8080/panel_pro/api/confirm");
  // The header claims http, but TLS on the connection is looked at first.
  EXPECT_EQ(MakeSelfUrl(Req("h", true, {{"X-Forwarded-Proto", "http"}}), "/x"),
            "https://h/panel_pro/api/x");
  EXPECT_EQ(MakeSelfUrl(Req("h", false, {{"X-Forwarded-For", "1.2.3.4"}}), "/x"),
            "https://h/panel_pro/api/x");
  // With both headers present the stated protocol wins over the https implied by X-Forwarded-For,
  // and its text is used unchanged.
  EXPECT_EQ(
      MakeSelfUrl(Req("h", false, {{"X-Forwarded-Proto", "wss"}, {"X-Forwarded-For", "1"}}), "/x"),
      "wss://h/panel_pro/api/x");
}

TEST(SelfUrl, ConfiguredBaseURLWinsOverHost) {
  auto r = Req("evil.example", true, {{"X-Forwarded-Proto", "http"}});
  r.context.Set(SelfBaseURL{"https://tv.example.com"});
  EXPECT_EQ(MakeSelfUrl(r, "/confirm"), "https://tv.example.com/panel_pro/api/confirm");
}

TEST(Origins, CheckOrigin) {
  const std::string host = "tv.example.com:8443";
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"https://tv.example.com", true},
      {"http://tv.example.com:3000", true},
      {"app://tv.example.com", true},
      {"https://shop.example.com", true},
      {"https://example.com", true},
      {"https://tv.example.com.evil.net", false},
      {"https://shop.example.com:8443", false},
      {"https://evilexample.com", false},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost.evil.net", false},
      {"https://localhost", false},
      {"https://TV.EXAMPLE.COM", false},  // exact comparisons, letter case included
      {"https://tv.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckOrigin(c.origin, host), c.allowed) << c.origin;
  // A bracketed IPv6 host leaves only the local-development rule.
  EXPECT_FALSE(CheckOrigin("http://[::1]:8080", "[::1]:8080"));
  EXPECT_TRUE(CheckOrigin("http://localhost:1", "[::1]:8080"));

  EXPECT_EQ(GetBaseDomain("a.b.example.com"), "example.com");
  // A single label has no base domain, and the empty result switches off the sub-domain rule in
  // CheckOrigin.
  EXPECT_EQ(GetBaseDomain("localhost"), "");
  EXPECT_EQ(GetBaseDomain("10.1.2.3"), "2.3");

  auto ws = Req(host, false, {{"Origin", "https://evil.net"}});
  EXPECT_FALSE(CheckWebSocketOrigin(ws));
  // This request has no Origin header, which reads as an empty origin and passes.
  EXPECT_TRUE(CheckWebSocketOrigin(Req(host)));
  EXPECT_TRUE(CheckCORSOrigin(Req(host), "https://tv.example.com"));
}

struct Sub {
  platform::ObjectId id;
  std::uint64_t max_devices_count = 0;
};
// Serves both as the provider being counted, through its id lists, and as a child record, through
// id and credits.
struct Prov {
  platform::ObjectId id;
  std::uint64_t credits = 0;
  std::vector<platform::ObjectId> providers;
  std::vector<platform::ObjectId> subscribers;
};

TEST(Credits, InUseCredits) {
  auto id = [](int n) {
    platform::ObjectId::Bytes b{};
    // An ObjectId has 12 bytes; setting the last one gives distinct ids for n from 0 to 255.
    b[11] = static_cast<std::uint8_t>(n);
    return platform::ObjectId(b);
  };
  // The id 2 occurs twice, and its later record with 60 credits must replace the one with 50.
  const std::vector<Prov> providers = {
      {id(1), 100, {}, {}}, {id(2), 50, {}, {}}, {id(2), 60, {}, {}}};
  const std::vector<Sub> subscribers = {{id(10), 2}, {id(11), 3}};
  // The ids 99 and 98 have no record and add 0, and the provider's own 1000 credits are not part
  // of the sum.
  Prov me{id(9), 1000, {id(1), id(2), id(99)}, {id(10), id(11), id(98)}};
  // The template arguments are spelled out because a vector does not deduce to a span parameter.
  const auto sum = CalcProviderInUseCredits<Prov, Sub>(me, subscribers, providers);
  // Children give 100 + 60 and subscribers 2 + 3, 165 in all.
  EXPECT_EQ(sum, 100u + 60 + 2 + 3);
  // A child listed twice is counted twice, so 100 credits become 200; duplicates in the id list
  // are not merged as those among the records are.
  me.providers = {id(1), id(1)};
  me.subscribers = {};
  const auto twice = CalcProviderInUseCredits<Prov, Sub>(me, subscribers, providers);
  EXPECT_EQ(twice, 200u);
}

}  // namespace
}  // namespace common
