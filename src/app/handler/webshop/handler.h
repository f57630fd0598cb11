// The web shop's order webhook (POST /woocommerce/order_updated). A completed order creates an
// active account for the buyer with a generated password, sends the welcome e-mail with the
// credentials, and answers the new account's profile. Hours and devices come from the
// "duration" and "devices" attributes of the first line item's product, read from the shop's
// REST API (a failed read leaves the sign-up defaults).
//
// Proof of origin: the body's signature (Base64 HMAC-SHA256 under webhook_secret, compared in
// constant time; an empty secret refuses every signature). The product is read only from the
// configured shop_url (a trailing "/" ignored), never from a host the caller names; the source
// header must name that shop. shop_url must be https, or http to a loopback address (the read
// carries the shop's API credentials): another one is warned at start and no product is read.
//
// Answers, in the order checked (nothing is stored before the account itself):
//   body over Options::max_body_bytes          401 -5004 "Failed to parse request"
//   no signature header                        200 null
//   signature does not match                   401 -5004 "Validation failed"
//   body is not an order                       400 -5000 "Failed to parse request"
//   status other than "completed"              200 null
//   source header missing or another shop      401 -5004 "missing source"
//   no line items                              400 -5000 "order has no line items"
//   billing e-mail not exactly one address     400 -5000 "Failed to parse request"
//   account creation fails                     500 -5001 sanitised (a repeat delivery of an
//                                              order is logged as a repeat)
//   created                                    200 {"data": the SubProfile, no password}
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/record/fields.h"
#include "src/app/config/config.h"
#include "src/app/handler/interfaces/subscriber_creator.h"

namespace webshop {

namespace rec = platform::record;
using platform::Result;

// ---- The records (fuzzed in tests/fuzz/webshop_inputs)

struct LineItem {
  std::uint64_t product_id = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&LineItem::product_id, "product_id"));
};
struct Billing {
  std::string first_name, last_name, email, country;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Billing::first_name, "first_name"),
                  rec::Field(&Billing::last_name, "last_name"),
                  rec::Field(&Billing::email, "email"), rec::Field(&Billing::country, "country"));
};
struct WoocommerceOrder {
  std::uint64_t id = 0;
  std::string status;
  std::vector<LineItem> line_items;
  Billing billing;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WoocommerceOrder::id, "id"),
                  rec::Field(&WoocommerceOrder::status, "status"),
                  rec::Field(&WoocommerceOrder::line_items, "line_items"),
                  rec::Field(&WoocommerceOrder::billing, "billing"));
};
struct Attribute {
  std::int64_t id = 0;
  std::string name;
  std::vector<std::string> options;
  static constexpr auto kFields = rec::Fields(rec::Field(&Attribute::id, "id"),
                                              rec::Field(&Attribute::name, "name"),
                                              rec::Field(&Attribute::options, "options"));
};
struct Product {
  std::uint64_t id = 0;
  std::string name;
  std::vector<Attribute> attributes;
  static constexpr auto kFields = rec::Fields(rec::Field(&Product::id, "id"),
                                              rec::Field(&Product::name, "name"),
                                              rec::Field(&Product::attributes, "attributes"));
};

Result<WoocommerceOrder> DecodeOrder(std::string_view body);

struct HoursAndDevices {
  interfaces::SignupHours hours;
  interfaces::SignupDevices devices;
};
// The product's attributes: "duration" (first option, decimal, at most 32 bits) and "devices"
// (first option, decimal, 64 bits); a later one of a name that parses replaces the earlier.
HoursAndDevices AttributesOf(const Product& product);
// The product page's body as a product's attributes; a body that is no product gives none.
HoursAndDevices ParseProduct(std::string_view body);

struct Options {
  // The whole product read: connect, request and reply.
  std::chrono::milliseconds timeout{30'000};
  // An order is a few KiB; a product page a few dozen.
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_reply_bytes = 4 * 1024 * 1024;
  std::string ca_file;  // trusted for an https shop; empty: the system's
};

struct HandlerDeps {
  config::WooCommerceInfo wooConfig;
  const interfaces::ActiveSubscriberCreator* subscriberCreator = nullptr;  // required
  Options options{};
};

class Handler {
 public:
  using Deps = HandlerDeps;
  static Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps d);

  Result<void> OrderUpdated(platform::http::Request& r, platform::http::ResponseWriter& w) const;

  // The product's hours and devices, none of either when the read fails.
  HoursAndDevices getHoursAndDevicesFromProduct(std::uint64_t product_id) const;

 private:
  config::WooCommerceInfo wooConfig_;
  const interfaces::ActiveSubscriberCreator* subscriberCreator_;
  Options options_;
  std::string shop_url_;  // without a trailing "/"; empty: no product is read
  std::unique_ptr<platform::httpclient::Client> httpClient_;
};

}  // namespace webshop
