// The panel's usage analytics (the snapshot and views rows and the midnight job's snapshot, to
// which the panel handler's DumpHistory forwards), the subscriber segments and the e-mail
// campaigns (whose running senders DeInitialize waits for, at most kSenderShutdownWait). The rows
// lie behind the panel guard; they are bound once the panel core has put it into
// deps.guards.provider.
#include "src/app/adapters.h"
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

  panel::Segments::Deps s;
  s.segments = &c.segment_collection;
  s.max_body_bytes = config_.settings.CampaignMaxBodyBytes();
  auto segments = common::New<panel::Segments>(std::move(s));
  if (!segments) return platform::Fail(std::move(segments.error()));
  segments_ = std::move(*segments);

  panel::Campaigns::Deps m;
  m.segments = &c.segment_collection;
  m.subscribers = &c.subscriber_collection;
  // The senders' own copy: it holds the connection pool alive for as long as one runs.
  m.broadcasts = std::make_shared<store::BroadcastCollection>(c.broadcast_collection);
  m.mailer = [brand = brand_services_.get()]() -> panel::MailSender {
    return [mailer = brand->Mailer()](std::string_view to, std::string_view message) {
      return mailer->SendEmail(to, message);
    };
  };
  m.base_url = [scheme = config_.settings.preferred_url_scheme](const platform::http::Request& r) {
    return CampaignBaseURL(r, scheme);
  };
  m.max_body_bytes = config_.settings.CampaignMaxBodyBytes();
  m.max_links = config_.settings.CampaignMaxLinks();
  auto campaigns = common::New<panel::Campaigns>(std::move(m));
  if (!campaigns) return platform::Fail(std::move(campaigns.error()));
  campaigns_ = std::move(*campaigns);

  if (deps.guards.provider) {
    BindRows(*analytics_, deps.ops);
    BindRows(*segments_, deps.ops);
    BindRows(*campaigns_, deps.ops);
  }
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

void BindRows(const panel::Segments& h, Operations& ops) {
  using H = panel::Segments;
  auto& p = ops.panel;
  constexpr auto missing = &panel::Servers::ProviderMissing;
  p.HandleListSegments = Bind(h, &H::HandleListSegments, missing);
  p.HandleCreateSegment = Bind(h, &H::HandleCreateSegment, missing);
  p.HandleGetSegment = Bind(h, &H::HandleGetSegment, missing);
  p.HandleUpdateSegment = Bind(h, &H::HandleUpdateSegment, missing);
  p.HandleDeleteSegment = Bind(h, &H::HandleDeleteSegment, missing);
  p.HandleAddSegmentMembers = Bind(h, &H::HandleAddSegmentMembers, missing);
  p.HandleRemoveSegmentMembers = Bind(h, &H::HandleRemoveSegmentMembers, missing);
}

void BindRows(const panel::Campaigns& h, Operations& ops) {
  using H = panel::Campaigns;
  auto& p = ops.panel;
  constexpr auto missing = &panel::Servers::ProviderMissing;
  p.sendEmailBroadcast = Bind(h, &H::HandleSendEmailBroadcast, missing);
  p.HandleBroadcastHistory = Bind(h, &H::HandleBroadcastHistory, missing);
  p.HandleBroadcastStats = Bind(h, &H::HandleBroadcastStats, missing);
}

}  // namespace app
