/*
 * Pins the texts and stored forms of prices and of the media server address. Decoding goes through
 * the record library, so these tests cover the currency codec, the null check of PriceEntry and
 * the wording of the errors together. Error texts are mostly compared whole, which means that a
 * changed message or a new currency code breaks them on purpose. The address tests compare the
 * beginning of the message, as the rest may carry parser detail.
 */
#include "lib/brivkit/front/price.h"

#include <cmath>

#include <gtest/gtest.h>

#include "lib/brivkit/front/price_codec.h"
#include "lib/brivkit/front/server.h"
#include "lib/platform/record/record.h"

namespace brivkit::front {
namespace {

namespace rec = platform::record;

TEST(Currency, Codes) {
  EXPECT_TRUE(Currency("USD").IsValid());
  EXPECT_FALSE(Currency("usd").IsValid());
  EXPECT_EQ(Currency("USD").ToLower(), "usd");
  EXPECT_EQ(Currency("pln").ToUpper(), "PLN");
  for (auto c : kCurrencies) EXPECT_TRUE(Currency(std::string(c)).IsValid()) << c;
}

// A null error means that the body must decode; otherwise it is the complete expected message.
struct DecodeCase {
  const char* name;
  const char* body;
  const char* error;
};

TEST(PriceEntry, DecodeCurrency) {
  // A missing currency decodes and leaves the code empty, while null is refused with the message
  // for an empty code. In the escaped case JSON first turns the escapes into a quote, a newline
  // and an é; the message then escapes the first two again and keeps the é.
  const DecodeCase cases[] = {
      {"valid", R"({"amount":9.99,"type":1,"currency":"EUR","provider":8})", nullptr},
      {"no currency", R"({"amount":1})", nullptr},
      {"lower case", R"({"currency":"usd"})",
       R"(invalid currency: "usd" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN))"},
      {"null", R"({"currency":null})",
       R"(invalid currency: "" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN))"},
      {"escaped", R"({"currency":"U\"S\n\u00e9"})",
       R"(invalid currency: "U\"S\né" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rec::FromJson<PriceEntry>(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // Inside a list the currency message still reaches the caller unchanged.
  auto list = rec::FromJson<std::vector<PriceEntry>>(R"([{"currency":"USD"},{"currency":"XXX"}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            R"(invalid currency: "XXX" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN))");
  // Fails on the JSON type before any code is compared, so the currency message is not expected
  // here.
  auto wrong_type = rec::FromJson<PriceEntry>(R"({"currency":5})");
  EXPECT_FALSE(wrong_type);
}

TEST(PriceEntry, Codecs) {
  PriceEntry p{9.99, PriceType::kOneTime, "GYD", PaymentProvider::kMMG};
  EXPECT_EQ(*rec::ToJson(p), R"({"amount":9.99,"type":3,"currency":"GYD","provider":8})");
  auto bson = rec::ToBson(p);
  ASSERT_TRUE(bson);
  // libbson prints the double with 20 significant digits, hence the long tail after 9.99; the
  // stored value is the same double.
  EXPECT_EQ(
      bson->ToRelaxedJson(),
      R"({ "amount" : 9.9900000000000002132, "type" : 3, "currency" : "GYD", "provider" : 8 })");
  auto back = rec::FromBson<PriceEntry>(bson->bson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->currency, Currency("GYD"));
  EXPECT_EQ(back->provider, PaymentProvider::kMMG);
  auto yaml = rec::ToYaml(p);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml, "amount: 9.99\ntype: 3\ncurrency: GYD\nprovider: 8\n");
  EXPECT_EQ(rec::FromYaml<PriceEntry>(*yaml)->currency, Currency("GYD"));
}

TEST(PricePack, DecodeAndEqual) {
  auto bad = rec::FromJson<PricePack>(R"({"currency":"usd"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      R"(failed to unmarshal PricePack: invalid currency: "usd" (supported: USD, EUR, RUB, BYN, AUD, GYD, TTD, PLN))");
  // PricePack has no null check of its own, so null reads like an absent currency; PriceEntry
  // refuses the same input.
  auto absent = rec::FromJson<PricePack>(R"({"amount":2,"currency":null})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->currency.code, "");

  PricePack a{9.99, PriceType::kMonth, "USD"};
  PricePack b{9.99, PriceType::kMonth, "USD"};
  EXPECT_TRUE(a.IsEqual(b));
  // The codes are compared as text, so a difference in case alone makes two prices unequal.
  b.currency = "usd";
  EXPECT_FALSE(a.IsEqual(b));
  b = a;
  b.type = PriceType::kYear;
  EXPECT_FALSE(a.IsEqual(b));
  a.amount = b.amount = std::nan("");
  // The types are made equal again so that the NaN amount is the one remaining reason for the
  // inequality.
  b.type = a.type;
  EXPECT_FALSE(a.IsEqual(b));
}

TEST(WSServerFront, GetHostAndPort) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* error_prefix;
  };
  // The port has to be written out, as none is derived from the scheme, and 0 is accepted. The
  // failures come from three stages: a port with letters already fails as a URL, a missing colon
  // fails at the split, and an empty port or 70000, above the 16-bit limit of 65535, fails when
  // the number is parsed. Brackets around an IPv6 host are stripped.
  const Case cases[] = {
      {"http://node.example.com:8080/api", "node.example.com", 8080, nullptr},
      {"HTTPS://[::1]:443", "::1", 443, nullptr},
      {"http://10.0.0.1:0", "10.0.0.1", 0, nullptr},
      {"http://node.example.com/api", nullptr, 0,
       "failed to split host and port: address node.example.com: missing port in address"},
      {"http://node.example.com:/api", nullptr, 0, "failed to parse port: "},
      {"http://node.example.com:70000", nullptr, 0, "failed to parse port: "},
      {"http://[::1:80", nullptr, 0, "failed to parse URL: "},
      {"http://h:8a", nullptr, 0, "failed to parse URL: invalid port \":8a\" after host"},
      {"http://h:8080x/p", nullptr, 0, "failed to parse URL: invalid port \":8080x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WSServerFront s{c.url, std::nullopt, std::nullopt};
    auto r = s.GetHostAndPort();
    if (c.error_prefix) {
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(WSServerFront, Codecs) {
  WSServerFront s{"http://h:1", std::nullopt, std::nullopt};
  // Unset login and password are left out of the JSON altogether rather than written as null.
  EXPECT_EQ(*rec::ToJson(s), R"({"url":"http://h:1"})");
  s.login = "";
  s.password = "p";
  // An empty login is still a login: only an absent one is left out.
  EXPECT_EQ(*rec::ToJson(s), R"({"url":"http://h:1","login":"","password":"p"})");
  auto back = rec::FromJson<WSServerFront>(*rec::ToJson(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, "p");
}

}  // namespace
}  // namespace brivkit::front
