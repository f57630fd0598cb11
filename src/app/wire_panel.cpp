// The provider panel: the device-credit accounting (before the player apps, whose sign-up asks
// it), then the panel handler with its guard, its sign-in rows and the public package
// statistics.
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/guards.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

platform::Result<void> APIserver::WireCredits() {
  const auto& jwt = config_.settings.jwt;
  if (jwt.provider_secret_key.empty()) {
    return platform::Fail(
        "failed to create provider auth manager: provider JWT secret key is required");
  }
  // With one key for both, a player token of a subscriber whose e-mail is an operator's would
  // pass the panel guard.
  if (jwt.provider_secret_key == jwt.subscriber_secret_key) {
    return platform::Fail(
        "failed to create provider auth manager: settings.jwt.provider_secret_key must differ "
        "from settings.jwt.subscriber_secret_key");
  }
  const auto& c = database_.collection();
  auto built = common::New<panel::Credits>({&c.subscriber_collection, &c.providers_collection});
  if (!built) return platform::Fail(std::move(built.error()));
  credits_ = std::move(*built);
  return {};
}

platform::Result<void> APIserver::WirePanel(RouteDeps& deps) {
  const auto& c = database_.collection();
  panel::Handler::Deps d;
  d.providers = &c.providers_collection;
  d.provider_counts = &c.providers_collection;
  d.packages = &c.service_collection;
  d.credits = credits_.get();
  d.server_info = this;
  d.signing_key = config_.settings.jwt.provider_secret_key;
  d.token_lifetime = config_.settings.ProviderExpTime();
  d.watching = [ws = client_ws_.get()] {
    std::vector<panel::Watching> out;
    for (const auto& user : ws->GetOnlineUsers()) {
      if (user.watching_now) out.push_back({user.watching_now->pid, user.watching_now->sid});
    }
    return out;
  };
  d.node_stats = [nodes = nodes_.get()](const brivkit_models::DBPackage& p,
                                        std::optional<std::string> ip) {
    return nodes
        ->NewBrivaneNodeWithDevice(p.host.url, p.host.login, p.host.password, p.local,
                                   std::move(ip), std::nullopt)
        ->GetDBStats();
  };
  d.locate = [brand = brand_services_.get()](std::string_view ip) {
    return brand->GetLocationInfoByIP(ip);
  };
  // The live feed is built next (WirePanelFeed) and lives as long as this handler.
  d.broadcast_statistic = [this](const quenkit::HttpMachine& sample) {
    if (panel_feed_) panel_feed_->BroadcastServiceStatistic(sample);
  };
  d.close_feed = [this] {
    if (panel_feed_) panel_feed_->CloseAll();
  };
  // The analytics are built after the panel (they record the panel's check points).
  d.snapshot = [this](interfaces::Deadline deadline,
                      const quenkit::HttpMachine& sample) -> platform::Result<std::int64_t> {
    if (!analytics_) return platform::Fail("usage snapshots are not available");
    return analytics_->DumpHistory(deadline, sample);
  };
  auto built = common::New<panel::Handler>(std::move(d));
  if (!built) return platform::Fail(std::move(built.error()));
  provider_ui_handler_ = std::move(*built);
  BindRows(*provider_ui_handler_, deps.ops);
  deps.guards.provider = ProviderAuthMiddleware(*provider_ui_handler_);
  return {};
}

void BindRows(const panel::Handler& h, Operations& ops) {
  using H = panel::Handler;
  auto& p = ops.panel;
  p.Login = Bind(h, &H::Login);
  p.AddFirstProvider = Bind(h, &H::AddFirstProvider);
  p.HandlePackageStats = Bind(h, &H::HandlePackageStats);
  auto guarded = [&](auto op) { return Bind(h, op, panel::ProviderNotInContext); };
  p.Profile = guarded(&H::Profile);
  p.Logout = guarded(&H::Logout);
  p.AddProvider = guarded(&H::AddProvider);
  p.EditProvider = guarded(&H::EditProvider);
  p.DeleteProvider = guarded(&H::DeleteProvider);
  p.GetStats = guarded(&H::GetStats);
  p.GetBalance = guarded(&H::GetBalance);
  p.GetLimits = guarded(&H::GetLimits);
  p.GetCheckPoints = guarded(&H::GetCheckPoints);
  p.ProvidersList = guarded(&H::ProvidersList);
}

}  // namespace app
