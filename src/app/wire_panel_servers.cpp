// The panel's media servers: the local-node container manager (built at every start and
// reload, closed at tear-down) and the package rows; and the panel's brand settings and uploads. The rows lie behind the panel guard: they
// are bound once the panel core has put it into deps.guards.provider (WirePanelServers runs
// after the panel's own step); until then the container manager is still built and the local
// nodes are started and stopped with the cycle.
#include <fmt/format.h>

#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/wire.h"

namespace app {

namespace log = platform::log;
namespace http = platform::http;
using common::Bind;

namespace {

constexpr auto kContainersDeadline = std::chrono::seconds(30);

class BrandPrices final : public panel::PackagePrices {
 public:
  explicit BrandPrices(const services::BrandServices& s) : s_(s) {}
  platform::Result<std::vector<brivkit_models::DBPriceEntry>> GenNewPackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit::front::PriceEntry> prices) const override {
    return s_.GenNewPackageIDs(name, description, prices);
  }
  platform::Result<std::vector<brivkit_models::DBPriceEntry>> UpdateOrCreatePackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit_models::DBPriceEntry> current,
      std::span<const brivkit::front::PriceEntry> prices) const override {
    return s_.UpdateOrCreatePackageIDs(name, description, current, prices);
  }
  std::optional<std::string> GetViewHost() const override { return s_.GetViewHost(); }

 private:
  const services::BrandServices& s_;
};

}  // namespace

platform::Result<void> APIserver::WirePanelServers(RouteDeps& deps) {
  const auto& c = database_.collection();
  const auto& settings = config_.settings;
  {
    panel::ContainerSettings cs;
    cs.docker.socket_path = options_.docker_socket.empty() ? std::string(docker::kDefaultSocketPath)
                                                           : options_.docker_socket;
    cs.docker.required_image_digest = settings.node_image_digest;
    cs.content_auth_secret = settings.content_auth_secret;
    cs.runtime_folder_path = runtime_folder_->Path;
    cs.https = settings.https;
    auto ids = panel::LocalContainerIDs(c.service_collection,
                                        platform::Deadline::After(kContainersDeadline));
    auto made = panel::PackagesHandler::New(docker::Context::WithTimeout(kContainersDeadline), ids,
                                            &*runtime_folder_, std::move(cs));
    if (!made) {
      log::Warning("Docker not available, package management will be disabled: {}",
                   made.error().message());
    } else {
      packages_handler_ = std::move(*made);
    }
  }
  package_prices_ = std::make_unique<BrandPrices>(*brand_services_);
  panel::Servers::Deps d;
  d.packages = &c.service_collection;
  d.subscribers = &c.subscriber_collection;
  d.subscriptions = &c.subscription_collection;
  d.prices = package_prices_.get();
  d.nodes = nodes_.get();
  d.containers = packages_handler_.get();
  d.free_ports = settings.free_port;
  d.https = settings.https.has_value();
  // The panel feed's server events, the package as the list shows it (node password masked).
  // The feed is shared: the tear-down drops it before these routes.
  if (panel_feed_) {
    d.broadcast = [feed = panel_feed_](std::string_view type,
                                       const brivkit_models::front::PackageFront& p) {
      auto json = platform::record::ToJson(p);
      if (!json) {
        log::Error("internal error: {}", json.error().message());
        return;
      }
      feed->BroadcastServerEvent(type, *json);
    };
  }
  panel::CheckPoint checkpoint = AuditCheckPoint();
  d.checkpoint = checkpoint;
  auto built = common::New<panel::Servers>(std::move(d));
  if (!built) return platform::Fail(std::move(built.error()));
  servers_handler_ = std::move(*built);
  panel::BrandSettings::Deps b;
  b.brand = brand_handler_.get();
  b.editor = brand_handler_.get();
  b.payments = brand_services_.get();
  b.folder = &*runtime_folder_;
  b.checkpoint = checkpoint;
  auto brand_settings = common::New<panel::BrandSettings>(std::move(b));
  if (!brand_settings) return platform::Fail(std::move(brand_settings.error()));
  brand_settings_ = std::move(*brand_settings);
  if (deps.guards.provider) {
    BindRows(*servers_handler_, deps.ops);
    BindRows(*brand_settings_, deps.ops);
  }
  return {};
}

panel::CheckPoint APIserver::AuditCheckPoint() const {
  // Every change an operator makes is an audit check point; a failure to record one is logged
  // and never fails the request.
  if (!provider_ui_handler_) return {};
  return [h = provider_ui_handler_.get()](const http::Request& r,
                                          const brivkit_models::DBProvider& caller) {
    if (auto cp = h->CreateCheckPointTab(r, caller); !cp) {
      log::Error("failed to create checkpoint: {}", cp.error().message());
    }
  };
}

void APIserver::ClosePackagesHandler() {
  if (!packages_handler_) {
    log::Warning("Closing packages handler, packagesHandler is nil");
    return;
  }
  auto ids = panel::LocalContainerIDs(database_.collection().service_collection,
                                      platform::Deadline::After(kContainersDeadline));
  log::Info("Closing packages handler, containerIDs: [{}]", fmt::join(ids, " "));
  packages_handler_->Close(docker::Context::WithTimeout(kContainersDeadline), ids);
  packages_handler_.reset();
}

void BindRows(const panel::Servers& h, Operations& ops) {
  using H = panel::Servers;
  auto& p = ops.panel;
  p.ServersList = Bind(h, &H::ServersList, &H::ProviderMissing);
  p.PackageVersions = Bind(h, &H::PackageVersions, &H::ProviderMissing);
  p.AddServer = Bind(h, &H::AddServer, &H::ProviderMissing);
  p.EditServer = Bind(h, &H::EditServer, &H::ProviderMissing);
  p.DeleteServer = Bind(h, &H::DeleteServer, &H::ProviderMissing);
  p.ServerVersion = Bind(h, &H::ServerVersion, &H::ProviderMissing);
}

void BindRows(const panel::BrandSettings& h, Operations& ops) {
  using H = panel::BrandSettings;
  auto& p = ops.panel;
  p.GetSettings = Bind(h, &H::GetSettings, &H::ProviderMissing);
  p.EditSettings = Bind(h, &H::EditSettings, &H::ProviderMissing);
  p.UploadLogo = Bind(h, &H::UploadLogo, &H::ProviderMissing);
  p.UploadBackgroundImage = Bind(h, &H::UploadBackgroundImage, &H::ProviderMissing);
}

}  // namespace app
