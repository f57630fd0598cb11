#include "lib/platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <set>

namespace platform::crypto {
namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    std::string_view input, md5, sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Hex(c.input), c.md5) << c.input;
    EXPECT_EQ(Sha256Hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(Md5(c.input).size(), 16u);
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.sha256);
  }
}

// RFC 4231 test cases 1, 2 and 6 (the key longer than the block size).
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    std::string_view sha256, sha384, sha512;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8"
       "b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
       "aea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ec"
       "fab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
       "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df1"
       "63f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
       "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha256, c.key, c.data)), c.sha256) << c.data;
    EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha384, c.key, c.data)), c.sha384) << c.data;
    EXPECT_EQ(HexEncode(Hmac(HmacHash::kSha512, c.key, c.data)), c.sha512) << c.data;
    EXPECT_EQ(HmacSha256Hex(c.key, c.data), c.sha256);
  }
}

TEST(Hmac, EmptyKeyIsAllowed) {
  EXPECT_EQ(HmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Base64, Rfc4648VectorsInEveryVariant) {
  struct Case {
    std::string_view data, padded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    std::string raw(c.padded.substr(0, c.padded.find('=')));
    for (auto [variant, text] :
         {std::pair{Base64Variant::kStd, std::string(c.padded)},
          std::pair{Base64Variant::kUrl, std::string(c.padded)},
          std::pair{Base64Variant::kRawStd, raw}, std::pair{Base64Variant::kRawUrl, raw}}) {
      EXPECT_EQ(Base64Encode(c.data, variant), text);
      auto back = Base64Decode(text, variant);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
      EXPECT_EQ(*back, c.data);
    }
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(Base64Encode(bytes, Base64Variant::kStd), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, Base64Variant::kUrl), "-_-_");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Variant::kStd), "+/8=");
  EXPECT_EQ(Base64Encode("\xfb\xff", Base64Variant::kRawUrl), "-_8");
  EXPECT_EQ(*Base64Decode("-_-_", Base64Variant::kRawUrl), bytes);
}

TEST(Base64, BadInputIsAnErrorNamingTheByte) {
  struct Case {
    std::string_view text;
    Base64Variant variant;
    std::string_view error;
  } cases[] = {
      {"Zg", Base64Variant::kStd, "illegal base64 data at input byte 2"},       // padding missing
      {"Zg=", Base64Variant::kStd, "illegal base64 data at input byte 3"},      // padding short
      {"Zg==", Base64Variant::kRawStd, "illegal base64 data at input byte 2"},  // raw refuses "="
      {"Z===", Base64Variant::kStd, "illegal base64 data at input byte 1"},
      {"====", Base64Variant::kStd, "illegal base64 data at input byte 0"},
      {"Zm=v", Base64Variant::kStd, "illegal base64 data at input byte 2"},      // "=" inside
      {"Zm9vY", Base64Variant::kRawStd, "illegal base64 data at input byte 4"},  // lone char
      {"Zm9v\n", Base64Variant::kStd, "illegal base64 data at input byte 4"},    // no white space
      {"Zm 9v", Base64Variant::kStd, "illegal base64 data at input byte 2"},
      {"+/8=", Base64Variant::kUrl, "illegal base64 data at input byte 0"},  // wrong alphabet
      {"-_8=", Base64Variant::kStd, "illegal base64 data at input byte 0"},
      {"Zh==", Base64Variant::kStd, "illegal base64 data at input byte 1"},  // unused bits set
      {"Zm9=", Base64Variant::kStd, "illegal base64 data at input byte 2"},  // "Zm8=" is "fo"
      {"Zm9vYg===", Base64Variant::kStd, "illegal base64 data at input byte 6"},
      {std::string_view("Zm\0v", 4), Base64Variant::kStd, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.variant);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
  }
}

TEST(Hex, RoundTripAndBadInput) {
  const std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "0001abff");
  EXPECT_EQ(*HexDecode("0001ABff"), bytes);
  EXPECT_EQ(*HexDecode(""), "");

  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"abc", "odd length hex string"},
      {"0g", "invalid hex character at position 1"},
      {"zz0", "invalid hex character at position 0"},
      {"00 1", "invalid hex character at position 2"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ConstantTimeEquals, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret1"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
}

TEST(Random, BytesAreFreshEachCall) {
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Random, BoundedDrawsStayInRangeAndCoverIt) {
  EXPECT_EQ(RandomBelow(0).error().message(), "invalid bound");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*RandomBelow(1), 0u);

  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto r = RandomBelow(62);
    ASSERT_TRUE(r.has_value());
    ASSERT_LT(*r, 62u);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 62u);  // missing one of 62 in 2000 draws: p < 1e-12

  // A bound just above 2^63 rejects almost half of all draws; the result must still fit.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;
  for (int i = 0; i < 50; ++i) EXPECT_LT(*RandomBelow(big), big);
}

// --- RSA -------------------------------------------------------------------------------------

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string Encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1) << structure;
  OSSL_ENCODER_CTX_free(ctx);
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ec_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(rsa_, nullptr);
    ASSERT_NE(ec_, nullptr);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa_);
    EVP_PKEY_free(ec_);
  }
  static std::string PublicSpki(EVP_PKEY* k) {
    return Encode(k, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  }
  static std::string PrivatePkcs8(EVP_PKEY* k) {
    return Encode(k, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
  }
  static std::string PrivatePkcs1(EVP_PKEY* k) {
    return Encode(k, EVP_PKEY_KEYPAIR, "type-specific");
  }
  static EVP_PKEY* rsa_;
  static EVP_PKEY* ec_;
};
EVP_PKEY* Rsa::rsa_ = nullptr;
EVP_PKEY* Rsa::ec_ = nullptr;

TEST_F(Rsa, RoundTripWithPkcs1AndPkcs8PrivateKeys) {
  auto pub = RsaPublicKey::FromPem(PublicSpki(rsa_));
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(pub->Size(), 256u);

  const std::string pkcs1 = PrivatePkcs1(rsa_), pkcs8 = PrivatePkcs8(rsa_);
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----")) << pkcs1;
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----")) << pkcs8;

  const std::string message = R"({"secretKey":"s","amount":"25.00"})";
  auto sealed = pub->EncryptOaepSha256(message);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->size(), 256u);
  EXPECT_NE(*pub->EncryptOaepSha256(message), *sealed);  // randomised padding

  for (const auto& pem : {pkcs1, "some leading text\n" + pkcs8}) {
    auto priv = RsaPrivateKey::FromPem(pem);
    ASSERT_TRUE(priv.has_value()) << priv.error().message();
    auto opened = priv->DecryptOaepSha256(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, message);
  }
}

TEST_F(Rsa, PlaintextMustFitOneBlock) {
  auto pub = RsaPublicKey::FromPem(PublicSpki(rsa_));
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(pub->EncryptOaepSha256(std::string(190, 'x')).has_value());
  auto too_long = pub->EncryptOaepSha256(std::string(191, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().message().starts_with("RSA-OAEP encryption failed: "))
      << too_long.error().message();
}

TEST_F(Rsa, TamperedOrForeignCiphertextFails) {
  auto pub = RsaPublicKey::FromPem(PublicSpki(rsa_));
  auto priv = RsaPrivateKey::FromPem(PrivatePkcs8(rsa_));
  ASSERT_TRUE(pub && priv);
  std::string sealed = *pub->EncryptOaepSha256("hello");
  sealed[100] ^= 1;
  for (const std::string& bad : {sealed, std::string("short"), std::string()}) {
    auto r = priv->DecryptOaepSha256(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("RSA-OAEP decryption failed: "))
        << r.error().message();
  }
}

TEST_F(Rsa, KeyParsingErrors) {
  const std::string ec_public = PublicSpki(ec_), ec_private = PrivatePkcs8(ec_);
  const std::string rsa_pkcs1_public = Encode(rsa_, EVP_PKEY_PUBLIC_KEY, "type-specific");
  ASSERT_TRUE(rsa_pkcs1_public.starts_with("-----BEGIN RSA PUBLIC KEY-----"));

  struct PubCase {
    std::string pem, error_prefix;
  } pub_cases[] = {
      {"", "invalid PEM public key"},
      {"not a pem at all", "invalid PEM public key"},
      {ec_public, "not an RSA public key"},
      // A bare PKCS #1 public key is not a SubjectPublicKeyInfo.
      {rsa_pkcs1_public, "failed to parse public key: "},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "failed to parse public key: "},
  };
  for (const auto& c : pub_cases) {
    auto r = RsaPublicKey::FromPem(c.pem);
    ASSERT_FALSE(r.has_value()) << c.pem;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
  }

  // An encrypted key must be refused, never answered with a passphrase prompt.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(
      PEM_write_bio_PrivateKey(bio, rsa_, EVP_aes_128_cbc(),
                               reinterpret_cast<const unsigned char*>("pw"), 2, nullptr, nullptr),
      1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string encrypted(data, static_cast<size_t>(len));
  BIO_free(bio);

  struct PrivCase {
    std::string pem, error_prefix;
  } priv_cases[] = {
      {"", "invalid PEM private key"},
      {PublicSpki(rsa_), "failed to parse PKCS #8 private key: "},
      {ec_private, "not an RSA private key"},
      {encrypted, "failed to parse PKCS #8 private key: "},
  };
  for (const auto& c : priv_cases) {
    auto r = RsaPrivateKey::FromPem(c.pem);
    ASSERT_FALSE(r.has_value()) << c.pem;
    EXPECT_TRUE(r.error().message().starts_with(c.error_prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace platform::crypto
