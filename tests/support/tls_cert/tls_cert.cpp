/*
 * Makes an elliptic-curve key and a self-signed certificate in memory with OpenSSL and returns
 * both as PEM text; a second function writes text to a new temporary file. The certificate is
 * filled in first and signed last, because the signature covers what was set before it. Key,
 * certificate and BIOs are held by smart pointers with OpenSSL's own free functions, so an early
 * error return releases them.
 */
#include "tests/support/tls_cert/tls_cert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tls_cert {

using platform::Fail;
using platform::Result;

namespace {

std::string BioToString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and carry no terminating zero, so they are copied by length before
  // the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as issuer and as subject, as it signs itself. The key identifier
  // "hash" is computed from the subject's public key, so that key must be set before this is
  // called.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

bool IsIpAddress(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Result<Material> MakeSelfSigned(const std::string& host) {
  // P-256 keys generate in microseconds; RSA would slow down every TLS test.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return Fail("key generation failed");

  unsigned char serial_bytes[8];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  std::uint64_t serial = 0;
  for (unsigned char b : serial_bytes) serial = (serial << 8) | b;
  // Clearing the top bit keeps the serial below 2^63, so its DER form stays positive within eight
  // bytes.
  serial &= 0x7fffffffffffffffULL;

  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back lets a peer whose clock is a little behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  const std::string san = (IsIpAddress(host) ? "IP:" : "DNS:") + host;
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, san)) {
    return Fail("extensions refused");
  }
  // X509_sign returns the size of the signature, so zero is the failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail("signing failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Fail("PEM encoding failed");
  }
  return Material{BioToString(cert_bio.get()), BioToString(key_bio.get())};
}

Result<std::string> WriteTempFile(const std::string& content, std::string_view stem) {
  std::string path =
      (std::filesystem::temp_directory_path() / (std::string(stem) + "XXXXXX")).string();
  // mkstemp creates the file and writes the chosen letters over the X's in path, so path names the
  // real file from here on.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return Fail("cannot create a temporary file");
  ::close(fd);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing before the return brings out a failed write here and lets a reader that opens the
  // path see the whole content.
  if (!out.flush()) return Fail("cannot write " + path);
  return path;
}

}  // namespace tls_cert
