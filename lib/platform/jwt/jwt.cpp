/*
 * Builds and checks tokens of three Base64url segments joined by dots. Both verifying paths start
 * at Split, which checks the form of the token but not its origin; then the header's alg is
 * compared with what the caller permits, the key is checked, and the signature is tested over the
 * token's own text up to the second dot. Claims are handed out after the signature has matched.
 * The two Unguarded functions may throw, and their public wrappers turn that into Error values.
 */
#include "lib/platform/jwt/jwt.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/platform/crypto/crypto.h"

namespace platform::jwt {
namespace {

namespace json = boost::json;
using crypto::Base64Variant;

std::unexpected<platform::Error> Malformed(std::string_view what) {
  return Fail("token is malformed: " + std::string(what), ErrorKind::kInvalidInput);
}

crypto::HmacHash HashOf(Algorithm alg) {
  switch (alg) {
    case Algorithm::kHS384:
      return crypto::HmacHash::kSha384;
    case Algorithm::kHS512:
      return crypto::HmacHash::kSha512;
    case Algorithm::kHS256:
      break;
  }
  return crypto::HmacHash::kSha256;
}

// Recurses because a NaN may sit at any depth: {"a":[1,NaN]} fails at the inner array. Integers,
// strings, booleans and null pass, as do empty containers.
bool AllFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::array:
      return std::all_of(v.get_array().begin(), v.get_array().end(), AllFinite);
    case json::kind::object:
      for (const auto& kv : v.get_object())
        if (!AllFinite(kv.value())) return false;
      return true;
    default:
      return true;
  }
}

// Decodes one Base64url segment and parses it as a JSON object.
Result<json::object> DecodeObject(std::string_view segment, std::string_view what) {
  auto bytes = crypto::Base64Decode(segment, Base64Variant::kRawUrl);
  if (!bytes) return Malformed(std::string(what) + " is not valid base64url");
  boost::system::error_code ec;
  // The error_code overload reports bad syntax, trailing text and excessive nesting through ec
  // instead of throwing. An empty segment also ends here, since empty text is not JSON.
  json::value v = json::parse(*bytes, ec);
  if (ec || !v.is_object()) return Malformed(std::string(what) + " is not a JSON object");
  return std::move(v.get_object());
}

// Boost.JSON stores an integer as int64, or as uint64 when it is too large for that, so three
// number kinds need a case. Integers above 2^53 may be rounded by the conversion.
std::optional<double> NumberOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    default:
      return std::nullopt;
  }
}

struct Parts {
  // A view into the caller's token, so a Parts must not outlive that text. The other members own
  // their data.
  std::string_view signing_input;
  json::object header;
  json::object claims;
  std::string signature;
};

Result<Parts> Split(std::string_view token) {
  const size_t dot1 = token.find('.');
  // A missing first dot carries npos over, so the test of dot2 covers both dots. For "aaa.bb.c"
  // dot1 is 3 and dot2 is 6: the signed text is "aaa.bb", the payload starts at 4 with length 6 -
  // 3 - 1 = 2, and the signature is "c".
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Malformed("token contains an invalid number of segments");
  Parts p;
  p.signing_input = token.substr(0, dot2);
  auto header = DecodeObject(token.substr(0, dot1), "header");
  if (!header) return platform::Fail(std::move(header.error()));
  auto claims = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
  if (!claims) return platform::Fail(std::move(claims.error()));
  auto signature = crypto::Base64Decode(token.substr(dot2 + 1), Base64Variant::kRawUrl);
  if (!signature) return Malformed("signature is not valid base64url");
  p.header = std::move(*header);
  p.claims = std::move(*claims);
  p.signature = std::move(*signature);
  return p;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> LoadRsaPublicKey(std::string_view pem) {
  // The cap keeps the size well inside int. A negative length after the cast below would make
  // BIO_new_mem_buf call strlen on text that need not end in a null.
  if (pem.size() > 64 * 1024) return Fail("RSA public key is invalid", ErrorKind::kInvalidInput);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("RSA public key is invalid", ErrorKind::kInvalidInput);
  Pkey key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // The type test turns away keys that parse well but are of another kind, such as elliptic curve
  // ones.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
    return Fail("RSA public key is invalid", ErrorKind::kInvalidInput);
  return key;
}

Result<boost::json::object> VerifyRS256Unguarded(std::string_view token, std::string_view pem) {
  auto parts = Split(token);
  if (!parts) return platform::Fail(std::move(parts.error()));
  const json::value* alg_value = parts->header.if_contains("alg");
  if (!alg_value || !alg_value->is_string()) return Malformed("header has no alg");
  if (alg_value->get_string() != "RS256")
    return Fail("unexpected signing method", ErrorKind::kInvalidInput);
  auto key = LoadRsaPublicKey(pem);
  if (!key) return platform::Fail(std::move(key.error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto* sig = reinterpret_cast<const unsigned char*>(parts->signature.data());
  const auto* data = reinterpret_cast<const unsigned char*>(parts->signing_input.data());
  // The || chain keeps the order: context, init, verify. EVP_DigestVerify returns 0 for a mismatch
  // and may return a negative value for other failures, so the result is compared with 1 and not
  // tested for truth.
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig, parts->signature.size(), data,
                       parts->signing_input.size()) != 1)
    return Fail("signature is invalid", ErrorKind::kInvalidInput);
  return std::move(parts->claims);
}

Result<boost::json::object> VerifyUnguarded(std::string_view token, std::string_view key,
                                            std::span<const Algorithm> allowed) {
  auto parts = Split(token);
  if (!parts) return platform::Fail(std::move(parts.error()));
  const json::value* alg_value = parts->header.if_contains("alg");
  if (!alg_value || !alg_value->is_string()) return Malformed("header has no alg");
  // Only the header's choice among the caller's algorithms is honoured, so "none" or an
  // asymmetric name can never make us check against the key in some other way.
  auto alg = ParseAlgorithm(alg_value->get_string());
  if (!alg || std::find(allowed.begin(), allowed.end(), *alg) == allowed.end())
    return Fail("unexpected signing method", ErrorKind::kInvalidInput);
  if (key.empty()) return Fail("HMAC key is empty", ErrorKind::kInvalidInput);

  // The MAC covers the text as received. Serialising the parsed JSON again could change its
  // spacing and so give another MAC for a genuine token.
  const std::string expected = crypto::Hmac(HashOf(*alg), key, parts->signing_input);
  if (!crypto::ConstantTimeEquals(expected, parts->signature))
    return Fail("signature is invalid", ErrorKind::kInvalidInput);
  return std::move(parts->claims);
}

}  // namespace

std::string_view AlgorithmName(Algorithm alg) {
  switch (alg) {
    case Algorithm::kHS384:
      return "HS384";
    case Algorithm::kHS512:
      return "HS512";
    case Algorithm::kHS256:
      break;
  }
  return "HS256";
}

std::optional<Algorithm> ParseAlgorithm(std::string_view name) {
  // AlgorithmName answers "HS256" for values it has no case for, so a new algorithm needs its case
  // there as well as an entry in kAllHmac.
  for (Algorithm a : kAllHmac)
    if (AlgorithmName(a) == name) return a;
  return std::nullopt;
}

Result<std::string> Sign(const boost::json::object& claims, std::string_view key, Algorithm alg) {
  if (key.empty()) return Fail("HMAC key is empty", ErrorKind::kInvalidInput);
  if (!AllFinite(claims))
    return Fail("claims hold a number that is not finite", ErrorKind::kInvalidInput);
  try {
    std::string header = R"({"alg":")" + std::string(AlgorithmName(alg)) + R"(","typ":"JWT"})";
    std::string token = crypto::Base64Encode(header, Base64Variant::kRawUrl);
    token += '.';
    token += crypto::Base64Encode(json::serialize(claims), Base64Variant::kRawUrl);
    // At this point token is "header.claims", the same range that Split returns as signing_input,
    // so the MAC must be taken before the second dot is added.
    std::string mac = crypto::Hmac(HashOf(alg), key, token);
    token += '.';
    token += crypto::Base64Encode(mac, Base64Variant::kRawUrl);
    return token;
  } catch (const std::exception& e) {
    return Fail(std::string("failed to sign token: ") + e.what());
  }
}

Result<boost::json::object> Verify(std::string_view token, std::string_view key,
                                   std::span<const Algorithm> allowed) {
  try {
    return VerifyUnguarded(token, key, allowed);
  } catch (const std::exception& e) {  // allocation failure on a huge token
    return Malformed(e.what());
  }
}

Result<boost::json::object> VerifyRS256(std::string_view token, std::string_view public_key_pem) {
  try {
    return VerifyRS256Unguarded(token, public_key_pem);
  } catch (const std::exception& e) {
    return Malformed(e.what());
  }
}

Result<void> CheckRsaPublicKey(std::string_view public_key_pem) {
  auto key = LoadRsaPublicKey(public_key_pem);
  if (!key) return platform::Fail(std::move(key.error()));
  return Ok();
}

Result<void> ValidateTimeClaims(const boost::json::object& claims,
                                std::chrono::system_clock::time_point now) {
  const double now_seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (const json::value* exp = claims.if_contains("exp")) {
    auto t = NumberOf(*exp);
    if (!t) return Fail("exp claim is not a number", ErrorKind::kInvalidInput);
    // The negated form makes a NaN exp count as expired, because comparisons with NaN are false.
    // With now at 1000.5, an exp of 1000.5 fails and 1000.6 passes.
    if (!(now_seconds < *t)) return Fail("token is expired", ErrorKind::kInvalidInput);
  }
  if (const json::value* nbf = claims.if_contains("nbf")) {
    auto t = NumberOf(*nbf);
    if (!t) return Fail("nbf claim is not a number", ErrorKind::kInvalidInput);
    if (now_seconds < *t) return Fail("token is not valid yet", ErrorKind::kInvalidInput);
  }
  return Ok();
}

}  // namespace platform::jwt
