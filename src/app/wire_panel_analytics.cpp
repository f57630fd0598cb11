// The panel's usage analytics: the snapshot and views rows and the midnight job's snapshot
// (the panel handler's DumpHistory forwards here). The rows lie behind the panel guard; they
// are bound once the panel core has put it into deps.guards.provider.
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

platform::Result<void> APIserver::WirePanelAnalytics(RouteDeps& deps) {
  const auto& c = database_.collection();
  panel::Analytics::Deps a;
  a.subscribers = &c.subscriber_collection;
  a.subscriptions = &c.subscription_collection;
  a.snapshots = &c.snapshot_collection;
  a.packages = &c.service_collection;
  a.views = viewer_.get();
  a.nodes = nodes_.get();
  a.checkpoint = AuditCheckPoint();
  auto analytics = common::New<panel::Analytics>(std::move(a));
  if (!analytics) return platform::Fail(std::move(analytics.error()));
  analytics_ = std::move(*analytics);
  if (deps.guards.provider) BindRows(*analytics_, deps.ops);
  return {};
}

void BindRows(const panel::Analytics& h, Operations& ops) {
  using H = panel::Analytics;
  auto& p = ops.panel;
  p.FilterSnapshots = Bind(h, &H::FilterSnapshots, &panel::Servers::ProviderMissing);
  p.HandleGetPackageLivesViews =
      Bind(h, &H::HandleGetPackageLivesViews, &panel::Servers::ProviderMissing);
  p.HandleGetPackageVodsViews =
      Bind(h, &H::HandleGetPackageVodsViews, &panel::Servers::ProviderMissing);
  p.HandleGetPackageSerialsViews =
      Bind(h, &H::HandleGetPackageSerialsViews, &panel::Servers::ProviderMissing);
}

}  // namespace app
