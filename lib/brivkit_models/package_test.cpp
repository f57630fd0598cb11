/*
 * Checks how packages, subscriptions and payment settings are stored as BSON or YAML, and what
 * their conversions to API forms keep or drop. Records are mostly compared through their JSON
 * text, which covers all written keys at once. Sample supplies a filled package for most package
 * tests, with values such as "secret" and "price_1" that are easy to search for in the output. The
 * conversions are also chained from record to panel form and back, to show that nothing but the
 * price ids and the document id has to be supplied separately.
 */
#include "lib/brivkit_models/package.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/brivkit/front/price_codec.h"
#include "lib/brivkit_models/payment.h"
#include "lib/brivkit_models/test_util.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"

namespace brivkit_models {
namespace {

using platform::ObjectId;
// An ObjectId is 12 bytes, hence the 24 hex digits.
const auto kId = ObjectId::FromHex("0123456789abcdef01234567").value();

using testing::Keys;

DBPackage Sample() {
  DBPackage p;
  p.id = kId;
  p.name = "Sport";
  p.host = DBWSServer{"http://node:8080", "admin", "secret"};
  p.local = true;
  // Two Stripe entries surround a PayPal one, so a lookup by provider shows whether it takes the
  // first match. The amounts mix a fraction with whole numbers, which are written without a
  // decimal point.
  p.prices = {DBPriceEntry{9.99, "USD", PriceType::kMonth, PaymentProvider::kStripe, "price_1"},
              DBPriceEntry{5, "EUR", PriceType::kOneTime, PaymentProvider::kPaypal, "P-1"},
              DBPriceEntry{7, "USD", PriceType::kYear, PaymentProvider::kStripe, "price_2"}};
  p.visible = true;
  p.description = "d";
  p.background_url = "b";
  p.location = DBLocation{56.9, 24.1};
  p.tags = {"a", "b"};
  p.created_date = rec::DateTime::FromUnixMillis(1700000000000);
  return p;
}

TEST(DBPackageTest, StoredLayoutAndRoundTrips) {
  const auto p = Sample();
  auto doc = rec::ToBson(p).value();
  // Keys follow the field tables. The id comes first because DBPackage lists it before its
  // embedded base, even though the base members precede it in memory.
  EXPECT_EQ(Keys(doc.bson()),
            "_id,name,host,local,prices,visible,available_on_signup,public_sso,description,"
            "background_url,location,tags,created_date");
  auto back = rec::FromBson<DBPackage>(doc.bson()).value();
  EXPECT_EQ(rec::ToJson(back).value(), rec::ToJson(p).value());
  auto json = rec::ToJson(p).value();
  // Starts from text this time: reading the JSON and writing it again must give the same string,
  // including the key order.
  EXPECT_EQ(rec::ToJson(rec::FromJson<DBPackage>(json).value()).value(), json);
  // Enumerations as int32, the provider's price id kept.
  EXPECT_NE(doc.ToRelaxedJson().find(R"("currency" : "USD", "type" : 1, "provider" : 0, )"
                                     R"("pid" : "price_1" })"),
            std::string::npos)
      << doc.ToRelaxedJson();
}

TEST(DBPackageTest, FreePackageWithoutTags) {
  front::PackageAdd form;
  form.name = "Free";
  form.host.url = "http://n:1";
  // The form sets just a name and a URL, and no price entries are passed, so the rest of the
  // record shows the defaults.
  auto fields = MakePackageFromAddFront(form, rec::DateTime::FromUnixMillis(3), {});
  DBPackage p;
  // Assigns the base part alone; the id keeps its default value.
  static_cast<DBPackageFields&>(p) = fields;
  auto doc = rec::ToBson(p).value();
  const auto text = doc.ToRelaxedJson();
  // Omitted keys are searched for by bare name, which works because none of these words occurs
  // elsewhere in this small document.
  EXPECT_EQ(text.find("prices"), std::string::npos) << text;            // left out
  EXPECT_NE(text.find(R"("tags" : [  ])"), std::string::npos) << text;  // always an array
  EXPECT_EQ(text.find("location"), std::string::npos) << text;
  EXPECT_EQ(text.find("login"), std::string::npos) << text;
  // The stored document has no prices key, so this shows that a missing key reads back as an empty
  // list, which means free. The forms made from it still write prices and tags as [], so clients
  // get arrays.
  auto back = rec::FromBson<DBPackage>(doc.bson()).value();
  EXPECT_FALSE(back.IsPaid());
  auto pub = rec::ToJson(back.ToPublic()).value();
  EXPECT_NE(pub.find(R"("prices":[])"), std::string::npos) << pub;
  auto front = rec::ToJson(back.ToFront()).value();
  EXPECT_NE(front.find(R"("tags":[])"), std::string::npos) << front;
}

TEST(DBPackageTest, ToPublicCarriesNoNodeNoCredentialsNoPid) {
  auto json = Sample().ToPublic().ToBytes().value();
  // The exact text fixes the enumeration numbers clients see: type 1 is a month, 2 a year and 3 a
  // one-time price, and provider 0 is Stripe and 1 PayPal.
  EXPECT_EQ(json, R"({"id":"0123456789abcdef01234567","name":"Sport","description":"d",)"
                  R"("background_url":"b","prices":[{"amount":9.99,"type":1,"currency":"USD",)"
                  R"("provider":0},{"amount":5,"type":3,"currency":"EUR","provider":1},)"
                  R"({"amount":7,"type":2,"currency":"USD","provider":0}],)"
                  R"("location":{"lat":56.9,"lng":24.1},"public_sso":false,)"
                  R"("created_date":1700000000000})");
  // Looks for values as well as keys: "node" is part of the sample URL and "secret" is its
  // password, so a leak under another key name would show too. The string "price_1" does not match
  // the legitimate key "prices".
  for (const char* secret : {"pid", "price_1", "secret", "node", "visible", "tags"})
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
}

TEST(DBPackageTest, ToFrontAddsThePanelKeys) {
  auto f = Sample().ToFront();
  EXPECT_TRUE(f.local);
  EXPECT_TRUE(f.visible);
  EXPECT_EQ(f.host.login, "admin");
  EXPECT_EQ(f.host.password, "secret");
  EXPECT_EQ(f.tags, (std::vector<std::string>{"a", "b"}));
  // Reducing the panel form to its public part must give the same bytes as the direct conversion.
  EXPECT_EQ(f.ToPublic().ToBytes().value(), Sample().ToPublic().ToBytes().value());
}

TEST(DBPackageTest, GetPriceByProviderGivesTheFirst) {
  // Kept in a local, because the lookup returns a pointer into this object's price list.
  const auto p = Sample();
  const auto* s = p.GetPriceByProvider(PaymentProvider::kStripe);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pid, "price_1");
  // Comparing addresses proves that the entry inside the record is returned, not a copy.
  EXPECT_EQ(s, &p.prices[0]);
  EXPECT_EQ(p.GetPriceByProvider(PaymentProvider::kMMG), nullptr);
}

TEST(DBPackageTest, MakeFromFormsTakesThePassedPrices) {
  // The id, date and price of the form differ from what is passed below, so a value taken from the
  // wrong source shows: the date must be 4 and not 99, and the price must be PayPal's with its
  // pid.
  front::PackageFront f;
  f.id = "ignored";
  f.name = "n";
  f.created_date = 99;
  f.prices = {brivkit::front::PriceEntry{1, PriceType::kDay, "USD", PaymentProvider::kStripe}};
  f.location = quenkit::location::Location{1.5, 2.5};
  f.host = brivkit::front::WSServerFront{"http://h:2", "l", std::nullopt};
  f.tags = {"x"};
  f.available_on_signup = true;
  auto p = MakePackageFromFront(
      f, rec::DateTime::FromUnixMillis(4),
      {DBPriceEntry{1, "USD", PriceType::kDay, PaymentProvider::kPaypal, "P-9"}});
  ASSERT_EQ(p.prices.size(), 1u);
  EXPECT_EQ(p.prices[0].pid, "P-9");
  EXPECT_EQ(p.created_date.UnixMillis(), 4);
  ASSERT_TRUE(p.location.has_value());
  // The form holds 1.5 and 2.5, so swapped coordinates would give 1.5 here.
  EXPECT_EQ(p.location->lng, 2.5);
  EXPECT_EQ(p.host.login, "l");
  // A missing password stays unset instead of becoming an empty string.
  EXPECT_FALSE(p.host.password.has_value());
  EXPECT_TRUE(p.available_on_signup);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"x"}));
}

TEST(DBWSServerTest, GetHostAndPort) {
  // The scheme and path are dropped, leaving the host and port 8080.
  auto hp = DBWSServer{"http://node.example:8080/api", std::nullopt, std::nullopt}.GetHostAndPort();
  ASSERT_TRUE(hp.has_value()) << hp.error().message();
  EXPECT_EQ(hp->host, "node.example");
  EXPECT_EQ(hp->port, 8080);
  // No default port is assumed for http, so the URL parses but fails at the split. Searching
  // backwards from position 0 can match just at the start, so rfind acts as a prefix test.
  auto no_port = DBWSServer{"http://node.example/api", "u", "p"}.GetHostAndPort();
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().message().rfind("failed to split host and port: ", 0), 0u)
      << no_port.error().message();
}

TEST(DBPricePackTest, IsEqualAndToFront) {
  DBPricePack a{9.99, PriceType::kMonth, "USD"};
  EXPECT_TRUE(a.IsEqual(DBPricePack{9.99, PriceType::kMonth, "USD"}));
  // Currency codes are compared as plain text, so case matters.
  EXPECT_FALSE(a.IsEqual(DBPricePack{9.99, PriceType::kMonth, "usd"}));
  EXPECT_FALSE(a.IsEqual(DBPricePack{9.99, PriceType::kYear, "USD"}));
  // The amounts are compared with ==, and NaN is unequal even to itself, so a price with such an
  // amount does not match its own copy.
  DBPricePack nan{std::nan(""), PriceType::kMonth, "USD"};
  EXPECT_FALSE(nan.IsEqual(nan));
  EXPECT_EQ(rec::ToJson(a.ToFront()).value(), R"({"amount":9.99,"type":1,"currency":"USD"})");
}

TEST(DBSubscriptionTest, StoredLayout) {
  DBSubscription s;
  s.id = kId;
  s.package = kId;
  s.payment = "sub_1";
  auto doc = rec::ToBson(s).value();
  // Comparing the whole text also catches an added key. The spacing and the $oid wrapper are those
  // of MongoDB's relaxed JSON.
  EXPECT_EQ(doc.ToRelaxedJson(),
            R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, )"
            R"("package" : { "$oid" : "0123456789abcdef01234567" }, "payment" : "sub_1" })");
  auto back = rec::FromBson<DBSubscription>(doc.bson()).value();
  EXPECT_EQ(back.payment, "sub_1");
  EXPECT_EQ(back.package, kId);
}

// Settings for every provider but Stripe; `type` names the one in use.
Payment EveryProvider(PaymentProvider type, PaypalMode mode) {
  Payment all;
  all.type = type;
  // The last values "wh" and "w" here and in the next three blocks are ones the front form has to
  // drop; the test below searches for them.
  all.paypal = PaymentPaypalData{"c", "s", mode, "wh"};
  all.woocommerce = PaymentWooCommerceData{"k", "s", "w"};
  all.crm = PaymentCRMData{"http://crm", "key", "w"};
  all.helio = PaymentHelioData{"key", "w"};
  all.telegram = PaymentTelegramData{"bot"};
  all.mmg = PaymentMMGData{"m", "n", "c", "s", "pub", "priv", true};
  all.instagram = PaymentInstagramData{"a", "b"};
  return all;
}

TEST(PaymentTest, YamlRoundTripAndToFront) {
  Payment p;
  p.type = PaymentProvider::kStripe;
  p.stripe = PaymentStripeData{"pk", "sk", "whsec", "we_1"};
  auto yaml = rec::ToYaml(p).value();
  // Providers that are not configured leave no key at all.
  EXPECT_EQ(yaml,
            "type: 0\nstripe:\n  pub_key: pk\n  secret_key: sk\n  endpoint_secret: whsec\n"
            "  webhook_id: we_1\n");
  auto back = rec::FromYaml<Payment>(yaml).value();
  ASSERT_TRUE(back.stripe.has_value());
  EXPECT_EQ(back.stripe->endpoint_secret, "whsec");
  // The front form keeps the two keys but loses the endpoint secret and the webhook id.
  EXPECT_EQ(rec::ToJson(back.ToFront()).value(),
            R"({"type":0,"stripe":{"pub_key":"pk","secret_key":"sk"}})");

  Payment all = EveryProvider(PaymentProvider::kMMG, PaypalMode{1});
  auto f = rec::ToJson(all.ToFront()).value();
  // All configured providers are written, not just the one that type 8 selects. The crm block is
  // cut down to its URL, while the mmg block passes through whole.
  EXPECT_EQ(f, R"({"type":8,"paypal":{"client_id":"c","client_secret":"s","mode":1},)"
               R"("woocommerce":{"consumer_key":"k","consumer_secret":"s"},)"
               R"("crm":{"server_url":"http://crm"},"helio":{"api_key":"key"},)"
               R"("telegram":{"bot_token":"bot"},"mmg":{"merchant_id":"m","merchant_name":"n",)"
               R"("client_id":"c","secret_key":"s","public_key":"pub","private_key":"priv",)"
               R"("is_sandbox":true},"instagram":{"app_id":"a","app_secret":"b"}})");
  EXPECT_EQ(f.find("wh"), std::string::npos);
  // The quotes are part of the search, since a bare w would match the key "woocommerce".
  EXPECT_EQ(f.find("\"w\""), std::string::npos);
}

}  // namespace
}  // namespace brivkit_models

namespace brivkit_models {
namespace {

TEST(DBPackageTest, PanelFormDecodesBack) {
  const auto json = Sample().ToFront().ToBytes().value();
  auto f = rec::FromJson<front::PackageFront>(json);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->ToBytes().value(), json);
  // The price entries are handed over separately because the panel form carries no pid.
  std::vector<DBPriceEntry> entries = Sample().prices;
  auto fields = MakePackageFromFront(*f, Sample().created_date, entries);
  DBPackage again;
  static_cast<DBPackageFields&>(again) = fields;
  // The form conversion returns fields without an id, so it has to be set for the two texts to
  // match.
  again.id = kId;
  EXPECT_EQ(rec::ToJson(again).value(), rec::ToJson(Sample()).value());
}

TEST(PaymentTest, EveryProviderRoundTripsThroughYaml) {
  Payment all = EveryProvider(PaymentProvider::kPaypal, PaypalMode{3});
  auto yaml = rec::ToYaml(all).value();
  auto back = rec::FromYaml<Payment>(yaml);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(rec::ToJson(*back).value(), rec::ToJson(all).value());
  // Reading must leave the missing provider unset and not create an empty block for it.
  EXPECT_FALSE(back->stripe.has_value());
  EXPECT_EQ(back->paypal->mode, PaypalMode{3});
}

}  // namespace
}  // namespace brivkit_models
