// The brand file's payment settings: one entry of its `payments` list per configured provider,
// with that provider's credentials. The webhook ids and Stripe's signing secret belong to the
// endpoint the payment set-up registers and writes back; they never reach an API form.
#pragma once

#include <optional>
#include <string>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit_models/front/payment.h"
#include "lib/platform/record/fields.h"

namespace brivkit_models {

namespace rec = platform::record;

struct PaymentStripeData {
  std::string pub_key;
  std::string secret_key;
  std::string endpoint_secret;
  std::string webhook_id;
  // Each entry ties a member to its stored key: a member can be renamed, but a changed key string
  // no longer matches data already written. The list stands below the members because a static
  // initialiser sees only members declared before it.
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentStripeData::pub_key, "pub_key"),
                  rec::Field(&PaymentStripeData::secret_key, "secret_key"),
                  rec::Field(&PaymentStripeData::endpoint_secret, "endpoint_secret"),
                  rec::Field(&PaymentStripeData::webhook_id, "webhook_id"));
  // Filled by position, so the values must keep the order in which the front type declares its
  // members. Both are strings: swapping them would still compile and put the secret where the
  // public key belongs.
  front::PaymentStripeDataFront ToFront() const { return {pub_key, secret_key}; }
};

struct PaymentPaypalData {
  std::string client_id;
  std::string client_secret;
  // An entry built in code without a mode is a sandbox one; any other mode has to be set
  // explicitly.
  brivkit::front::PaypalMode mode = brivkit::front::PaypalMode::kSandbox;
  std::string webhook_id;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentPaypalData::client_id, "client_id"),
                  rec::Field(&PaymentPaypalData::client_secret, "client_secret"),
                  rec::Field(&PaymentPaypalData::mode, "mode"),
                  rec::Field(&PaymentPaypalData::webhook_id, "webhook_id"));
  front::PaymentPaypalDataFront ToFront() const { return {client_id, client_secret, mode}; }
};

struct PaymentWooCommerceData {
  std::string consumer_key;
  std::string consumer_secret;
  std::string webhook_secret;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentWooCommerceData::consumer_key, "consumer_key"),
                  rec::Field(&PaymentWooCommerceData::consumer_secret, "consumer_secret"),
                  rec::Field(&PaymentWooCommerceData::webhook_secret, "webhook_secret"));
  // Two of the three strings go out, by position; webhook_secret stays behind in the stored
  // record.
  front::PaymentWooCommerceDataFront ToFront() const { return {consumer_key, consumer_secret}; }
};

struct PaymentCRMData {
  std::string server_url;
  std::string api_key;
  std::string webhook_secret;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentCRMData::server_url, "server_url"),
                  rec::Field(&PaymentCRMData::api_key, "api_key"),
                  rec::Field(&PaymentCRMData::webhook_secret, "webhook_secret"));
  // Only the address goes out; api_key stays behind together with webhook_secret. Code that
  // rebuilds this part from the form has to take the key from elsewhere.
  front::PaymentCRMDataFront ToFront() const { return {server_url}; }
};

struct PaymentHelioData {
  std::string api_key;
  std::string webhook_secret;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentHelioData::api_key, "api_key"),
                  rec::Field(&PaymentHelioData::webhook_secret, "webhook_secret"));
  front::PaymentHelioDataFront ToFront() const { return {api_key}; }
};

struct PaymentTelegramData {
  std::string bot_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentTelegramData::bot_token, "bot_token"));
  front::PaymentTelegramDataFront ToFront() const { return {bot_token}; }
};

struct PaymentMMGData {
  std::string merchant_id;
  std::string merchant_name;
  std::string client_id;
  std::string secret_key;
  std::string public_key;
  std::string private_key;
  // The default is the reverse of PaymentPaypalData's: an entry that doesn't set this flag is not
  // a sandbox one.
  bool is_sandbox = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentMMGData::merchant_id, "merchant_id"),
                  rec::Field(&PaymentMMGData::merchant_name, "merchant_name"),
                  rec::Field(&PaymentMMGData::client_id, "client_id"),
                  rec::Field(&PaymentMMGData::secret_key, "secret_key"),
                  rec::Field(&PaymentMMGData::public_key, "public_key"),
                  rec::Field(&PaymentMMGData::private_key, "private_key"),
                  rec::Field(&PaymentMMGData::is_sandbox, "is_sandbox"));
  // All seven values go out, by position. With six strings in a row the compiler can't catch a
  // wrong order, such as client_id in place of merchant_name, so compare with the front type when
  // changing the list.
  front::PaymentMMGDataFront ToFront() const {
    return {merchant_id, merchant_name, client_id, secret_key, public_key, private_key, is_sandbox};
  }
};

struct PaymentInstagramData {
  std::string app_id;
  std::string app_secret;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentInstagramData::app_id, "app_id"),
                  rec::Field(&PaymentInstagramData::app_secret, "app_secret"));
  front::PaymentInstagramDataFront ToFront() const { return {app_id, app_secret}; }
};

// The type and the optional parts are independent: nothing here ties them together, so a default
// Payment says kStripe while stripe is empty, and several parts can be set at once. Code that
// reads a part has to test it first. A new provider needs its optional member, its kFields entry
// and its Carry line in ToFront.
struct Payment {
  brivkit::front::PaymentProvider type = brivkit::front::PaymentProvider::kStripe;
  std::optional<PaymentStripeData> stripe;
  std::optional<PaymentPaypalData> paypal;
  std::optional<PaymentWooCommerceData> woocommerce;
  std::optional<PaymentCRMData> crm;
  std::optional<PaymentHelioData> helio;
  std::optional<PaymentTelegramData> telegram;
  std::optional<PaymentMMGData> mmg;
  std::optional<PaymentInstagramData> instagram;
  // kOmitEmpty is given to the optional parts and not to type, so the default kStripe isn't marked
  // as a value to drop.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Payment::type, "type"), rec::Field(&Payment::stripe, "stripe", rec::kOmitEmpty),
      rec::Field(&Payment::paypal, "paypal", rec::kOmitEmpty),
      rec::Field(&Payment::woocommerce, "woocommerce", rec::kOmitEmpty),
      rec::Field(&Payment::crm, "crm", rec::kOmitEmpty),
      rec::Field(&Payment::helio, "helio", rec::kOmitEmpty),
      rec::Field(&Payment::telegram, "telegram", rec::kOmitEmpty),
      rec::Field(&Payment::mmg, "mmg", rec::kOmitEmpty),
      rec::Field(&Payment::instagram, "instagram", rec::kOmitEmpty));

  // The present parts without their webhook ids and secrets; absent parts stay absent.
  front::PaymentFront ToFront() const;
};

}  // namespace brivkit_models
