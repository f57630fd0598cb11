// The panel's subscriber rows: accounts (add, edit, remove, find, the page, the code mail) and
// devices, manual package grants, playlists with their upload and links. They lie behind the panel
// guard and are bound once the panel's own step has put it into deps.guards.provider.
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/wire.h"

namespace app {

namespace log = platform::log;
using common::Bind;

// Handlers are built in dependency order, and each is moved into its member before another takes a
// raw pointer to it. The first one that refuses its Deps ends the step with its error. The rows
// are bound last, so a failed step leaves none of them in deps.ops, though handlers built earlier
// stay in their members. share_folder_ and runtime_folder_ are dereferenced here and must already
// hold a value.
platform::Result<void> APIserver::WirePanelSubscribers(RouteDeps& deps) {
  const auto& c = database_.collection();
  panel::Subscribers::Deps d;
  d.subscribers = &c.subscriber_collection;
  d.providers = &c.providers_collection;
  d.credits = credits_.get();
  d.services = brand_services_.get();
  d.brand = brand_handler_.get();
  d.templates = &*share_folder_;
  d.notifier = webhook_notifier();
  // Without the panel handler the checkpoint hook stays empty. With it, the hook keeps a raw
  // pointer, so provider_ui_handler_ must outlive panel_subscribers_. The hook returns nothing: a
  // failed checkpoint is only logged and the calling operation cannot see it.
  if (provider_ui_handler_) {
    d.checkpoint = [h = provider_ui_handler_.get()](const platform::http::Request& r,
                                                    const brivkit_models::DBProvider& caller) {
      if (auto cp = h->CreateCheckPointTab(r, caller); !cp) {
        log::Warning("failed to create checkpoint: {}", cp.error().message());
      }
    };
  }
  auto built = common::New<panel::Subscribers>(std::move(d));
  if (!built) return platform::Fail(std::move(built.error()));
  panel_subscribers_ = std::move(*built);
  auto devices = common::New<panel::Devices>({&c.subscriber_collection});
  if (!devices) return platform::Fail(std::move(devices.error()));
  panel_devices_ = std::move(*devices);
  // Filled by position: subscribers, packages, subscriptions. The order must follow the members of
  // Grants::Deps.
  auto grants = common::New<panel::Grants>(
      {&c.subscriber_collection, &c.service_collection, &c.subscription_collection});
  if (!grants) return platform::Fail(std::move(grants.error()));
  panel_grants_ = std::move(*grants);
  // The upload comes before Playlists, which borrows its pointer. WirePortal borrows the same
  // object and leaves its own upload out when playlist_upload_ is null, so this step has to run
  // before the portal's.
  panel::PlaylistUpload::Deps u;
  u.folder = &*runtime_folder_;
  auto upload = common::New<panel::PlaylistUpload>(std::move(u));
  if (!upload) return platform::Fail(std::move(upload.error()));
  playlist_upload_ = std::move(*upload);
  // The secret is the same setting that WirePortal hands to the portal as its signing_key, so a
  // change to jwt.subscriber_secret_key reaches both.
  auto playlists = common::New<panel::Playlists>({&c.subscriber_collection, playlist_upload_.get(),
                                                  config_.settings.jwt.subscriber_secret_key});
  if (!playlists) return platform::Fail(std::move(playlists.error()));
  panel_playlists_ = std::move(*playlists);
  // Only the binding depends on the guard. Without it the handlers above still exist, so the
  // portal can still use playlist_upload_, but the panel's operations are left as they were.
  if (deps.guards.provider) {
    BindRows(*panel_subscribers_, deps.ops);
    BindRows(*panel_devices_, deps.ops);
    BindRows(*panel_grants_, deps.ops);
    BindRows(*panel_playlists_, deps.ops);
  }
  return {};
}

// The BindRows overload is picked by the handler's type. Each of the four here assigns different
// fields of ops.panel, so the order of the calls does not matter.
void BindRows(const panel::Subscribers& h, Operations& ops) {
  using H = panel::Subscribers;
  auto& p = ops.panel;
  // Adds the same ProviderNotInContext argument to each row. The parameter is auto because member
  // function pointers of different signatures pass through it. It captures by reference and is
  // used only inside this call.
  auto guarded = [&](auto op) { return Bind(h, op, panel::ProviderNotInContext); };
  p.HandleAddSubscriber = guarded(&H::HandleAddSubscriber);
  p.HandleEditSubscriber = guarded(&H::HandleEditSubscriber);
  p.HandleDeleteSubscriber = guarded(&H::HandleDeleteSubscriber);
  p.HandleSubscribersFind = guarded(&H::HandleSubscribersFind);
  p.PaginateSubscribers = guarded(&H::PaginateSubscribers);
  p.SendSubscriberCode = guarded(&H::SendSubscriberCode);
}

// All six device rows go through the guarded helper, so a new one added the same way cannot miss
// the ProviderNotInContext argument.
void BindRows(const panel::Devices& h, Operations& ops) {
  using H = panel::Devices;
  auto& p = ops.panel;
  auto guarded = [&](auto op) { return Bind(h, op, panel::ProviderNotInContext); };
  p.HandleGetAllSubscribersDevices = guarded(&H::HandleGetAllSubscribersDevices);
  p.HandleGetSubscriberDevices = guarded(&H::HandleGetSubscriberDevices);
  p.HandleAddSubscriberDevice = guarded(&H::HandleAddSubscriberDevice);
  p.HandleEditSubscriberDevice = guarded(&H::HandleEditSubscriberDevice);
  p.HandleRemoveSubscriberDevice = guarded(&H::HandleRemoveSubscriberDevice);
  p.HandleGetSubscriberDeviceLogins = guarded(&H::HandleGetSubscriberDeviceLogins);
}

// With just two rows the ProviderNotInContext argument is written out instead of going through a
// helper.
void BindRows(const panel::Grants& h, Operations& ops) {
  using H = panel::Grants;
  auto& p = ops.panel;
  p.HandleToggleManualSubscription =
      Bind(h, &H::HandleToggleManualSubscription, panel::ProviderNotInContext);
  p.HandleGetSubscriberSubscriptions =
      Bind(h, &H::HandleGetSubscriberSubscriptions, panel::ProviderNotInContext);
}

void BindRows(const panel::Playlists& h, Operations& ops) {
  using H = panel::Playlists;
  auto& p = ops.panel;
  auto guarded = [&](auto op) { return Bind(h, op, panel::ProviderNotInContext); };
  p.HandleGetSubscriberPlaylists = guarded(&H::HandleGetSubscriberPlaylists);
  // The one playlist row bound without ProviderNotInContext, while its neighbours all pass it. The
  // portal's UploadPlaylist row is bound in the same two-argument form.
  p.HandleUploadSubscriberPlaylist = Bind(h, &H::HandleUploadSubscriberPlaylist);
  p.HandleAddSubscriberPlaylist = guarded(&H::HandleAddSubscriberPlaylist);
  p.HandleEditSubscriberPlaylist = guarded(&H::HandleEditSubscriberPlaylist);
  p.HandleSelectSubscriberPlaylist = guarded(&H::HandleSelectSubscriberPlaylist);
  p.HandleRemoveSubscriberPlaylist = guarded(&H::HandleRemoveSubscriberPlaylist);
  p.HandleGetSubscriberPlaylistUrls = guarded(&H::HandleGetSubscriberPlaylistUrls);
}

}  // namespace app
