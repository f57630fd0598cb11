/*
 * Talks to Stripe's HTTP API and decodes the webhooks Stripe sends back. Outgoing methods build a
 * form, pass it to one shared request function and reduce the reply to an id, a status or an
 * error. Incoming events take the opposite path: the signature is checked against the raw body
 * first, and only then is the JSON parsed and turned into the program's own event data. Both
 * directions depend on each other, since creating a webhook endpoint stores the secret that later
 * signature checks use, and the price id put into a checkout session returns in its completion
 * event. The endpoint's secret and id are the only state that changes after construction, and a
 * mutex guards them.
 */
#include "src/app/payment/stripe.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/record/json.h"
#include "src/app/payment/internal.h"

namespace payment {
namespace stripe_wire {

// A reference Stripe sends as the object's id or, when expanded, as the object itself; either
// way the id is kept ("" when absent or null).
struct ExpandableId {
  std::string id;
};

}  // namespace stripe_wire
}  // namespace payment

namespace platform::record {

// This specialization has to precede the reply types below, because their field tables would
// otherwise use the general codec for this type.
template <>
struct ValueCodec<payment::stripe_wire::ExpandableId> {
  // Writes just the id, so a reference that was read in expanded form is written back in the short
  // form.
  static bool WriteJson(JsonWriter& w, const payment::stripe_wire::ExpandableId& e) {
    w.String(e.id);
    return true;
  }
  static bool ReadJson(const boost::json::value& v, payment::stripe_wire::ExpandableId& out,
                       ReadError& err) {
    // Points at the value to be read as a string: the value itself, or its "id" member if the
    // value is an object. Thus "cus_1" and {"id":"cus_1"} both give cus_1.
    const boost::json::value* id = &v;
    std::string_view where;
    if (v.is_object()) {
      id = v.get_object().if_contains("id");
      where = "id: ";
      // An object without a usable id counts as an absent reference and not as a decoding error.
      // The callers decide whether they can do without it, by testing for an empty id.
      if (!id || id->is_null()) {
        out.id.clear();
        return true;
      }
    }
    // The prefix tells where the wrong kind was found: {"id":5} reports "id: expected string",
    // while a bare 5 reports it without the prefix.
    if (!id->is_string())
      return err.Set(std::string(where) + "expected string, got " + std::string(JsonKindName(*id)));
    out.id = std::string(id->get_string());
    return true;
  }
};

}  // namespace platform::record

namespace payment {

namespace json = boost::json;
namespace rec = platform::record;
using internal::Form;
using platform::Fail;
using platform::Result;
using stripe_wire::ExpandableId;

namespace {

// Stripe's replies, as far as this client reads them.
struct ErrorObject {
  std::string message;
  std::string type;
  std::string code;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ErrorObject::message, "message"),
                  rec::Field(&ErrorObject::type, "type"), rec::Field(&ErrorObject::code, "code"));
};

// Optional, so that a failed answer whose JSON has no "error" object can be told from a Stripe
// error with empty fields.
struct ErrorReply {
  std::optional<ErrorObject> error;
  static constexpr auto kFields = rec::Fields(rec::Field(&ErrorReply::error, "error"));
};

// A created, updated or fetched object: its id, and what some of them carry besides.
struct ObjectReply {
  std::string id;
  std::string status;  // subscriptions and payment intents
  std::string secret;  // a new webhook endpoint's signing secret
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ObjectReply::id, "id"), rec::Field(&ObjectReply::status, "status"),
                  rec::Field(&ObjectReply::secret, "secret"));
};

struct Event {
  std::string api_version;
  std::string type;
  // Kept as raw JSON because its shape depends on the event type, and an event of another type
  // should not fail on contents that are never used.
  boost::json::value data;  // read for the handled types only
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Event::api_version, "api_version"), rec::Field(&Event::type, "type"),
                  rec::Field(&Event::data, "data"));
};

struct EventPayload {
  boost::json::value object;
  static constexpr auto kFields = rec::Fields(rec::Field(&EventPayload::object, "object"));
};

// Holds both possible results of a checkout; the mode decides which of the two references
// DecodeCheckoutSession requires.
struct CheckoutSession {
  std::string id;
  std::string mode;
  ExpandableId customer;
  std::string client_reference_id;  // the price the session was made for
  ExpandableId subscription;        // mode "subscription"
  ExpandableId payment_intent;      // mode "payment"
  static constexpr auto kFields = rec::Fields(
      rec::Field(&CheckoutSession::id, "id"), rec::Field(&CheckoutSession::mode, "mode"),
      rec::Field(&CheckoutSession::customer, "customer"),
      rec::Field(&CheckoutSession::client_reference_id, "client_reference_id"),
      rec::Field(&CheckoutSession::subscription, "subscription"),
      rec::Field(&CheckoutSession::payment_intent, "payment_intent"));
};

struct SubscriptionItem {
  ExpandableId price;
  static constexpr auto kFields = rec::Fields(rec::Field(&SubscriptionItem::price, "price"));
};

// Only the first item is read; the others are kept undecoded.
struct SubscriptionItems {
  std::vector<boost::json::value> data;
  static constexpr auto kFields = rec::Fields(rec::Field(&SubscriptionItems::data, "data"));
};

struct Subscription {
  std::string id;
  ExpandableId customer;
  SubscriptionItems items;
  static constexpr auto kFields = rec::Fields(rec::Field(&Subscription::id, "id"),
                                              rec::Field(&Subscription::customer, "customer"),
                                              rec::Field(&Subscription::items, "items"));
};

// Adds to a decoding error what was being decoded, so that messages from nested steps name the
// part that failed.
template <class T>
Result<T> Decode(const json::value& v, std::string_view what) {
  auto r = rec::FromJsonValue<T>(v);
  if (!r) return platform::Fail(std::move(r.error()).Wrap(what));
  return r;
}

constexpr std::string_view kNewSubscriberDescription = "New subscriber";

std::string FullName(std::string_view first, std::string_view last) {
  return fmt::format("{} {}", first, last);
}

// One call of Stripe's API: the reply object of a 2xx answer, else Stripe's error.
Result<ObjectReply> Call(const platform::httpclient::Client& http, const StripeOptions& options,
                         std::string_view secret_key, std::string_view method,
                         const std::string& path, const Form& form = {}) {
  platform::httpclient::Request req;
  req.method = std::string(method);
  req.url = options.base_url + path;
  req.headers.Add("Authorization", fmt::format("Bearer {}", secret_key));
  req.headers.Add("Stripe-Version", std::string(kStripeAPIVersion));
  req.headers.Add("Accept", "application/json");
  // Calls without a form, as for GET and DELETE, carry neither a body nor a content type.
  if (!form.empty()) {
    req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    req.body = internal::EncodeForm(form);
  }
  auto resp = http.Do(req);
  // No answer arrived, so unlike the errors further down this one has no HTTP status attached.
  if (!resp) return platform::Fail(resp.error().Wrap(fmt::format("stripe: {} {}", method, path)));
  // A body that cannot be parsed is not reported at once. It fails both conditions below and ends
  // in the general error, where the status is more useful than a parser message.
  auto body = internal::ParseBody(resp->body);
  bool ok = resp->status >= 200 && resp->status < 300;
  if (ok && body && body->is_object()) return Decode<ObjectReply>(*body, "stripe: reply");
  if (!ok && body && body->is_object()) {
    // A refusal with status 400 reads "stripe: Invalid URL (status 400, type
    // invalid_request_error)", and a code is added only if Stripe sent one. The status is also
    // attached as a number, so callers need not parse the text.
    if (auto reply = rec::FromJsonValue<ErrorReply>(*body); reply && reply->error) {
      const auto& e = *reply->error;
      std::string text =
          fmt::format("stripe: {} (status {}, type {}", e.message, resp->status, e.type);
      if (!e.code.empty()) text += fmt::format(", code {}", e.code);
      text += ")";
      return platform::Fail(platform::Error(std::move(text)).WithCode(resp->status));
    }
  }
  // Reached by a 2xx answer that is not a JSON object as well as by a failure without Stripe's
  // error object, such as an HTML page from a proxy.
  return platform::Fail(
      platform::Error(
          fmt::format("stripe: {} {}: unexpected reply with status {}", method, path, resp->status))
          .WithCode(resp->status));
}

// The methods that return an id promise a usable one, so a successful reply without it becomes an
// error here instead of an empty id being stored.
Result<std::string> IdOf(const ObjectReply& reply) {
  if (reply.id.empty()) return Fail("stripe: reply without id");
  return reply.id;
}

// The price parameters shared by creation and update.
Result<Form> PriceForm(std::string_view name, std::string_view description,
                       const std::optional<DBPricePack>& price) {
  // A missing price is refused before any request, with a kind that marks it as the caller's
  // mistake.
  if (!price) return Fail(std::string(kErrInvalidInput), platform::ErrorKind::kInvalidInput);
  Form form;
  // Stripe takes whole hundredths for such amounts. Rounding is needed because binary fractions
  // are inexact: 19.99 * 100 comes out just below 1999, and cutting it off would charge 1998.
  form.emplace_back("unit_amount", fmt::format("{}", std::llround(price->amount * 100)));
  form.emplace_back("currency", price->currency.ToLower());
  form.emplace_back("product_data[name]", std::string(name));
  form.emplace_back("product_data[metadata][description]", std::string(description));
  // The recurring part is what makes a Stripe price a subscription price, so a one-time price must
  // not have it. A type without a period ends here, before anything is sent.
  if (price->type != PriceType::kOneTime) {
    auto period = PeriodOf(price->type);
    if (!period) return platform::Fail(period.error());
    form.emplace_back("recurring[interval]", *period);
  }
  return form;
}

// Encoding the id keeps characters such as a slash or question mark from changing which object the
// path addresses.
std::string ObjectPath(std::string_view collection, std::string_view id) {
  return fmt::format("/v1/{}/{}", collection, internal::PercentEncode(id));
}

// The release name of an API version: what follows its first full stop.
std::string_view ReleaseOf(std::string_view version) {
  // For a version made of a date, a full stop and a name, this gives the name. Without a full stop
  // the result is empty.
  auto dot = version.find('.');
  return dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
}

struct SignatureHeader {
  std::int64_t timestamp = 0;
  // These views point into the header passed to ParseSignatureHeader, so that text must outlive
  // this struct.
  std::vector<std::string_view> v1;
};

// Splits at commas and then at the first equals sign: "t=12,v1=ab,v0=cd" gives the timestamp 12
// and the one signature ab. Unknown keys such as v0 are passed over.
Result<SignatureHeader> ParseSignatureHeader(std::string_view header) {
  SignatureHeader out;
  bool have_t = false;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // Advances past the comma, or empties the header after the last item, which ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "t") {
      // The number must fill the whole value, so "12x" and an empty value are refused instead of
      // being read in part.
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out.timestamp);
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return Fail("invalid Stripe-Signature header", platform::ErrorKind::kInvalidInput);
      have_t = true;
    } else if (key == "v1") {
      // The header may hold several v1 signatures, as happens while a signing secret is being
      // replaced, so all of them are collected.
      out.v1.push_back(value);
    }
  }
  if (!have_t || out.v1.empty())
    return Fail("invalid Stripe-Signature header", platform::ErrorKind::kInvalidInput);
  return out;
}

// The object of a handled event.
Result<json::value> DataObject(const Event& event) {
  // The field was read as raw JSON, so its kind is checked here, before it is decoded. Failures
  // count as invalid input because they come from the request's body.
  if (!event.data.is_object())
    return Fail("data: expected object", platform::ErrorKind::kInvalidInput);
  auto payload = rec::FromJsonValue<EventPayload>(event.data);
  if (!payload || !payload->object.is_object())
    return Fail("data.object: expected object", platform::ErrorKind::kInvalidInput);
  return std::move(payload->object);
}

// Turns a finished checkout into the start of a subscription or a completed purchase. A session
// lacking the reference its mode requires, or a customer, is refused, since the event could not be
// assigned to anyone.
Result<EventData> DecodeCheckoutSession(const json::value& object) {
  auto session = Decode<CheckoutSession>(object, "checkout session");
  if (!session) return platform::Fail(session.error());
  EventData ev;
  if (session->mode == "subscription") {
    if (session->subscription.id.empty())
      return Fail(fmt::format("checkout session {} has no subscription", session->id));
    ev.event_type = EventType::kSubscriptionStarted;
    ev.subscription_id = std::move(session->subscription.id);
  } else {
    if (session->payment_intent.id.empty())
      return Fail(fmt::format("checkout session {} has no payment intent", session->id));
    ev.event_type = EventType::kPurchaseCompleted;
    // A purchase puts its payment intent's id into the subscription field. IsActiveSubscription
    // expects this and looks up one-time payments by that id.
    ev.subscription_id = std::move(session->payment_intent.id);
  }
  if (session->customer.id.empty())
    return Fail(fmt::format("checkout session {} has no customer", session->id));
  ev.subscriber_id = std::move(session->customer.id);
  // CreateSession sends the price id as the client reference, which is why it can be read back
  // here as the package.
  ev.package_id = std::move(session->client_reference_id);
  return ev;
}

// A deleted subscription has no client reference to read, so the package is found through the
// price of its first item. Every id is checked for being empty before the event is built.
Result<EventData> DecodeDeletedSubscription(const json::value& object) {
  auto sub = Decode<Subscription>(object, "subscription");
  if (!sub) return platform::Fail(sub.error());
  if (sub->items.data.empty()) return Fail(fmt::format("subscription {} has no items", sub->id));
  auto first = Decode<SubscriptionItem>(sub->items.data[0], "subscription: items.data[0]");
  if (!first) return platform::Fail(first.error());
  if (first->price.id.empty())
    return Fail(fmt::format("subscription {} first item has no price", sub->id));
  if (sub->customer.id.empty())
    return Fail(fmt::format("subscription {} has no customer", sub->id));
  return EventData{EventType::kSubscriptionEnded, std::move(sub->id), std::move(sub->customer.id),
                   std::move(first->price.id)};
}

}  // namespace

// Builds a header that DecodeWebhookRequest accepts for the same secret and body. For timestamp 12
// and body {} the signed text is "12.{}"; the timestamp is part of it, so it cannot be changed
// without breaking the signature.
std::string StripeSignatureHeader(std::string_view secret, std::int64_t timestamp,
                                  std::string_view body) {
  std::string payload = fmt::format("{}.{}", timestamp, body);
  return fmt::format("t={},v1={}", timestamp, platform::crypto::HmacSha256Hex(secret, payload));
}

// The HTTP client is set up from the member options_ because the parameter has already been moved
// from. This requires options_ to be declared before http_, as members are initialized in
// declaration order.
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

// Defined here, where the HTTP client's full type is known, as the owning pointer needs it for
// deletion.
Stripe::~Stripe() = default;

// Returns a copy made under the lock, since WebhookEndPointCreate may replace the string while
// another thread is reading it.
std::string Stripe::EndpointSecret() const {
  std::lock_guard lock(webhook_mu_);
  return endpoint_secret_;
}

std::string Stripe::WebhookId() const {
  std::lock_guard lock(webhook_mu_);
  return webhook_id_;
}

// The returned id is the one Stripe assigned to the new price. Subscriptions and purchases later
// refer to the package by it.
Result<std::string> Stripe::GenNewPackageID(std::string_view name, std::string_view description,
                                            const std::optional<DBPricePack>& price) const {
  auto form = PriceForm(name, description, price);
  if (!form) return platform::Fail(form.error());
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/prices", *form);
  if (!reply) return platform::Fail(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::UpdatePackage(std::string_view price_id, std::string_view name,
                                          std::string_view description,
                                          const std::optional<DBPricePack>& price) const {
  auto form = PriceForm(name, description, price);
  if (!form) return platform::Fail(form.error());
  auto reply = Call(*http_, options_, secret_key_, "POST", ObjectPath("prices", price_id), *form);
  if (!reply) return platform::Fail(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::GenNewSubscriberID(std::string_view first_name,
                                               std::string_view last_name,
                                               std::string_view email) const {
  Form form{{"email", std::string(email)},
            {"name", FullName(first_name, last_name)},
            {"description", std::string(kNewSubscriberDescription)}};
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/customers", form);
  if (!reply) return platform::Fail(reply.error());
  return IdOf(*reply);
}

Result<std::string> Stripe::UpdateSubscriber(std::string_view customer_id,
                                             std::string_view first_name,
                                             std::string_view last_name,
                                             std::string_view email) const {
  // Leaves the description as it was set at creation, because Stripe changes only the parameters
  // it is sent.
  Form form{{"email", std::string(email)}, {"name", FullName(first_name, last_name)}};
  auto reply =
      Call(*http_, options_, secret_key_, "POST", ObjectPath("customers", customer_id), form);
  if (!reply) return platform::Fail(reply.error());
  return IdOf(*reply);
}

// Any failure, including an unreachable server, gives false, so a caller cannot tell an inactive
// payment from one that could not be checked.
bool Stripe::IsActiveSubscription(std::string_view payment_id, PriceType type) const {
  // An empty id would address the collection instead of one object.
  if (payment_id.empty()) return false;
  // The type selects both the collection and the status that counts: a payment intent must have
  // "succeeded", a subscription must be "active". Other states, such as a subscription on trial,
  // give false.
  bool one_time = type == PriceType::kOneTime;
  auto reply = Call(*http_, options_, secret_key_, "GET",
                    ObjectPath(one_time ? "payment_intents" : "subscriptions", payment_id));
  return reply && reply->status == (one_time ? "succeeded" : "active");
}

// The price id is sent twice: as the line item it is what the customer pays for, and as the client
// reference it comes back in the completion event, where DecodeCheckoutSession reads the package
// from it.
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
  if (!reply) return platform::Fail(reply.error());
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

// The subscription is only marked to end and runs on until the paid period is over. The event that
// DecodeDeletedSubscription handles arrives then, not as a result of this call.
Result<void> Stripe::UnSubscribe(std::string_view subscription_id) const {
  auto reply =
      Call(*http_, options_, secret_key_, "POST", ObjectPath("subscriptions", subscription_id),
           Form{{"cancel_at_period_end", "true"}});
  if (!reply) return platform::Fail(reply.error());
  return platform::Ok();
}

Result<WebhookEndpoint> Stripe::WebhookEndPointCreate(std::string_view url) {
  // Asks for just the two event types DecodeWebhookRequest handles, and fixes the API version so
  // that the events pass its release check.
  Form form{{"url", std::string(url)},
            {"enabled_events[0]", std::string(kStripeEventSubscriptionDeleted)},
            {"enabled_events[1]", std::string(kStripeEventCheckoutCompleted)},
            {"api_version", std::string(kStripeAPIVersion)}};
  auto reply = Call(*http_, options_, secret_key_, "POST", "/v1/webhook_endpoints", form);
  if (!reply) return platform::Fail(reply.error());
  // Checked before the members are touched, so a reply without an id leaves the previous
  // endpoint's data in use.
  auto id = IdOf(*reply);
  if (!id) return platform::Fail(id.error());
  // Taken only after the request, so readers are not blocked while the network is busy. Secret and
  // id are replaced under one lock because they belong to the same endpoint.
  std::lock_guard lock(webhook_mu_);
  endpoint_secret_ = reply->secret;
  webhook_id_ = *id;
  return WebhookEndpoint{std::move(reply->secret), std::move(*id)};
}

Result<void> Stripe::WebhookEndPointDelete() const {
  std::string id = WebhookId();
  // With an empty id the path would name the collection and not an endpoint.
  if (id.empty()) return Fail("stripe: no webhook endpoint to delete");
  auto reply = Call(*http_, options_, secret_key_, "DELETE", ObjectPath("webhook_endpoints", id));
  if (!reply) return platform::Fail(reply.error());
  return platform::Ok();
}

// The order of the checks matters: secret, header, signature, age, and only then the contents.
// Nothing in the body is interpreted until its signature has matched.
Result<EventData> Stripe::DecodeWebhookRequest(std::string_view body,
                                               std::string_view signature) const {
  // With an empty secret anyone could compute a valid signature.
  std::string secret = EndpointSecret();
  if (secret.empty()) return Fail("Stripe webhook signing secret is not configured");

  auto header = ParseSignatureHeader(signature);
  if (!header) return platform::Fail(header.error());
  // Computed over the body exactly as received. JSON that was parsed and written out again could
  // differ in spacing and would no longer match.
  std::string expected =
      platform::crypto::HmacSha256Hex(secret, fmt::format("{}.{}", header->timestamp, body));
  bool matched = false;
  // Compares with every signature and does not stop at a match, and each comparison takes constant
  // time, so the duration tells nothing about how close a wrong signature was.
  for (auto v1 : header->v1) matched |= platform::crypto::ConstantTimeEquals(expected, v1);
  if (!matched) return Fail("no valid Stripe signature", platform::ErrorKind::kInvalidInput);
  // The clock can be replaced through the options, which lets a fixed timestamp be checked at a
  // chosen time.
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  auto signed_at = std::chrono::system_clock::time_point(std::chrono::seconds(header->timestamp));
  // Limits how long a recorded request can be sent again. An age equal to the tolerance still
  // passes; only a greater one is refused.
  if (now - signed_at > kStripeSignatureTolerance)
    return Fail("Stripe signature timestamp is older than 300 seconds",
                platform::ErrorKind::kInvalidInput);

  auto parsed = internal::ParseBody(body);
  if (!parsed) return platform::Fail(parsed.error().Wrap("failed to parse Stripe event"));
  if (!parsed->is_object()) return Fail("failed to parse Stripe event: expected object");
  auto event = Decode<Event>(*parsed, "failed to parse Stripe event");
  if (!event) return platform::Fail(event.error());
  // Only the release names are compared, so versions with different dates but the same release are
  // accepted. Another release may arrange the fields differently, so its events are refused before
  // decoding.
  if (ReleaseOf(event->api_version) != ReleaseOf(kStripeAPIVersion))
    return Fail(fmt::format("Stripe event has API version \"{}\", this client expects {}",
                            event->api_version, kStripeAPIVersion));

  if (event->type == kStripeEventCheckoutCompleted) {
    auto obj = DataObject(*event);
    if (!obj) return platform::Fail(obj.error());
    return DecodeCheckoutSession(*obj);
  }
  if (event->type == kStripeEventSubscriptionDeleted) {
    auto obj = DataObject(*event);
    if (!obj) return platform::Fail(obj.error());
    return DecodeDeletedSubscription(*obj);
  }
  // Other event types are reported with an error of their own and not as an empty event, so that
  // callers can recognize them by the message.
  return Fail(std::string(kErrNotHandledWebhookType));
}

}  // namespace payment
