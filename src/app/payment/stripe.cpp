#include "src/app/payment/stripe.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/payment/internal.h"

namespace payment {

namespace json = boost::json;
using internal::ExpandableId;
using internal::Form;
using internal::StringMember;
using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kNewSubscriberDescription = "New subscriber";

std::string FullName(std::string_view first, std::string_view last) {
  return fmt::format("{} {}", first, last);
}

// One call of Stripe's API: the reply object of a 2xx answer, else Stripe's error.
Result<json::object> Call(const platform::httpclient::Client& http, const StripeOptions& options,
                          std::string_view secret_key, std::string_view method,
                          const std::string& path, const Form& form = {}) {
  platform::httpclient::Request req;
  req.method = std::string(method);
  req.url = options.base_url + path;
  req.headers.Add("Authorization", fmt::format("Bearer {}", secret_key));
  req.headers.Add("Stripe-Version", std::string(kStripeAPIVersion));
  req.headers.Add("Accept", "application/json");
  if (!form.empty()) {
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.body = internal::EncodeForm(form);
  }
  auto resp = http.Do(req);
  if (!resp) return std::unexpected(resp.error().Wrap(fmt::format("stripe: {} {}", method, path)));
  auto body = internal::ParseBody(resp->body);
  bool ok = resp->status >= 200 && resp->status < 300;
  if (ok && body && body->is_object()) return std::move(body->get_object());
  if (!ok && body && body->is_object()) {
    if (auto* e = body->get_object().if_contains("error"); e && e->is_object()) {
      const auto& eo = e->get_object();
      std::string message = StringMember(eo, "message").value_or("");
      std::string type = StringMember(eo, "type").value_or("");
      std::string code = StringMember(eo, "code").value_or("");
      std::string text = fmt::format("stripe: {} (status {}, type {}", message, resp->status, type);
      if (!code.empty()) text += fmt::format(", code {}", code);
      text += ")";
      return std::unexpected(platform::Error(std::move(text)).WithCode(resp->status));
    }
  }
  return std::unexpected(
      platform::Error(
          fmt::format("stripe: {} {}: unexpected reply with status {}", method, path, resp->status))
          .WithCode(resp->status));
}

Result<std::string> IdOf(const json::object& obj) {
  auto id = StringMember(obj, "id");
  if (!id) return std::unexpected(id.error().Wrap("stripe: reply"));
  if (id->empty()) return Fail("stripe: reply without id");
  return id;
}

// The price parameters shared by creation and update.
Result<Form> PriceForm(std::string_view name, std::string_view description,
                       const std::optional<DBPricePack>& price) {
  if (!price) return Fail(std::string(kErrInvalidInput), platform::ErrorKind::kInvalidInput);
  Form form;
  form.emplace_back("unit_amount", fmt::format("{}", std::llround(price->amount * 100)));
  form.emplace_back("currency", price->currency.ToLower());
  form.emplace_back("product_data[name]", std::string(name));
  form.emplace_back("product_data[metadata][description]", std::string(description));
  if (price->type != PriceType::kOneTime) {
    auto period = PeriodOf(price->type);
    if (!period) return std::unexpected(period.error());
    form.emplace_back("recurring[interval]", *period);
  }
  return form;
}

std::string ObjectPath(std::string_view collection, std::string_view id) {
  return fmt::format("/v1/{}/{}", collection, internal::PercentEncode(id));
}

// The release name of an API version: what follows its first full stop.
std::string_view ReleaseOf(std::string_view version) {
  auto dot = version.find('.');
  return dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
}

struct SignatureHeader {
  std::int64_t timestamp = 0;
  std::vector<std::string_view> v1;
};

Result<SignatureHeader> ParseSignatureHeader(std::string_view header) {
  SignatureHeader out;
  bool have_t = false;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "t") {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out.timestamp);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return Fail("invalid Stripe-Signature header", platform::ErrorKind::kInvalidInput);
      have_t = true;
    } else if (key == "v1") {
      out.v1.push_back(value);
    }
  }
  if (!have_t || out.v1.empty())
    return Fail("invalid Stripe-Signature header", platform::ErrorKind::kInvalidInput);
  return out;
}

Result<const json::object*> DataObject(const json::object& event) {
  const auto* data = event.if_contains("data");
  if (!data || !data->is_object())
    return Fail("data: expected object", platform::ErrorKind::kInvalidInput);
  const auto* obj = data->get_object().if_contains("object");
  if (!obj || !obj->is_object())
    return Fail("data.object: expected object", platform::ErrorKind::kInvalidInput);
  return &obj->get_object();
}

Result<EventData> DecodeCheckoutSession(const json::object& session) {
  auto id = StringMember(session, "id");
  auto mode = StringMember(session, "mode");
  auto customer = ExpandableId(session, "customer");
  auto reference = StringMember(session, "client_reference_id");
  for (auto* r : {&id, &mode, &customer, &reference})
    if (!*r) return std::unexpected(r->error().Wrap("checkout session"));
  EventData ev;
  if (*mode == "subscription") {
    auto sub = ExpandableId(session, "subscription");
    if (!sub) return std::unexpected(sub.error().Wrap("checkout session"));
    if (sub->empty()) return Fail(fmt::format("checkout session {} has no subscription", *id));
    ev.event_type = EventType::kSubscriptionStarted;
    ev.subscription_id = std::move(*sub);
  } else {
    auto intent = ExpandableId(session, "payment_intent");
    if (!intent) return std::unexpected(intent.error().Wrap("checkout session"));
    if (intent->empty()) return Fail(fmt::format("checkout session {} has no payment intent", *id));
    ev.event_type = EventType::kPurchaseCompleted;
    ev.subscription_id = std::move(*intent);
  }
  if (customer->empty()) return Fail(fmt::format("checkout session {} has no customer", *id));
  ev.subscriber_id = std::move(*customer);
  ev.package_id = std::move(*reference);
  return ev;
}

Result<EventData> DecodeDeletedSubscription(const json::object& sub) {
  auto id = StringMember(sub, "id");
  if (!id) return std::unexpected(id.error().Wrap("subscription"));
  auto customer = ExpandableId(sub, "customer");
  if (!customer) return std::unexpected(customer.error().Wrap("subscription"));
  const json::array* items = nullptr;
  if (const auto* it = sub.if_contains("items"); it && !it->is_null()) {
    if (!it->is_object()) return Fail("subscription: items: expected object");
    if (const auto* data = it->get_object().if_contains("data"); data && !data->is_null()) {
      if (!data->is_array()) return Fail("subscription: items.data: expected array");
      items = &data->get_array();
    }
  }
  if (!items || items->empty()) return Fail(fmt::format("subscription {} has no items", *id));
  const auto& first = (*items)[0];
  if (!first.is_object()) return Fail("subscription: items.data[0]: expected object");
  auto price = ExpandableId(first.get_object(), "price");
  if (!price) return std::unexpected(price.error().Wrap("subscription: items.data[0]"));
  if (price->empty()) return Fail(fmt::format("subscription {} first item has no price", *id));
  if (customer->empty()) return Fail(fmt::format("subscription {} has no customer", *id));
  return EventData{EventType::kSubscriptionEnded, std::move(*id), std::move(*customer),
                   std::move(*price)};
}

}  // namespace

std::string StripeSignatureHeader(std::string_view secret, std::int64_t timestamp,
                                  std::string_view body) {
  std::string payload = fmt::format("{}.{}", timestamp, body);
  return fmt::format("t={},v1={}", timestamp, platform::crypto::HmacSha256Hex(secret, payload));
}

Stripe::Stripe(std::string secret_key, std::string pub_key, std::string endpoint_secret,
               std::string webhook_id, StripeOptions options)
    : secret_key_(std::move(secret_key)),
      pub_key_(std::move(pub_key)),
      endpoint_secret_(std::move(endpoint_secret)),
      webhook_id_(std::move(webhook_id)),
      options_(std::move(options)),
      http_(std::make_unique<platform::httpclient::Client>(internal::ClientOptions(
          options_.connect_timeout, options_.total_timeout, options_.ca_file))) {}

Stripe::Stripe(const brivkit_models::PaymentStripeData& entry, StripeOptions options)
    : Stripe(entry.secret_key, entry.pub_key, entry.endpoint_secret, entry.webhook_id,
             std::move(options)) {}

Stripe::~Stripe() = default;

std::string Stripe::EndpointSecret() const {
  std::lock_guard lock(webhook_mu_);
  return endpoint_secret_;
}

std::string Stripe::WebhookId() const {
  std::lock_guard lock(webhook_mu_);
  return webhook_id_;
}

Result<std::string> Stripe::GenNewPackageID(std::string_view name, std::string_view description,
                                            const std::optional<DBPricePack>& price) const {
  auto form = PriceForm(name, description, price);
  if (!form) return std::unexpected(form.error());
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/prices", *form);
  if (!reply) return std::unexpected(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::UpdatePackage(std::string_view price_id, std::string_view name,
                                          std::string_view description,
                                          const std::optional<DBPricePack>& price) const {
  auto form = PriceForm(name, description, price);
  if (!form) return std::unexpected(form.error());
  auto reply = Call(*http_, options_, secret_key_, "POST", ObjectPath("prices", price_id), *form);
  if (!reply) return std::unexpected(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::GenNewSubscriberID(std::string_view first_name,
                                               std::string_view last_name,
                                               std::string_view email) const {
  Form form{{"email", std::string(email)},
            {"name", FullName(first_name, last_name)},
            {"description", std::string(kNewSubscriberDescription)}};
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/customers", form);
  if (!reply) return std::unexpected(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::UpdateSubscriber(std::string_view customer_id,
                                             std::string_view first_name,
                                             std::string_view last_name,
                                             std::string_view email) const {
  Form form{{"email", std::string(email)}, {"name", FullName(first_name, last_name)}};
  auto reply =
      Call(*http_, options_, secret_key_, "POST", ObjectPath("customers", customer_id), form);
  if (!reply) return std::unexpected(reply.error());
  return IdOf(*reply);
}

bool Stripe::IsActiveSubscription(std::string_view payment_id, PriceType type) const {
  // An empty id would address the collection instead of one object.
  if (payment_id.empty()) return false;
  bool one_time = type == PriceType::kOneTime;
  auto reply = Call(*http_, options_, secret_key_, "GET",
                    ObjectPath(one_time ? "payment_intents" : "subscriptions", payment_id));
  if (!reply) return false;
  auto status = StringMember(*reply, "status");
  return status && *status == (one_time ? "succeeded" : "active");
}

Result<std::string> Stripe::CreateSession(std::string_view mode, std::string_view customer_id,
                                          std::string_view price_id, std::string_view success_url,
                                          std::string_view cancel_url) const {
  Form form{{"customer", std::string(customer_id)},
            {"line_items[0][price]", std::string(price_id)},
            {"line_items[0][quantity]", "1"},
            {"client_reference_id", std::string(price_id)},
            {"mode", std::string(mode)},
            {"success_url", std::string(success_url)},
            {"cancel_url", std::string(cancel_url)}};
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/checkout/sessions", form);
  if (!reply) return std::unexpected(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::Buy(std::string_view customer_id, std::string_view price_id,
                                std::string_view success_url, std::string_view cancel_url) const {
  return CreateSession("payment", customer_id, price_id, success_url, cancel_url);
}

Result<std::string> Stripe::Subscribe(std::string_view customer_id, std::string_view price_id,
                                      std::string_view success_url,
                                      std::string_view cancel_url) const {
  return CreateSession("subscription", customer_id, price_id, success_url, cancel_url);
}

Result<void> Stripe::UnSubscribe(std::string_view subscription_id) const {
  auto reply =
      Call(*http_, options_, secret_key_, "POST", ObjectPath("subscriptions", subscription_id),
           Form{{"cancel_at_period_end", "true"}});
  if (!reply) return std::unexpected(reply.error());
  return platform::Ok();
}

Result<WebhookEndpoint> Stripe::WebhookEndPointCreate(std::string_view url) {
  Form form{{"url", std::string(url)},
            {"enabled_events[0]", std::string(kStripeEventSubscriptionDeleted)},
            {"enabled_events[1]", std::string(kStripeEventCheckoutCompleted)},
            {"api_version", std::string(kStripeAPIVersion)}};
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/webhook_endpoints", form);
  if (!reply) return std::unexpected(reply.error());
  auto id = IdOf(*reply);
  if (!id) return std::unexpected(id.error());
  auto secret = StringMember(*reply, "secret");
  if (!secret) return std::unexpected(secret.error().Wrap("stripe: reply"));
  std::lock_guard lock(webhook_mu_);
  endpoint_secret_ = *secret;
  webhook_id_ = *id;
  return WebhookEndpoint{std::move(*secret), std::move(*id)};
}

Result<void> Stripe::WebhookEndPointDelete() const {
  std::string id = WebhookId();
  if (id.empty()) return Fail("stripe: no webhook endpoint to delete");
  auto reply = Call(*http_, options_, secret_key_, "DELETE", ObjectPath("webhook_endpoints", id));
  if (!reply) return std::unexpected(reply.error());
  return platform::Ok();
}

Result<EventData> Stripe::DecodeWebhookRequest(std::string_view body,
                                               std::string_view signature) const {
  // With an empty secret anyone could compute a valid signature.
  std::string secret = EndpointSecret();
  if (secret.empty()) return Fail("Stripe webhook signing secret is not configured");

  auto header = ParseSignatureHeader(signature);
  if (!header) return std::unexpected(header.error());
  std::string expected =
      platform::crypto::HmacSha256Hex(secret, fmt::format("{}.{}", header->timestamp, body));
  bool matched = false;
  for (auto v1 : header->v1) matched |= platform::crypto::ConstantTimeEquals(expected, v1);
  if (!matched) return Fail("no valid Stripe signature", platform::ErrorKind::kInvalidInput);
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  auto signed_at = std::chrono::system_clock::time_point(std::chrono::seconds(header->timestamp));
  if (now - signed_at > kStripeSignatureTolerance)
    return Fail("Stripe signature timestamp is older than 300 seconds",
                platform::ErrorKind::kInvalidInput);

  auto parsed = internal::ParseBody(body);
  if (!parsed) return std::unexpected(parsed.error().Wrap("failed to parse Stripe event"));
  if (!parsed->is_object()) return Fail("failed to parse Stripe event: expected object");
  const auto& event = parsed->get_object();
  auto version = StringMember(event, "api_version");
  auto type = StringMember(event, "type");
  if (!version) return std::unexpected(version.error().Wrap("failed to parse Stripe event"));
  if (!type) return std::unexpected(type.error().Wrap("failed to parse Stripe event"));
  if (ReleaseOf(*version) != ReleaseOf(kStripeAPIVersion))
    return Fail(fmt::format("Stripe event has API version \"{}\", this client expects {}", *version,
                            kStripeAPIVersion));

  if (*type == kStripeEventCheckoutCompleted) {
    auto obj = DataObject(event);
    if (!obj) return std::unexpected(obj.error());
    return DecodeCheckoutSession(**obj);
  }
  if (*type == kStripeEventSubscriptionDeleted) {
    auto obj = DataObject(event);
    if (!obj) return std::unexpected(obj.error());
    return DecodeDeletedSubscription(**obj);
  }
  return Fail(std::string(kErrNotHandledWebhookType));
}

}  // namespace payment
