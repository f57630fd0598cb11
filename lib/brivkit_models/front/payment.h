// The brand's payment-provider settings as the panel's administrator settings read and edit
// them: one entry per configured provider, with the block of that provider only. Webhook ids
// and secrets never appear here.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/price.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace brivkit_models::front {

namespace rec = platform::record;
using brivkit::front::PaymentProvider;
using brivkit::front::PaypalMode;

// This block has no decoder of its own, so a key left out of the body stays an empty string
// instead of failing.
struct PaymentStripeDataFront {
  std::string pub_key;
  // Encoded as it is, like pub_key, so the JSON of this form contains the secret.
  std::string secret_key;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentStripeDataFront::pub_key, "pub_key"),
                  rec::Field(&PaymentStripeDataFront::secret_key, "secret_key"));
};

struct PaymentPaypalDataFront {
  std::string client_id;
  std::string client_secret;
  // A body without mode means sandbox. The value travels as a number, so "live" is refused with
  // "expected a number, got string".
  PaypalMode mode = PaypalMode::kSandbox;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentPaypalDataFront::client_id, "client_id"),
                  rec::Field(&PaymentPaypalDataFront::client_secret, "client_secret"),
                  rec::Field(&PaymentPaypalDataFront::mode, "mode"));
};

// The strings in kFields are the JSON names; renaming a member leaves the format alone, while
// changing a string or the order of the entries changes the encoded text.
struct PaymentWooCommerceDataFront {
  std::string consumer_key;
  std::string consumer_secret;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentWooCommerceDataFront::consumer_key, "consumer_key"),
                  rec::Field(&PaymentWooCommerceDataFront::consumer_secret, "consumer_secret"));
};

// Kept as an object although it holds one value, so that PaymentFront can tell a block that was
// sent from one that was not.
struct PaymentCRMDataFront {
  std::string server_url;  // base URL of the CRM service
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentCRMDataFront::server_url, "server_url"));
};

// An empty api_key still makes a present block: PaymentFront::DecodeJson asks only whether the
// object is there.
struct PaymentHelioDataFront {
  std::string api_key;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentHelioDataFront::api_key, "api_key"));
};

struct PaymentTelegramDataFront {
  std::string bot_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentTelegramDataFront::bot_token, "bot_token"));
};

// The keys are plain strings that the form does not parse, so a malformed one is not noticed while
// decoding.
struct PaymentMMGDataFront {
  std::string merchant_id;
  std::string merchant_name;
  std::string client_id;
  std::string secret_key;
  std::string public_key;   // as issued by the gateway
  std::string private_key;  // as issued by the gateway
  // The opposite default to PayPal's mode: a body without this key means the sandbox is off.
  bool is_sandbox = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentMMGDataFront::merchant_id, "merchant_id"),
                  rec::Field(&PaymentMMGDataFront::merchant_name, "merchant_name"),
                  rec::Field(&PaymentMMGDataFront::client_id, "client_id"),
                  rec::Field(&PaymentMMGDataFront::secret_key, "secret_key"),
                  rec::Field(&PaymentMMGDataFront::public_key, "public_key"),
                  rec::Field(&PaymentMMGDataFront::private_key, "private_key"),
                  rec::Field(&PaymentMMGDataFront::is_sandbox, "is_sandbox"));
};

struct PaymentInstagramDataFront {
  std::string app_id;
  std::string app_secret;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentInstagramDataFront::app_id, "app_id"),
                  rec::Field(&PaymentInstagramDataFront::app_secret, "app_secret"));
};

// A tagged record: type says which one of the optional blocks applies. DecodeJson guarantees that
// this block is set and the others are not; code that fills the record by hand has to keep to that
// itself, since encoding writes whatever blocks are set.
struct PaymentFront {
  // The default matters only for records built in code, because decoding insists on an explicit
  // type.
  PaymentProvider type = PaymentProvider::kStripe;
  // Unset means the block was missing or null; a set block with empty strings means an object was
  // sent without those keys.
  std::optional<PaymentStripeDataFront> stripe;
  std::optional<PaymentPaypalDataFront> paypal;
  std::optional<PaymentWooCommerceDataFront> woocommerce;
  std::optional<PaymentCRMDataFront> crm;
  std::optional<PaymentHelioDataFront> helio;
  std::optional<PaymentTelegramDataFront> telegram;
  std::optional<PaymentMMGDataFront> mmg;
  std::optional<PaymentInstagramDataFront> instagram;
  // kOmitEmpty leaves out unset blocks, so a PayPal entry encodes as type 1 followed by paypal
  // alone. type lacks the flag and is therefore written even when it is 0, the number for Stripe.
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PaymentFront::type, "type"),
                  rec::Field(&PaymentFront::stripe, "stripe", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::paypal, "paypal", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::woocommerce, "woocommerce", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::crm, "crm", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::helio, "helio", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::telegram, "telegram", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::mmg, "mmg", rec::kOmitEmpty),
                  rec::Field(&PaymentFront::instagram, "instagram", rec::kOmitEmpty));
  // Put before errors found while reading values, as in "invalid PaymentFront JSON: paypal: mode:
  // expected a number, got string". The messages about a missing type or block come without it.
  static constexpr std::string_view kJsonParsePrefix = "invalid PaymentFront JSON";
  // `type` is required and needs its block; the blocks of other providers are dropped.
  static platform::Result<PaymentFront> DecodeJson(const boost::json::value& v);
};

}  // namespace brivkit_models::front
