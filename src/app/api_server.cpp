/*
 * Owns the life of one server cycle. Initialize fills the members in dependency order and stops at
 * the first failing step. Run starts the guide and event-loop threads, then blocks until Stop,
 * called from another thread, has shut the HTTP server down. The two hand over through the flags
 * under run_mu_ and run_cv_. DeInitialize joins the background threads before it drops the
 * handlers they use, and clears the flags last so that the next Initialize starts afresh.
 */
#include "src/app/api_server.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/quenkit/files.h"
#include "src/app/common/handler.h"
#include "src/app/log_formatter.h"
#include "src/app/routes.h"

namespace app {

namespace log = platform::log;
namespace http = platform::http;

// The device sync's reads over the store.
class APIserver::StoreDevices final : public DeviceSyncStore {
 public:
  // Keeps only a reference, so the database must outlive this object; DeInitialize drops
  // store_devices_ before it closes the database.
  explicit StoreDevices(const store::Collection& c) : c_(c) {}
  platform::Result<std::vector<brivkit_models::DBPackage>> ListPackages(
      interfaces::Deadline deadline) override {
    return c_.service_collection.List(store::Ctx(deadline));
  }
  platform::Result<std::vector<brivkit_models::DBSubscriber>> ListSubscribers(
      interfaces::Deadline deadline) override {
    return c_.subscriber_collection.List(store::Ctx(deadline));
  }
  platform::Result<std::vector<brivkit_models::DBSubscription>> FindSubscriptions(
      interfaces::Deadline deadline, const std::vector<platform::ObjectId>& ids) override {
    return c_.subscription_collection.FindByIDs(store::Ctx(deadline), ids);
  }

 private:
  const store::Collection& c_;
};

// HOME counts only when it is an absolute path: "/srv/tv" gives
// "/srv/tv/.lomvirad/runtime_folder", while an unset, empty or relative value falls through to the
// constant of folders.
std::string RuntimeFolderPath() {
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return quenkit::CleanPath(std::string(home) + "/.lomvirad/runtime_folder");
  }
  return std::string(folders::kRuntimeFolderPath);
}

APIserver::APIserver(std::string config_path) : APIserver(std::move(config_path), Options{}) {}

namespace {

// The device sync's view of a media-node client.
class NodeSync final : public DeviceSyncNode {
 public:
  // Takes ownership of the node client, which therefore lives exactly as long as the sync object
  // the factory returned.
  explicit NodeSync(std::unique_ptr<brivkit::ott::LomviraRequirement> node)
      : node_(std::move(node)) {}
  platform::Result<void> SyncDevices(const std::vector<std::string>& device_ids) override {
    return node_->SyncDevices(device_ids);
  }

 private:
  std::unique_ptr<brivkit::ott::LomviraRequirement> node_;
};

}  // namespace

APIserver::APIserver(std::string config_path, Options options)
    : config_path_(std::move(config_path)), options_(std::move(options)) {
  if (options_.runtime_folder.empty()) options_.runtime_folder = RuntimeFolderPath();
}

// Destroying a std::thread that is still joinable ends the process, so both threads are joined
// here even if DeInitialize never ran. Stop does not wait for Run to return, so Run must have
// returned before the destructor is called.
APIserver::~APIserver() {
  Stop();
  StopBackground();
}

void APIserver::InitLog() {
  auto path = quenkit::PreparePath(config_.settings.log_path);
  if (config_.settings.log_path.empty()) {
    // No log file asked for: the log stays on standard error.
  } else if (!path) {
    // A log file that cannot be prepared or opened is reported but does not fail the start; the
    // output simply stays where it was.
    log::Error("{}", path.error().message());
  } else if (auto file = quenkit::InitLogFile(*path, quenkit::kMaxLogFileSize); !file) {
    log::Error("{}", file.error().message());
  } else {
    log_file_ = *file;
    log::Default().SetOutput(log_file_);
  }
  auto level = log::ParseLevel(config_.settings.log_level);
  // A level that does not parse falls back to info.
  log::Default().SetLevel(level.value_or(log::Level::kInfo));
  log::Default().SetFormatter(ProjectFormat);
  log::Info("Running {}", VersionText());
}

platform::Result<void> APIserver::Initialize(config::Config config) {
  config_ = std::move(config);
  InitLog();
  config_.Validate();

  auto runtime = folders::InitRuntimeFolder(options_.runtime_folder);
  if (!runtime) {
    return platform::Fail(
        fmt::format("error initialize runtime folder: {}", runtime.error().message()));
  }
  runtime_folder_ = std::move(*runtime);
  share_folder_.emplace(config_.settings.share_folder);
  for (const std::string& line : share_folder_->MissingTemplates()) log::Warning("{}", line);

  auto version = database_.InitializeMongoDataBase(config_.db_path);
  if (!version) {
    return platform::Fail(fmt::format("error initialize database: {}", version.error().message()));
  }
  log::Info("Database connection has been opened, version: {}", *version);

  const std::string brand_path = runtime_folder_->GetBrandFilePath();
  {
    std::error_code ec;
    // The default file is written only when the path is known to be absent. If the check itself
    // fails, ec is set, nothing is created, and the load below decides whether the start goes on.
    if (!std::filesystem::exists(brand_path, ec) && !ec) {
      if (auto r = brand::MakeBrandConfigFile(brand_path); !r) {
        return platform::Fail(fmt::format("error opening/creating file: {}", r.error().message()));
      }
    }
  }

  brand_handler_ = std::make_unique<brand::Handler>(brand_path, this);
  auto brand = brand::LoadBrandConfig(brand_path);
  if (!brand) {
    return platform::Fail(fmt::format("error load brand config file: {}", brand.error().message()));
  }
  brand_services_ = services::BrandServices::New(
      *brand, database_.collection().broadcast_collection,
      {.payments = options_.payments, .brand_file = brand_handler_.get()});

  // The update callback looks program_info_ up through this when it is called, not when it is
  // built, so it must not run before the assignment is done. The loader is first run by the thread
  // that Run starts, well after that. It also receives the address of config_.program, so config_
  // must stay in place while it works.
  program_info_ = config::MakeInfoByType(
      &config_.program, runtime_folder_->GetEpgsPath(),
      [this](std::int64_t load) { program_info::LogEpgUpdated(load, program_info_->GetSize()); },
      program_info::LogEpgLinkError);
  log::Info("EPG will be updated every: {} seconds", config_.program.duration);

  viewer_ = std::make_unique<analytics::MemViewer>();
  auth_rate_limiter_ = std::make_unique<IpRateLimiter>(IpRateLimiter::kBurst, IpRateLimiter::kRate);
  common::SetStoreTimeout(config_.settings.StoreTimeout());
  {
    common::NodeClientSettings node_settings;
    node_settings.connect_timeout = config_.settings.NodeConnectTimeout();
    node_settings.total_timeout = config_.settings.NodeTimeout();
    node_settings.max_reply_bytes = config_.settings.NodeMaxReplyBytes();
    nodes_ = std::make_unique<common::BrivaneFactory>(node_settings);
  }

  // The families, each built and bound to its rows by its own step (wire.h).
  RouteDeps routes;
  // The steps share routes, and later ones rely on what earlier ones built, so the order matters:
  // WireCredits comes before WireClient because the player sign-up asks the credits. A failing
  // step returns its error at once and leaves the members built so far for DeInitialize or the
  // destructor.
  if (auto r = WireServer(routes); !r) return r;
  if (auto r = WirePublic(routes); !r) return r;
  if (auto r = WireCredits(); !r) return r;
  if (auto r = WireClient(routes, *brand); !r) return r;
  if (auto r = WireStats(routes); !r) return r;  // the partner's sign-up is the player's
  if (auto r = WirePanel(routes); !r) return r;
  if (auto r = WirePanelFeed(routes); !r) return r;
  if (auto r = WirePanelSubscribers(routes); !r) return r;
  if (auto r = WirePortal(routes); !r) return r;
  if (auto r = WireCommerce(routes); !r) return r;
  if (auto r = WireCrm(routes); !r) return r;
  if (auto r = WirePanelServers(routes); !r) return r;
  if (auto r = WirePanelAnalytics(routes); !r) return r;
  unregistered_rows_ = UnregisteredRows(routes.ops);
  auto server = ConfigServerRoutes(routes);
  if (!server) return platform::Fail(server.error());
  http_ = std::move(*server);

  loop_ = std::make_unique<quenkit::EventLoop>(options_.loop_clock);
  {
    // The getters read this state under the same mutex, possibly from other threads. Both values
    // are reset so that a new cycle does not show the figures of the last one.
    std::lock_guard lock(state_.mu);
    state_.balance = {};
    state_.stats = stats::MakeDefStats({{std::string(kProjectName)}, std::string(VersionText())});
  }
  store_devices_ = std::make_unique<StoreDevices>(database_.collection());
  PeriodicJobs::Deps deps;
  deps.state = &state_;
  deps.hardware_price_per_month = config_.settings.hardware_price_per_month;
  // The jobs borrow these handlers by raw pointer, and a handler that was not built is passed as
  // null. DeInitialize drops the handlers before jobs_, which works only because StopBackground
  // has by then joined the loop thread and the CRM sync.
  deps.panel = provider_ui_handler_.get();
  deps.stats = stats_handler_.get();
  deps.crm = crm_handler_.get();
  deps.store = store_devices_.get();
  deps.node_factory = options_.node_factory;
  if (!deps.node_factory) {
    // Captures nodes_ as a raw pointer, so jobs_, which holds this factory, has to be released
    // before nodes_.
    deps.node_factory = [nodes = nodes_.get()](const brivkit_models::DBPackage& p) {
      return std::make_unique<NodeSync>(nodes->NewBrivaneNodeWithDevice(
          p.host.url, p.host.login, p.host.password, p.local, std::nullopt, std::nullopt));
    };
  }
  deps.read_host = options_.read_host;
  deps.wall_clock = options_.wall_clock;
  jobs_ = std::make_unique<PeriodicJobs>(std::move(deps));
  return {};
}

APIserver::RunResult APIserver::Run() {
  // The lock is held from the stop check through the server start until the wait below releases
  // it. A concurrent Stop therefore either comes first, and Run returns at once, or blocks until
  // serving_ is set and then shuts the server down; it cannot slip in between.
  std::unique_lock lock(run_mu_);
  if (stop_requested_ || !http_) {
    run_ended_ = true;
    run_cv_.notify_all();
    return {};
  }
  program_thread_ = std::thread([p = program_info_.get()] { p->Run(); });
  jobs_->Start(*loop_);
  loop_thread_ = std::thread([l = loop_.get()] { l->Run(); });
  log::Info("Started http loop");
  RunResult result;
  if (auto r = http_->Start(); !r) {
    result.failed = true;
    result.error = r.error().message();
    // Only a failed start with TLS is fatal; a plain HTTP failure, such as a port in use, leaves
    // fatal false.
    if (http_->tls()) {
      result.fatal = true;
      log::Error("https protocol error: {}", result.error);
    } else {
      log::Error("http loop error: {}", result.error);
    }
  } else {
    // Said only once the address is bound: scripts/run waits for this line.
    log::Info("listening on {}", ListenAddress(config_.settings.host, http_->port()));
    serving_ = true;
    run_cv_.notify_all();
    // Stop also notifies when it merely sets stop_requested_, so the predicate waits for
    // shutdown_done_, which is set after the graceful shutdown.
    run_cv_.wait(lock, [&] { return shutdown_done_; });
    serving_ = false;
  }
  // Joining the background threads can take a while, and port, WaitServing and Stop need run_mu_
  // meanwhile. run_ended_ is set only after the joins.
  lock.unlock();
  log::Info("Finished http loop");
  StopBackground();
  lock.lock();
  run_ended_ = true;
  run_cv_.notify_all();
  return result;
}

// Can be called repeatedly, and Run and DeInitialize both do: a joined thread is no longer
// joinable, and members not yet built are skipped. The loop is joined before the CRM sync, and the
// sync is cancelled before it is waited for.
void APIserver::StopBackground() {
  if (program_info_ && program_thread_.joinable()) {
    program_info_->Stop();
    program_thread_.join();
  }
  if (loop_) loop_->Stop();
  if (loop_thread_.joinable()) loop_thread_.join();
  if (crm_handler_) crm_handler_->CancelSync();  // a long sync must not hold the stop
  if (jobs_) jobs_->JoinCrmSync();
}

void APIserver::Stop() {
  std::unique_lock lock(run_mu_);
  stop_requested_ = true;
  run_cv_.notify_all();
  if (!serving_ || shutdown_started_) return;
  shutdown_started_ = true;
  // The pointers are taken under the lock and used after it is released. They stay valid because
  // Run keeps waiting for shutdown_done_, and DeInitialize follows Run.
  auto* server = http_.get();
  auto* guide = program_info_.get();
  lock.unlock();
  guide->Stop();
  auto began = std::chrono::steady_clock::now();
  server->Shutdown(kShutdownGrace);
  // The elapsed time tells whether the grace ran out: with 5 seconds allowed, a shutdown of 1.2
  // seconds logs nothing and one of 5 seconds or more logs the error.
  if (std::chrono::steady_clock::now() - began >= kShutdownGrace) {
    log::Error("Server Shutdown Failed:{}", "context deadline exceeded");
  }
  lock.lock();
  shutdown_done_ = true;
  run_cv_.notify_all();
}

bool APIserver::WaitServing(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(run_mu_);
  // run_ended_ ends the wait early when the start failed or Stop came first, so false means either
  // a timeout or a Run that is not serving.
  run_cv_.wait_for(lock, timeout, [&] { return serving_ || run_ended_; });
  return serving_;
}

std::uint16_t APIserver::port() const {
  std::lock_guard lock(run_mu_);
  return http_ && serving_ ? http_->port() : 0;
}

platform::Result<void> APIserver::DeInitialize() {
  StopBackground();
  if (provider_ui_handler_) provider_ui_handler_->CloseAll();  // the panel sockets
  ClosePanelFeed();
  provider_ui_handler_.reset();
  servers_handler_.reset();
  brand_settings_.reset();
  analytics_.reset();
  segments_.reset();
  if (campaigns_) {
    // Running senders keep their own store and mailer references; the wait only bounds how
    // long a shutdown lets them finish before saying what is left.
    campaigns_->WaitSenders(panel::kSenderShutdownWait);
    campaigns_.reset();
  }
  panel_subscribers_.reset();  // before the credits and the webhook notifier it holds
  panel_devices_.reset();
  panel_grants_.reset();
  panel_playlists_.reset();
  playlist_upload_.reset();
  ClosePackagesHandler();
  package_prices_.reset();
  if (client_ws_) client_ws_->CloseAll();
  if (stats_handler_) {
    stats_handler_->CloseAll();
    stats_handler_.reset();
  }
  public_handler_.reset();
  tracking_handler_.reset();
  sso_content_.reset();
  content_.reset();
  lists_.reset();
  item_state_.reset();
  account_.reset();
  views_.reset();
  client_ws_route_.reset();
  portal_handler_.reset();
  shop_handler_.reset();  // both create through the sign-up; the sync was joined above
  crm_handler_.reset();
  signup_.reset();
  credits_.reset();
  unregistered_rows_.clear();
  if (auth_rate_limiter_) {
    auth_rate_limiter_->Stop();
    auth_rate_limiter_.reset();
  }
  jobs_.reset();
  store_devices_.reset();
  nodes_.reset();
  client_auth_.reset();
  // The server has shut down (Run waited for it); dropping it releases its threads.
  http_.reset();
  router_.reset();
  player_handler_.reset();
  client_ws_.reset();
  player_gate_.reset();
  commerce_.reset();
  // An error returns here, before the brand services, the log file and the flags are dealt with;
  // the caller treats it as fatal, so no further cycle follows.
  if (auto r = database_.DeInitializeMongoDataBase(); !r) {
    return platform::Fail(fmt::format("error deinitialize database: {}", r.error().message()));
  }
  log::Info("Database connection has been closed");
  if (brand_services_) {
    brand_services_->Stop();
    brand_services_.reset();
  }
  if (viewer_) {
    viewer_->Clear();
    viewer_.reset();
  }
  log::Info("Quiting {}", VersionText());
  if (log_file_) {
    // The logger lets go of the sink before it is closed, so no later line is written to a closed
    // file.
    log::Default().SetOutput(nullptr);
    log_file_->Close();
    log_file_.reset();
  }
  std::lock_guard lock(run_mu_);
  // Without this reset a stop_requested_ left from the last cycle would make the next Run return
  // at once.
  stop_requested_ = serving_ = run_ended_ = shutdown_started_ = shutdown_done_ = false;
  return {};
}

void APIserver::UpdateBrandServices(const brand::Brand& brand) {
  if (brand_services_) brand_services_->Update(brand);
}

// Returns a copy made under the lock, so the caller can use it while the state goes on changing.
stats::ServerStatistics APIserver::GetServerStats() const {
  std::lock_guard lock(state_.mu);
  return state_.stats;
}

quenkit::BalanceInfo APIserver::GetServerBalance() const {
  std::lock_guard lock(state_.mu);
  return state_.balance;
}

}  // namespace app
