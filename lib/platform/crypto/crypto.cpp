#include "lib/platform/crypto/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace platform::crypto {
namespace {

// The EVP calls below fail only when OpenSSL itself is broken (no default provider, no
// memory); there is no sensible value to return then.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed inside OpenSSL\n", what);
  std::abort();
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The earliest queued OpenSSL error as "library: reason"; clears the queue.
std::string OpenSslReason() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  const char* lib = ERR_lib_error_string(first);
  const char* reason = ERR_reason_error_string(first);
  if (!reason) return fmt::format("error {:#x}", first);
  return lib ? fmt::format("{}: {}", lib, reason) : std::string(reason);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out;
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) Broken("digest");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The DER bytes of the first PEM block, whatever its label; nullopt when there is none.
std::optional<std::string> FirstPemBlock(std::string_view pem) {
  if (pem.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) Broken("BIO_new_mem_buf");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<std::string> der;
  if (ok == 1) der.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return der;
}

// Sets RSA-OAEP with SHA-256 as hash and MGF1 hash; the label stays empty.
bool SetOaepSha256(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct DecodeTable {
  std::array<signed char, 256> value;
  explicit constexpr DecodeTable(std::string_view alphabet) : value{} {
    for (auto& v : value) v = -1;
    for (size_t i = 0; i < alphabet.size(); ++i)
      value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kStdTable(kStdAlphabet);
constexpr DecodeTable kUrlTable(kUrlAlphabet);

bool IsUrl(Base64Variant v) { return v == Base64Variant::kUrl || v == Base64Variant::kRawUrl; }
bool IsPadded(Base64Variant v) { return v == Base64Variant::kStd || v == Base64Variant::kUrl; }

std::unexpected<platform::Error> IllegalBase64(size_t at) {
  return Fail(fmt::format("illegal base64 data at input byte {}", at), ErrorKind::kInvalidInput);
}

// One HMAC context per hash with the digest already chosen: duplicating it per call skips the
// provider look-ups that make a one-shot EVP_Q_mac several times slower on short inputs.
struct MacTemplate {
  EVP_MAC_CTX* ctx = nullptr;
  explicit MacTemplate(const char* digest) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) Broken("EVP_MAC_fetch");
    ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_CTX_set_params(ctx, params) != 1) Broken("HMAC setup");
  }
};

EVP_MAC_CTX* MacTemplateFor(HmacHash hash) {
  static const MacTemplate sha256("SHA256"), sha384("SHA384"), sha512("SHA512");
  return hash == HmacHash::kSha256   ? sha256.ctx
         : hash == HmacHash::kSha384 ? sha384.ctx
                                     : sha512.ctx;
}

}  // namespace

void detail::PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Md5Hex(std::string_view data) { return HexEncode(Md5(data)); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  // HMAC pads the key with zero bytes to the block size, so the empty key and a single zero
  // byte give the same MAC; the provider refuses a zero-length key, the latter always works.
  if (key.empty()) key = std::string_view("\0", 1);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      EVP_MAC_CTX_dup(MacTemplateFor(hash)), &EVP_MAC_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out;
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), Bytes(key), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), Bytes(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1)
    Broken("HMAC");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Hmac(HmacHash::kSha256, key, data);
}
std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return HexEncode(HmacSha256(key, data));
}

std::string Base64Encode(std::string_view data, Base64Variant variant) {
  std::string_view alphabet = IsUrl(variant) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16 |
                      std::uint32_t(std::uint8_t(data[i + 1])) << 8 | std::uint8_t(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(data[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (IsPadded(variant)) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Variant variant) {
  const auto& table = IsUrl(variant) ? kUrlTable.value : kStdTable.value;
  const size_t n = text.size();
  // Where the data characters end: at most two '=' may follow them in the padded variants.
  size_t data_end = n;
  if (IsPadded(variant))
    while (data_end > 0 && n - data_end < 2 && text[data_end - 1] == '=') --data_end;

  std::string out;
  out.reserve(data_end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_end; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return IllegalBase64(i);
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // One character alone in the last group cannot hold a byte.
  if (data_end % 4 == 1) return IllegalBase64(data_end - 1);
  // The padded forms come in whole groups of four; with n % 4 == 0 the padding count found
  // above is then necessarily the right one.
  if (IsPadded(variant) && n % 4 != 0) return IllegalBase64(n);
  // Non-zero unused bits would let several texts decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return IllegalBase64(data_end - 1);
  return out;
}

std::string HexEncode(std::string_view data) {
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<std::uint8_t>(data[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (HexValue(text[i]) < 0)
      return Fail(fmt::format("invalid hex character at position {}", i), ErrorKind::kInvalidInput);
  if (text.size() % 2 != 0) return Fail("odd length hex string", ErrorKind::kInvalidInput);
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1)
      return Fail("random source failed: " + OpenSslReason());
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::uint64_t> RandomBelow(std::uint64_t bound) {
  if (bound == 0) return Fail("invalid bound", ErrorKind::kInvalidInput);
  // Values below 2^64 mod bound would make the low results more likely; draw again instead.
  const std::uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
      return Fail("random source failed: " + OpenSslReason());
    if (r >= threshold) return r % bound;
  }
}

Result<RsaPublicKey> RsaPublicKey::FromPem(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return Fail("invalid PEM public key", ErrorKind::kInvalidInput);
  const unsigned char* p = Bytes(*der);
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (!key) return Fail("failed to parse public key: " + OpenSslReason(), ErrorKind::kInvalidInput);
  RsaPublicKey result(key);
  if (p != Bytes(*der) + der->size())
    return Fail("failed to parse public key: trailing data", ErrorKind::kInvalidInput);
  if (!EVP_PKEY_is_a(key, "RSA")) return Fail("not an RSA public key", ErrorKind::kInvalidInput);
  return result;
}

size_t RsaPublicKey::Size() const { return static_cast<size_t>(EVP_PKEY_get_size(key_.get())); }

Result<std::string> RsaPublicKey::EncryptOaepSha256(std::string_view plaintext) const {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx) Broken("EVP_PKEY_CTX_new_from_pkey");
  size_t len = 0;
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOaepSha256(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, Bytes(plaintext), plaintext.size()) <= 0)
    return Fail("RSA-OAEP encryption failed: " + OpenSslReason());
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       Bytes(plaintext), plaintext.size()) <= 0)
    return Fail("RSA-OAEP encryption failed: " + OpenSslReason());
  out.resize(len);
  return out;
}

Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return Fail("invalid PEM private key", ErrorKind::kInvalidInput);
  const long size = static_cast<long>(der->size());

  // PKCS #1 first (OpenSSL's "type-specific" RSA form).
  const unsigned char* p = Bytes(*der);
  if (EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size)) {
    RsaPrivateKey result(key);
    if (!EVP_PKEY_is_a(key, "RSA")) return Fail("not an RSA private key", ErrorKind::kInvalidInput);
    return result;
  }
  ERR_clear_error();

  p = Bytes(*der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size);
  if (!info)
    return Fail("failed to parse PKCS #8 private key: " + OpenSslReason(),
                ErrorKind::kInvalidInput);
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key)
    return Fail("failed to parse PKCS #8 private key: " + OpenSslReason(),
                ErrorKind::kInvalidInput);
  RsaPrivateKey result(key);
  if (!EVP_PKEY_is_a(key, "RSA")) return Fail("not an RSA private key", ErrorKind::kInvalidInput);
  return result;
}

Result<std::string> RsaPrivateKey::DecryptOaepSha256(std::string_view ciphertext) const {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx) Broken("EVP_PKEY_CTX_new_from_pkey");
  size_t len = 0;
  if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaepSha256(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, Bytes(ciphertext), ciphertext.size()) <= 0)
    return Fail("RSA-OAEP decryption failed: " + OpenSslReason(), ErrorKind::kInvalidInput);
  std::string out(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       Bytes(ciphertext), ciphertext.size()) <= 0)
    return Fail("RSA-OAEP decryption failed: " + OpenSslReason(), ErrorKind::kInvalidInput);
  out.resize(len);
  return out;
}

}  // namespace platform::crypto
