// The CRM handler's record, its instances and the outgoing calls.
#include <fmt/format.h>

#include "lib/brivkit_http/escape.h"
#include "lib/platform/crypto/crypto.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/crm/handler.h"

namespace crm {

namespace http = platform::http;
namespace httpclient = platform::httpclient;
namespace log = platform::log;
using brivkit_http::PathSegmentEscape;
using brivkit_http::QueryEscape;

namespace {

// The calls carry the instance's key and players' passwords.
Result<void> CheckBaseUrl(std::string_view url) {
  // Both the constructor's start-up check and every Send reach this through getCrmServerUrl, so a
  // refused address fails before a request is built or a key attached.
  if (common::SecureOrLoopbackUrl(url)) return platform::Ok();
  return platform::Fail(fmt::format(
      "CRM base URL {} refused: only https, or http to a loopback address, is allowed", url));
}

// The body CreateApiKey answers with: a JSON object whose one member is "key".
struct KeyReply {
  std::string key;
  static constexpr auto kFields = rec::Fields(rec::Field(&KeyReply::key, "key"));
};

// Used in error messages. A status without a known text is given as the bare number, so no
// trailing space is left behind it.
std::string StatusLine(const httpclient::Response& r) {
  std::string_view text = brivkit_http::StatusText(r.status);
  return text.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, text);
}

}  // namespace

// ---- KeyedMutex

KeyedMutex::Lock::Lock(KeyedMutex& owner, std::string key) : owner_(owner), key_(std::move(key)) {
  // mu_ guards the entry table and every entry's fields. It is held only while they are read or
  // changed, not for the lifetime of the Lock, so holders of different keys do not block each
  // other.
  std::unique_lock lock(owner_.mu_);
  Entry& e = owner_.entries_[key_];
  // Counted before the wait, so a holder that releases meanwhile sees a non-zero count and does
  // not erase the entry that `e` refers to.
  ++e.users;
  // The wait gives up mu_ while it sleeps. The predicate is tested again on each wake-up, because
  // a release of any other key wakes this thread too.
  owner_.cv_.wait(lock, [&] { return !e.held; });
  e.held = true;
}

// Frees the key and drops the entry with its last user, so the table holds only keys in use. With
// one holder and one waiter, users is 2: the holder's release leaves 1 and keeps the entry, the
// waiter then takes it, and its own release reaches 0 and erases it.
KeyedMutex::Lock::~Lock() {
  std::lock_guard lock(owner_.mu_);
  auto it = owner_.entries_.find(key_);
  it->second.held = false;
  if (--it->second.users == 0) owner_.entries_.erase(it);
  // One condition variable serves all keys. Waking a single thread could pick a waiter for another
  // key, which would go back to sleep while the right one stays asleep.
  owner_.cv_.notify_all();
}

// ---- The record

Result<void> Handler::CheckDeps(const Deps& d) {
  // kestovaService is not in this list because the constructor accepts it empty and then skips the
  // package table.
  return common::CheckDeps("crm::Handler", {{"subscriberRepo", d.subscriberRepo},
                                            {"providerRepo", d.providerRepo},
                                            {"paymentService", d.paymentService}});
}

// Order matters in the body: getCrmServerUrl reads default_url_, crmConfigs_ and defaultInstance_,
// so the URL check can run only after the instances are stored.
Handler::Handler(Deps d)
    : default_url_(std::move(d.default_url)),
      subscriberRepo_(d.subscriberRepo),
      providerRepo_(d.providerRepo),
      paymentService_(d.paymentService),
      kestovaService_(std::move(d.kestovaService)),
      tokens_(std::move(d.tokens)),
      options_(std::move(d.options)) {
  for (auto& info : d.crm_info) {
    // The first entry with a name becomes the default: for names "", "eu", "us" it is "eu". If no
    // entry has a name, defaultInstance_ stays empty and finds the entry stored under the empty
    // name.
    if (defaultInstance_.empty() && !info.name.empty()) defaultInstance_ = info.name;
    // A later entry with the same name replaces the earlier one. The name is read for the key
    // before the move assignment takes it out of `info`.
    crmConfigs_[info.name] = std::move(info);
  }
  // SKU ids are compared as lower-case text: an id written with capitals would otherwise be
  // appended next to the same package.
  if (kestovaService_ && !kestovaService_->crm_packages.IsNull()) {
    for (auto& [sku, package] : kestovaService_->crm_packages) {
      for (std::string& id : package.ids) {
        std::string lower = quenkit::NormalizeEmail(id);
        // Only ids that really change are logged and rewritten. The warning comes before the move
        // so that it shows the id as configured.
        if (lower != id) {
          log::Warning("kestova_service: package id {} of SKU {} lower-cased", id, sku);
          id = std::move(lower);
        }
      }
    }
  }
  // A bad or missing URL is only logged here, and construction goes on. Each later Send to that
  // instance fails with the same error, while the other instances keep working.
  for (const auto& [name, info] : crmConfigs_) {
    if (auto url = getCrmServerUrl(name); !url)
      log::Warning("CRM instance '{}': {}", name, url.error().message());
  }
  httpclient::Options o;
  o.connect_timeout = options_.connect_timeout;
  // A starting value for the client; Send puts each call's own limit on its request.
  o.total_timeout = options_.subscription_timeout;
  o.max_body_bytes = options_.max_reply_bytes;
  o.ca_file = options_.ca_file;
  client_ = std::make_unique<httpclient::Client>(o);
}

// Resolves an instance name to a checked base URL without a trailing slash. A name that is not
// configured falls back to the default instance, and an instance without its own server_url falls
// back to default_url_.
Result<std::string> Handler::getCrmServerUrl(std::string_view name) const {
  auto it = crmConfigs_.find(std::string(name));
  if (it == crmConfigs_.end()) it = crmConfigs_.find(defaultInstance_);
  if (it == crmConfigs_.end()) return platform::Fail("no CRM instance configured");
  std::string url = it->second.server_url.empty() ? default_url_ : it->second.server_url;
  if (url.empty())
    return platform::Fail(fmt::format(
        "instance '{}' has no server_url and settings.crm_default_url is empty", it->first));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto ok = CheckBaseUrl(url); !ok) return platform::Fail(std::move(ok.error()));
  return url;
}

// The single way out to the CRM for the methods below. An HTTP error status comes back as a
// successful Result, so callers must test both the Result and the status.
Result<httpclient::Response> Handler::Send(std::string_view instance, const Call& call) const {
  auto base = getCrmServerUrl(instance);
  if (!base) return platform::Fail(base.error().Wrap("failed to create request"));
  // The same two-step lookup getCrmServerUrl has just done with success, so `it` points to an
  // entry, and the URL and the key belong to the same instance.
  auto it = crmConfigs_.find(std::string(instance));
  if (it == crmConfigs_.end()) it = crmConfigs_.find(defaultInstance_);
  httpclient::Request r;
  r.method = call.method;
  r.url = *base + call.path;
  // The query is appended as it stands; callers must have escaped its values.
  if (!call.query.empty()) r.url += "?" + call.query;
  r.headers.Set("Accept", "application/json");
  if (!call.body.empty()) {
    r.headers.Set("Content-Type", "application/json");
    r.body = call.body;
  }
  r.headers.Set("api_key", it->second.crm_api_key);
  r.total_timeout = call.timeout;
  // Only calls marked cancellable watch stopping_. Registering, authenticating and deleting are
  // not marked, so setting the flag does not cut them short.
  if (call.cancellable) r.cancelled = [this] { return stopping_.load(); };
  return client_->Do(r);
}

// ---- Outgoing calls

Result<std::string> Handler::AddContact(
    const brivkit_models::front::SubscriberSignUpFront* form) const {
  // A null form gets the same answer as an empty email.
  if (form == nullptr || form->email.empty()) return platform::Fail("email is required");
  if (crmConfigs_.empty()) return platform::Fail("no CRM instance configured");
  registerRequest body;
  body.first_name = form->first_name;
  body.last_name = form->last_name;
  body.identification.email = quenkit::NormalizeEmail(form->email);
  body.identification.password = form->password.value_or("");
  // Every number is sent with country code "1". Without a phone the optional stays unset and the
  // member is left out of the JSON.
  if (form->phone && !form->phone->empty()) body.phone = Phone{"1", *form->phone};
  auto json = rec::ToJson(body);
  if (!json) return platform::Fail(json.error().Wrap("failed to create request"));
  // Registration goes to the default instance alone, whereas authentication, deletion and the
  // email lookup go through all instances.
  auto reply = Send(defaultInstance_, {.method = "POST",
                                       .path = "/self-service/v2/contacts/register",
                                       .body = *json,
                                       .timeout = options_.register_timeout});
  if (!reply) return platform::Fail(std::move(reply.error()));
  if (reply->status != 200 && reply->status != 201)
    return platform::Fail(
        fmt::format("CRM API error: {}, body: {}", StatusLine(*reply), reply->body));
  auto decoded = rec::FromJson<registerResponse>(reply->body);
  if (!decoded) return platform::Fail(std::move(decoded.error()));
  log::Info("Successfully registered CRM contact {} for email {}", decoded->contact.id,
            body.identification.email);
  return decoded->contact.id;
}

// The value is only ever true; a refusal is a failed Result. A transport error, a refused URL and
// any status but 200 all just move on to the next instance, and having no instances ends in the
// same failure.
Result<bool> Handler::Authenticate(std::string_view email, std::string_view password) const {
  authRequest body;
  body.username = std::string(email);
  body.password = std::string(password);
  auto json = rec::ToJson(body);
  if (json) {
    for (const auto& [name, info] : crmConfigs_) {
      auto reply = Send(name, {.method = "POST",
                               .path = "/self-service/v2/contacts/authenticate",
                               .body = *json,
                               .timeout = options_.auth_timeout});
      if (reply && reply->status == 200) {
        log::Info("CRM AUTH: Successfully authenticated {} on instance '{}'", email, name);
        return true;
      }
    }
  }
  return platform::Fail("authentication failed on all CRM instances");
}

// Stops at the first instance where both the search and the delete succeed. Only an empty email
// fails; if no instance deletes anything, the result is a warning and Ok.
Result<void> Handler::DeleteContact(std::string_view email) const {
  if (email.empty()) return platform::Fail("email is required");
  // Normalized as AddContact does, so the search uses the form under which the contact was
  // registered.
  const std::string address = quenkit::NormalizeEmail(email);
  for (const auto& [name, info] : crmConfigs_) {
    // Escaping matters for addresses such as "a+b": a bare '+' in a query is commonly read as a
    // space.
    auto found = Send(name, {.path = "/backoffice/v2/contacts",
                             .query = "email_address=" + QueryEscape(address),
                             .timeout = options_.contact_timeout});
    if (!found || found->status != 200) continue;
    auto search = rec::FromJson<searchResponse>(found->body);
    if (!search || search->content.empty()) continue;
    const std::string& id = search->content.front().id;
    auto deleted = Send(name, {.method = "DELETE",
                               .path = "/backoffice/v2/contacts/" + PathSegmentEscape(id),
                               .timeout = options_.contact_timeout});
    if (deleted && (deleted->status == 200 || deleted->status == 204)) {
      log::Info("Successfully deleted CRM contact {} for email {} on instance '{}'", id, address,
                name);
      return platform::Ok();
    }
  }
  log::Warning("CRM contact not found for email {} in any CRM instance, nothing to delete",
               address);
  return platform::Ok();
}

// Returns the address from the first instance that answers 200 with a body DecodeContact accepts.
// An empty id skips the calls, since the path would then name no contact.
Result<std::string> Handler::getContactEmail(std::string_view contact_id) const {
  if (!contact_id.empty()) {
    for (const auto& [name, info] : crmConfigs_) {
      auto reply = Send(name, {.path = "/backoffice/v2/contacts/" + PathSegmentEscape(contact_id),
                               .timeout = options_.contact_timeout,
                               .cancellable = true});
      if (!reply || reply->status != 200) continue;
      auto contact = DecodeContact(reply->body);
      if (contact) return std::move(contact->email_address);
    }
  }
  return platform::Fail(fmt::format("contact {} not found in any CRM instance", contact_id));
}

Result<void> Handler::checkApiKey(const http::Request& request) const {
  const std::string key = request.headers.Get(kApiKeyHeader);
  if (key.empty()) {
    log::Warning("API key not found in header {}", kApiKeyHeader);
    return platform::Fail("authorization is required");
  }
  // Every secret is compared, in constant time each, so the answer's timing tells nothing.
  bool match = false;
  for (const auto& [name, info] : crmConfigs_) {
    // An instance without a secret authorizes nobody. If none has one, every key is refused.
    if (info.webhook_secret.empty()) continue;
    // `|=` evaluates its right side even after a match; `||` would stop at the first one.
    match |= platform::crypto::ConstantTimeEquals(key, info.webhook_secret);
  }
  if (!match) {
    log::Warning("API key mismatch - Received key does not match any configured webhook secret");
    return platform::Fail("invalid API key");
  }
  return platform::Ok();
}

Result<SubscriptionsResponse> Handler::fetchSubscriptions(std::string_view instance,
                                                          std::int64_t page,
                                                          std::int64_t size) const {
  auto reply = Send(instance, {.path = "/backoffice/v2/subscriptions",
                               .query = fmt::format("page={}&size={}", page, size),
                               .timeout = options_.subscription_timeout,
                               .cancellable = true});
  if (!reply) return platform::Fail(std::move(reply.error()));
  // Only the status goes into the error, not the reply body as in AddContact.
  if (reply->status != 200) return platform::Fail("CRM API error: " + StatusLine(*reply));
  return rec::FromJson<SubscriptionsResponse>(reply->body);
}

// The same steps as fetchSubscriptions for one subscription; the id is escaped so that a '/' in it
// cannot change the path.
Result<SubscriptionDetail> Handler::fetchSubscriptionDetail(std::string_view instance,
                                                            std::string_view id) const {
  auto reply = Send(instance, {.path = "/backoffice/v2/subscriptions/" + PathSegmentEscape(id),
                               .timeout = options_.subscription_timeout,
                               .cancellable = true});
  if (!reply) return platform::Fail(std::move(reply.error()));
  if (reply->status != 200) return platform::Fail("CRM API error: " + StatusLine(*reply));
  return rec::FromJson<SubscriptionDetail>(reply->body);
}

// ---- The plug-in key route

Result<void> Handler::CreateApiKey(http::Request& r, http::ResponseWriter& w) const {
  if (auto ok = checkApiKey(r); !ok)
    return platform::Fail(common::Answer(std::move(ok.error()), 400,
                                         common::MakeErrorJsonInvalidInput("Validation failed")));
  // The reply carries the default instance's api_secret, not the webhook secret that matched.
  auto it = crmConfigs_.find(defaultInstance_);
  auto body = rec::ToJson(KeyReply{it == crmConfigs_.end() ? "" : it->second.api_secret});
  // The body is encoded before anything is written, so a failure here still leaves the response
  // untouched for an error answer.
  if (!body) return platform::Fail(std::move(body.error()));
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(*body + "\n");
  return platform::Ok();
}

}  // namespace crm
