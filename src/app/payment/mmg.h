// The MMG mobile-money gateway client. The gateway keeps no records for us (no customers,
// plans or webhooks), so every bookkeeping operation of Payment answers at once. What the
// client does is the gateway's hosted checkout: BuildCheckoutURL makes the address of the
// gateway's payment page with an encrypted request token, and DecodeCallback decrypts the
// result token with which the gateway sends the browser back.
//
// Tokens: RSA-OAEP (SHA-256 hash and MGF1, empty label), base64url. A request token is
// encrypted under the gateway's public key and carries our secret key; a result token is
// encrypted under the merchant's public key and decrypted with its private key.
//
// Beware: a result token is encrypted, not signed. Anyone who knows the merchant's public key
// can make a result token that decodes and reports success for any transaction id. The
// callback that grants on it must not trust it alone.
//
// Read-only after construction; keys are read on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/brivkit_models/payment.h"
#include "lib/platform/record/fields.h"
#include "src/app/payment/payment.h"

namespace payment {

// The gateway's hosts of its payment page (names, with ":port" when not 443) are settings with
// no default: the merchant's gateway set-up names them, and a guessed host would send paying
// subscribers to a stranger. Without the host of its environment BuildCheckoutURL fails with
// kErrMMGHostNotConfigured.
inline constexpr std::string_view kErrMMGHostNotConfigured = "MMG gateway host is not configured";
inline constexpr std::string_view kMMGCheckoutPath = "/mmg-pg/web/payments";

struct MMGOptions {
  std::string sandbox_host{};
  std::string live_host{};
  // The clock of requestInitiationTime; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now{};
};

// The plaintext of a request token: these keys, in this order, always present.
struct MMGTokenParams {
  std::string secret_key;
  std::string amount;  // "%.2f"
  std::string merchant_id;
  std::string merchant_transaction_id;
  std::string product_description;
  std::int64_t request_initiation_time = 0;  // Unix seconds
  std::string merchant_name;
  static constexpr auto kFields = platform::record::Fields(
      platform::record::Field(&MMGTokenParams::secret_key, "secretKey"),
      platform::record::Field(&MMGTokenParams::amount, "amount"),
      platform::record::Field(&MMGTokenParams::merchant_id, "merchantId"),
      platform::record::Field(&MMGTokenParams::merchant_transaction_id, "merchantTransactionId"),
      platform::record::Field(&MMGTokenParams::product_description, "productDescription"),
      platform::record::Field(&MMGTokenParams::request_initiation_time, "requestInitiationTime"),
      platform::record::Field(&MMGTokenParams::merchant_name, "merchantName"));
};

// The plaintext of a result token. Keys are matched without regard to letter case; a missing
// key leaves an empty text.
struct MMGCallbackResult {
  std::string merchant_transaction_id;
  std::string transaction_id;  // the gateway's own
  std::string html_response;
  std::string result_code;  // "0" on success
  std::string result_message;
  static constexpr auto kFields = platform::record::Fields(
      platform::record::Field(&MMGCallbackResult::merchant_transaction_id, "merchantTransactionId"),
      platform::record::Field(&MMGCallbackResult::transaction_id, "transactionId"),
      platform::record::Field(&MMGCallbackResult::html_response, "htmlResponse"),
      platform::record::Field(&MMGCallbackResult::result_code, "ResultCode"),
      platform::record::Field(&MMGCallbackResult::result_message, "ResultMessage"));

  // Exactly the one-character text "0".
  bool IsSuccess() const { return result_code == "0"; }
};

class MMG final : public Payment {
 public:
  MMG(brivkit_models::PaymentMMGData entry, MMGOptions options = {});

  // --- Payment: no outside call
  platform::Result<std::string> GenNewPackageID(std::string_view, std::string_view,
                                                const std::optional<DBPricePack>&) const override {
    return std::string();
  }
  platform::Result<std::string> GenNewSubscriberID(std::string_view, std::string_view,
                                                   std::string_view) const override {
    return std::string();
  }
  PaymentProvider GetPaymentProvider() const override { return PaymentProvider::kMMG; }
  bool IsActiveSubscription(std::string_view, PriceType) const override { return true; }
  platform::Result<std::string> UpdatePackage(std::string_view price_id, std::string_view,
                                              std::string_view,
                                              const std::optional<DBPricePack>&) const override {
    return std::string(price_id);
  }
  platform::Result<std::string> UpdateSubscriber(std::string_view customer_id, std::string_view,
                                                 std::string_view,
                                                 std::string_view) const override {
    return std::string(customer_id);
  }
  platform::Result<WebhookEndpoint> WebhookEndPointCreate(std::string_view) override {
    return WebhookEndpoint{};
  }
  platform::Result<void> WebhookEndPointDelete() const override { return platform::Ok(); }

  // --- checkout
  // "https://<sandbox or live host>/mmg-pg/web/payments".
  std::string CheckoutURL() const;
  // "<CheckoutURL>?token=<token>&merchantId=<MerchantId>&X-Client-ID=<ClientId>", the values
  // inserted as they are. Errors: kErrMMGHostNotConfigured, "failed to encrypt MMG token: %w"
  // (a plaintext longer than the key's size minus 66 bytes among them).
  platform::Result<std::string> BuildCheckoutURL(double amount,
                                                 std::string_view merchant_transaction_id,
                                                 std::string_view product_description) const;
  // Errors: "failed to decrypt MMG callback: %w" (with "invalid base64: %w" inside for a token
  // that is no base64url), "failed to parse MMG callback JSON: %w".
  platform::Result<MMGCallbackResult> DecodeCallback(std::string_view token) const;

  const brivkit_models::PaymentMMGData& Settings() const { return entry_; }

 private:
  brivkit_models::PaymentMMGData entry_;
  MMGOptions options_;
};

}  // namespace payment
