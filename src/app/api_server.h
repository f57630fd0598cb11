// APIserver: everything a running server needs for one cycle of the daemon. Initialize builds
// it from a configuration, Run serves until Stop, DeInitialize releases it; the same object goes
// through any number of cycles, each rebuilt from scratch (a reload is a full tear-down).
//
// Failures that end the process are returned as errors carrying the fatal text; the daemon
// entry logs them and exits with status 1 (tests drive the lifecycle in process).
//
// Stop may come from another thread at any time: before Run (Run then returns at once), during
// Run (the loader stops, the HTTP server shuts down gracefully) or twice (the second does
// nothing). Run returns only after the graceful shutdown has finished, so DeInitialize never
// tears anything down under a running request.
//
// Initialize runs the steps of a cycle in order; the handlers of each family are built and bound
// to their route rows by that family's wiring step, one file each (wire.h). A handler that is not
// built leaves its routes and jobs out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/platform/base/result.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/log/log.h"
#include "lib/quenkit/event_loop.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/common/node.h"
#include "src/app/config/config.h"
#include "src/app/folders/folders.h"
#include "src/app/handler/brand/handler.h"
#include "src/app/handler/clientui/account.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/item_state_routes.h"
#include "src/app/handler/clientui/lists.h"
#include "src/app/handler/clientui/signup.h"
#include "src/app/handler/clientui/views.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/handler/commerce/family.h"
#include "src/app/handler/crm/handler.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/credits.h"
#include "src/app/handler/interfaces/server.h"
#include "src/app/handler/interfaces/sso.h"
#include "src/app/handler/panel/credits.h"
#include "src/app/handler/panel/handler.h"
#include "src/app/handler/panel/analytics/analytics.h"
#include "src/app/handler/panel/analytics/campaigns.h"
#include "src/app/handler/panel/analytics/segments.h"
#include "src/app/handler/panel/brand/settings.h"
#include "src/app/handler/panel/feed/feed.h"
#include "src/app/handler/panel/feed/online.h"
#include "src/app/handler/panel/servers/containers.h"
#include "src/app/handler/panel/servers/servers.h"
#include "src/app/handler/panel/subscribers/devices.h"
#include "src/app/handler/panel/subscribers/grants.h"
#include "src/app/handler/panel/subscribers/playlists.h"
#include "src/app/handler/panel/subscribers/subscribers.h"
#include "src/app/handler/portal/handler.h"
#include "src/app/handler/public/public.h"
#include "src/app/handler/stats/handler.h"
#include "src/app/handler/tracking/tracking.h"
#include "src/app/handler/webshop/handler.h"
#include "src/app/http_server.h"
#include "src/app/jobs.h"
#include "src/app/program_info/program_info.h"
#include "src/app/rate_limiter.h"
#include "src/app/services/brand_services.h"
#include "src/app/stats/stats.h"
#include "src/app/store/database.h"

namespace app {

struct RouteDeps;

inline constexpr std::chrono::seconds kShutdownGrace{5};
inline constexpr std::string_view kRuntimeBase = "~/.lomvirad";

// "runtime_folder" in ".lomvirad" of the home folder: $HOME when set (so a test or a local run
// can move it), else the running user's home from the password database.
std::string RuntimeFolderPath();

class APIserver final : public interfaces::ServiceUpdater, public interfaces::ServerInfoProvider {
 public:
  struct Options {
    // Default: RuntimeFolderPath().
    std::string runtime_folder;
    platform::http::ServerOptions http = DefaultServerOptions();
    // The media-node client of the device sync; default: the real client with the node
    // settings of the cycle's configuration.
    NodeFactory node_factory;
    // Injected for tests; defaults are the real ones.
    std::shared_ptr<quenkit::LoopClock> loop_clock;
    std::function<stats::Readings()> read_host;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // The outside login peers of the player apps (tests point them at local fakes).
    clientui::SocialSettings social;
    // Stands in for the panel's device-credit checker in the player sign-up; none: the panel's.
    const interfaces::CreditChecker* credit_checker = nullptr;
    // The Docker Engine's socket of the local media nodes; empty: the standard one.
    std::string docker_socket;
    // Where the brand's payment clients call (tests point them at the loopback fakes).
    payment::ProviderOptions payments;
    // Deadlines and bounds of the CRM link and the shop's product read (tests shorten them).
    crm::Options crm;
    webshop::Options shop;
  };

  // How Run ended.
  struct RunResult {
    bool failed = false;  // serving failed (not by Stop); the next cycle follows a pause
    bool fatal = false;   // the process must end with status 1 (TLS could not be served)
    std::string error;
  };

  explicit APIserver(std::string config_path);
  APIserver(std::string config_path, Options options);
  ~APIserver() override;
  APIserver(const APIserver&) = delete;
  APIserver& operator=(const APIserver&) = delete;

  // An error is fatal: its message is the text to log.
  platform::Result<void> Initialize(config::Config config);
  RunResult Run();
  void Stop();
  // An error is fatal ("error deinitialize database: %v").
  platform::Result<void> DeInitialize();

  void UpdateBrandServices(const brand::Brand& brand) override;
  stats::ServerStatistics GetServerStats() const override;
  quenkit::BalanceInfo GetServerBalance() const override;

  const std::string& config_path() const { return config_path_; }
  const config::Config& config() const { return config_; }
  // The bound port while serving (tests listen on port 0).
  std::uint16_t port() const;
  // Waits until Run serves or ended; true when it serves.
  bool WaitServing(std::chrono::steady_clock::duration timeout);
  PeriodicJobs* jobs() { return jobs_.get(); }

  // Everything the route table (routes.cpp) mounts from.
  brand::Handler* brand_handler() { return brand_handler_.get(); }
  services::BrandServices* brand_services() { return brand_services_.get(); }
  program_info::ProgramInfo* program_info() { return program_info_.get(); }
  analytics::MemViewer* viewer() { return viewer_.get(); }
  IpRateLimiter* auth_rate_limiter() { return auth_rate_limiter_.get(); }
  const clientui::ClientAuthManager* client_auth() const { return client_auth_.get(); }
  const store::MongoDataBase& database() const { return database_; }
  // The route rows left unregistered by this cycle's wiring ("METHOD path"; routes.h).
  const std::vector<std::string>& unregistered_rows() const { return unregistered_rows_; }
  // For the handlers that create, edit or delete subscribers; null before Initialize.
  interfaces::SubscriberWebhookNotifier* webhook_notifier() { return stats_handler_.get(); }
  const panel::PackagesHandler* packages_handler() const { return packages_handler_.get(); }
  const folders::RuntimeFolder* runtime_folder() const {
    return runtime_folder_ ? &*runtime_folder_ : nullptr;
  }
  const folders::ShareFolder* share_folder() const {
    return share_folder_ ? &*share_folder_ : nullptr;
  }

 private:
  class StoreDevices;

  void InitLog();
  // The wiring steps, in the order Initialize runs them, each family's in its own file.
  // wire_server.cpp: the router-wide step, the limiter and API-key guards, the static mounts.
  platform::Result<void> WireServer(RouteDeps& deps);
  // wire_public.cpp: the open rows (index, locale, info, guides, packages) and e-mail tracking.
  platform::Result<void> WirePublic(RouteDeps& deps);
  // wire_stats.cpp: the statistics API, the SSO partner rows and their guard.
  platform::Result<void> WireStats(RouteDeps& deps);
  // wire_panel.cpp: the device-credit accounting (asked by the player sign-up), then the panel.
  platform::Result<void> WireCredits();
  platform::Result<void> WirePanel(RouteDeps& deps);
  // wire_panel_feed.cpp: the panel WebSocket and its feed, the online devices and commands.
  platform::Result<void> WirePanelFeed(RouteDeps& deps);
  // Unhooks the feed from the player registry and drops it (the panel handler's CloseAll has
  // closed its sockets; any left are dropped with it).
  void ClosePanelFeed();
  // wire_panel_subscribers.cpp: the subscriber rows of the panel (accounts, devices, grants,
  // playlists), bound behind the panel guard.
  platform::Result<void> WirePanelSubscribers(RouteDeps& deps);
  // wire_portal.cpp: the subscribers' portal and its guard.
  platform::Result<void> WirePortal(RouteDeps& deps);
  // wire_client.cpp: the player apps (logins and guard, catalogue, lists, state, WebSocket).
  platform::Result<void> WireClient(RouteDeps& deps, const brand::Brand& brand);
  // wire_commerce.cpp: the payment webhooks and checkout pages, the shop route's 503 until
  // WireCrm binds the shop, the CRM's entitlement acknowledgement.
  platform::Result<void> WireCommerce(RouteDeps& deps);
  // wire_crm.cpp: the CRM link (events, device API, the player login's CRM, the expiry sync)
  // and the shop's order webhook.
  platform::Result<void> WireCrm(RouteDeps& deps);
  // wire_panel_servers.cpp: the local-node container manager, the package rows and the brand
  // settings rows (bound when the panel guard is in deps.guards.provider).
  platform::Result<void> WirePanelServers(RouteDeps& deps);
  // wire_panel_analytics.cpp: the usage analytics with the midnight snapshot, the segments and
  // the e-mail campaigns (bound when the panel guard is in deps.guards.provider).
  platform::Result<void> WirePanelAnalytics(RouteDeps& deps);
  // The panel's audit check point of a read or change, for the families behind the panel guard
  // (none before WirePanel).
  panel::CheckPoint AuditCheckPoint() const;
  // Stops the local nodes and releases the Engine client (DeInitialize).
  void ClosePackagesHandler();
  // configServerRoutes (wire_server.cpp): the router of the bound rows, served by a new HTTP
  // server.
  platform::Result<std::unique_ptr<platform::http::Server>> ConfigServerRoutes(
      const RouteDeps& deps);
  void StopBackground();

  const std::string config_path_;
  Options options_;
  config::Config config_;
  std::shared_ptr<platform::log::FileSink> log_file_;
  std::shared_ptr<platform::http::Router> router_;
  std::unique_ptr<platform::http::Server> http_;
  store::MongoDataBase database_;
  std::unique_ptr<program_info::ProgramInfo> program_info_;
  std::unique_ptr<brand::Handler> brand_handler_;
  // The partner's content read through the player API; before the statistics handler using it.
  std::unique_ptr<interfaces::SSOContentProvider> sso_content_;
  std::unique_ptr<statsapi::Handler> stats_handler_;
  std::unique_ptr<public_::Handler> public_handler_;
  std::unique_ptr<tracking::Handler> tracking_handler_;
  // The CRM link (wire_crm.cpp); the jobs run its expiry sync.
  std::unique_ptr<crm::Handler> crm_handler_;
  // The shop's order webhook; none without woocommerce_info.
  std::unique_ptr<webshop::Handler> shop_handler_;
  std::unique_ptr<panel::Credits> credits_;  // before the handlers that ask it
  std::unique_ptr<panel::Handler> provider_ui_handler_;
  // The live feed: shared with the player registry's panel hook, which a session ending during
  // the tear-down may still be calling.
  std::shared_ptr<panel::Feed> panel_feed_;
  std::unique_ptr<panel::OnlineUsers> online_users_;
  std::unique_ptr<services::BrandServices> brand_services_;
  std::unique_ptr<analytics::MemViewer> viewer_;
  std::unique_ptr<IpRateLimiter> auth_rate_limiter_;
  std::unique_ptr<clientui::ClientAuthManager> client_auth_;  // for the player-app handler
  std::unique_ptr<clientui::FacadeBrand> player_gate_;  // the logins' gate, the sign-up's brand
  std::unique_ptr<clientui::Handler> player_handler_;  // guard and logins of the player apps
  std::unique_ptr<clientui::UpdatesManagerClientsWs> client_ws_;  // the apps' open WebSockets
  std::unique_ptr<clientui::ClientWs> client_ws_route_;
  std::unique_ptr<clientui::Content> content_;  // the catalogue routes
  std::unique_ptr<clientui::Lists> lists_;
  std::unique_ptr<clientui::ItemState> item_state_;
  std::unique_ptr<clientui::Account> account_;
  std::unique_ptr<clientui::Views> views_;
  // The sign-up, its confirmation and poll, and the first social logins' account.
  std::unique_ptr<clientui::Signup> signup_;
  std::unique_ptr<portal::Handler> portal_handler_;  // after signup_, whose creator it calls
  // The payment webhooks and checkout pages; MMG's success callback grants through the webhooks.
  std::unique_ptr<commerce::Commerce> commerce_;
  std::vector<std::string> unregistered_rows_;
  std::unique_ptr<quenkit::EventLoop> loop_;
  ServerState state_;  // serverStatsMutex, serverStats, serverBalance
  std::optional<folders::RuntimeFolder> runtime_folder_;
  std::optional<folders::ShareFolder> share_folder_;
  std::unique_ptr<StoreDevices> store_devices_;
  std::unique_ptr<common::BrivaneFactory> nodes_;
  std::unique_ptr<panel::PackagesHandler> packages_handler_;  // none: Docker not available
  std::unique_ptr<panel::PackagePrices> package_prices_;
  std::unique_ptr<panel::Servers> servers_handler_;
  std::unique_ptr<panel::BrandSettings> brand_settings_;
  std::unique_ptr<panel::Subscribers> panel_subscribers_;
  std::unique_ptr<panel::Devices> panel_devices_;
  std::unique_ptr<panel::Grants> panel_grants_;
  // The playlist upload of the panel's route; the portal's upload route binds the same object.
  std::unique_ptr<panel::PlaylistUpload> playlist_upload_;
  std::unique_ptr<panel::Playlists> panel_playlists_;
  std::unique_ptr<panel::Analytics> analytics_;
  std::unique_ptr<panel::Segments> segments_;
  std::unique_ptr<panel::Campaigns> campaigns_;
  std::unique_ptr<PeriodicJobs> jobs_;

  // Run/Stop hand-over.
  mutable std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool stop_requested_ = false;
  bool serving_ = false;
  bool run_ended_ = false;
  bool shutdown_started_ = false;
  bool shutdown_done_ = false;
  std::thread program_thread_;
  std::thread loop_thread_;
};

}  // namespace app
