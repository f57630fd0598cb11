// The player apps: the logins and the client guard, the sign-up's confirmation and poll, the
// catalogue, the shelves, the saved item state, the account reads, the views and the client
// WebSocket.
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/guards.h"
#include "src/app/wire.h"

namespace app {

namespace log = platform::log;
namespace http = platform::http;
using clientui::ClientNotFoundInContext;
using clientui::ClientNotInContext;
using common::Bind;

namespace {

// Builds the handler into `slot`.
template <class H>
platform::Result<void> Build(std::unique_ptr<H>& slot, typename H::Deps deps) {
  // H is deduced from the slot alone, because H::Deps is a non-deduced context. That is what lets
  // callers pass a plain braced list for the dependencies.
  auto built = common::New<H>(std::move(deps));
  if (!built) return platform::Fail(std::move(built.error()));
  // The slot is assigned only on success, so after a failure it still holds what it held before
  // and the caller gets the handler's own error.
  slot = std::move(*built);
  return {};
}

}  // namespace

// Builds in dependency order: the shared collaborators first, then the sign-up, then the player
// handler that takes the sign-up, then the rest. The handlers receive raw pointers to objects
// owned by members of APIserver, so those members must be set before their address is taken and
// must not be replaced while a handler lives. The first failure returns at once, before a row is
// bound or the client guard is set.
platform::Result<void> APIserver::WireClient(RouteDeps& deps, const brand::Brand& brand) {
  // A reference, not a copy: the handlers below keep addresses of its member collections, which
  // must outlive this call.
  const auto& c = database_.collection();
  // Only emptiness is tested here; WireCredits is the step that refuses a subscriber key equal to
  // the provider key.
  if (config_.settings.jwt.subscriber_secret_key.empty()) {
    return platform::Fail(
        "failed to create client auth manager: client JWT secret key is required");
  }
  // The setting has no default: without it every player access token and portal sign-in is
  // expired when it is issued.
  if (config_.settings.exp_time <= 0) {
    // Zero and negative values only warn, and wiring goes on. The same number is passed unchanged
    // to the player handler below as refreshTokenExp.
    log::Warning(
        "settings.exp_time is {}: player access tokens and portal sign-ins expire as soon as "
        "they are issued",
        config_.settings.exp_time);
  }
  client_auth_ =
      std::make_unique<clientui::ClientAuthManager>(config_.settings.jwt.subscriber_secret_key);
  // Dereferences brand_services_, so that member must be set before this step runs. The sign-up,
  // the player handler and the client guard all share this one gate.
  player_gate_ = std::make_unique<clientui::FacadeBrand>(*brand_services_);
  client_ws_ = std::make_unique<clientui::UpdatesManagerClientsWs>();
  // Every new subscriber is told to the partner's webhook (the statistics handler, built next).
  auto notify_created = [this](const brivkit_models::DBSubscriber& s) {
    // The member is read at call time through this, since it is still null while this step runs.
    // Capturing its pointer here would keep the null for good. A subscriber created while there is
    // no statistics handler is simply not announced.
    if (stats_handler_) stats_handler_->NotifySubscriberCreated(s);
  };

  {
    clientui::Signup::Deps s;
    s.subscribers = &c.subscriber_collection;
    s.packages = &c.service_collection;
    s.brand_services = player_gate_.get();
    s.brand = brand_handler_.get();
    s.templates = &*share_folder_;
    s.tokens = client_auth_.get();
    // A checker supplied in the options wins over the server's own. Otherwise credits_ is used,
    // which WireCredits must have built by now.
    s.credits = options_.credit_checker ? options_.credit_checker : credits_.get();
    // Copied, not moved, because the player handler takes the same callback below.
    s.notify_created = notify_created;
    if (auto r = Build(signup_, std::move(s)); !r) return r;
  }
  {
    clientui::Handler::Deps h;
    h.clientAuth = client_auth_.get();
    h.brandService = player_gate_.get();
    h.refreshTokenExp = config_.settings.exp_time;
    h.subscriberRepo = &c.subscriber_collection;
    h.brandProvider = brand_handler_.get();
    // Valid only because the block above has filled signup_; built the other way round, the login
    // would be handed a null pointer.
    h.signupPreparer = signup_.get();
    h.webhookNotifier = notify_created;
    h.httpClient = std::make_shared<platform::httpclient::Client>();
    h.social = options_.social;
    // The device's live WebSocket, if any, records the activity and the panel feed hears of it.
    h.deviceCheckPoint = [ws = client_ws_.get()](const brivkit_models::DBDevice& d) {
      // The registry is addressed by the hex form of the device's id, not by the id object.
      ws->DeviceCheckPoint(d.id.Hex());
    };
    // The first payment entry naming a social login enables it; at most one of the two.
    for (const auto& payment : brand.payments) {
      // Within one entry Telegram is tried before Instagram, and an empty bot token counts as
      // absent. With a first entry holding an empty bot token and a filled Instagram app_id, and a
      // second entry holding a real bot token, Instagram is enabled and the loop stops before the
      // second entry is looked at.
      if (payment.telegram && !payment.telegram->bot_token.empty()) {
        h.telegramBotToken = payment.telegram->bot_token;
        log::Info("Telegram auth enabled for client API");
        break;
      }
      if (payment.instagram && !payment.instagram->app_id.empty()) {
        h.instagramAppID = payment.instagram->app_id;
        h.instagramAppSecret = payment.instagram->app_secret;
        log::Info("Instagram auth enabled for client API");
        break;
      }
    }
    // The handler starts without a CRM here; WireCrm gives it one afterwards if crm_info is not
    // empty, so that step has to follow this one.
    if (auto r = Build(player_handler_, std::move(h)); !r) return r;
  }
  // Initialised by position, so the order of the four pointers must follow the fields of
  // ContentServices. The catalogue and the shelves receive the same set.
  const clientui::ContentServices content{&c.service_collection, &c.subscription_collection,
                                          &c.subscriber_collection, nodes_.get()};
  if (auto r = Build(content_, {content, brand_handler_.get(), program_info_.get()}); !r) return r;
  if (auto r = Build(lists_, {content, viewer_.get()}); !r) return r;
  {
    clientui::ItemState::Deps state;
    state.subscribers = &c.subscriber_collection;
    state.clear_watching_now = [ws = client_ws_.get()](std::string_view device) {
      // Passing nullopt clears the device's entry. The value of a successful call is dropped, as
      // the item state only needs to know whether it worked, while an error is passed on.
      auto cleared = ws->SetWatchingNowForOnlineUser(device, std::nullopt);
      return cleared ? platform::Ok() : platform::Result<void>(platform::Fail(cleared.error()));
    };
    if (auto r = Build(item_state_, std::move(state)); !r) return r;
  }
  {
    auto* brand_services = brand_services_.get();
    clientui::Account::Deps account;
    account.owners = &c.providers_collection;
    // The ad unit is asked for on each call instead of being read once at start.
    account.ad_unit = [brand_services]() { return brand_services->GetAdUnit(); };
    account.subscribers = &c.subscriber_collection;
    if (auto r = Build(account_, std::move(account)); !r) return r;
  }
  // This is the same WebSocket registry that the item state clears and that the panel reads for
  // its list of what is being watched.
  if (auto r = Build(views_, {viewer_.get(), client_ws_.get()}); !r) return r;
  {
    clientui::ClientWs::Deps ws;
    // The registry of connections and the route handler are two objects: client_ws_ is shared by
    // several handlers, client_ws_route_ only serves the row.
    ws.registry = client_ws_.get();
    ws.subscribers = &c.subscriber_collection;
    ws.authenticate = [h = player_handler_.get()](
                          http::Request& r) -> platform::Result<clientui::ClientIdentity> {
      // The socket identifies its client through the player handler, from the request's query
      // parameters, and not from a record left by the client guard. A failed lookup returns the
      // player handler's error.
      auto found = h->currentSubscriberAndDeviceByRequestByQueryParams(r);
      if (!found) return platform::Fail(std::move(found.error()));
      return clientui::ClientIdentity{std::move(found->subscriber), std::move(found->device)};
    };
    if (auto r = Build(client_ws_route_, std::move(ws)); !r) return r;
  }

  // Binding waits until the last Build has succeeded, so a failed step leaves no client row
  // pointing at a half-wired family.
  BindRows(*player_handler_, deps.ops);
  BindRows(*signup_, deps.ops);
  BindRows(*content_, deps.ops);
  BindRows(*lists_, deps.ops);
  BindRows(*item_state_, deps.ops);
  BindRows(*account_, deps.ops);
  BindRows(*views_, deps.ops);
  BindRows(*client_ws_route_, deps.ops);
  // The guard combines the brand gate, asked per request, with the player handler, so both must
  // exist by now.
  deps.guards.client =
      clientUIMiddleware([gate = player_gate_.get()](
                             const http::Request& r) { return gate->ServiceCanWorkForClient(r); },
                         *player_handler_);
  return {};
}

void BindRows(const clientui::Handler& h, Operations& ops) {
  using H = clientui::Handler;
  // Must stay a reference: with a plain auto the rows would be bound in a local copy and
  // ops.client would stay empty.
  auto& o = ops.client;
  o.Login = Bind(h, &H::Login);
  o.GetDevices = Bind(h, &H::GetDevices);
  o.AddDevice = Bind(h, &H::AddDevice);
  o.RefreshToken = Bind(h, &H::RefreshToken);
  o.AuthCredentials = Bind(h, &H::AuthCredentials);
  o.AuthCode = Bind(h, &H::AuthCode);
  o.AuthTelegram = Bind(h, &H::AuthTelegram);
  o.AuthInstagram = Bind(h, &H::AuthInstagram);
  o.DevicesAuth = Bind(h, &H::DevicesAuth);
  o.AddDeviceAuth = Bind(h, &H::AddDeviceAuth);
  o.DeviceLogin = Bind(h, &H::DeviceLogin);
}

void BindRows(const clientui::Signup& h, Operations& ops) {
  using H = clientui::Signup;
  ops.client.Signup = Bind(h, &H::HandleSignup);
  ops.client.ConfirmSignup = Bind(h, &H::ConfirmSignup);
  ops.client.VerifyStatus = Bind(h, &H::VerifyStatus);
}

void BindRows(const clientui::Content& h, Operations& ops) {
  using H = clientui::Content;
  auto& o = ops.client;
  // Open rows.
  o.SearchLive = Bind(h, &H::SearchLive);
  o.SearchVod = Bind(h, &H::SearchVod);
  o.SearchSerial = Bind(h, &H::SearchSerial);
  o.PublicPaginateLivesList = Bind(h, &H::PublicPaginateLivesList);
  o.PublicPaginateVodsList = Bind(h, &H::PublicPaginateVodsList);
  o.PublicPaginateSerialsList = Bind(h, &H::PublicPaginateSerialsList);
  o.PublicGetSerialSeasons = Bind(h, &H::PublicGetSerialSeasons);
  o.PublicGetSeasonEpisodes = Bind(h, &H::PublicGetSeasonEpisodes);
  // Behind the client guard.
  auto guarded = [&](auto op) { return Bind(h, op, ClientNotInContext); };
  // The third argument to Bind only chooses the answer for a request that carries no client
  // record; it does not install the guard, which is deps.guards.client.
  o.GetContent = guarded(&H::GetContent);
  o.GetOttContent = guarded(&H::GetOttContent);
  o.GetIptvContent = guarded(&H::GetIptvContent);
  o.GetContentPid = guarded(&H::GetContentPid);
  o.GetPackages = guarded(&H::GetPackages);
  o.GetLiveStreamList = guarded(&H::GetLiveStreamList);
  o.GetVodList = guarded(&H::GetVodList);
  o.GetSerialList = guarded(&H::GetSerialList);
  o.GetLiveStreamGroups = guarded(&H::GetLiveStreamGroups);
  o.GetVodGroups = guarded(&H::GetVodGroups);
  o.GetSerialGroups = guarded(&H::GetSerialGroups);
  o.PaginateLiveStreamList = guarded(&H::PaginateLiveStreamList);
  o.PaginateVodList = guarded(&H::PaginateVodList);
  o.PaginateSerialList = guarded(&H::PaginateSerialList);
  o.GetLiveStream = guarded(&H::GetLiveStream);
  o.GetLiveCatchups = guarded(&H::GetLiveCatchups);
  o.GetCatchup = guarded(&H::GetCatchup);
  o.GetEpisode = guarded(&H::GetEpisode);
  o.GetVod = guarded(&H::GetVod);
  o.GetSerial = guarded(&H::GetSerial);
  o.GetSerialSeasons = guarded(&H::GetSerialSeasons);
  o.GetSeason = guarded(&H::GetSeason);
  o.GetSeasonEpisodes = guarded(&H::GetSeasonEpisodes);
  // Separate rows from the open SearchLive, SearchVod and SearchSerial above: these expect the
  // client record.
  o.ClientSearchLive = guarded(&H::ClientSearchLive);
  o.ClientSearchVod = guarded(&H::ClientSearchVod);
  o.ClientSearchSerial = guarded(&H::ClientSearchSerial);
  o.GetStreamEPG = guarded(&H::GetStreamEPG);
}

void BindRows(const clientui::Lists& h, Operations& ops) {
  using H = clientui::Lists;
  auto& o = ops.client;
  auto guarded = [&](auto op) { return Bind(h, op, ClientNotInContext); };
  o.GetFavoriteStreams = guarded(&H::GetFavoriteStreams);
  o.GetFavoriteVods = guarded(&H::GetFavoriteVods);
  o.GetFavoriteSerials = guarded(&H::GetFavoriteSerials);
  o.GetRecentStreams = guarded(&H::GetRecentStreams);
  o.GetRecentVods = guarded(&H::GetRecentVods);
  o.GetRecentSerials = guarded(&H::GetRecentSerials);
  o.GetTrendingLiveStreams = guarded(&H::GetTrendingLiveStreams);
  o.GetTrendingVods = guarded(&H::GetTrendingVods);
  o.GetTrendingSerials = guarded(&H::GetTrendingSerials);
  o.GetRecommendedLiveStreams = guarded(&H::GetRecommendedLiveStreams);
  o.GetRecommendedVods = guarded(&H::GetRecommendedVods);
  o.GetRecommendedSerials = guarded(&H::GetRecommendedSerials);
  // The season and serial forms of the playing rows belong to this class; those for streams, films
  // and episodes are bound from Views.
  o.GetSeasonPlaying = guarded(&H::GetSeasonPlaying);
  o.GetSerialPlaying = guarded(&H::GetSerialPlaying);
}

void BindRows(const clientui::ItemState& h, Operations& ops) {
  using H = clientui::ItemState;
  auto& o = ops.client;
  // The setters answer a request without the guard's record as their family always has.
  auto setter = [&](auto op) { return Bind(h, op, ClientNotFoundInContext); };
  o.SetFavoriteStream = setter(&H::SetFavoriteStream);
  o.SetFavoriteVod = setter(&H::SetFavoriteVod);
  o.SetFavoriteEpisode = setter(&H::SetFavoriteEpisode);
  o.SetFavoriteSerial = setter(&H::SetFavoriteSerial);
  o.SetRecentStream = setter(&H::SetRecentStream);
  o.SetRecentVod = setter(&H::SetRecentVod);
  o.SetRecentEpisode = setter(&H::SetRecentEpisode);
  o.SetRecentSerial = setter(&H::SetRecentSerial);
  // The interrupts answer a missing record with ClientNotInContext, unlike the setters above.
  // Moving them onto the setter helper would change what the apps receive.
  o.StreamInterrupt = Bind(h, &H::StreamInterrupt, ClientNotInContext);
  o.VodInterrupt = Bind(h, &H::VodInterrupt, ClientNotInContext);
  o.EpisodeInterrupt = Bind(h, &H::EpisodeInterrupt, ClientNotInContext);
}

void BindRows(const clientui::Account& h, Operations& ops) {
  using H = clientui::Account;
  auto& o = ops.client;
  // Account reads share the setters' missing-record answer, not the one used by the catalogue and
  // the shelves.
  o.GetSubscriber = Bind(h, &H::GetSubscriber, ClientNotFoundInContext);
  o.GetBalance = Bind(h, &H::GetBalance, ClientNotFoundInContext);
  o.GetAdUnit = Bind(h, &H::GetAdUnit, ClientNotFoundInContext);
  o.GetPlaylists = Bind(h, &H::GetPlaylists, ClientNotFoundInContext);
}

void BindRows(const clientui::Views& h, Operations& ops) {
  using H = clientui::Views;
  auto& o = ops.client;
  auto guarded = [&](auto op) { return Bind(h, op, ClientNotInContext); };
  // Reading and posting are separate members for each kind, so a GET row must not be bound to its
  // Post counterpart.
  o.GetStreamPlaying = guarded(&H::GetStreamPlaying);
  o.PostStreamPlaying = guarded(&H::PostStreamPlaying);
  o.GetVodPlaying = guarded(&H::GetVodPlaying);
  o.PostVodPlaying = guarded(&H::PostVodPlaying);
  o.GetEpisodePlaying = guarded(&H::GetEpisodePlaying);
  o.PostEpisodePlaying = guarded(&H::PostEpisodePlaying);
}

void BindRows(const clientui::ClientWs& h, Operations& ops) {
  // No missing-record answer is given because the handler calls its own authenticate callback, set
  // up in WireClient.
  ops.client.ServeUpdatesWsClients = Bind(h, &clientui::ClientWs::ServeUpdatesWsClients);
}

}  // namespace app
