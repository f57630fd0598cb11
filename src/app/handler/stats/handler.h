// The statistics API ("/api/server/stats" and the feed "/api/server/updates"), the day's machine
// samples behind the daily averages, the SSO partner API (its origin gate, sign-up, content and
// earn data) and the subscriber webhooks to the partner. Built once per server cycle.
//
// Threads: BroadcastStats and ApplyAveragedSamples run on the server's one event-loop thread
// only, so the sample list has no lock. The feed registry's mutex guards only its set; sends
// and closes happen outside it (each connection queues its own writes, never blocking others).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/ws/ws.h"
#include "lib/quenkit/machine.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/server.h"
#include "src/app/handler/interfaces/sso.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/stats/webhooks.h"

namespace statsapi {

struct MachineSample {
  double cpu = 0;
  double gpu = 0;
  std::uint64_t bandwidth_in = 0;
  std::uint64_t bandwidth_out = 0;
};

// The JSON text frame of the feed: {"type":"statistics","data":<machine or null>}.
platform::Result<std::string> StatisticsFrame(const quenkit::HttpMachine* machine);

// The feed's connections.
class UpdatesManagerAPIWs {
 public:
  void Register(std::shared_ptr<platform::ws::Connection> conn);
  void UnRegister(const platform::ws::Connection* conn);
  // One frame to every connection; a failing one is logged at debug level and the rest go on.
  void BroadcastServiceStatistic(const quenkit::HttpMachine& machine);
  // Drops every connection (no close handshake) and empties the set; CloseAll also says so in
  // the log, once per stop.
  void CloseAll();
  void DropAll();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const platform::ws::Connection*, std::shared_ptr<platform::ws::Connection>>
      api_connections_;
};

// "host[:port]" of an origin, referer or configured partner address: what follows the first
// "://" (or the whole text) up to the first "/".
std::string ExtractHost(std::string_view text);
bool HostsMatch(std::string_view a, std::string_view b);

class Handler final : public interfaces::StatsServerRole,
                      public interfaces::SSOGate,
                      public interfaces::SubscriberWebhookNotifier {
 public:
  struct Options {
    // The feed connections' bounds (a monitoring client sends next to nothing).
    std::size_t ws_max_message_bytes = 64 * 1024;
    std::chrono::milliseconds ws_ping_interval{std::chrono::seconds(30)};
    std::chrono::milliseconds ws_idle_timeout{std::chrono::seconds(75)};
    // Largest sign-up body decoded.
    std::size_t max_signup_body_bytes = 64 * 1024;
    WebhookSender::Options webhooks;
  };

  struct Deps {
    const interfaces::StatsProvider* stats = nullptr;
    // Absent: SSO is not configured.
    const interfaces::BrandConfigProvider* sso_brand = nullptr;
    const interfaces::SubscriberHandlerRepository* subscribers = nullptr;  // the earn-data route
    // Absent: the partner's sign-up / content answer 503 "SSO signup (content) not configured".
    const interfaces::SSOSignupCreator* signup = nullptr;
    const interfaces::SSOContentProvider* content = nullptr;
    std::string api_key;  // signs the webhooks and goes with them
  };
  // stats and subscribers are required.
  static platform::Result<void> CheckDeps(const Deps& d);

  explicit Handler(Deps deps) : Handler(std::move(deps), Options{}) {}
  Handler(Deps deps, Options options);
  ~Handler() override;

  // ---- statistics API
  platform::Result<common::Ok> GetStats(platform::http::Request& r) const;
  // Upgrades; a refused upgrade is answered by the WebSocket layer and logged.
  platform::Result<void> UpdatesWs(platform::http::Request& r, platform::http::ResponseWriter& w);

  // ---- samples (event-loop thread)
  void BroadcastStats(const quenkit::HttpMachine& sample) override;
  void ApplyAveragedSamples(quenkit::HttpMachine& sample) override;
  // The daily averages; false (machine unchanged) when there was no sample.
  bool ApplyAverages(quenkit::HttpMachine& sample);
  void CloseAll() override;

  // ---- SSO partner API
  platform::Result<void> CheckSSORequest(const platform::http::Request& r) const override;
  platform::Result<common::Ok> HandleSSOSignup(platform::http::Request& r) const;
  platform::Result<common::Ok> HandleSSOContent(platform::http::Request& r) const;
  platform::Result<common::Ok> SSOGetSubscriberEarnData(platform::http::Request& r) const;

  // ---- webhooks
  void NotifySubscriberCreated(const brivkit_models::DBSubscriber& subscriber) override;
  void NotifySubscriberUpdated(const brivkit_models::DBSubscriber& subscriber) override;
  void NotifySubscriberDeleted(const platform::ObjectId& id, std::string_view email) override;

  const UpdatesManagerAPIWs& ws_manager() const { return ws_manager_; }
  std::size_t sample_count() const { return machine_samples_.size(); }

 private:
  bool ValidateSSOOrigin(const platform::http::Request& r) const;
  std::optional<std::string> WebhookTarget() const;
  void SendWebhookEvent(std::string_view event, const platform::ObjectId& id,
                        std::string_view email);

  Deps d_;
  Options options_;
  UpdatesManagerAPIWs ws_manager_;
  std::vector<MachineSample> machine_samples_;
  std::unique_ptr<WebhookSender> webhooks_;
};

}  // namespace statsapi
