#include "src/app/api_server.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/quenkit/files.h"
#include "src/app/adapters.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/account.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/item_state_routes.h"
#include "src/app/handler/clientui/lists.h"
#include "src/app/handler/clientui/playlists.h"
#include "src/app/handler/clientui/series_views.h"
#include "src/app/handler/clientui/trends.h"
#include "src/app/handler/clientui/views.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/log_formatter.h"
#include "src/app/routes.h"

namespace app {

namespace log = platform::log;
namespace http = platform::http;

// The device sync's reads over the store.
class APIserver::StoreDevices final : public DeviceSyncStore {
 public:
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

// The partner's content read through the player API.
class APIserver::SSOContent final : public interfaces::SSOContentProvider {
 public:
  explicit SSOContent(clientui::ContentServices services) : s_(services) {}
  platform::Result<platform::record::AnyJson> GetContentForSSO(
      platform::Deadline deadline, std::string_view email,
      const std::optional<std::string>& client_ip) const override {
    auto content =
        clientui::GetContentForSSO(s_, deadline, email, client_ip, quenkit::NewUTCTimestamp());
    if (!content) return platform::Fail(std::move(content.error()));
    return platform::record::AnyJson(std::move(*content));
  }

 private:
  clientui::ContentServices s_;
};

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

APIserver::~APIserver() {
  Stop();
  StopBackground();
}

void APIserver::InitLog() {
  auto path = quenkit::PreparePath(config_.settings.log_path);
  if (config_.settings.log_path.empty()) {
    // No log file asked for: the log stays on standard error.
  } else if (!path) {
    log::Error("{}", path.error().message());
  } else if (auto file = quenkit::InitLogFile(*path, quenkit::kMaxLogFileSize); !file) {
    log::Error("{}", file.error().message());
  } else {
    log_file_ = *file;
    log::Default().SetOutput(log_file_);
  }
  auto level = log::ParseLevel(config_.settings.log_level);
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
      *brand, database_.collection().broadcast_collection, {.brand_file = brand_handler_.get()});

  program_info_ = config::MakeInfoByType(
      &config_.program, runtime_folder_->GetEpgsPath(),
      [this](std::int64_t load) { program_info::LogEpgUpdated(load, program_info_->GetSize()); },
      program_info::LogEpgLinkError);
  log::Info("EPG will be updated every: {} seconds", config_.program.duration);

  viewer_ = std::make_unique<analytics::MemViewer>();
  auth_rate_limiter_ = std::make_unique<IpRateLimiter>(IpRateLimiter::kBurst, IpRateLimiter::kRate);
  if (config_.settings.jwt.subscriber_secret_key.empty()) {
    return platform::Fail(
        "failed to create client auth manager: client JWT secret key is required");
  }
  client_auth_ =
      std::make_unique<clientui::ClientAuthManager>(config_.settings.jwt.subscriber_secret_key);
  player_gate_ = std::make_unique<clientui::FacadeBrandGate>(*brand_services_);
  client_ws_ = std::make_unique<clientui::UpdatesManagerClientsWs>();
  player_handler_ = MakePlayerHandler(*brand);
  signup_brand_ = std::make_unique<clientui::FacadeSignupBrand>(*brand_services_);
  {
    clientui::SignupServices s;
    s.subscribers = &database_.collection().subscriber_collection;
    s.packages = &database_.collection().service_collection;
    s.brand_services = signup_brand_.get();
    s.brand = brand_handler_.get();
    s.templates = &*share_folder_;
    s.tokens = client_auth_.get();
    signup_ = std::make_unique<clientui::Signup>(std::move(s));
  }

  {
    common::NodeClientSettings node_settings;
    node_settings.connect_timeout = config_.settings.NodeConnectTimeout();
    node_settings.total_timeout = config_.settings.NodeTimeout();
    node_settings.max_reply_bytes = config_.settings.NodeMaxReplyBytes();
    nodes_ = std::make_unique<common::BrivaneFactory>(node_settings);
  }
  {
    const auto& c = database_.collection();
    sso_content_ = std::make_unique<SSOContent>(clientui::ContentServices{
        &c.service_collection, &c.subscription_collection, &c.subscriber_collection, nodes_.get()});
    statsapi::Handler::Deps sd;
    sd.stats = this;
    sd.sso_brand = brand_handler_.get();
    sd.subscribers = &c.subscriber_collection;
    sd.api_key = config_.settings.api_key;
    stats_handler_ = std::make_unique<statsapi::Handler>(std::move(sd));
    stats_handler_->SetSSOContentProvider(sso_content_.get());
    auto content = std::make_shared<clientui::ContentHttp>();
    content->services = {&c.service_collection, &c.subscription_collection,
                         &c.subscriber_collection, nodes_.get()};
    content->brand = brand_handler_.get();
    content->guide = program_info_.get();
    content_ = std::move(content);
    tracking_handler_ = std::make_unique<tracking::Handler>(c.broadcast_collection);
    public_::Handler::Deps pd;
    pd.brand = brand_handler_.get();
    pd.brand_services = brand_services_.get();
    pd.share_folder = &*share_folder_;
    pd.packages = &c.service_collection;
    pd.providers = &c.providers_collection;
    pd.program_info = program_info_.get();
    pd.refresh_token_time = config_.settings.exp_time;
    pd.index_link = config_.settings.index_link;
    public_handler_ = std::make_unique<public_::Handler>(std::move(pd));
  }

  auto server = ConfigServerRoutes();
  if (!server) return platform::Fail(server.error());
  http_ = std::move(*server);

  loop_ = std::make_unique<quenkit::EventLoop>(options_.loop_clock);
  {
    std::lock_guard lock(state_.mu);
    state_.balance = {};
    state_.stats = stats::MakeDefStats({{std::string(kProjectName)}, std::string(VersionText())});
  }
  store_devices_ = std::make_unique<StoreDevices>(database_.collection());
  PeriodicJobs::Deps deps;
  deps.state = &state_;
  deps.hardware_price_per_month = config_.settings.hardware_price_per_month;
  deps.panel = provider_ui_handler_.get();
  deps.stats = stats_handler_.get();
  deps.crm = crm_handler_.get();
  deps.store = store_devices_.get();
  deps.node_factory = options_.node_factory;
  if (!deps.node_factory) {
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
    run_cv_.wait(lock, [&] { return shutdown_done_; });
    serving_ = false;
  }
  lock.unlock();
  log::Info("Finished http loop");
  StopBackground();
  lock.lock();
  run_ended_ = true;
  run_cv_.notify_all();
  return result;
}

void APIserver::StopBackground() {
  if (program_info_ && program_thread_.joinable()) {
    program_info_->Stop();
    program_thread_.join();
  }
  if (loop_) loop_->Stop();
  if (loop_thread_.joinable()) loop_thread_.join();
  if (jobs_) jobs_->JoinCrmSync();
}

void APIserver::Stop() {
  std::unique_lock lock(run_mu_);
  stop_requested_ = true;
  run_cv_.notify_all();
  if (!serving_ || shutdown_started_) return;
  shutdown_started_ = true;
  auto* server = http_.get();
  auto* guide = program_info_.get();
  lock.unlock();
  guide->Stop();
  auto began = std::chrono::steady_clock::now();
  server->Shutdown(kShutdownGrace);
  if (std::chrono::steady_clock::now() - began >= kShutdownGrace) {
    log::Error("Server Shutdown Failed:{}", "context deadline exceeded");
  }
  lock.lock();
  shutdown_done_ = true;
  run_cv_.notify_all();
}

bool APIserver::WaitServing(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(run_mu_);
  run_cv_.wait_for(lock, timeout, [&] { return serving_ || run_ended_; });
  return serving_;
}

std::uint16_t APIserver::port() const {
  std::lock_guard lock(run_mu_);
  return http_ && serving_ ? http_->port() : 0;
}

platform::Result<void> APIserver::DeInitialize() {
  StopBackground();
  if (provider_ui_handler_) {
    provider_ui_handler_->ClosePackagesHandler();
    provider_ui_handler_->CloseAll();
    provider_ui_handler_.reset();
  }
  if (client_ws_) client_ws_->CloseAll();
  if (client_handler_) {
    client_handler_->CloseAll();
    client_handler_.reset();
  }
  if (stats_handler_) {
    stats_handler_->CloseAll();
    stats_handler_.reset();
  }
  public_handler_.reset();
  tracking_handler_.reset();
  sso_content_.reset();
  content_.reset();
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
    log::Default().SetOutput(nullptr);
    log_file_->Close();
    log_file_.reset();
  }
  std::lock_guard lock(run_mu_);
  stop_requested_ = serving_ = run_ended_ = shutdown_started_ = shutdown_done_ = false;
  return {};
}

std::unique_ptr<clientui::Handler> APIserver::MakePlayerHandler(const brand::Brand& brand) {
  auto h = std::make_unique<clientui::Handler>();
  h->clientAuth = client_auth_.get();
  h->brandService = player_gate_.get();
  h->refreshTokenExp = config_.settings.exp_time;
  h->subscriberRepo = &database_.collection().subscriber_collection;
  h->brandProvider = brand_handler_.get();
  h->httpClient = std::make_shared<platform::httpclient::Client>();
  // The device's live WebSocket, if any, records the activity.
  h->deviceCheckPoint = [ws = client_ws_.get()](const brivkit_models::DBDevice& d) {
    (void)ws->SetActiveTimeForOnlineUser(d.id.Hex());
  };
  // The first payment entry naming a social login enables it; at most one of the two.
  for (const auto& payment : brand.payments) {
    if (payment.telegram && !payment.telegram->bot_token.empty()) {
      h->SetTelegramBotToken(payment.telegram->bot_token);
      log::Info("Telegram auth enabled for client API");
      break;
    }
    if (payment.instagram && !payment.instagram->app_id.empty()) {
      h->SetInstagramCredentials(payment.instagram->app_id, payment.instagram->app_secret);
      log::Info("Instagram auth enabled for client API");
      break;
    }
  }
  return h;
}

void APIserver::AddPlayerLoginOps(const clientui::Handler& h, ClientOps& ops) {
  ops.Login = h.Login();
  ops.GetDevices = h.GetDevices();
  ops.AddDevice = h.AddDevice();
  ops.RefreshToken = h.RefreshToken();
  ops.AuthCredentials = h.AuthCredentials();
  ops.AuthCode = h.AuthCode();
  ops.AuthTelegram = h.AuthTelegram();
  ops.AuthInstagram = h.AuthInstagram();
  ops.DevicesAuth = h.DevicesAuth();
  ops.AddDeviceAuth = h.AddDeviceAuth();
  ops.DeviceLogin = h.DeviceLogin();
}

platform::Result<std::unique_ptr<http::Server>> APIserver::ConfigServerRoutes() {
  const auto& settings = config_.settings;
  auto base_url = NormalizePublicBaseURL(settings.public_base_url);
  if (!base_url) return platform::Fail(base_url.error());
  if (base_url->empty()) {
    log::Warning(
        "settings.public_base_url is not set: links in e-mails follow the request's Host header");
  } else {
    brand_services_->SetPublicBaseURL(*base_url);
  }
  if (settings.api_key.empty()) {
    log::Warning("settings.api_key is not set: the statistics and partner API are disabled");
  }

  RouteDeps deps;
  auto* brand = brand_services_.get();
  deps.guards.public_base_url =
      publicBaseURLMiddleware([brand](std::string url) { brand->SetPublicBaseURL(std::move(url)); },
                              {settings.preferred_url_scheme, *base_url});
  deps.guards.limiter = rateLimitMiddleware(*auth_rate_limiter_);
  deps.guards.credential_limiter = credentialRateLimitMiddleware(*auth_rate_limiter_);
  deps.guards.api_key = apiKeyMiddleware(settings.api_key);
  // The provider, portal, client and SSO guards come with their handlers.
  deps.mounts = {{share_folder_->GetAbsInstallPath(), share_folder_->GetInstallPath()},
                 {runtime_folder_->GetAbsStaticPath(), runtime_folder_->GetStaticPath()},
                 {runtime_folder_->GetAbsPlaylistPath(), runtime_folder_->GetPlaylistPath()}};
  deps.ops.server.crmProvisioningEntitlements = crmProvisioningEntitlements();
  // The catalogue rows, open and behind the client guard.
  clientui::FillContentOps(deps.ops.client, clientui::MakeContentHandlers(content_));
  const std::shared_ptr<const clientui::ContentServices> content_services(content_,
                                                                          &content_->services);
  clientui::FillListOps(deps.ops.client, clientui::MakeListHandlers(content_services));
  clientui::FillSeriesViewOps(deps.ops.client,
                              clientui::MakeSeriesViewHandlers(content_services, viewer_.get()));
  clientui::FillTrendOps(deps.ops.client,
                         clientui::MakeTrendHandlers(content_services, viewer_.get()));
  {
    // The subscriber's own state: favourite/recent/resume writes, account, views, playlists.
    const auto& c = database_.collection();
    clientui::ItemStateServices state;
    state.subscribers = &c.subscriber_collection;
    state.clear_watching_now = [ws = client_ws_.get()](std::string_view device) {
      auto cleared = ws->SetWatchingNowForOnlineUser(device, std::nullopt);
      return cleared ? platform::Ok() : platform::Result<void>(platform::Fail(cleared.error()));
    };
    clientui::FillItemStateOps(deps.ops.client, clientui::MakeItemStateHandlers(std::move(state)));
    clientui::AccountServices account;
    account.owners = &c.providers_collection;
    account.ad_unit = [brand]() { return brand->GetAdUnit(); };
    clientui::FillAccountOps(deps.ops.client, clientui::MakeAccountHandlers(std::move(account)));
    clientui::FillViewOps(deps.ops.client,
                          clientui::MakeViewHandlers({viewer_.get(), client_ws_.get()}));
    deps.ops.client.GetPlaylists = clientui::MakeGetPlaylistsHandler(&c.subscriber_collection);
  }
  MountStatsPublicTracking(deps);
  deps.guards.client =
      clientUIMiddleware([gate = player_gate_.get()](
                             const http::Request& r) { return gate->ServiceCanWorkForClient(r); },
                         *player_handler_);
  AddPlayerLoginOps(*player_handler_, deps.ops.client);
  deps.ops.client.ConfirmSignup = signup_->ConfirmSignupHandler();
  deps.ops.client.VerifyStatus = signup_->VerifyStatusHandler();
  {
    clientui::ClientWsDeps ws;
    ws.registry = client_ws_.get();
    ws.subscribers = &database_.collection().subscriber_collection;
    ws.authenticate = [h = player_handler_.get()](
                          http::Request& r) -> platform::Result<clientui::ClientIdentity> {
      auto found = h->currentSubscriberAndDeviceByRequestByQueryParams(r);
      if (!found) return platform::Fail(std::move(found.error()));
      return clientui::ClientIdentity{std::move(found->subscriber), std::move(found->device)};
    };
    deps.ops.client.ServeUpdatesWsClients = clientui::ServeUpdatesWsClients(std::move(ws));
  }

  router_ = std::make_shared<http::Router>();
  if (auto r = BuildRouteTable(deps, *router_); !r) return platform::Fail(r.error());
  auto router = router_;
  auto options = options_.http;
  options.max_body_bytes_for = router->BodyLimits();
  return NewHttpServer(
      settings.host, settings.cors,
      [router](http::Request& r, http::ResponseWriter& w) { router->Serve(r, w); },
      [this](const http::ConnInfo&, http::ConnState s) { CountConnectionState(state_, s); },
      HttpsFor(settings.preferred_url_scheme, settings.https), std::move(options));
}

void APIserver::MountStatsPublicTracking(RouteDeps& deps) {
  auto* pub = public_handler_.get();
  auto* track = tracking_handler_.get();
  auto* st = stats_handler_.get();
  auto json = [](auto* h, auto op) {
    return common::Adapt([h, op](http::Request& r) { return (h->*op)(r); });
  };
  auto& p = deps.ops.public_;
  p.Index = [pub](http::Request& r, http::ResponseWriter& w) { pub->Index(r, w); };
  p.Locale = json(pub, &public_::Handler::Locale);
  p.Info = json(pub, &public_::Handler::Info);
  p.GetStreamEPG = json(pub, &public_::Handler::GetStreamEPG);
  p.GetPackages = json(pub, &public_::Handler::GetPackages);
  p.GetStreamEPGForSSO = json(pub, &public_::Handler::GetStreamEPGForSSO);
  deps.ops.tracking.HandleTrackOpen = [track](http::Request& r, http::ResponseWriter& w) {
    track->HandleTrackOpen(r, w);
  };
  deps.ops.tracking.HandleTrackClick = [track](http::Request& r, http::ResponseWriter& w) {
    track->HandleTrackClick(r, w);
  };
  auto& s = deps.ops.stats;
  s.GetStats = json(st, &statsapi::Handler::GetStats);
  s.UpdatesWs = [st](http::Request& r, http::ResponseWriter& w) { st->UpdatesWs(r, w); };
  s.HandleSSOSignup = json(st, &statsapi::Handler::HandleSSOSignup);
  s.HandleSSOContent = json(st, &statsapi::Handler::HandleSSOContent);
  deps.ops.server.ssoGetSubscriberEarnData = json(st, &statsapi::Handler::SSOGetSubscriberEarnData);
  deps.guards.sso = ssoMiddleware(*st);
}

void APIserver::UpdateBrandServices(const brand::Brand& brand) {
  if (brand_services_) brand_services_->Update(brand);
}

stats::ServerStatistics APIserver::GetServerStats() const {
  std::lock_guard lock(state_.mu);
  return state_.stats;
}

quenkit::BalanceInfo APIserver::GetServerBalance() const {
  std::lock_guard lock(state_.mu);
  return state_.balance;
}

}  // namespace app
