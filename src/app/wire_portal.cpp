// The subscribers' web portal: its handler with the guard of the "/subscriberui" group, the
// sign-in rows and the two playlist downloads. Sign-up goes through the system's one subscriber
// creator (signup_, built by WireClient); the file upload is the panel's (WirePanelSubscribers).
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/guards.h"
#include "src/app/handler/panel/subscribers/upload.h"
#include "src/app/handler/portal/handler.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

platform::Result<void> APIserver::WirePortal(RouteDeps& deps) {
  const auto& c = database_.collection();
  portal::Handler::Deps d;
  d.signing_key = config_.settings.jwt.subscriber_secret_key;
  d.token_lifetime = config_.settings.exp_time;
  d.subscribers = &c.subscriber_collection;
  d.packages = &c.service_collection;
  d.subscriptions = &c.subscription_collection;
  d.owners = &c.providers_collection;
  d.mailer = brand_services_.get();
  d.brand = brand_handler_.get();
  d.templates = &*share_folder_;
  d.creator = signup_.get();
  d.nodes = nodes_.get();
  // The panel's upload operation (WirePanelSubscribers made it), behind the portal's guard.
  if (playlist_upload_) {
    d.upload_playlist = [u = playlist_upload_.get()](platform::http::Request& r,
                                                     platform::http::ResponseWriter& w) {
      return u->UploadPlaylistFile(r, w);
    };
  }
  auto built = common::New<portal::Handler>(std::move(d));
  if (!built)
    return platform::Fail("failed to create subscriber handler: " + built.error().message());
  portal_handler_ = std::move(*built);
  BindRows(*portal_handler_, deps.ops);
  deps.guards.portal = subscriberUIMiddleware(*portal_handler_);
  return {};
}

void BindRows(const portal::Handler& h, Operations& ops) {
  using H = portal::Handler;
  auto& p = ops.portal;
  p.Find = Bind(h, &H::Find);
  p.GetPlaylistUnsafe = Bind(h, &H::GetPlaylistUnsafe);
  p.GetPlaylistProtected = Bind(h, &H::GetPlaylistProtected);
  p.Signup = Bind(h, &H::Signup);
  p.ConfirmSignup = Bind(h, &H::ConfirmSignup);
  p.VerifyStatus = Bind(h, &H::VerifyStatus);
  p.Login = Bind(h, &H::Login);
  p.ForgotPassword = Bind(h, &H::ForgotPassword);
  p.ResetPassword = Bind(h, &H::ResetPassword);
  auto guarded = [&](auto op) { return Bind(h, op, portal::SubscriberNotInContext); };
  p.Profile = guarded(&H::Profile);
  p.Balance = guarded(&H::Balance);
  p.Packages = guarded(&H::Packages);
  p.Lives = guarded(&H::Lives);
  p.Vods = guarded(&H::Vods);
  p.Serials = guarded(&H::Serials);
  p.DeviceInfo = guarded(&H::DeviceInfo);
  p.RemoveDevice = guarded(&H::RemoveDevice);
  p.ListPlaylists = guarded(&H::ListPlaylists);
  p.AddPlaylist = guarded(&H::AddPlaylist);
  p.SelectPlaylist = guarded(&H::SelectPlaylist);
  p.RemovePlaylist = guarded(&H::RemovePlaylist);
  p.EditPlaylist = guarded(&H::EditPlaylist);
  p.GetPlaylistURLs = guarded(&H::GetPlaylistURLs);
  // The panel's file upload, behind the portal guard; left out until it is given.
  if (h.HasUpload()) p.UploadPlaylist = Bind(h, &H::UploadPlaylist);
}

}  // namespace app
