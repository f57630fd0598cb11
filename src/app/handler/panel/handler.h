// The provider panel: the guard of "/panel_pro/api/provider", provider accounts and sign-in,
// the server's own figures (statistics, balance, free credits), the audit check points, and
// the public package statistics. Built once per server cycle from a checked Deps.
//
// Answers follow the panel's forms: 200 with {"data": ...} on success; a refusal is an
// ErrorJson with the code and detail each operation lists. Every operation behind the guard is
// bound with the guard's record (interfaces::ProviderInContext); a request that reaches one
// without it is answered 500 -5001 "Internal server error" after logging "internal error:
// provider not in context".
//
// E-mail addresses of providers are written lower-cased and lower-cased before every lookup
// (quenkit::NormalizeEmail), the token's included.
//
// Concurrency: the handler is read-only after construction except for two mutexes. The first
// sign-up's count and create run under one, so two concurrent sign-ups on an empty installation
// cannot both make an admin; every credit check and the writes that follow it run under the
// credit accounting's lock (Credits::Lock), so concurrent additions cannot overspend a budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/brivkit/ott/ott.h"
#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/provider.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/location/location.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/handler/interfaces/server.h"
#include "src/app/handler/panel/auth.h"
#include "src/app/handler/panel/credits.h"

namespace panel {

using brivkit_models::DBProvider;
using interfaces::ProviderInContext;

// What one online player device watches (package id and item id as the player sent them).
struct Watching {
  std::string pid;
  std::string sid;
};

// Check points kept per provider after each recorded request (the newest 500 plus the new one).
inline constexpr std::size_t kKeptCheckPoints = 500;

// The provider a query token names, and when that token expires (the panel WebSocket).
struct ProviderToken {
  DBProvider provider;
  std::chrono::system_clock::time_point expires;
};

class Handler final : public interfaces::ProviderAuthenticator, public interfaces::PanelServerRole {
 public:
  struct Deps {
    const interfaces::ProviderRepository* providers = nullptr;
    const interfaces::ProviderCreditRepository* provider_counts = nullptr;
    const interfaces::PackageRepository* packages = nullptr;
    const Credits* credits = nullptr;
    const interfaces::ServerInfoProvider* server_info = nullptr;
    std::string signing_key;                      // settings.jwt.provider_secret_key
    std::chrono::seconds token_lifetime{86'400};  // settings.provider_exp_time
    // What the online player devices watch (the client registry). Unset: nobody.
    std::function<std::vector<Watching>()> watching;
    // The catalogue counters of a package's node for the caller's address. Unset: left out.
    std::function<platform::Result<brivkit::ott::DBStats>(const brivkit_models::DBPackage&,
                                                          std::optional<std::string> client_ip)>
        node_stats;
    // The brand's geolocation of a client address. Unset or failing: the unknown place.
    std::function<platform::Result<quenkit::location::LocationInfo>(std::string_view ip)> locate;
    // The day's usage snapshot (DumpHistory of the panel's analytics). Unset: always an error.
    std::function<platform::Result<std::int64_t>(interfaces::Deadline, const quenkit::HttpMachine&)>
        snapshot;
    ProvAuthManager::Clock clock;            // tokens and check points; unset: the system clock
    std::size_t max_body_bytes = 64 * 1024;  // larger bodies are refused before decoding
    // The live feed (the panel WebSocket registry, built after this handler): where the
    // statistics broadcasts and the closing at tear-down go. Unset: nowhere.
    std::function<void(const quenkit::HttpMachine&)> broadcast_statistic;
    std::function<void()> close_feed;
  };
  // providers, provider_counts, packages, credits, server_info and a non-empty signing_key are
  // required.
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps d);

  // ---- the guard (interfaces::ProviderAuthenticator)
  platform::Result<DBProvider> authenticateProvider(
      const platform::http::Request& request) const override;
  // The same with the token of the query parameter "token" (the panel WebSocket).
  platform::Result<DBProvider> authenticateProviderByQueryParams(
      const platform::http::Request& request) const;
  // The same with the token's expiry.
  platform::Result<ProviderToken> authenticateProviderByQueryParamsUntil(
      const platform::http::Request& request) const;
  platform::Result<std::string> NewJWT(std::string_view email) const { return auth_.NewJWT(email); }

  // ---- accounts and sign-in (no guard)
  platform::Result<common::Ok> Login(platform::http::Request& r) const;
  platform::Result<common::Ok> AddFirstProvider(platform::http::Request& r) const;
  // ---- behind the guard
  platform::Result<common::Ok> Profile(platform::http::Request& r,
                                       const ProviderInContext& me) const;
  platform::Result<common::Ok> Logout(platform::http::Request& r,
                                      const ProviderInContext& me) const;
  platform::Result<common::Ok> AddProvider(platform::http::Request& r,
                                           const ProviderInContext& me) const;
  platform::Result<common::Ok> EditProvider(platform::http::Request& r,
                                            const ProviderInContext& me) const;
  platform::Result<common::Ok> DeleteProvider(platform::http::Request& r,
                                              const ProviderInContext& me) const;
  platform::Result<common::Ok> GetStats(platform::http::Request& r,
                                        const ProviderInContext& me) const;
  platform::Result<common::Ok> GetBalance(platform::http::Request& r,
                                          const ProviderInContext& me) const;
  platform::Result<common::Ok> GetLimits(platform::http::Request& r,
                                         const ProviderInContext& me) const;
  platform::Result<common::Ok> GetCheckPoints(platform::http::Request& r,
                                              const ProviderInContext& me) const;
  // Admins: every provider; super resellers: their own providers. Each with its owner's e-mail
  // and the credits it has left.
  platform::Result<common::Ok> ProvidersList(platform::http::Request& r,
                                             const ProviderInContext& me) const;
  // ---- public
  platform::Result<common::Ok> HandlePackageStats(platform::http::Request& r) const;

  // Records the request as a check point of `me` and trims the oldest beyond 500. Errors are
  // the caller's to log ("failed to create checkpoint: %v"); they never fail the request.
  platform::Result<void> CreateCheckPointTab(const platform::http::Request& r,
                                             const DBProvider& me) const;

  // ---- interfaces::PanelServerRole
  platform::Result<interfaces::AllocatedDevices> GetTotalAllocatedDevices(
      interfaces::Deadline deadline) override;
  // Deps::snapshot, or the error the job logs when there is none.
  platform::Result<std::int64_t> DumpHistory(interfaces::Deadline deadline,
                                             const quenkit::HttpMachine& sample) override;
  // Forwarded to the live feed (Deps::broadcast_statistic, Deps::close_feed).
  void BroadcastServiceStatistic(const quenkit::HttpMachine& sample) override;
  void CloseAll() override;

 private:
  platform::Result<ProviderToken> Authenticate(std::string_view token) const;
  // The `Provider` form of a record with its owner's e-mail looked up (a failure: none).
  brivkit_models::front::Provider Front(const DBProvider& p, std::uint64_t credits_remaining) const;
  // The provider as stored now (a credit check reads the payer's lists afresh under the lock);
  // none after logging "database error: ..." when it cannot be read.
  std::optional<DBProvider> Fresh(platform::Deadline ctx, const DBProvider& p) const;
  void RecordCheckPoint(const platform::http::Request& r, const DBProvider& me) const;

  Deps d_;
  ProvAuthManager auth_;
  mutable std::mutex first_signup_mu_;
};

// The answer of a guarded operation reached without the guard's record.
platform::Error ProviderNotInContext();

}  // namespace panel
