/*
 * Serves server statistics over HTTP and as a WebSocket feed, answers the SSO partner's requests,
 * and reports subscriber changes to that partner by webhook. A machine sample entering
 * BroadcastStats goes two ways: into a list that ApplyAverages later reduces to means and empties,
 * and to the feed's registered connections. Partner requests are meant to pass CheckSSORequest
 * first; the SSO handlers themselves do not repeat the origin check. The gate and the webhook
 * target both read the brand configuration anew on each use, so a changed partner address applies
 * without rebuilding the handler. Dependencies that may be absent are tested at the point of use
 * and answered with 503.
 */
#include "src/app/handler/stats/handler.h"

#include <ctime>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/client_ip.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/stats/stats.h"

namespace statsapi {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
namespace ws = platform::ws;

namespace {

// A key missing from the body leaves its member empty instead of failing the decode, so
// HandleSSOSignup has to test the required ones itself.
struct SSOSignupRequest {
  std::string email;
  std::string password;
  std::string first_name;
  std::string last_name;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SSOSignupRequest::email, "email"),
                  rec::Field(&SSOSignupRequest::password, "password"),
                  rec::Field(&SSOSignupRequest::first_name, "first_name"),
                  rec::Field(&SSOSignupRequest::last_name, "last_name"));
};

struct SSOSignupResponse {
  std::string subscriber_id;
  std::string email;
  std::int64_t status = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SSOSignupResponse::subscriber_id, "subscriber_id"),
                  rec::Field(&SSOSignupResponse::email, "email"),
                  rec::Field(&SSOSignupResponse::status, "status"));
};

struct EarnDataResponse {
  std::string email;
  std::int64_t online_duration = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&EarnDataResponse::email, "email"),
                  rec::Field(&EarnDataResponse::online_duration, "online_duration"));
};

struct SubscriberEventData {
  std::string subscriber_id;
  std::string email;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriberEventData::subscriber_id, "subscriber_id"),
                  rec::Field(&SubscriberEventData::email, "email"));
};

// The order in kFields is the key order of the JSON sent: event, timestamp, data. The signature
// covers those exact bytes.
struct WebhookPayload {
  std::string event;
  std::int64_t timestamp = 0;
  SubscriberEventData data;
  static constexpr auto kFields = rec::Fields(rec::Field(&WebhookPayload::event, "event"),
                                              rec::Field(&WebhookPayload::timestamp, "timestamp"),
                                              rec::Field(&WebhookPayload::data, "data"));
};

struct WsMessage {
  std::string type;
  rec::AnyJson data;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WsMessage::type, "type"), rec::Field(&WsMessage::data, "data"));
};

constexpr std::string_view kWebhookPath = "/api/webhooks/gobackend";

// Changes only ASCII letters, whatever the locale: 'N' (78) becomes 78 - 65 + 97 = 110, 'n'. Bytes
// of multi-byte UTF-8 characters lie outside A to Z and pass through.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

platform::Error Invalid(std::string text) {
  return common::Answer(400, common::MakeErrorJsonInvalidInput(std::move(text)));
}

// Answers 503, which the handlers here use for a dependency that was not configured. Failures of a
// configured dependency are answered separately, with 500 or a more specific status.
platform::Error Internal(std::string text) {
  return common::Answer(503, common::MakeErrorJsonInternal(std::move(text)));
}

}  // namespace

platform::Result<std::string> StatisticsFrame(const quenkit::HttpMachine* machine) {
  WsMessage m;
  m.type = "statistics";
  // Without a machine, data keeps its default and goes out as null. The text is built before
  // returning, so the caller's machine need only live for this call.
  if (machine) m.data = rec::AnyJson::Ref(*machine);
  return rec::ToJson(m);
}

// ---- feed registry

void UpdatesManagerAPIWs::Register(std::shared_ptr<ws::Connection> conn) {
  if (!conn) return;
  std::lock_guard lock(mutex_);
  // std::move is only a cast here; the pointer is taken over by the assignment, after conn.get()
  // has produced the key.
  api_connections_[conn.get()] = std::move(conn);
}

void UpdatesManagerAPIWs::UnRegister(const ws::Connection* conn) {
  if (!conn) return;
  std::lock_guard lock(mutex_);
  // Erasing an absent key does nothing, so a close callback that arrives after DropAll has emptied
  // the map is harmless.
  api_connections_.erase(conn);
}

std::size_t UpdatesManagerAPIWs::size() const {
  std::lock_guard lock(mutex_);
  return api_connections_.size();
}

void UpdatesManagerAPIWs::BroadcastServiceStatistic(const quenkit::HttpMachine& machine) {
  std::vector<std::shared_ptr<ws::Connection>> list;
  {
    std::lock_guard lock(mutex_);
    list.reserve(api_connections_.size());
    // Copying the shared pointers keeps each connection alive through the sends, even if it is
    // unregistered meanwhile. It also lets a close callback take the mutex while a send is in
    // progress.
    for (auto& [_, c] : api_connections_) list.push_back(c);
  }
  if (list.empty()) return;
  auto frame = StatisticsFrame(&machine);
  if (!frame) {
    log::Debug("Failed to send service statistic to API connection: {}", frame.error().message());
    return;
  }
  // The frame is serialised once and the same text goes to each client.
  for (auto& c : list) {
    if (auto sent = c->Send(*frame); !sent) {
      log::Debug("Failed to send service statistic to API connection: {}", sent.error().message());
    }
  }
}

void UpdatesManagerAPIWs::DropAll() {
  std::unordered_map<const ws::Connection*, std::shared_ptr<ws::Connection>> list;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the registry in one step under the lock. Drop then runs on the local list,
    // so UnRegister can lock the mutex without a deadlock, and a second call finds nothing to
    // drop.
    list.swap(api_connections_);
  }
  for (auto& [_, c] : list) c->Drop();
}

void UpdatesManagerAPIWs::CloseAll() {
  DropAll();
  log::Info("All API WebSocket connections closed");
}

// ---- origin check

std::string ExtractHost(std::string_view text) {
  if (auto p = text.find("://"); p != std::string_view::npos) text.remove_prefix(p + 3);
  return std::string(text.substr(0, text.find('/')));
}

bool HostsMatch(std::string_view a, std::string_view b) { return ExtractHost(a) == ExtractHost(b); }

// ---- handler

platform::Result<void> Handler::CheckDeps(const Deps& d) {
  // Only the two required dependencies are listed. The SSO ones may be null, and each handler that
  // needs one answers 503 without it.
  return common::CheckDeps("statsapi::Handler",
                           {{"stats", d.stats}, {"subscribers", d.subscribers}});
}

Handler::Handler(Deps deps, Options options) : d_(std::move(deps)), options_(std::move(options)) {
  // Built from the members, because the parameters have already been moved from.
  webhooks_ = std::make_unique<WebhookSender>(d_.api_key, options_.webhooks);
}

Handler::~Handler() {
  // The server's stop has closed them and said so; this only catches a handler dropped
  // without that stop.
  ws_manager_.DropAll();
  webhooks_.reset();
}

platform::Result<common::Ok> Handler::GetStats(http::Request&) const {
  return common::Ok{d_.stats ? d_.stats->GetServerStats() : stats::ServerStatistics{}};
}

platform::Result<void> Handler::UpdatesWs(http::Request& r, http::ResponseWriter& w) {
  ws::AcceptOptions o;
  o.check_origin = [](const http::Request& q) { return common::CheckWebSocketOrigin(q); };
  o.max_message_bytes = options_.ws_max_message_bytes;
  o.ping_interval = options_.ws_ping_interval;
  o.idle_timeout = options_.ws_idle_timeout;
  auto conn = ws::Accept(r, w, o);
  if (!conn) {
    log::Error("ws api update error: {}", conn.error().message());
    // The WebSocket layer has already answered the refused upgrade; returning an error here would
    // ask for a second reply on the same request.
    return {};
  }
  auto c = *conn;
  // Registered before Start, so that on_close cannot run ahead of it. In the other order, a
  // connection closing at once would be unregistered first and then stay in the map.
  ws_manager_.Register(c);
  log::Debug("New client ws api update");
  c->Start({
      .on_message =
          [](ws::Connection&, std::string msg, ws::MessageType type) {
            if (type == ws::MessageType::kText) log::Debug("MessageProcess api: {}", msg);
          },
      .on_close =
          [this](ws::Connection& self, const ws::CloseStatus& st) {
            // Closes begun on this side and a peer's "going away" are routine and stay out of the
            // error log. Any other code from the peer is logged, a normal close (1000) included.
            if (st.from_peer && st.code != ws::kCloseGoingAway) {
              log::Error("ws api update read error: {}", st.error);
            }
            // The address of self is the map key used by Register. The callback holds a plain
            // this, so the handler must outlive it.
            ws_manager_.UnRegister(&self);
          },
  });
  return {};
}

void Handler::BroadcastStats(const quenkit::HttpMachine& sample) {
  // Recorded whether or not a feed client is connected. The values are matched to MachineSample by
  // position, so their order must follow that struct's.
  machine_samples_.push_back({sample.machine.cpu, sample.machine.gpu,
                              sample.machine.bandwidth_bytes_in,
                              sample.machine.bandwidth_bytes_out});
  ws_manager_.BroadcastServiceStatistic(sample);
}

void Handler::ApplyAveragedSamples(quenkit::HttpMachine& sample) { (void)ApplyAverages(sample); }

bool Handler::ApplyAverages(quenkit::HttpMachine& sample) {
  // Also keeps the divisions below from dividing by zero.
  if (machine_samples_.empty()) return false;
  double cpu = 0, gpu = 0;
  std::uint64_t in = 0, out = 0;
  for (const auto& s : machine_samples_) {
    cpu += s.cpu;
    gpu += s.gpu;
    in += s.bandwidth_in;
    out += s.bandwidth_out;
  }
  const double n = static_cast<double>(machine_samples_.size());
  sample.machine.cpu = cpu / n;
  sample.machine.gpu = gpu / n;
  // The byte counts are summed as integers and the mean loses its fraction: 1 + 2 + 2 = 5 over 3
  // samples gives 1.
  sample.machine.bandwidth_bytes_in = static_cast<std::uint64_t>(static_cast<double>(in) / n);
  sample.machine.bandwidth_bytes_out = static_cast<std::uint64_t>(static_cast<double>(out) / n);
  // Starts the next averaging period; until another sample arrives, a further call returns false.
  machine_samples_ = {};
  return true;
}

void Handler::CloseAll() { ws_manager_.CloseAll(); }

// ---- SSO

bool Handler::ValidateSSOOrigin(const http::Request& r) const {
  // Dereferences sso_brand unchecked; CheckSSORequest, the caller, has already ruled out null.
  auto brand = d_.sso_brand->GetBrand();
  if (!brand || !brand->sso) return false;
  // A non-empty Origin decides alone. Referer is read only when Origin is absent or empty, so a
  // matching Referer cannot make up for a foreign Origin.
  if (auto origin = r.headers.Get("Origin"); !origin.empty()) {
    return HostsMatch(origin, brand->sso->host);
  }
  if (auto referer = r.headers.Get("Referer"); !referer.empty()) {
    return HostsMatch(referer, brand->sso->host);
  }
  // Neither header was sent, as in a server-to-server call. Such a request passes once the brand
  // has an sso section.
  return true;
}

platform::Result<void> Handler::CheckSSORequest(const http::Request& r) const {
  if (!d_.sso_brand) return platform::Fail(Internal("SSO not configured"));
  if (!ValidateSSOOrigin(r)) {
    return platform::Fail(
        common::Answer(403, common::MakeErrorJsonAuth("request origin not allowed")));
  }
  return {};
}

platform::Result<common::Ok> Handler::HandleSSOSignup(http::Request& r) const {
  // Checked before decoding, so an oversized body is never parsed. The client gets the same text
  // as for malformed JSON; the size appears only in the log.
  if (r.body.size() > options_.max_signup_body_bytes) {
    log::Warning("parse error: body of {} bytes is over the limit", r.body.size());
    return platform::Fail(Invalid("Failed to parse request"));
  }
  auto decoded = rec::DecodeFields<SSOSignupRequest>(std::string_view(r.body));
  if (!decoded) {
    log::Warning("parse error: {}", decoded.error().message());
    return platform::Fail(Invalid("Failed to parse request"));
  }
  SSOSignupRequest& req = decoded->value;
  // Lowercased before it reaches the creator, the same form in which the content and earn-data
  // routes look an address up.
  req.email = Lower(std::move(req.email));
  if (req.email.empty()) return platform::Fail(Invalid("email is required"));
  if (req.password.empty()) return platform::Fail(Invalid("password is required"));
  if (!d_.signup) return platform::Fail(Internal("SSO signup not configured"));
  brivkit_models::front::SubscriberSignUpFront form;
  form.email = req.email;
  form.password = req.password;
  form.first_name = req.first_name;
  form.last_name = req.last_name;
  auto created = d_.signup->SignupFromSSO(r, form);
  if (!created) {
    platform::Error& e = created.error();
    // Copied now because e is moved into the answer below, while its text is still needed for the
    // reply.
    const std::string text = e.message();
    switch (e.kind()) {
      case platform::ErrorKind::kDuplicateKey:
        return platform::Fail(
            common::Answer(std::move(e), 409, common::MakeErrorJsonInvalidInput(text)));
      case platform::ErrorKind::kInvalidInput:
        return platform::Fail(
            common::Answer(std::move(e), 400, common::MakeErrorJsonInvalidInput(text)));
      default:
        // Errors of other kinds get a fixed text, so that a database message, for instance, is not
        // passed on to the partner.
        return platform::Fail(common::Answer(std::move(e), 500, -5001));
    }
  }
  log::Info("SSO signup: subscriber {} created from SSO", created->id.Hex());
  return common::Ok{SSOSignupResponse{created->id.Hex(), created->email,
                                      static_cast<std::int64_t>(created->status)}};
}

platform::Result<common::Ok> Handler::HandleSSOContent(http::Request& r) const {
  std::string email = r.QueryParam("email");
  if (email.empty()) return platform::Fail(Invalid("email is required"));
  email = Lower(std::move(email));
  if (!d_.content) return platform::Fail(Internal("SSO content not configured"));
  // Stays empty when no client address can be determined; the provider is still asked.
  std::optional<std::string> ip;
  if (auto a = quenkit::GetIPFromRequest(&r)) ip = a->ip;
  auto content = d_.content->GetContentForSSO(common::StoreCtx(), email, ip);
  if (!content) return platform::Fail(common::Answer(std::move(content.error()), 404, -5006));
  return common::Ok{std::move(*content)};
}

platform::Result<common::Ok> Handler::SSOGetSubscriberEarnData(http::Request& r) const {
  std::string email = Lower(r.QueryParam("email"));
  if (email.empty()) {
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidQueryParams("email parameter required")));
  }
  if (!d_.subscribers) return platform::Fail(Internal("SSO not configured"));
  auto found = d_.subscribers->FindByEmail(common::StoreCtx(), email);
  if (!found) {
    // Only a missing record is a 404. Other failures are logged in full and answered with a fixed
    // text.
    if (found.error().kind() == platform::ErrorKind::kNoDocuments) {
      return platform::Fail(common::Answer(std::move(found.error()), 404,
                                           common::MakeErrorJsonNotFound("subscriber not found")));
    }
    log::Error("database error: {}", found.error().message());
    return platform::Fail(common::Answer(
        std::move(found.error()), 500, common::MakeErrorJsonInternal("Database operation failed")));
  }
  EarnDataResponse out;
  out.email = found->email;
  for (const auto& d : found->devices) {
    // Devices without a duration are skipped: 1500, unset and 500 add up to 2000.
    if (d.active_duration) out.online_duration += *d.active_duration;
  }
  return common::Ok{std::move(out)};
}

// ---- webhooks

std::optional<std::string> Handler::WebhookTarget() const {
  if (!d_.sso_brand) return std::nullopt;
  auto brand = d_.sso_brand->GetBrand();
  if (!brand || !brand->sso) return std::nullopt;
  // The configured host is used with its scheme, not cut down by ExtractHost, because
  // WebhookTargetAllowed judges the scheme too.
  return brand->sso->host + std::string(kWebhookPath);
}

void Handler::SendWebhookEvent(std::string_view event, const platform::ObjectId& id,
                               std::string_view email) {
  auto target = WebhookTarget();
  if (!target) return;
  // Tested before anything is queued, since the API key travels with the request.
  if (!WebhookTargetAllowed(*target)) {
    log::Warning(
        "webhook: {} not sent to {}: the API key goes only over https or to a loopback host", event,
        *target);
    return;
  }
  WebhookPayload p;
  p.event = std::string(event);
  p.timestamp = static_cast<std::int64_t>(std::time(nullptr));
  p.data = {id.Hex(), std::string(email)};
  auto body = rec::ToJson(p);
  if (!body) {
    log::Error("webhook: failed to marshal payload: {}", body.error().message());
    return;
  }
  // The result is not used: when the queue is full, the sender logs the dropped event itself and
  // the caller carries on.
  webhooks_->Enqueue(std::move(*target), std::move(*body));
}

void Handler::NotifySubscriberCreated(const brivkit_models::DBSubscriber& s) {
  SendWebhookEvent("subscriber.created", s.id, s.email);
}
void Handler::NotifySubscriberUpdated(const brivkit_models::DBSubscriber& s) {
  SendWebhookEvent("subscriber.updated", s.id, s.email);
}
void Handler::NotifySubscriberDeleted(const platform::ObjectId& id, std::string_view email) {
  SendWebhookEvent("subscriber.deleted", id, email);
}

}  // namespace statsapi
