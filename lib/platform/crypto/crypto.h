// Digests, MACs, text encodings, RSA-OAEP and secure randomness over OpenSSL 3 (EVP only).
//
// Byte strings are std::string / std::string_view holding raw bytes. Everything that decodes
// outside input (Base64, hex, PEM, ciphertext) reports failure as an Error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace platform::crypto {

// --- digests ---------------------------------------------------------------------------------
std::string Md5(std::string_view data);        // 16 raw bytes
std::string Md5Hex(std::string_view data);     // 32 lower-case hex characters
std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex characters

// --- HMAC (RFC 2104) -------------------------------------------------------------------------
enum class HmacHash { kSha256, kSha384, kSha512 };
// Raw MAC bytes (32, 48 or 64). Any key length is allowed, the empty key included.
std::string Hmac(HmacHash hash, std::string_view key, std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// --- Base64 (RFC 4648) -----------------------------------------------------------------------
enum class Base64Variant {
  kStd,     // "+/" with "=" padding (section 4)
  kUrl,     // "-_" with "=" padding (section 5)
  kRawStd,  // "+/" without padding
  kRawUrl,  // "-_" without padding (JWS)
};
std::string Base64Encode(std::string_view data, Base64Variant variant = Base64Variant::kStd);
// Strict: only the variant's alphabet, padding exactly as the variant requires, no white
// space, unused trailing bits zero. Errors: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Variant variant = Base64Variant::kStd);

// --- hexadecimal -----------------------------------------------------------------------------
std::string HexEncode(std::string_view data);  // lower case
// Either case. Errors: "odd length hex string", "invalid hex character at position N".
Result<std::string> HexDecode(std::string_view text);

// --- comparison ------------------------------------------------------------------------------
// Time depends only on the lengths, never on where the contents differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// --- secure randomness -----------------------------------------------------------------------
// `n` bytes from OpenSSL's CSPRNG. Fails only when the generator cannot be seeded.
Result<std::string> RandomBytes(size_t n);
// A uniform integer in [0, bound), without modulo bias. bound 0 fails with "invalid bound".
Result<std::uint64_t> RandomBelow(std::uint64_t bound);

// --- RSA-OAEP with SHA-256 (hash and MGF1), empty label --------------------------------------
namespace detail {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
}  // namespace detail

class RsaPublicKey {
 public:
  // The first PEM block, whatever its label, parsed as an X.509 SubjectPublicKeyInfo.
  // Errors: "invalid PEM public key" (no block), the parser's failure, "not an RSA public key".
  static Result<RsaPublicKey> FromPem(std::string_view pem);

  // Plaintext of at most Size() - 66 bytes. Errors carry OpenSSL's reason.
  Result<std::string> EncryptOaepSha256(std::string_view plaintext) const;
  size_t Size() const;  // modulus size in bytes

 private:
  explicit RsaPublicKey(EVP_PKEY* key) : key_(key, detail::PkeyFree{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

class RsaPrivateKey {
 public:
  // The first PEM block, whatever its label, parsed as a PKCS #1 RSA private key and else as
  // PKCS #8. Errors: "invalid PEM private key" (no block), the PKCS #8 parser's failure,
  // "not an RSA private key". Encrypted keys are refused (never prompts for a passphrase).
  static Result<RsaPrivateKey> FromPem(std::string_view pem);

  Result<std::string> DecryptOaepSha256(std::string_view ciphertext) const;

 private:
  explicit RsaPrivateKey(EVP_PKEY* key) : key_(key, detail::PkeyFree{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace platform::crypto
