/*
 * Plays a payment gateway's web page over HTTPS, and makes the RSA keys and sealed tokens that go
 * with it. Handle opens the token from the query with the gateway's private key, checks the
 * merchant's details, and answers with a redirect carrying a result token sealed with the
 * merchant's public key. SetResult chooses the outcome for later requests; it and
 * LastTokenPlaintext share state with Handle under mu_.
 */
#include "tests/support/fake_payments/fake_mmg.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "tests/support/fake_payments/fake_common.h"

namespace fake_payments {

namespace json = boost::json;
namespace crypto = platform::crypto;
using http_test_server::Response;

namespace {

std::string Drain(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the bytes are copied out before
  // the caller frees it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

platform::Result<std::string> Encode(EVP_PKEY* key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
  if (!ctx) return platform::Fail("no encoder");
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = OSSL_ENCODER_to_bio(ctx, bio);
  std::string out = ok == 1 ? Drain(bio) : "";
  BIO_free(bio);
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return platform::Fail("encoding failed");
  return out;
}

}  // namespace

platform::Result<RsaKeyPair> GenerateRsaKeyPair(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) return platform::Fail("RSA key generation failed");
  RsaKeyPair pair;
  // The same key goes out in two private and two public layouts: PKCS#8 and PKCS#1, then
  // SubjectPublicKeyInfo and PKCS#1.
  auto pkcs8 = Encode(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PrivateKeyInfo");
  auto pkcs1 = Encode(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "type-specific");
  auto spki = Encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "SubjectPublicKeyInfo");
  auto pub1 = Encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "type-specific");
  // Freed before the results are checked, so that the early return doesn't leak it.
  EVP_PKEY_free(key);
  for (auto* r : {&pkcs8, &pkcs1, &spki, &pub1})
    if (!*r) return std::unexpected(r->error());
  return RsaKeyPair{*pkcs8, *pkcs1, *spki, *pub1};
}

platform::Result<std::string> SealToken(std::string_view public_pem, std::string_view plaintext,
                                        bool padded) {
  auto key = crypto::RsaPublicKey::FromPem(public_pem);
  if (!key) return std::unexpected(key.error());
  auto sealed = key->EncryptOaepSha256(plaintext);
  if (!sealed) return std::unexpected(sealed.error());
  // Both variants use the URL-safe alphabet, which has no '+' for Params::Parse to turn into a
  // space.
  return crypto::Base64Encode(
      *sealed, padded ? crypto::Base64Variant::kUrl : crypto::Base64Variant::kRawUrl);
}

platform::Result<std::unique_ptr<FakeMMG>> FakeMMG::Start(Settings settings) {
  // Copied first because settings is moved into the fake on the next line.
  std::string host_name = settings.host_name;
  std::unique_ptr<FakeMMG> fake(new FakeMMG(std::move(settings)));
  auto* self = fake.get();
  http_test_server::Options options;
  options.tls = http_test_server::TlsOptions{host_name};
  auto server =
      http_test_server::Server::Start([self](const auto& r) { return self->Handle(r); }, options);
  if (!server) return std::unexpected(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

std::string FakeMMG::host() const {
  return settings_.host_name + ":" + std::to_string(server_->port());
}

void FakeMMG::SetResult(std::string code, std::string message) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
  message_ = std::move(message);
}

std::string FakeMMG::LastTokenPlaintext() const {
  std::lock_guard lock(mu_);
  return last_plaintext_;
}

Response FakeMMG::Handle(const http_test_server::Request& r) {
  if (r.method != "GET" || r.path != "/mmg-pg/web/payments")
    return Response::Text(404, "not found");
  Params query = Params::Parse(r.query);
  auto sealed = crypto::Base64Decode(query.Get("token"), crypto::Base64Variant::kRawUrl);
  if (!sealed) return Response::Text(400, "bad token encoding");
  auto key = crypto::RsaPrivateKey::FromPem(settings_.gateway_private_pem);
  // An unreadable key is the fake's own setup, hence 500; a token that can't be opened or parsed
  // gets 400.
  if (!key) return Response::Text(500, key.error().message());
  auto plaintext = key->DecryptOaepSha256(*sealed);
  if (!plaintext) return Response::Text(400, "token does not decrypt");
  boost::system::error_code ec;
  auto v = json::parse(*plaintext, ec);
  if (ec || !v.is_object()) return Response::Text(400, "token is no JSON object");
  const auto& params = v.get_object();
  // A missing or non-string field reads as "", so a numeric merchantTransactionId is echoed back
  // empty.
  auto text = [&](std::string_view k) {
    auto* x = params.if_contains(k);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  // The merchant id must match both inside the sealed token and in the plain query.
  if (text("secretKey") != settings_.secret_key || text("merchantId") != settings_.merchant_id ||
      query.Get("merchantId") != settings_.merchant_id ||
      query.Get("X-Client-ID") != settings_.client_id)
    return Response::Text(400, "unknown merchant");

  std::string code, message, txn;
  {
    // One lock covers code and message, so a concurrent SetResult can't mix two outcomes. A
    // request rejected above leaves last_plaintext_ and the counter as they were; with next_id_ at
    // 7 this one gets MMG-7 and the next MMG-8.
    std::lock_guard lock(mu_);
    last_plaintext_ = *plaintext;
    code = code_;
    message = message_;
    txn = "MMG-" + std::to_string(next_id_++);
  }
  json::object result{{"merchantTransactionId", text("merchantTransactionId")},
                      {"transactionId", txn},
                      {"ResultCode", code},
                      {"ResultMessage", message}};
  auto token = SealToken(settings_.merchant_public_pem, json::serialize(result));
  if (!token) return Response::Text(500, token.error().message());
  Response resp;
  resp.status = 302;
  // Only the exact code "0" goes to success_url; "00" or an empty code goes to error_url. The
  // token is appended with '?', so the configured URLs must not already have a query.
  resp.headers.emplace_back(
      "Location", (code == "0" ? settings_.success_url : settings_.error_url) + "?token=" + *token);
  return resp;
}

}  // namespace fake_payments
