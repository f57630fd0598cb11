// The link to the external CRM / subscription-billing service. The CRM owns the subscribers'
// commercial life (contacts, services sold by SKU, billing dates); this handler keeps the
// subscriber records in step with it:
//   - outgoing calls (link.cpp): contact registration, password authentication (asked by the
//     player login before the local comparison), contact search, read and deletion, and the
//     subscription reads of the expiry sync;
//   - the incoming events (events.cpp): contact create, update and delete, service add, delete
//     and renew, each behind the key check on "X-API-KEY";
//   - the hourly expiry sync (sync.cpp), started by the server's jobs on a thread of its own;
//   - the device API (devices.cpp): a CRM-issued token names a subscriber by e-mail, whose
//     devices are listed or removed.
//
// Several instances may be configured (crm_info, keyed by name; a later entry of a name replaces
// the earlier one); the default instance is the first entry with a name. An instance's base URL
// is its server_url, or settings.crm_default_url when that is empty; only https, or http to a
// loopback address, is called (the calls carry the instance key and players' passwords):
// another base URL is warned at start and every call to that instance fails.
//
// Every outgoing call has a total deadline (Options), registration included, and its reply is
// read up to Options::max_reply_bytes. "Each instance in turn" walks the instances by name.
//
// Events of one subscriber and the sync's write of that subscriber are serialised by a mutex
// keyed by the (lower-cased) e-mail, so an event's read-change-write cannot lose a concurrent
// change. E-mails are lower-cased before every lookup and write (the system's rule).
//
// The record is read-only after construction apart from SetSubscriberCreator (called once at
// start, before any request) and the sync's stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/common/handler.h"
#include "src/app/config/config.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/crm/records.h"
#include "src/app/handler/crm/token.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/handler/interfaces/server.h"
#include "src/app/handler/interfaces/subscriber_creator.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/services/facade.h"

namespace crm {

using platform::Result;
using Ok = common::Ok;

inline constexpr std::string_view kApiKeyHeader = "X-API-KEY";
inline constexpr std::int64_t kPageSize = 100;

struct Options {
  std::chrono::milliseconds connect_timeout{5'000};
  // Total deadlines of the outgoing calls.
  std::chrono::milliseconds auth_timeout{10'000};      // authenticate
  std::chrono::milliseconds contact_timeout{10'000};   // contact search, read and deletion
  std::chrono::milliseconds subscription_timeout{30'000};  // the sync's two reads
  std::chrono::milliseconds register_timeout{30'000};  // contact registration
  // A CRM reply is a contact or a page of 100 subscriptions; anything far larger is a fault.
  std::size_t max_reply_bytes = 4 * 1024 * 1024;
  // An event is a few KiB.
  std::size_t max_body_bytes = 1024 * 1024;
  // Pages read per instance and run, so an endless has_more cannot hold every later run.
  std::int64_t max_pages = 10'000;
  std::string ca_file;  // PEM bundle trusted for https instances; empty: the system's
  // The clock of the device-API tokens; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

struct HandlerDeps {
  std::vector<config::CrmInfo> crm_info;
  std::string default_url;  // settings.crm_default_url
  const interfaces::SubscriberHandlerRepository* subscriberRepo = nullptr;  // required
  const interfaces::ProviderRepository* providerRepo = nullptr;             // required
  const services::PaymentService* paymentService = nullptr;                 // required
  // The SKU table; absent: every SKU is unknown.
  std::optional<config::KestovaService> kestovaService;
  // Built by NewTokenVerifier from the settings; none: every device-API token is refused.
  std::shared_ptr<const TokenVerifier> tokens;
  Options options{};
};

// Mutual exclusion per key; a key's entry lives while someone holds or waits for it.
class KeyedMutex {
 public:
  class Lock {
   public:
    Lock(KeyedMutex& owner, std::string key);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    KeyedMutex& owner_;
    std::string key_;
  };

 private:
  struct Entry {
    bool held = false;
    int users = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;
};

class Handler final : public clientui::CRMIntegration, public interfaces::CrmServerRole {
 public:
  using Deps = HandlerDeps;
  static Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps d);

  // The portal's creator of free subscribers; set once at start.
  void SetSubscriberCreator(const interfaces::SubscriberCreator* creator) {
    subscriberCreator_ = creator;
  }

  const std::map<std::string, config::CrmInfo>& crmConfigs() const { return crmConfigs_; }
  const std::string& defaultInstance() const { return defaultInstance_; }
  // The instance's base URL (the default instance's entry when there is none of that name):
  // its server_url, else the default CRM base URL; refused unless https or loopback http.
  Result<std::string> getCrmServerUrl(std::string_view name) const;

  // ---- Outgoing calls (link.cpp)
  // Registers the contact on the default instance; its CRM id.
  Result<std::string> AddContact(const brivkit_models::front::SubscriberSignUpFront* form) const;
  // True when any instance accepts the pair; else false with "authentication failed on all CRM
  // instances".
  Result<bool> Authenticate(std::string_view email, std::string_view password) const override;
  // Deletes the contact of that e-mail on the first instance that has one; success when none.
  Result<void> DeleteContact(std::string_view email) const;
  // The contact's email_address, asking each instance in turn.
  Result<std::string> getContactEmail(std::string_view contact_id) const;
  // Passes a request whose X-API-KEY equals a configured webhook secret (constant time).
  Result<void> checkApiKey(const platform::http::Request& request) const;
  Result<SubscriptionsResponse> fetchSubscriptions(std::string_view instance, std::int64_t page,
                                                   std::int64_t size) const;
  Result<SubscriptionDetail> fetchSubscriptionDetail(std::string_view instance,
                                                     std::string_view id) const;

  // ---- Routes
  // POST /plugins/apikeys: {"key": the default instance's api_secret}, not enveloped.
  Result<void> CreateApiKey(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  // The events (events.cpp).
  Result<Ok> CreateContact(platform::http::Request& r) const;
  Result<Ok> UpdateContact(platform::http::Request& r) const;
  Result<Ok> DeleteContactWebhook(platform::http::Request& r) const;
  Result<Ok> AddService(platform::http::Request& r) const;
  Result<Ok> DeleteService(platform::http::Request& r) const;
  Result<Ok> RenewService(platform::http::Request& r) const;
  // The device API (devices.cpp).
  Result<Ok> GetDevices(platform::http::Request& r) const;
  Result<Ok> DeleteDevice(platform::http::Request& r) const;

  // ---- The expiry sync (sync.cpp)
  void SyncExpDates() override;
  // Subscribers whose expiry was changed.
  std::int64_t syncInstanceExpDates(std::string_view instance);
  // Ends a running sync at its next call (the server is stopping).
  void CancelSync() override { stopping_.store(true); }

  // The outgoing call shape, for the sibling files.
  struct Call {
    std::string method = "GET";
    std::string path{};   // below the base URL, escaped
    std::string query{};  // without "?", escaped
    std::string body{};   // JSON; sent with Content-Type
    std::chrono::milliseconds timeout{};
    bool cancellable = false;  // stopped by CancelSync
  };
  Result<platform::httpclient::Response> Send(std::string_view instance,
                                              const Call& call) const;

 private:
  Result<brivkit_models::DBSubscriber> FindSubscriber(std::string_view email) const;
  Result<brivkit_models::DBSubscriber> getSubscriberFromToken(
      const platform::http::Request& r) const;
  Result<void> createSubscriberFromContact(const ContactData& data) const;
  // The subscriber of a service event's contact, held under its lock; none (logged as
  // "<skipped> <contact> not found: <why>") when the CRM or the store does not know it.
  std::optional<brivkit_models::DBSubscriber> getSubscriberFromWebhook(
      const SubscriptionData& data, std::string_view skipped,
      std::unique_ptr<KeyedMutex::Lock>& lock) const;
  // The event's SKUs from the table: 400 "unknown subscription SKU: %s" (logged "<event>: ..."),
  // with `check_ids` also "error creating object id from hex".
  Result<std::vector<SubscriptionPackages>> SkusOf(const SubscriptionData& data,
                                                   std::string_view event, bool check_ids) const;
  std::int64_t calculateDeviceCount(const std::vector<platform::ObjectId>& servers) const;
  Result<SubscriptionPackages> Packages(std::string_view sku) const;

  std::map<std::string, config::CrmInfo> crmConfigs_;
  std::string defaultInstance_;
  std::string default_url_;
  const interfaces::SubscriberHandlerRepository* subscriberRepo_;
  const interfaces::ProviderRepository* providerRepo_;
  const services::PaymentService* paymentService_;
  const interfaces::SubscriberCreator* subscriberCreator_ = nullptr;
  std::optional<config::KestovaService> kestovaService_;
  std::shared_ptr<const TokenVerifier> tokens_;
  Options options_;
  std::unique_ptr<platform::httpclient::Client> client_;
  mutable KeyedMutex subscriber_locks_;
  std::atomic<bool> stopping_{false};
};

}  // namespace crm
