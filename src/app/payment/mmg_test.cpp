/*
 * Checks the MMG client with real RSA keys, the tests playing the gateway's part. The gateway's
 * private key opens the request tokens that the client makes, and SealToken makes result tokens
 * under the merchant's public key for the client to open. Entry and Options hand each test its own
 * copy of working settings, which it can then spoil in one place. The last test sends a whole
 * payment over HTTP to a fake gateway on this machine.
 */
#include "src/app/payment/mmg.h"

#include <gtest/gtest.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/httpclient/httpclient.h"
#include "tests/support/fake_payments/fake_common.h"
#include "tests/support/fake_payments/fake_mmg.h"

namespace payment {
namespace {

namespace crypto = platform::crypto;
using fake_payments::RsaKeyPair;

// The client is given the public half of gateway and the private half of merchant; the tests use
// the other halves. small exists for the size limit of PlaintextMustFitOneBlock.
struct Keys {
  RsaKeyPair gateway, merchant, small;
};

// Key generation is slow; one set serves every test.
const Keys& TestKeys() {
  static const Keys keys = [] {
    auto g = fake_payments::GenerateRsaKeyPair(3072);
    auto m = fake_payments::GenerateRsaKeyPair(3072);
    auto s = fake_payments::GenerateRsaKeyPair(2048);
    // ASSERT_TRUE would not compile in a lambda that returns a value, and without keys the tests
    // have nothing to work on, so the program stops.
    if (!g || !m || !s) std::abort();
    return Keys{*g, *m, *s};
  }();
  return keys;
}

// By position: merchant id, merchant name, client id, secret key, the gateway's public key, the
// merchant's private key, sandbox flag.
brivkit_models::PaymentMMGData Entry() {
  return {"M-100",
          "Shop",
          "CL-7",
          "mmg-secret",
          TestKeys().gateway.public_spki,
          TestKeys().merchant.private_pkcs8,
          true};
}

MMGOptions Options() {
  MMGOptions o;
  o.sandbox_host = "sandbox.gateway.test";
  o.live_host = "live.gateway.test";
  // A fixed clock lets RequestToken compare the plaintext to the last character, including
  // requestInitiationTime.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
  return o;
}

// The token of a checkout address.
std::string TokenOf(const std::string& url) {
  // Without a '?' find gives npos, npos + 1 wraps to 0, and the whole text is parsed as a query.
  auto q = url.find('?');
  return fake_payments::Params::Parse(url.substr(q + 1)).Get("token");
}

TEST(MMGTest, CheckoutURLByEnvironment) {
  auto entry = Entry();
  EXPECT_EQ(MMG(entry, Options()).CheckoutURL(),
            "https://sandbox.gateway.test/mmg-pg/web/payments");
  entry.is_sandbox = false;
  EXPECT_EQ(MMG(entry, Options()).CheckoutURL(), "https://live.gateway.test/mmg-pg/web/payments");
}

TEST(MMGTest, NoHostNoCheckout) {
  auto entry = Entry();
  entry.is_sandbox = false;
  MMGOptions options = Options();
  options.live_host.clear();
  // The message has no "failed to encrypt" prefix, because the host check comes before the
  // encryption and is not wrapped.
  auto url = MMG(entry, options).BuildCheckoutURL(1, "t", "d");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message(), "MMG gateway host is not configured");
  EXPECT_TRUE(MMG(Entry(), options).BuildCheckoutURL(1, "t", "d"));  // the sandbox has one
}

TEST(MMGTest, RequestToken) {
  MMG mmg(Entry(), Options());
  // 25 gets its two zeros, 1234.5 gets no thousands separator, and 7.005 becomes "7.00" because
  // the nearest double lies just below it.
  struct Case {
    double amount;
    const char* text;
  } cases[] = {{25, "25.00"}, {7.005, "7.00"}, {1234.5, "1234.50"}};
  auto gateway = crypto::RsaPrivateKey::FromPem(TestKeys().gateway.private_pkcs1);
  ASSERT_TRUE(gateway);
  for (const auto& c : cases) {
    auto url = mmg.BuildCheckoutURL(c.amount, "sub-pkg-1", "Gold \"HD\"");
    ASSERT_TRUE(url) << url.error().message();
    std::string token = TokenOf(*url);
    // OAEP mixes in random bytes, so the token differs from call to call; the expected address is
    // put together from the token just read out of it.
    EXPECT_EQ(*url, "https://sandbox.gateway.test/mmg-pg/web/payments?token=" + token +
                        "&merchantId=M-100&X-Client-ID=CL-7");
    // The token goes into the query unescaped, so it may hold nothing but base64url characters,
    // and no '=' padding.
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    auto sealed = crypto::Base64Decode(token, crypto::Base64Variant::kRawUrl);
    ASSERT_TRUE(sealed);
    auto plain = gateway->DecryptOaepSha256(*sealed);
    ASSERT_TRUE(plain) << plain.error().message();
    // Comparing the whole text fixes the order of the keys, the escaped quotes of the product
    // name, and the time as a bare number instead of a string.
    EXPECT_EQ(*plain,
              std::string(R"({"secretKey":"mmg-secret","amount":")") + c.text +
                  R"(","merchantId":"M-100","merchantTransactionId":"sub-pkg-1",)"
                  R"("productDescription":"Gold \"HD\"","requestInitiationTime":1800000000,)"
                  R"("merchantName":"Shop"})");
  }
}

// OAEP with SHA-256 takes the key's size minus 66 bytes: 256 - 66 = 190 for 2048 bits, 384 - 66 =
// 318 for 3072 bits. The transaction id has 63 characters and the whole JSON 239 bytes, so the
// small key must refuse it and the large one take it.
TEST(MMGTest, PlaintextMustFitOneBlock) {
  // A transaction id as the checkout makes it: two ObjectIDs and a millisecond time.
  std::string txn = std::string(24, 'a') + "-" + std::string(24, 'b') + "-1800000000123";
  auto entry = Entry();
  entry.public_key = TestKeys().small.public_spki;  // 2048 bits: at most 190 bytes
  auto small = MMG(entry, Options()).BuildCheckoutURL(10, txn, "Gold");
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().message().starts_with("failed to encrypt MMG token: "))
      << small.error().message();
  EXPECT_TRUE(MMG(Entry(), Options()).BuildCheckoutURL(10, txn, "Gold"));
}

// The constructor accepts unusable keys without complaint; they are parsed when a token is made or
// opened, so that is where the errors show.
TEST(MMGTest, KeyErrors) {
  auto entry = Entry();
  entry.public_key = "not a key";
  auto none = MMG(entry, Options()).BuildCheckoutURL(1, "t", "d");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to encrypt MMG token: invalid PEM public key");

  entry.public_key = TestKeys().gateway.public_pkcs1;  // not a SubjectPublicKeyInfo
  auto pkcs1 = MMG(entry, Options()).BuildCheckoutURL(1, "t", "d");
  ASSERT_FALSE(pkcs1);
  EXPECT_TRUE(pkcs1.error().message().starts_with("failed to encrypt MMG token: "));
  // Text that is no PEM and PEM that holds the wrong key structure must give different messages,
  // so that a wrong setting can be told from a missing one.
  EXPECT_NE(pkcs1.error().message(), none.error().message());

  // Starts again from good settings, so the empty private key is the one thing wrong.
  entry = Entry();
  entry.private_key = "";
  // Sealed correctly for the merchant, so the failure below can come only from the private key.
  auto token = fake_payments::SealToken(TestKeys().merchant.public_spki, R"({"ResultCode":"0"})");
  ASSERT_TRUE(token);
  auto no_private = MMG(entry, Options()).DecodeCallback(*token);
  ASSERT_FALSE(no_private);
  EXPECT_EQ(no_private.error().message(),
            "failed to decrypt MMG callback: invalid PEM private key");
}

TEST(MMGTest, DecodeCallback) {
  std::string plain =
      R"({"merchantTransactionId":"s-p-1","transactionId":"MMG-9","htmlResponse":"<p>",)"
      R"("ResultCode":"0","ResultMessage":"Success","extra":1})";
  auto entry = Entry();
  // The merchant's private key may come as PKCS#8 or as PKCS#1 PEM; both must open the same
  // tokens. The unknown key "extra" in the plaintext must not disturb the decoding.
  for (const auto& private_pem :
       {TestKeys().merchant.private_pkcs8, TestKeys().merchant.private_pkcs1}) {
    entry.private_key = private_pem;
    MMG mmg(entry, Options());
    for (bool padded : {false, true}) {
      auto token = fake_payments::SealToken(TestKeys().merchant.public_spki, plain, padded);
      ASSERT_TRUE(token);
      auto result = mmg.DecodeCallback(*token);
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->merchant_transaction_id, "s-p-1");
      EXPECT_EQ(result->transaction_id, "MMG-9");
      EXPECT_EQ(result->html_response, "<p>");
      EXPECT_EQ(result->result_code, "0");
      EXPECT_EQ(result->result_message, "Success");
      EXPECT_TRUE(result->IsSuccess());
    }
  }
  // Keys in any letter case; absent keys are empty.
  auto token = fake_payments::SealToken(TestKeys().merchant.public_spki,
                                        R"({"MERCHANTTRANSACTIONID":"t","resultcode":"17"})");
  ASSERT_TRUE(token);
  auto result = MMG(Entry(), Options()).DecodeCallback(*token);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->merchant_transaction_id, "t");
  EXPECT_EQ(result->result_code, "17");
  EXPECT_EQ(result->transaction_id, "");
}

TEST(MMGTest, DecodeCallbackErrors) {
  MMG mmg(Entry(), Options());
  // Well-formed base64url of the right length, but sealed under the other key pair, so it gets as
  // far as the decryption and fails there.
  auto other = fake_payments::SealToken(TestKeys().gateway.public_spki, R"({"ResultCode":"0"})");
  auto not_json = fake_payments::SealToken(TestKeys().merchant.public_spki, "ResultCode=0");
  ASSERT_TRUE(other && not_json);
  // "***" fails at the base64 step, other at the decryption and not_json at the JSON step. The
  // messages are compared by prefix, since the rest of the text comes from the layer below.
  struct Case {
    std::string token;
    std::string prefix;
  } cases[] = {
      {"***", "failed to decrypt MMG callback: invalid base64: illegal base64 data at input byte "},
      {"", "failed to decrypt MMG callback: "},
      {*other, "failed to decrypt MMG callback: "},
      {*not_json, "failed to parse MMG callback JSON: "},
  };
  for (const auto& c : cases) {
    auto r = mmg.DecodeCallback(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

TEST(MMGTest, OnlyZeroIsSuccess) {
  // The code is compared as text, not as a number: "00" and " 0" would both read as zero, yet must
  // not count as success.
  for (auto [code, ok] : {std::pair{"0", true}, std::pair{"00", false}, std::pair{" 0", false},
                          std::pair{"0 ", false}, std::pair{"", false}, std::pair{"1", false}}) {
    MMGCallbackResult r;
    r.result_code = code;
    EXPECT_EQ(r.IsSuccess(), ok) << '"' << code << '"';
  }
}

// The result token is encrypted, not signed: the merchant's public key is all it takes to
// make one that reports success. Whoever grants on a callback must check it elsewhere.
TEST(MMGTest, ResultTokenCarriesNoProofOfOrigin) {
  auto forged = fake_payments::SealToken(
      TestKeys().merchant.public_spki,
      R"({"merchantTransactionId":"victim-package-1","transactionId":"made-up","ResultCode":"0"})");
  ASSERT_TRUE(forged);
  auto result = MMG(Entry(), Options()).DecodeCallback(*forged);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->IsSuccess());
}

TEST(MMGTest, RoundTripThroughTheGateway) {
  // The mirror image of Entry(): the fake gets the gateway's private key and the merchant's public
  // key, with the same merchant id, client id and secret.
  fake_payments::FakeMMG::Settings settings{
      "M-100",
      "CL-7",
      "mmg-secret",
      TestKeys().gateway.private_pkcs8,
      TestKeys().merchant.public_spki,
      "https://tv.example/panel_pro/api/package/mmg/checkout_cb",
      "https://tv.example/panel_pro/api/package/mmg/checkout_error"};
  auto gateway = fake_payments::FakeMMG::Start(settings);
  ASSERT_TRUE(gateway) << gateway.error().message();
  auto options = Options();
  options.sandbox_host = (*gateway)->host();
  MMG mmg(Entry(), options);

  platform::httpclient::Options http_options;
  http_options.ca_file = (*gateway)->ca_file();
  http_options.address_overrides.push_back({"mmg-gateway.test", "127.0.0.1", (*gateway)->port()});
  platform::httpclient::Client browser(http_options);

  // Plays the browser for one payment: fetches the payment page, takes the redirect's address and
  // decodes the token in it. Returns that address without its query, and the result. It uses
  // EXPECT because ASSERT cannot stand in a lambda that returns a value.
  auto pay = [&](const std::string& txn) -> std::pair<std::string, MMGCallbackResult> {
    auto url = mmg.BuildCheckoutURL(12.5, txn, "Gold");
    EXPECT_TRUE(url) << url.error().message();
    auto resp = browser.Do({.method = "GET", .url = *url});
    EXPECT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 302) << resp->body;
    // The client hands back the 302 itself, so the target on tv.example is read from the header
    // and not fetched.
    std::string location = resp->headers.Get("Location");
    auto result = mmg.DecodeCallback(TokenOf(location));
    EXPECT_TRUE(result) << result.error().message();
    return {location.substr(0, location.find('?')), result.value_or(MMGCallbackResult{})};
  };

  auto [ok_url, ok] = pay("s1-p1-1");
  EXPECT_EQ(ok_url, settings.success_url);
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_EQ(ok.merchant_transaction_id, "s1-p1-1");
  EXPECT_FALSE(ok.transaction_id.empty());
  // Read on the gateway's side: 12.5 must have arrived as the text "12.50".
  EXPECT_NE((*gateway)->LastTokenPlaintext().find(R"("amount":"12.50")"), std::string::npos);

  (*gateway)->SetResult("51", "Insufficient funds");
  // A refused payment still decodes without error; it differs in the result code and in the
  // address the browser is sent to.
  auto [bad_url, bad] = pay("s1-p1-2");
  EXPECT_EQ(bad_url, settings.error_url);
  EXPECT_FALSE(bad.IsSuccess());
  EXPECT_EQ(bad.result_message, "Insufficient funds");
}

}  // namespace
}  // namespace payment
