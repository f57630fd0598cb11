/*
 * Answers HTTP requests on a loopback server from in-memory maps that a test fills and inspects
 * through the public methods. Requests all go through Handle, which waits at the gate, takes the
 * one mutex, logs the call, serves a queued failure if one matches, and then tries the routes in
 * turn. The token endpoint ties a token to a client id, and later requests must present such a
 * token as bearer credential. SignNotification and the verify route both use Signature, so headers
 * made for a body and a registered webhook id are confirmed when they come back with the same
 * body.
 */
#include "tests/support/fake_payments/fake_paypal.h"

#include <zlib.h>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/record/json.h"

namespace fake_payments {

namespace json = boost::json;
using http_test_server::Response;

namespace {

// Signing and checking both happen in this process, so the value matters only in being the same on
// both sides.
constexpr std::string_view kSigningKey = "fake-paypal-signing-key";
constexpr std::string_view kAuthAlgo = "SHA256withRSA";

Response PayPalError(int status, std::string_view name, std::string_view message) {
  return Response::Json(status, json::serialize(json::object{
                                    {"name", name}, {"message", message}, {"debug_id", "fake"}}));
}

Response NotFound() {
  return PayPalError(404, "RESOURCE_NOT_FOUND", "The specified resource does not exist.");
}

// Gives the percent-decoded text after the prefix, or "" when the prefix does not match or nothing
// follows it. Callers read "" as "not this route": "/v1/billing/plans/P-3" gives "P-3", while
// "/v1/billing/plans/" gives "".
std::string Suffix(const std::string& path, std::string_view prefix) {
  return path.rfind(prefix, 0) == 0 ? PercentDecode(path.substr(prefix.size())) : std::string();
}

}  // namespace

platform::Result<std::unique_ptr<FakePayPal>> FakePayPal::Start() {
  std::unique_ptr<FakePayPal> fake(new FakePayPal());
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is returned, because
  // moving the pointer does not move the object.
  auto* self = fake.get();
  auto server = http_test_server::Server::Start([self](const auto& r) { return self->Handle(r); });
  if (!server) return std::unexpected(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

FakePayPal::~FakePayPal() {
  // Handlers held at the gate are let go first, so the server is not torn down while one still
  // waits there. The maps and the mutex that handlers use outlive the server.
  gate_.Release();
  server_.reset();
}

// Adding the same id again replaces its secret; tokens already issued to it keep working.
void FakePayPal::AddClient(std::string client_id, std::string secret) {
  std::lock_guard lock(mu_);
  clients_[std::move(client_id)] = std::move(secret);
}

void FakePayPal::FailNext(std::string method, std::string path, int status, std::string name,
                          std::string message) {
  std::lock_guard lock(mu_);
  // One failure is kept per method and path, so a second call before the request arrives replaces
  // the first.
  failures_[{std::move(method), std::move(path)}] = {status, std::move(name), std::move(message)};
}

void FakePayPal::AddOrder(std::string id, std::string order_json) {
  std::lock_guard lock(mu_);
  orders_[std::move(id)] = std::move(order_json);
}

std::vector<FakePayPal::Call> FakePayPal::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// An empty prefix matches every path, which leaves the method as the only filter.
std::vector<FakePayPal::Call> FakePayPal::CallsTo(std::string_view method,
                                                  std::string_view path_prefix) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.method == method && c.path.rfind(path_prefix, 0) == 0) out.push_back(c);
  return out;
}

std::vector<FakePayPal::Webhook> FakePayPal::Webhooks() const {
  std::lock_guard lock(mu_);
  return webhooks_;
}

std::vector<std::string> FakePayPal::DeletedWebhooks() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

std::string FakePayPal::Plan(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = plans_.find(id);
  return it == plans_.end() ? std::string() : it->second;
}

std::vector<std::string> FakePayPal::PlanPatches(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = patches_.find(id);
  return it == patches_.end() ? std::vector<std::string>() : it->second;
}

// Signs id|time|webhook id|CRC-32, with the checksum in decimal; an empty body gives a message
// ending in "|0". It must not lock mu_, because Handle calls it with the mutex already held.
std::string FakePayPal::Signature(std::string_view id, std::string_view time,
                                  std::string_view webhook_id, std::string_view body) const {
  auto crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  std::string message = std::string(id) + "|" + std::string(time) + "|" + std::string(webhook_id) +
                        "|" + std::to_string(crc);
  return platform::crypto::Base64Encode(platform::crypto::HmacSha256(kSigningKey, message));
}

std::vector<std::pair<std::string, std::string>> FakePayPal::SignNotification(
    std::string_view webhook_id, std::string_view body) {
  std::string id;
  {
    // Only the counter needs the lock. The webhook id is not looked up here: headers for an
    // unregistered one are still made, and the verify route answers FAILURE for them.
    std::lock_guard lock(mu_);
    id = "tx-" + std::to_string(next_id_++);
  }
  // The time is part of the signed text but is not compared with a clock, so a constant will do.
  std::string time = "2026-12-21T12:00:00Z";
  return {{"PAYPAL-AUTH-ALGO", std::string(kAuthAlgo)},
          {"PAYPAL-CERT-URL", base_url() + "/v1/notifications/certs/CERT-1"},
          {"PAYPAL-TRANSMISSION-ID", id},
          {"PAYPAL-TRANSMISSION-SIG", Signature(id, time, webhook_id, body)},
          {"PAYPAL-TRANSMISSION-TIME", time}};
}

Response FakePayPal::Handle(const http_test_server::Request& r) {
  // Waiting comes before locking, so a test can still call Calls() or AddOrder() while replies are
  // held. A held request is not in the log yet.
  gate_.Wait();
  std::lock_guard lock(mu_);
  std::string auth = r.Header("Authorization");
  // Stays empty for a missing, non-bearer or unknown token. The log shows it that way, and the
  // check after the token route turns it into a 401.
  std::string client;
  if (auth.rfind("Bearer ", 0) == 0) {
    auto it = tokens_.find(auth.substr(7));
    if (it != tokens_.end()) client = it->second;
  }
  // Logged before any check, so refused and deliberately failed requests appear in Calls() too.
  calls_.push_back({r.method, r.path, r.body, client});
  if (auto f = failures_.find({r.method, r.path}); f != failures_.end()) {
    // Copied before the erase, which destroys the map entry. Erasing makes the failure apply once,
    // and since this runs before authentication it also works for the token route and for requests
    // without a token.
    Failure failure = f->second;
    failures_.erase(f);
    return PayPalError(failure.status, failure.name, failure.message);
  }

  // Must come before the check for an empty client, because this route authenticates with Basic
  // credentials and is where the first token comes from.
  if (r.method == "POST" && r.path == "/v1/oauth2/token") {
    std::string user, secret;
    if (auth.rfind("Basic ", 0) == 0) {
      auto decoded = platform::crypto::Base64Decode(auth.substr(6));
      if (decoded) {
        // Splits at the first colon, so "id:a:b" is user "id" with secret "a:b". Without a colon
        // the whole text is the user and the secret stays empty.
        auto colon = decoded->find(':');
        user = decoded->substr(0, colon);
        if (colon != std::string::npos) secret = decoded->substr(colon + 1);
      }
    }
    auto it = clients_.find(user);
    if (it == clients_.end() || it->second != secret ||
        Params::Parse(r.body).Get("grant_type") != "client_credentials")
      return Response::Json(
          401, R"({"error":"invalid_client","error_description":"Client Authentication failed"})");
    // One counter serves all kinds of id: if the first token is "A21AA-1", a product created next
    // is "PROD-2".
    std::string token = "A21AA-" + std::to_string(next_id_++);
    // The entry is not removed later, so the token outlasts the expires_in that the reply reports.
    tokens_[token] = user;
    return Response::Json(200, json::serialize(json::object{
                                   {"scope", "https://uri.paypal.com/services/subscriptions"},
                                   {"access_token", token},
                                   {"token_type", "Bearer"},
                                   {"expires_in", 32400}}));
  }
  if (client.empty())
    return PayPalError(401, "AUTHENTICATION_FAILURE",
                       "Authentication failed due to invalid authentication credentials or a "
                       "missing Authorization header.");

  // Empty for a syntax error and also for valid JSON that is not an object, such as an array. The
  // error_code form of parse keeps bad input from throwing.
  auto body_object = [&]() -> std::optional<json::object> {
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.get_object();
  };
  auto malformed = [] {
    return PayPalError(400, "INVALID_REQUEST",
                       "Request is not well-formed, syntactically incorrect, or violates schema.");
  };

  if (r.method == "POST" && r.path == "/v1/catalogs/products") {
    auto body = body_object();
    if (!body || !body->contains("name")) return malformed();
    std::string id = "PROD-" + std::to_string(next_id_++);
    (*body)["id"] = id;
    products_[id] = json::serialize(*body);
    return Response::Json(201, products_[id]);
  }
  if (r.method == "POST" && r.path == "/v1/billing/plans") {
    auto body = body_object();
    if (!body) return malformed();
    // The type is checked before get_string, and the product must have been created here earlier;
    // otherwise the answer is 422 and no id is used up.
    auto* product = body->if_contains("product_id");
    if (!product || !product->is_string() || !products_.count(std::string(product->get_string())))
      return PayPalError(422, "UNPROCESSABLE_ENTITY",
                         "The requested action could not be performed.");
    std::string id = "P-" + std::to_string(next_id_++);
    (*body)["id"] = id;
    plans_[id] = json::serialize(*body);
    return Response::Json(201, plans_[id]);
  }
  // The lookup comes before the method, so an unknown plan is a 404 for GET and PATCH alike. Other
  // methods fall through to the final 404.
  if (std::string id = Suffix(r.path, "/v1/billing/plans/"); !id.empty()) {
    auto it = plans_.find(id);
    if (it == plans_.end()) return NotFound();
    if (r.method == "GET") return Response::Json(200, it->second);
    if (r.method == "PATCH") {
      boost::system::error_code ec;
      auto v = json::parse(r.body, ec);
      if (ec || !v.is_array()) return malformed();
      // The patch is stored as raw text for PlanPatches, and plans_ is left as it was, so a later
      // GET returns the plan as created.
      patches_[id].push_back(r.body);
      return Response::Text(204, "");
    }
  }
  if (r.method == "POST" && r.path == "/v1/notifications/webhooks") {
    auto body = body_object();
    if (!body || !body->contains("url")) return malformed();
    Webhook w{"WH-" + std::to_string(next_id_++),
              json::value_to<std::string>((*body)["url"]),
              {},
              client};
    // The list is optional, and entries without a "name" are skipped.
    if (auto* types = body->if_contains("event_types"); types && types->is_array())
      for (const auto& t : types->get_array())
        if (t.is_object() && t.get_object().contains("name"))
          w.event_types.push_back(json::value_to<std::string>(t.get_object().at("name")));
    webhooks_.push_back(w);
    (*body)["id"] = w.id;
    return Response::Json(201, json::serialize(*body));
  }
  if (std::string id = Suffix(r.path, "/v1/notifications/webhooks/");
      !id.empty() && r.method == "DELETE") {
    for (auto it = webhooks_.begin(); it != webhooks_.end(); ++it) {
      if (it->id == id) {
        // The erase invalidates the iterator, so the loop must be left at once. Deleting the same
        // id again finds nothing and gets the 404.
        webhooks_.erase(it);
        deleted_.push_back(id);
        return Response::Text(204, "");
      }
    }
    return NotFound();
  }
  if (r.method == "POST" && r.path == "/v1/notifications/verify-webhook-signature") {
    auto body = body_object();
    // The signature covers a checksum of the event's exact text. Serialising the parsed event
    // again could change its spacing and so the CRC, hence the raw member.
    auto raw = platform::record::RawMember(r.body, "webhook_event");
    if (!body || !raw || !*raw) return malformed();
    auto text = [&](std::string_view key) {
      auto* v = body->if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    // Missing, non-string and empty fields all read as "" and get a 400, which sets them apart
    // from a well-formed request that merely fails verification.
    for (auto key : {"auth_algo", "cert_url", "transmission_id", "transmission_sig",
                     "transmission_time", "webhook_id"})
      if (text(key).empty())
        return PayPalError(400, "VALIDATION_ERROR", "Invalid request - see details");
    std::string webhook_id = text("webhook_id");
    bool known = false;
    for (const auto& w : webhooks_) known |= w.id == webhook_id;
    // A mismatch is still a 200, with FAILURE in the body. A deleted webhook fails as well, since
    // it is no longer in webhooks_.
    bool ok = known && text("auth_algo") == kAuthAlgo &&
              text("cert_url").rfind(base_url() + "/v1/notifications/certs/", 0) == 0 &&
              text("transmission_sig") ==
                  Signature(text("transmission_id"), text("transmission_time"), webhook_id, **raw);
    return Response::Json(
        200, json::serialize(json::object{{"verification_status", ok ? "SUCCESS" : "FAILURE"}}));
  }
  if (std::string id = Suffix(r.path, "/v2/checkout/orders/"); !id.empty() && r.method == "GET") {
    auto it = orders_.find(id);
    if (it == orders_.end()) return NotFound();
    return Response::Json(200, it->second);
  }
  return NotFound();
}

}  // namespace fake_payments
