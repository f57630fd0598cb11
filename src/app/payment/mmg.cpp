/*
 * Makes the address of the gateway's payment page and reads the token that comes back. A request
 * goes through host check, clock, JSON and RSA-OAEP to base64url in the query string; a callback
 * goes the opposite way with the private key. In both directions the crypto steps sit in a lambda
 * that is called at once, so one Wrap after it gives their failures the same prefix.
 */
#include "src/app/payment/mmg.h"

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/record/json.h"

namespace payment {

namespace crypto = platform::crypto;
using platform::Result;

MMG::MMG(brivkit_models::PaymentMMGData entry, MMGOptions options)
    : entry_(std::move(entry)), options_(std::move(options)) {}

std::string MMG::CheckoutURL() const {
  return fmt::format("https://{}{}", entry_.is_sandbox ? options_.sandbox_host : options_.live_host,
                     kMMGCheckoutPath);
}

Result<std::string> MMG::BuildCheckoutURL(double amount, std::string_view merchant_transaction_id,
                                          std::string_view product_description) const {
  if ((entry_.is_sandbox ? options_.sandbox_host : options_.live_host).empty())
    return platform::Fail(std::string(kErrMMGHostNotConfigured));
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  // Filled by position, so the values must follow the declaration order of MMGTokenParams; two
  // swapped strings would still compile.
  MMGTokenParams params{
      entry_.secret_key,
      FormatAmount(amount),
      entry_.merchant_id,
      std::string(merchant_transaction_id),
      std::string(product_description),
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
      entry_.merchant_name};
  auto token = [&]() -> Result<std::string> {
    auto plaintext = platform::record::ToJson(params);
    if (!plaintext) return platform::Fail(plaintext.error());
    auto key = crypto::RsaPublicKey::FromPem(entry_.public_key);
    if (!key) return platform::Fail(key.error());
    auto sealed = key->EncryptOaepSha256(*plaintext);
    if (!sealed) return platform::Fail(sealed.error());
    return crypto::Base64Encode(*sealed, crypto::Base64Variant::kRawUrl);
  }();
  if (!token) return platform::Fail(token.error().Wrap("failed to encrypt MMG token"));
  return fmt::format("{}?token={}&merchantId={}&X-Client-ID={}", CheckoutURL(), *token,
                     entry_.merchant_id, entry_.client_id);
}

Result<MMGCallbackResult> MMG::DecodeCallback(std::string_view token) const {
  auto plaintext = [&]() -> Result<std::string> {
    // Unpadded base64url is tried first, then the padded form; if both fail, the second attempt's
    // error is reported.
    auto sealed = crypto::Base64Decode(token, crypto::Base64Variant::kRawUrl);
    if (!sealed) {
      sealed = crypto::Base64Decode(token, crypto::Base64Variant::kUrl);
      if (!sealed) return platform::Fail(sealed.error().Wrap("invalid base64"));
    }
    auto key = crypto::RsaPrivateKey::FromPem(entry_.private_key);
    if (!key) return platform::Fail(key.error());
    return key->DecryptOaepSha256(*sealed);
  }();
  if (!plaintext) return platform::Fail(plaintext.error().Wrap("failed to decrypt MMG callback"));
  // JSON without a ResultCode passes here with an empty result_code, which IsSuccess turns down.
  auto result = platform::record::FromJson<MMGCallbackResult>(*plaintext);
  if (!result) return platform::Fail(result.error().Wrap("failed to parse MMG callback JSON"));
  return result;
}

}  // namespace payment
