/*
 * Turns a completed shop order into a sign-up call. The constructor trims the configured shop URL
 * and keeps a copy for product reads only when it may carry credentials. OrderUpdated then takes a
 * request through its checks in a fixed order, and only after the last one reads the product,
 * generates a password and creates the account. A failed product read does not stop the order: it
 * becomes empty optionals that are handed on to the sign-up. Refusals go back as failed Results,
 * while acknowledgements are written straight to the response.
 */
#include "src/app/handler/webshop/handler.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/response.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"

namespace webshop {

namespace http = platform::http;
namespace log = platform::log;

namespace {

// Digits and both letter cases, 62 characters. The handler test checks passwords against its own
// copy of this set, so change both together.
constexpr std::string_view kPasswordAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The result points into the caller's string, which must outlive it. Every trailing slash goes, so
// a value made only of slashes becomes empty.
std::string_view WithoutSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// Accepts text only when all of it is a number that fits T: "720" gives 720, "72h" stops early at
// the "h" and gives nothing, and 4294967296 is out of range for 32 bits. A sign or leading space
// is refused too.
template <class T>
std::optional<T> ParseUnsigned(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void RespondNull(http::ResponseWriter& w) { common::RespondWithJSON(w, 200, nullptr); }

}  // namespace

Result<WoocommerceOrder> DecodeOrder(std::string_view body) {
  return rec::FromJson<WoocommerceOrder>(body);
}

HoursAndDevices AttributesOf(const Product& product) {
  HoursAndDevices out;
  for (const Attribute& a : product.attributes) {
    // front() below needs at least one option; skipping also leaves a value from an earlier
    // attribute in place.
    if (a.options.empty()) continue;
    if (a.name == "duration") {
      if (auto v = ParseUnsigned<std::uint32_t>(a.options.front())) out.hours = *v;
    } else if (a.name == "devices") {
      if (auto v = ParseUnsigned<std::uint64_t>(a.options.front())) out.devices = *v;
    }
  }
  return out;
}

HoursAndDevices ParseProduct(std::string_view body) {
  auto product = rec::FromJson<Product>(body);
  if (!product) return {};
  return AttributesOf(*product);
}

Result<void> Handler::CheckDeps(const Deps& d) {
  return common::CheckDeps("webshop::Handler", {{"subscriberCreator", d.subscriberCreator}});
}

Handler::Handler(Deps d)
    : wooConfig_(std::move(d.wooConfig)),
      subscriberCreator_(d.subscriberCreator),
      options_(std::move(d.options)) {
  // Read from the member, because d.wooConfig has already been moved from.
  const std::string_view url = WithoutSlash(wooConfig_.shop_url);
  if (url.empty()) {
    log::Warning("woocommerce_info.shop_url is empty: every shop order is refused");
  } else if (!common::SecureOrLoopbackUrl(url)) {
    // Only shop_url_ stays empty here. wooConfig_.shop_url keeps its value, so orders from this
    // shop still pass the source check and get accounts without product limits.
    log::Warning("woocommerce_info.shop_url {} refused for product reads: only https, or http "
                 "to a loopback address, is allowed",
                 url);
  } else {
    shop_url_ = std::string(url);
  }
  if (wooConfig_.webhook_secret.empty())
    log::Warning("woocommerce_info.webhook_secret is empty: every shop order is refused");
  platform::httpclient::Options o;
  o.total_timeout = options_.timeout;
  o.max_body_bytes = options_.max_reply_bytes;
  o.ca_file = options_.ca_file;
  httpClient_ = std::make_unique<platform::httpclient::Client>(o);
}

HoursAndDevices Handler::getHoursAndDevicesFromProduct(std::uint64_t product_id) const {
  if (shop_url_.empty()) return {};
  platform::httpclient::Request r;
  // shop_url_ has no trailing slash, so exactly one separates it from the path.
  r.url = fmt::format("{}/wp-json/wc/v3/products/{}", shop_url_, product_id);
  r.basic_auth = platform::httpclient::BasicAuth{wooConfig_.consumer_key, wooConfig_.consumer_secret};
  r.headers.Set("Accept", "application/json");
  auto reply = httpClient_->Do(r);
  if (!reply) {
    log::Warning("failed to fetch woo product: {}", reply.error().message());
    return {};
  }
  if (reply->status != 200) {
    log::Warning("failed to fetch woo product: {}", reply->status);
    return {};
  }
  return ParseProduct(reply->body);
}

Result<void> Handler::OrderUpdated(http::Request& r, http::ResponseWriter& w) const {
  // Checked before the signature, so an oversized body is never hashed or parsed.
  if (r.body.size() > options_.max_body_bytes) {
    log::Warning("parse error: body of {} bytes is over {}", r.body.size(),
                 options_.max_body_bytes);
    return platform::Fail(common::Answer(401, common::MakeErrorJsonAuth("Failed to parse request")));
  }
  const std::string signature = r.headers.Get("X-WC-Webhook-Signature");
  if (signature.empty()) {
    RespondNull(w);
    return platform::Ok();
  }
  // The signature covers the raw bytes, so it is checked on the untouched body and before any of
  // it is decoded.
  if (!common::ValidateSignatureFromHook(r.body, signature, wooConfig_.webhook_secret))
    return platform::Fail(common::Answer(401, common::MakeErrorJsonAuth("Validation failed")));
  auto order = DecodeOrder(r.body);
  if (!order) {
    log::Warning("parse error: {}", order.error().message());
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput("Failed to parse request")));
  }
  if (order->status != "completed") {
    RespondNull(w);
    return platform::Ok();
  }
  // Needs its own variable: source is a view into this string.
  const std::string source_header = r.headers.Get("X-WC-Webhook-Source");
  const std::string_view source = WithoutSlash(source_header);
  // Compares with the configured URL, not shop_url_, which is also empty when the URL was refused
  // for product reads. The match is exact apart from trailing slashes.
  const std::string_view shop = WithoutSlash(wooConfig_.shop_url);
  if (source.empty() || shop.empty() || source != shop)
    return platform::Fail(common::Answer(401, common::MakeErrorJsonAuth("missing source")));
  if (order->line_items.empty())
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput("order has no line items")));
  // The account's address: exactly one bare address, nothing around it.
  auto address = quenkit::ParseMailAddress(order->billing.email);
  // Comparing with the whole field refuses input that merely contains an address, such as one with
  // a display name in front.
  if (!address || *address != order->billing.email) {
    log::Warning("parse error: order {}: billing e-mail is not one address", order->id);
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput("Failed to parse request")));
  }
  // Comes after all the checks because it may wait on the shop for up to options_.timeout. front()
  // relies on the line item check above.
  const HoursAndDevices limits = getHoursAndDevicesFromProduct(order->line_items.front().product_id);
  auto password = quenkit::Generate(6, kPasswordAlphabet);
  if (!password) return platform::Fail(common::Answer(std::move(password.error()), 500, -5001));
  brivkit_models::front::SubscriberSignUpFront form;
  form.first_name = order->billing.first_name;
  form.last_name = order->billing.last_name;
  form.email = order->billing.email;
  form.country = order->billing.country;
  form.password = *password;
  form.language = "en";
  auto created = subscriberCreator_->SignupAndActivate(common::StoreCtx(), form, limits.hours,
                                                       limits.devices, true);
  if (!created) {
    // A duplicate only adds a log line; the answer is the same 500 as for other failures. The kind
    // must be read before the error is moved below.
    if (created.error().Is(platform::ErrorKind::kDuplicateKey)) {
      log::Warning("shop order {}: repeat delivery, {} has an account already", order->id,
                   quenkit::NormalizeEmail(form.email));
    }
    return platform::Fail(common::Answer(std::move(created.error()), 500, -5001));
  }
  common::RespondWithJSON(w, 200, quenkit::OkResponse{created->ToFront(std::nullopt)});
  return platform::Ok();
}

}  // namespace webshop
