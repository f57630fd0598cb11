// A loopback stand-in for the MMG gateway's hosted checkout page, and RSA key material for
// the MMG tests.
//
// GET /mmg-pg/web/payments?token=..&merchantId=..&X-Client-ID=.. (over TLS, as the real page)
// decrypts the request token with the gateway's private key, checks merchant id, client id and
// secret key, and answers as the gateway does after the payment: a 302 to the merchant's
// success address (result code "0") or error address (any other code) with the result token,
// encrypted under the merchant's public key, in the query parameter `token`. A request it
// cannot read gets a 400.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_payments {

struct RsaKeyPair {
  std::string private_pkcs8;  // "PRIVATE KEY"
  std::string private_pkcs1;  // "RSA PRIVATE KEY"
  std::string public_spki;    // "PUBLIC KEY"
  std::string public_pkcs1;   // "RSA PUBLIC KEY"
};
platform::Result<RsaKeyPair> GenerateRsaKeyPair(int bits);

// RSA-OAEP-SHA256 of `plaintext` under the PEM public key, base64url (padded or not): what the
// gateway puts into a result token. Needs only the public key.
platform::Result<std::string> SealToken(std::string_view public_pem, std::string_view plaintext,
                                        bool padded = false);

class FakeMMG {
 public:
  struct Settings {
    std::string merchant_id;
    std::string client_id;
    std::string secret_key;
    std::string gateway_private_pem;  // decrypts request tokens
    std::string merchant_public_pem;  // encrypts result tokens
    std::string success_url;
    std::string error_url;
    std::string host_name = "mmg-gateway.test";  // the TLS certificate's name
  };

  static platform::Result<std::unique_ptr<FakeMMG>> Start(Settings settings);

  // "host:port", for MMGOptions; reach it through an address override to 127.0.0.1.
  std::string host() const;
  int port() const { return server_->port(); }
  const std::string& ca_file() const { return server_->ca_file(); }

  // The result of the next payments (default "0", "Success").
  void SetResult(std::string code, std::string message);
  // The plaintext of the last request token ("" before any).
  std::string LastTokenPlaintext() const;

 private:
  explicit FakeMMG(Settings s) : settings_(std::move(s)) {}
  http_test_server::Response Handle(const http_test_server::Request& r);

  Settings settings_;
  mutable std::mutex mu_;
  std::string code_ = "0", message_ = "Success", last_plaintext_;
  int next_id_ = 1;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_payments
