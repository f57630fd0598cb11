/*
 * Makes products, plans and webhooks at PayPal over its REST interface and turns PayPal's
 * notifications into EventData. An operation that needs PayPal calls Open, which trades the client
 * id and secret for a token, and makes its further calls through the Session it gets; no token is
 * kept for the next operation. HTTP traffic goes through Session::Send, which also builds the
 * error texts. DecodeWebhookRequest has PayPal confirm the signature before it acts on an event.
 * The webhook id can change after construction, so webhook_mu_ guards it.
 */
#include "src/app/payment/paypal.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/record/date_time.h"
#include "lib/platform/record/json.h"
#include "src/app/payment/internal.h"

namespace payment {

namespace json = boost::json;
namespace rec = platform::record;
using internal::StringMember;
using platform::Fail;
using platform::Result;

namespace {

// --- notification records (unknown keys ignored, a wrong type fails, times RFC 3339) ---------

struct PayPalLink {
  std::string href, rel, method, description, enctype;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PayPalLink::href, "href"), rec::Field(&PayPalLink::rel, "rel"),
                  rec::Field(&PayPalLink::method, "method"),
                  rec::Field(&PayPalLink::description, "description"),
                  rec::Field(&PayPalLink::enctype, "enctype"));
};

struct Notification {
  std::string id;
  // Optional, so that a missing time can be told from a real one.
  std::optional<rec::DateTime> create_time;
  std::string resource_type, event_type, summary, event_version, resource_version;
  std::vector<PayPalLink> links;
  // Kept as raw JSON because its shape depends on event_type; DecodeWebhookRequest decodes it once
  // more, as a CaptureResource or a SubscriptionResource, when it knows which one it has.
  json::value resource;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Notification::id, "id"), rec::Field(&Notification::create_time, "create_time"),
      rec::Field(&Notification::resource_type, "resource_type"),
      rec::Field(&Notification::event_type, "event_type"),
      rec::Field(&Notification::summary, "summary"),
      rec::Field(&Notification::event_version, "event_version"),
      rec::Field(&Notification::resource_version, "resource_version"),
      rec::Field(&Notification::links, "links"), rec::Field(&Notification::resource, "resource"));
};

// With SupplementaryData this follows the nesting of a capture, where the order id sits at
// supplementary_data.related_ids.order_id.
struct RelatedIds {
  std::string order_id;
  static constexpr auto kFields = rec::Fields(rec::Field(&RelatedIds::order_id, "order_id"));
};
struct SupplementaryData {
  RelatedIds related_ids;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SupplementaryData::related_ids, "related_ids"));
};
// The value stays text, so a captured "9.99" reaches EventData as PayPal wrote it, with no detour
// through a double.
struct Money {
  std::string currency_code, value;
  static constexpr auto kFields = rec::Fields(rec::Field(&Money::currency_code, "currency_code"),
                                              rec::Field(&Money::value, "value"));
};
// What is needed of a completed capture: the amount and the way to its order. Package and
// subscriber are not read from here but from the order's custom_id.
struct CaptureResource {
  Money amount;
  SupplementaryData supplementary_data;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&CaptureResource::amount, "amount"),
                      rec::Field(&CaptureResource::supplementary_data, "supplementary_data"));
};
struct Name {
  std::string given_name, surname;
  static constexpr auto kFields = rec::Fields(rec::Field(&Name::given_name, "given_name"),
                                              rec::Field(&Name::surname, "surname"));
};
struct Address {
  std::string address_line_1, admin_area_2, postal_code, country_code;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Address::address_line_1, "address_line_1"),
                  rec::Field(&Address::admin_area_2, "admin_area_2"),
                  rec::Field(&Address::postal_code, "postal_code"),
                  rec::Field(&Address::country_code, "country_code"));
};
struct ShippingAddress {
  Address address;
  static constexpr auto kFields = rec::Fields(rec::Field(&ShippingAddress::address, "address"));
};
struct Subscriber {
  std::string email_address, payer_id;
  Name name;
  ShippingAddress shipping_address;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Subscriber::email_address, "email_address"),
      rec::Field(&Subscriber::payer_id, "payer_id"), rec::Field(&Subscriber::name, "name"),
      rec::Field(&Subscriber::shipping_address, "shipping_address"));
};
struct CycleExecution {
  std::string tenure_type;
  std::int64_t sequence = 0, cycles_completed = 0, cycles_remaining = 0,
               current_pricing_scheme_version = 0, total_cycles = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&CycleExecution::tenure_type, "tenure_type"),
      rec::Field(&CycleExecution::sequence, "sequence"),
      rec::Field(&CycleExecution::cycles_completed, "cycles_completed"),
      rec::Field(&CycleExecution::cycles_remaining, "cycles_remaining"),
      rec::Field(&CycleExecution::current_pricing_scheme_version, "current_pricing_scheme_version"),
      rec::Field(&CycleExecution::total_cycles, "total_cycles"));
};
struct LastPayment {
  Money amount;
  std::optional<rec::DateTime> time;
  static constexpr auto kFields = rec::Fields(rec::Field(&LastPayment::amount, "amount"),
                                              rec::Field(&LastPayment::time, "time"));
};
struct BillingInfo {
  Money outstanding_balance;
  std::vector<CycleExecution> cycle_executions;
  LastPayment last_payment;
  std::int64_t failed_payments_count = 0;
  std::optional<rec::DateTime> next_billing_time;  // read for activations
  static constexpr auto kFields =
      rec::Fields(rec::Field(&BillingInfo::outstanding_balance, "outstanding_balance"),
                  rec::Field(&BillingInfo::cycle_executions, "cycle_executions"),
                  rec::Field(&BillingInfo::last_payment, "last_payment"),
                  rec::Field(&BillingInfo::failed_payments_count, "failed_payments_count"),
                  rec::Field(&BillingInfo::next_billing_time, "next_billing_time"));
};
// Like PayPalLink, but without a description and with the last key spelled encType.
struct SubscriptionLink {
  std::string href, rel, method, enc_type;
  static constexpr auto kFields = rec::Fields(rec::Field(&SubscriptionLink::href, "href"),
                                              rec::Field(&SubscriptionLink::rel, "rel"),
                                              rec::Field(&SubscriptionLink::method, "method"),
                                              rec::Field(&SubscriptionLink::enc_type, "encType"));
};
// Serves activations and cancellations alike. DecodeWebhookRequest takes id as the subscription,
// custom_id as the subscriber and plan_id as the package.
struct SubscriptionResource {
  std::string id, plan_id, status, custom_id, quantity;
  bool plan_overridden = false;
  std::optional<rec::DateTime> create_time, start_time, update_time, status_update_time;
  Subscriber subscriber;
  Money shipping_amount;
  BillingInfo billing_info;
  std::vector<SubscriptionLink> links;
  std::string status_change_note;  // read for cancellations
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriptionResource::id, "id"),
                  rec::Field(&SubscriptionResource::plan_id, "plan_id"),
                  rec::Field(&SubscriptionResource::status, "status"),
                  rec::Field(&SubscriptionResource::custom_id, "custom_id"),
                  rec::Field(&SubscriptionResource::quantity, "quantity"),
                  rec::Field(&SubscriptionResource::plan_overridden, "plan_overridden"),
                  rec::Field(&SubscriptionResource::create_time, "create_time"),
                  rec::Field(&SubscriptionResource::start_time, "start_time"),
                  rec::Field(&SubscriptionResource::update_time, "update_time"),
                  rec::Field(&SubscriptionResource::status_update_time, "status_update_time"),
                  rec::Field(&SubscriptionResource::subscriber, "subscriber"),
                  rec::Field(&SubscriptionResource::shipping_amount, "shipping_amount"),
                  rec::Field(&SubscriptionResource::billing_info, "billing_info"),
                  rec::Field(&SubscriptionResource::links, "links"),
                  rec::Field(&SubscriptionResource::status_change_note, "status_change_note"));
};

// For one-time purchases custom_id holds the package id and the subscriber id joined by '_';
// DecodeWebhookRequest splits it.
struct PurchaseUnit {
  std::string custom_id;
  static constexpr auto kFields = rec::Fields(rec::Field(&PurchaseUnit::custom_id, "custom_id"));
};
struct Order {
  std::string id;
  std::vector<PurchaseUnit> purchase_units;
  static constexpr auto kFields = rec::Fields(rec::Field(&Order::id, "id"),
                                              rec::Field(&Order::purchase_units, "purchase_units"));
};

// Only the id is percent-encoded; the prefix goes in as it stands, with its slashes.
std::string PathID(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + internal::PercentEncode(id);
}

// ASCII letters only and independent of the locale, which is enough for the period names: "month"
// becomes "MONTH".
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// One operation's connection state: the token it obtained.
struct PayPal::Session {
  // Borrowed, not owned: a Session must not outlive the client that opened it. Each operation
  // keeps its Session in a local variable.
  const PayPal* client = nullptr;
  std::string token;

  struct Reply {
    int status = 0;
    json::value body;
  };

  // A 2xx reply, or PayPal's error.
  Result<Reply> Call(std::string_view method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) const {
    platform::httpclient::Request req;
    req.method = std::string(method);
    req.url = client->base_url_ + path;
    req.headers.Add("Authorization", "Bearer " + token);
    req.headers.Add("Accept", "application/json");
    // Calls without a body, such as the GET and DELETE ones, send no Content-Type.
    if (body) {
      req.headers.Add("Content-Type", "application/json");
      req.body = std::move(*body);
    }
    return Send(*client, req, method, path);
  }

  // Static because Open needs it to fetch the token, before there is a Session. The method and
  // path are passed separately for the error texts alone; the request already holds the full URL.
  static Result<Reply> Send(const PayPal& client, const platform::httpclient::Request& req,
                            std::string_view method, std::string_view path) {
    auto resp = client.http_->Do(req);
    if (!resp) return platform::Fail(resp.error().Wrap(fmt::format("paypal: {} {}", method, path)));
    // Parsed before the status is looked at, because error replies carry JSON too. A body that
    // cannot be parsed is an error of its own only with a 2xx status; otherwise the status is
    // reported with an empty name and message.
    auto parsed = internal::ParseBody(resp->body);
    if (resp->status >= 200 && resp->status < 300) {
      if (!parsed)
        return platform::Fail(
            parsed.error().Wrap(fmt::format("paypal: {} {}: reply", method, path)));
      return Reply{resp->status, std::move(*parsed)};
    }
    std::string name, message;
    if (parsed && parsed->is_object()) {
      const auto& o = parsed->get_object();
      name = StringMember(o, "name").value_or("");
      message = StringMember(o, "message").value_or("");
      // The token endpoint reports errors in the OAuth form, error and error_description, instead
      // of name and message. A 401 with error "invalid_client" reads "paypal: POST
      // /v1/oauth2/token: 401 invalid_client: " followed by the description.
      if (name.empty()) name = StringMember(o, "error").value_or("");
      if (message.empty()) message = StringMember(o, "error_description").value_or("");
    }
    // The status goes into the error's code as well as its text, so a caller can tell a 404 from a
    // 401 without parsing the message.
    return platform::Fail(platform::Error(fmt::format("paypal: {} {}: {} {}: {}", method, path,
                                                      resp->status, name, message))
                              .WithCode(resp->status));
  }

  // Posts a body and takes the new object's id out of the reply. A reply that is no object, has no
  // id or has an empty one is a failure, so callers can count on a non-empty id.
  Result<std::string> CreateID(const std::string& path, const json::object& body) const {
    auto reply = Call("POST", path, json::serialize(body));
    if (!reply) return platform::Fail(reply.error());
    std::string id;
    if (reply->body.is_object()) id = StringMember(reply->body.get_object(), "id").value_or("");
    if (id.empty()) return Fail(fmt::format("paypal: POST {}: reply without id", path));
    return id;
  }

  Result<std::string> CreateProduct(std::string_view name) const {
    json::object product;
    product["name"] = name;
    product["type"] = "DIGITAL";
    return CreateID("/v1/catalogs/products", product);
  }
};

// Members are initialised in the order in which the class declares them. base_url_ and http_ read
// is_sandbox_ and options_, so those two must stay declared before them. They read the member
// options_ and not the parameter options, which has been moved from by then.
PayPal::PayPal(std::string client_id, std::string secret_id, bool is_sandbox,
               std::string webhook_id, PayPalOptions options)
    : client_id_(std::move(client_id)),
      secret_id_(std::move(secret_id)),
      is_sandbox_(is_sandbox),
      webhook_id_(std::move(webhook_id)),
      options_(std::move(options)),
      base_url_(is_sandbox_ ? options_.sandbox_base_url : options_.live_base_url),
      http_(std::make_unique<platform::httpclient::Client>(internal::ClientOptions(
          options_.connect_timeout, options_.total_timeout, options_.ca_file))) {}

// A mode that IsLive does not accept selects the sandbox.
PayPal::PayPal(const brivkit_models::PaymentPaypalData& entry, PayPalOptions options)
    : PayPal(entry.client_id, entry.client_secret, !brivkit::front::IsLive(entry.mode),
             entry.webhook_id, std::move(options)) {}

// Defaulted here, where httpclient.h is included, because std::unique_ptr needs the complete
// Client type to delete it.
PayPal::~PayPal() = default;

std::string PayPal::WebhookId() const {
  // The copy is made while the lock is held, so callers can go on to slow network calls without
  // blocking others.
  std::lock_guard lock(webhook_mu_);
  return webhook_id_;
}

Result<PayPal::Session> PayPal::Open() const {
  // Fails before any network call when the entry has no credentials.
  if (client_id_.empty() || secret_id_.empty())
    return Fail("paypal: client id and secret are required");
  platform::httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + "/v1/oauth2/token";
  // The OAuth client-credentials grant: id and secret travel as basic authentication, and the form
  // body names just the grant type.
  req.basic_auth = platform::httpclient::BasicAuth{client_id_, secret_id_};
  req.headers.Add("Accept", "application/json");
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.body = "grant_type=client_credentials";
  auto reply = Session::Send(*this, req, "POST", "/v1/oauth2/token");
  if (!reply) return platform::Fail(reply.error());
  std::string token;
  if (reply->body.is_object())
    token = StringMember(reply->body.get_object(), "access_token").value_or("");
  // A 2xx reply without a token must fail here; otherwise the next call would go out with an empty
  // bearer token and fail with a less telling error.
  if (token.empty()) return Fail("paypal: POST /v1/oauth2/token: reply without access_token");
  return Session{this, std::move(token)};
}

Result<std::string> PayPal::GenNewPackageID(std::string_view name, std::string_view description,
                                            const std::optional<DBPricePack>& price) const {
  if (!price) return Fail(std::string(kErrInvalidInput), platform::ErrorKind::kInvalidInput);
  // Opened before the one-time case is decided, so wrong credentials are reported for one-time
  // prices too, although their id is made locally.
  auto session = Open();
  if (!session) return platform::Fail(session.error());
  std::string amount = FormatAmount(price->amount);
  // A one-time price gets no plan at PayPal, so its id is a random text made here.
  if (price->type == PriceType::kOneTime) return makeRandom();

  // A plan refers to its product by id, so the product has to be created first.
  auto product = session->CreateProduct(name);
  if (!product) return platform::Fail(product.error());
  auto period = PeriodOf(price->type);
  if (!period) return platform::Fail(period.error());

  // The clock can be replaced through the options, which makes the time stamps of the plan
  // predictable.
  auto now = options_.now ? options_.now() : std::chrono::system_clock::now();
  auto stamp = rec::DateTime::FromTimePoint(now).Rfc3339();
  if (!stamp) return platform::Fail(stamp.error());

  json::object plan;
  plan["product_id"] = *product;
  plan["name"] = name;
  plan["status"] = "ACTIVE";
  // An empty description is left out of the request instead of being sent as an empty text.
  if (!description.empty()) plan["description"] = description;
  json::object cycle;
  // The value is the text from FormatAmount, so 9.5 is sent as "9.50", and the currency code goes
  // out in capitals.
  cycle["pricing_scheme"] = {
      {"version", 1},
      {"fixed_price", {{"currency_code", price->currency.ToUpper()}, {"value", amount}}},
      {"create_time", *stamp},
      {"update_time", *stamp}};
  // PeriodOf gives "month" and PayPal wants "MONTH"; with a count of 1 the subscriber is billed
  // once in each period.
  cycle["frequency"] = {{"interval_unit", Upper(*period)}, {"interval_count", 1}};
  cycle["tenure_type"] = "REGULAR";
  cycle["sequence"] = 1;
  cycle["total_cycles"] = 0;  // renews until cancelled
  plan["billing_cycles"] = json::array{cycle};
  // UpdatePackage writes these three preferences again, so a change here must be made there too,
  // or an update would undo it.
  plan["payment_preferences"] = {{"auto_bill_outstanding", false},
                                 {"setup_fee_failure_action", "CANCEL"},
                                 {"payment_failure_threshold", 0}};
  plan["quantity_supported"] = false;
  // The plan's id becomes the package id. Subscription notifications bring it back as plan_id, and
  // DecodeWebhookRequest returns it as package_id.
  return session->CreateID("/v1/billing/plans", plan);
}

Result<std::string> PayPal::GenNewSubscriberID(std::string_view, std::string_view,
                                               std::string_view) const {
  // No customer is registered at PayPal; the names and the address are not used.
  return makeRandom();
}

bool PayPal::IsActiveSubscription(std::string_view payment_id, PriceType) const {
  // An empty id would leave the bare path of the plans collection, which asks a different
  // question.
  if (payment_id.empty()) return false;
  auto session = Open();
  if (!session) return false;
  // Looks payment_id up as a plan. A 2xx reply gives true, and the contents of the reply are not
  // examined.
  return session->Call("GET", PathID("/v1/billing/plans/", payment_id)).has_value();
}

Result<std::string> PayPal::UpdatePackage(std::string_view price_id, std::string_view name,
                                          std::string_view description,
                                          const std::optional<DBPricePack>& price) const {
  if (!price) return Fail(std::string(kErrInvalidInput), platform::ErrorKind::kInvalidInput);
  auto session = Open();
  if (!session) return platform::Fail(session.error());
  // One-time prices have no plan at PayPal, so there is nothing to patch and the id stays as it
  // is.
  if (price->type == PriceType::kOneTime) return std::string(price_id);
  // A plan keeps the product it was made with; the new product is not linked to it.
  auto product = session->CreateProduct(name);
  if (!product) return platform::Fail(product.error());
  auto period = PeriodOf(price->type);
  if (!period) return platform::Fail(period.error());
  // A JSON Patch list with one replace per path. It carries the description and the same three
  // preferences that GenNewPackageID sets; the name and the amount are not part of it.
  json::array patch{
      {{"op", "replace"}, {"path", "/description"}, {"value", description}},
      {{"op", "replace"}, {"path", "/payment_preferences/auto_bill_outstanding"}, {"value", false}},
      {{"op", "replace"}, {"path", "/payment_preferences/payment_failure_threshold"}, {"value", 0}},
      {{"op", "replace"},
       {"path", "/payment_preferences/setup_fee_failure_action"},
       {"value", "CANCEL"}}};
  auto reply =
      session->Call("PATCH", PathID("/v1/billing/plans/", price_id), json::serialize(patch));
  if (!reply) return platform::Fail(reply.error());
  // Patching changes the plan in place, so the caller's stored id remains valid.
  return std::string(price_id);
}

Result<std::string> PayPal::UpdateSubscriber(std::string_view customer_id, std::string_view,
                                             std::string_view, std::string_view) const {
  return std::string(customer_id);
}

Result<WebhookEndpoint> PayPal::WebhookEndPointCreate(std::string_view url) {
  // The network calls run inside this lambda, before the lock is taken, so readers of the webhook
  // id are not held up while PayPal answers.
  auto created = [&]() -> Result<std::string> {
    auto session = Open();
    if (!session) return platform::Fail(session.error());
    json::array events;
    // DecodeWebhookRequest maps three of these five: the completed capture and the activated and
    // cancelled subscription. The two order events end there in kErrNotHandledWebhookType. An
    // event added to the decoder must be added here as well, or this registration will not ask
    // PayPal for it.
    for (auto name :
         {kPayPalEventCaptureCompleted, kPayPalEventOrderProcessed, kPayPalEventOrderCompleted,
          kPayPalEventSubscriptionCancelled, kPayPalEventSubscriptionActivated})
      events.push_back(json::object{{"name", name}});
    json::object body{{"url", url}, {"event_types", std::move(events)}};
    return session->CreateID("/v1/notifications/webhooks", body);
  }();
  std::lock_guard lock(webhook_mu_);
  // A failed registration clears the old id too. DecodeWebhookRequest and WebhookEndPointDelete
  // then fail with a clear message instead of working with an endpoint that was meant to be
  // replaced.
  webhook_id_ = created ? *created : std::string();
  if (!created) return platform::Fail(created.error());
  // Still under the lock, since webhook_id_ is read once more. PayPal gives no signing secret, so
  // that field is empty.
  return WebhookEndpoint{"", webhook_id_};
}

Result<void> PayPal::WebhookEndPointDelete() const {
  // Works on a copy, so the lock is not held during the calls to PayPal.
  std::string id = WebhookId();
  if (id.empty()) return Fail("paypal: no webhook to delete");
  auto session = Open();
  if (!session) return platform::Fail(session.error());
  auto reply = session->Call("DELETE", PathID("/v1/notifications/webhooks/", id));
  if (!reply) return platform::Fail(reply.error());
  return platform::Ok();
}

Result<EventData> PayPal::DecodeWebhookRequest(std::string_view body,
                                               const PayPalTransmission& transmission) const {
  // The body goes to PayPal verbatim inside the verification request, so it must be JSON.
  json::value parsed;
  std::string parse_error;
  // Malformed input is turned away before any network call. The parsed value is kept and decoded
  // further down, after the signature has been confirmed.
  if (!rec::ParseJsonText(body, parsed, parse_error))
    return Fail("failed to decode request body: " + parse_error,
                platform::ErrorKind::kInvalidInput);

  std::string webhook_id = WebhookId();
  // PayPal checks a signature against the webhook it belongs to, so without the id there is
  // nothing to ask.
  if (webhook_id.empty()) return Fail("PayPal webhook id is not configured");
  auto session = Open();
  if (!session) return platform::Fail(session.error());
  // Put together by hand so that the event keeps its exact bytes. Writing the parsed value out
  // again could change spacing or the form of numbers, and the signature would no longer match.
  std::string request = "{";
  // Keys and values pass through the JSON serializer, so a quote or backslash in a transmission
  // header is escaped and cannot break the request. Each pair ends with a comma, which is why
  // webhook_event has to come last.
  auto add = [&](std::string_view key, std::string_view value) {
    request += json::serialize(json::string(key));
    request += ':';
    request += json::serialize(json::string(value));
    request += ',';
  };
  add("auth_algo", transmission.auth_algo);
  add("cert_url", transmission.cert_url);
  add("transmission_id", transmission.transmission_id);
  add("transmission_sig", transmission.transmission_sig);
  add("transmission_time", transmission.transmission_time);
  add("webhook_id", webhook_id);
  request += "\"webhook_event\":";
  request += body;
  request += '}';
  auto verified = session->Call("POST", "/v1/notifications/verify-webhook-signature", request);
  if (!verified) return platform::Fail(verified.error());
  std::string status;
  if (verified->body.is_object())
    status = StringMember(verified->body.get_object(), "verification_status").value_or("");
  // A 2xx reply only says that PayPal answered; the verdict is in the body. A missing
  // verification_status leaves the text empty and is refused like any other value but SUCCESS.
  if (status != "SUCCESS")
    return Fail(fmt::format("PayPal webhook signature verification failed: status \"{}\"", status),
                platform::ErrorKind::kInvalidInput);

  auto note = rec::FromJsonValue<Notification>(parsed);
  if (!note) return platform::Fail(note.error().Wrap("failed to decode request body"));

  if (note->event_type == kPayPalEventCaptureCompleted) {
    // Decoded only now, because the event type tells which shape the resource has.
    auto capture = rec::FromJsonValue<CaptureResource>(note->resource);
    if (!capture) return platform::Fail(capture.error().Wrap("failed to decode resource"));
    const std::string& order_id = capture->supplementary_data.related_ids.order_id;
    if (order_id.empty()) return Fail("capture has no order id");
    // The capture names its order, and the order holds the custom_id, so a second call under the
    // same token is needed.
    auto reply = session->Call("GET", PathID("/v2/checkout/orders/", order_id));
    if (!reply) return platform::Fail(reply.error());
    auto order = rec::FromJsonValue<Order>(reply->body);
    if (!order) return platform::Fail(order.error().Wrap("paypal: order"));
    if (order->purchase_units.empty())
      return Fail(fmt::format("order {} has no purchase units", order_id));
    // A view into order, which must stay alive until the parts are copied into the EventData
    // below.
    std::string_view custom = order->purchase_units[0].custom_id;
    // Exactly one '_' is required. "pkg7_sub3" is cut at index 4 into package "pkg7" and
    // subscriber "sub3"; "pkg7" and "a_b_c" are both refused, so neither id may contain an
    // underscore.
    auto cut = custom.find('_');
    if (cut == std::string_view::npos || custom.find('_', cut + 1) != std::string_view::npos)
      return Fail(std::string(kErrInvalidInput), platform::ErrorKind::kInvalidInput);
    // The captured amount travels in the verified notification itself; the webhook compares it
    // with the package's price.
    return EventData{EventType::kPurchaseCompleted,
                     order_id,
                     std::string(custom.substr(cut + 1)),
                     std::string(custom.substr(0, cut)),
                     capture->amount.value,
                     capture->amount.currency_code};
  }
  // Activation and cancellation carry the same kind of resource and differ just in the EventType
  // they lead to.
  bool activated = note->event_type == kPayPalEventSubscriptionActivated;
  if (activated || note->event_type == kPayPalEventSubscriptionCancelled) {
    auto sub = rec::FromJsonValue<SubscriptionResource>(note->resource);
    if (!sub) return platform::Fail(sub.error().Wrap("failed to decode resource"));
    // The amount and currency are left at their empty defaults; they are filled for one-time
    // purchases alone.
    return EventData{activated ? EventType::kSubscriptionStarted : EventType::kSubscriptionEnded,
                     sub->id, sub->custom_id, sub->plan_id};
  }
  // Reached only by notifications whose signature was confirmed, so this message means an event
  // type without a mapping and not a rejected sender.
  return Fail(std::string(kErrNotHandledWebhookType));
}

}  // namespace payment
