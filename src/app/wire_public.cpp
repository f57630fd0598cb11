// The open rows of the public handler (index page, locale, service information, the local
// guide and node addresses, the partner's guide) and the e-mail tracking routes.
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

// Two independent handlers, each bound as soon as it is built. If the tracking handler is refused,
// the public rows are already in deps.ops, so the caller has to treat the error as the end of the
// whole wiring.
platform::Result<void> APIserver::WirePublic(RouteDeps& deps) {
  const auto& c = database_.collection();
  public_::Handler::Deps pd;
  pd.brand = brand_handler_.get();
  pd.brand_services = brand_services_.get();
  pd.share_folder = &*share_folder_;
  pd.packages = &c.service_collection;
  pd.providers = &c.providers_collection;
  pd.program_info = program_info_.get();
  // The same exp_time is the portal's token_lifetime, so changing the setting moves both.
  pd.refresh_token_time = config_.settings.exp_time;
  pd.index_link = config_.settings.index_link;
  auto pub = common::New<public_::Handler>(std::move(pd));
  if (!pub) return platform::Fail(std::move(pub.error()));
  public_handler_ = std::move(*pub);
  BindRows(*public_handler_, deps.ops);

  auto track = common::New<tracking::Handler>({.broadcasts = &c.broadcast_collection});
  if (!track) return platform::Fail(std::move(track.error()));
  tracking_handler_ = std::move(*track);
  BindRows(*tracking_handler_, deps.ops);
  return {};
}

// These rows are open: they are bound whether or not a guard is set, and no fallback for a missing
// caller is passed.
void BindRows(const public_::Handler& h, Operations& ops) {
  using H = public_::Handler;
  auto& p = ops.public_;
  p.Index = Bind(h, &H::Index);
  p.Locale = Bind(h, &H::Locale);
  p.Info = Bind(h, &H::Info);
  p.GetStreamEPG = Bind(h, &H::GetStreamEPG);
  p.GetPackages = Bind(h, &H::GetPackages);
  p.GetStreamEPGForSSO = Bind(h, &H::GetStreamEPGForSSO);
}

// Fills ops.tracking, a group apart from the public rows, with the open and click routes.
void BindRows(const tracking::Handler& h, Operations& ops) {
  ops.tracking.HandleTrackOpen = Bind(h, &tracking::Handler::HandleTrackOpen);
  ops.tracking.HandleTrackClick = Bind(h, &tracking::Handler::HandleTrackClick);
}

}  // namespace app
