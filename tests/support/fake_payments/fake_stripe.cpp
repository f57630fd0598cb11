/*
 * Plays the payment API on a loopback server, with state that a test sets up and reads back
 * through the public methods. Handle waits at the gate, locks the one mutex, logs the call, checks
 * the bearer key, serves a queued failure and then picks a branch by the kind and id that Split
 * cuts from the path. Customers, prices, sessions and webhook endpoints come into being through
 * requests, while subscriptions and payment intents exist only once the test has given them a
 * status.
 */
#include "tests/support/fake_payments/fake_stripe.h"

#include <boost/json.hpp>

namespace fake_payments {

namespace json = boost::json;
using http_test_server::Response;

namespace {

Response StripeError(int status, std::string_view type, std::string_view message,
                     std::string_view code = "") {
  json::object e{{"type", type}, {"message", message}};
  // The member is left out altogether when there is no code, rather than sent as an empty string.
  if (!code.empty()) e["code"] = code;
  return Response::Json(status, json::serialize(json::object{{"error", e}}));
}

Response Missing(std::string_view kind, std::string_view id) {
  return StripeError(404, "invalid_request_error",
                     std::string("No such ") + std::string(kind) + ": '" + std::string(id) + "'",
                     "resource_missing");
}

// "/v1/prices/price_1" -> ("prices", "price_1"); "/v1/prices" -> ("prices", "").
std::pair<std::string, std::string> Split(const std::string& path) {
  // Handle has already checked the "/v1/" prefix, so the path has at least these four characters.
  std::string rest = path.substr(4);  // after "/v1/"
  // This kind contains a slash itself, so it is matched before the general cut. Otherwise
  // "/v1/checkout/sessions/cs_1" would become ("checkout", "sessions/cs_1").
  if (rest.rfind("checkout/sessions", 0) == 0) {
    std::string tail = rest.substr(std::string("checkout/sessions").size());
    return {"checkout/sessions", tail.empty() ? "" : PercentDecode(tail.substr(1))};
  }
  auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), PercentDecode(rest.substr(slash + 1))};
}

}  // namespace

platform::Result<std::unique_ptr<FakeStripe>> FakeStripe::Start() {
  std::unique_ptr<FakeStripe> fake(new FakeStripe());
  // The object stays at this address when the unique_ptr is returned, so the handler may keep the
  // plain pointer.
  auto* self = fake.get();
  auto server = http_test_server::Server::Start([self](const auto& r) { return self->Handle(r); });
  if (!server) return std::unexpected(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

FakeStripe::~FakeStripe() {
  // Opens the gate before the server goes, so no handler is left waiting in it during the
  // teardown.
  gate_.Release();
  server_.reset();
}

void FakeStripe::AddKey(std::string secret_key) {
  std::lock_guard lock(mu_);
  keys_.insert(std::move(secret_key));
}

void FakeStripe::FailNext(std::string method, std::string path, int status, std::string type,
                          std::string message) {
  std::lock_guard lock(mu_);
  // Holds one failure per method and path; a second call before the request replaces the first.
  failures_[{std::move(method), std::move(path)}] = {status, std::move(type), std::move(message)};
}

// Also makes the id known: until a status is set, requests for that subscription get a 404.
void FakeStripe::SetSubscriptionStatus(std::string id, std::string status) {
  std::lock_guard lock(mu_);
  subscription_status_[std::move(id)] = std::move(status);
}

void FakeStripe::SetPaymentIntentStatus(std::string id, std::string status) {
  std::lock_guard lock(mu_);
  intent_status_[std::move(id)] = std::move(status);
}

std::vector<FakeStripe::Call> FakeStripe::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeStripe::Endpoint> FakeStripe::Endpoints() const {
  std::lock_guard lock(mu_);
  return endpoints_;
}

std::vector<std::string> FakeStripe::DeletedEndpoints() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

std::optional<Params> FakeStripe::Object(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(id);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

Response FakeStripe::Handle(const http_test_server::Request& r) {
  // Taken before the mutex, so the test's own calls do not block while replies are held.
  gate_.Wait();
  std::lock_guard lock(mu_);
  std::string auth = r.Header("Authorization");
  std::string key = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  Params params = Params::Parse(r.body);
  // Logged ahead of the key check, so requests with a wrong or missing key can be inspected too.
  calls_.push_back({r.method, r.path, params, key, r.Header("Stripe-Version")});

  // Comes before the queued failures, so a request with an unknown key gets its 401 and leaves the
  // failure waiting for the next one.
  if (!keys_.count(key))
    return StripeError(401, "invalid_request_error", "Invalid API Key provided");
  if (auto f = failures_.find({r.method, r.path}); f != failures_.end()) {
    Failure failure = f->second;
    failures_.erase(f);
    return StripeError(failure.status, failure.type, failure.message);
  }
  if (r.path.rfind("/v1/", 0) != 0)
    return StripeError(404, "invalid_request_error", "Unrecognized request URL");
  auto [kind, id] = Split(r.path);
  // All prefixes share one counter: a customer and then a price on a fresh fake become "cus_1" and
  // "price_2".
  auto new_id = [&](std::string_view prefix) {
    return std::string(prefix) + "_" + std::to_string(next_id_++);
  };

  if (kind == "customers" || kind == "prices") {
    if (r.method != "POST") return StripeError(405, "invalid_request_error", "method");
    std::string object = kind == "customers" ? "customer" : "price";
    // A POST without an id creates, and one with an id updates, which needs an object stored
    // earlier.
    if (id.empty()) {
      id = new_id(kind == "customers" ? "cus" : "price");
    } else if (!objects_.count(id)) {
      return Missing(object, id);
    }
    // An update replaces the stored parameters instead of merging them, so Object() shows just
    // what the last request sent.
    objects_[id] = params;
    json::object reply{{"id", id}, {"object", object}};
    for (const auto& [k, v] : params.items()) reply[k] = v;
    return Response::Json(200, json::serialize(reply));
  }
  if (kind == "checkout/sessions" && r.method == "POST" && id.empty()) {
    id = new_id("cs_test");
    objects_[id] = params;
    return Response::Json(
        200, json::serialize(json::object{
                 {"id", id}, {"object", "checkout.session"}, {"mode", params.Get("mode")}}));
  }
  if (kind == "subscriptions" && !id.empty()) {
    auto it = subscription_status_.find(id);
    if (it == subscription_status_.end()) return Missing("subscription", id);
    // Keeps the update's parameters for Object(). The status stays what the test set, and
    // cancel_at_period_end below comes from this request alone.
    if (r.method == "POST") objects_[id] = params;
    return Response::Json(
        200, json::serialize(json::object{
                 {"id", id},
                 {"object", "subscription"},
                 {"status", it->second},
                 {"cancel_at_period_end", params.Get("cancel_at_period_end") == "true"}}));
  }
  if (kind == "payment_intents" && !id.empty() && r.method == "GET") {
    auto it = intent_status_.find(id);
    if (it == intent_status_.end()) return Missing("payment_intent", id);
    return Response::Json(
        200, json::serialize(
                 json::object{{"id", id}, {"object", "payment_intent"}, {"status", it->second}}));
  }
  if (kind == "webhook_endpoints") {
    if (r.method == "POST" && id.empty()) {
      // Braced initialisers run left to right, so the id takes the lower number: "we_1" goes with
      // "whsec_2".
      Endpoint e{new_id("we"), params.Get("url"),         "whsec_" + std::to_string(next_id_++),
                 {},           params.Get("api_version"), key};
      // Reads enabled_events[0], [1] and so on up to the first gap; with indexes 0, 1 and 3 sent,
      // two events are kept.
      for (int i = 0;; ++i) {
        std::string name = "enabled_events[" + std::to_string(i) + "]";
        if (!params.Has(name)) break;
        e.enabled_events.push_back(params.Get(name));
      }
      // A request without a url is not stored, but the two numbers drawn above are used up.
      if (e.url.empty())
        return StripeError(400, "invalid_request_error", "Missing required param: url.");
      endpoints_.push_back(e);
      json::array events;
      for (const auto& ev : e.enabled_events) events.push_back(json::string(ev));
      return Response::Json(200, json::serialize(json::object{{"id", e.id},
                                                              {"object", "webhook_endpoint"},
                                                              {"url", e.url},
                                                              {"secret", e.secret},
                                                              {"enabled_events", events},
                                                              {"api_version", e.api_version}}));
    }
    if (r.method == "DELETE" && !id.empty()) {
      for (auto it = endpoints_.begin(); it != endpoints_.end(); ++it) {
        if (it->id == id) {
          // Invalidates the iterator, so the function returns from inside the loop.
          endpoints_.erase(it);
          deleted_.push_back(id);
          return Response::Json(
              200, json::serialize(json::object{
                       {"id", id}, {"object", "webhook_endpoint"}, {"deleted", true}}));
        }
      }
      return Missing("webhook_endpoint", id);
    }
  }
  // Also reached by known kinds with a method or id form that no branch above takes.
  return StripeError(404, "invalid_request_error",
                     "Unrecognized request URL (" + r.method + ": " + r.path + ")");
}

}  // namespace fake_payments
