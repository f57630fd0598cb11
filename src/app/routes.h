// The route table: every route of the API under "/panel_pro/api", group by group, each row
// naming its handler operation and its chain of guards. This is the one place where handler
// operations become routes.
//
// A handler family hands its operations in as the fields of its *Ops record below; a field
// left empty (the handler is not built, or not configured this cycle) leaves its row out, so
// the path answers the router's own "404 page not found" or 405, never a placeholder. A guarded
// sub-router is mounted only once one of its rows is registered, and its guard is in place
// before that row.
//
// Chains: every request first passes the HTTP server's layers (compression, CORS) and the
// router-wide public-base-URL step (guards.h); then, by the row's chain:
//   kOpen        nothing more (root routes)
//   kLimited     the sign-in limiter (inline groups on the root router)
//   kCredential  the credential limiter: only refused attempts spend (inline, root router)
//   kPanel       the provider guard       (sub-router "/provider")
//   kPortal      the portal guard         (sub-router "/subscriberui")
//   kPlayer      the client guard         (sub-router "/client")
//   kStatistics  the API-key guard        (sub-router "/api")
//   kPartner     API key, then SSO guard  (sub-router "/internal")
// A sub-router's guard runs before it looks for a route, so an unknown path under a guarded
// prefix is refused by the guard first. A root route wins over a mount ("/client/login" is
// open although "/client" is mounted); a fixed segment wins over a parameter.
//
// Static mounts (all methods; static_files.h): "/<share folder name>/install/",
// "/<runtime folder name>/static/" and "/<runtime folder name>/playlists/".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http_message/handler.h"

namespace app {

enum class Chain { kOpen, kLimited, kCredential, kPanel, kPortal, kPlayer, kStatistics, kPartner };

// The public handler.
struct PublicOps {
  platform::http::Handler Index, Locale, Info, GetStreamEPG, GetPackages, GetStreamEPGForSSO;
};

// The e-mail tracking handler.
struct TrackingOps {
  platform::http::Handler HandleTrackOpen, HandleTrackClick;
};

// The provider panel handler (sendEmailBroadcast is the adapter that gives HandleSendEmailBroadcast
// its stores and base URL; the ClientController, campaign-store and segment-store operations come
// bound to them).
struct PanelOps {
  platform::http::Handler HandlePackageStats, Login, AddFirstProvider, ServeUpdatesWsPanel, Profile,
      Logout, ProvidersList, AddProvider, EditProvider, DeleteProvider, GetStats, GetBalance,
      GetSettings, EditSettings, GetLimits, UploadLogo, UploadBackgroundImage,
      HandleGetAllSubscribersDevices, HandleSubscribersFind, PaginateSubscribers, FilterSnapshots,
      HandleOnlineUserList, GetCheckPoints, HandleSendMessageForClient, HandleSendShutDownClient,
      HandleSendResetClient, HandleSendCleanClient, ServersList, PackageVersions, AddServer,
      EditServer, DeleteServer, ServerVersion, HandleGetPackageLivesViews,
      HandleGetPackageVodsViews, HandleGetPackageSerialsViews, HandleAddSubscriber,
      HandleEditSubscriber, HandleDeleteSubscriber, SendSubscriberCode,
      HandleGetSubscriberSubscriptions, HandleToggleManualSubscription, HandleGetSubscriberDevices,
      HandleAddSubscriberDevice, HandleEditSubscriberDevice, HandleRemoveSubscriberDevice,
      HandleGetSubscriberDeviceLogins, HandleGetSubscriberPlaylists, HandleUploadSubscriberPlaylist,
      HandleAddSubscriberPlaylist, HandleEditSubscriberPlaylist, HandleSelectSubscriberPlaylist,
      HandleRemoveSubscriberPlaylist, HandleGetSubscriberPlaylistUrls, sendEmailBroadcast,
      HandleBroadcastHistory, HandleBroadcastStats, HandleListSegments, HandleCreateSegment,
      HandleGetSegment, HandleUpdateSegment, HandleDeleteSegment, HandleAddSegmentMembers,
      HandleRemoveSegmentMembers;
};

// The subscriber portal handler (UploadPlaylist comes bound to the panel's UploadPlaylistFile).
struct PortalOps {
  platform::http::Handler Find, GetPlaylistUnsafe, GetPlaylistProtected, Signup, ConfirmSignup,
      VerifyStatus, Login, ForgotPassword, ResetPassword, Profile, Balance, Packages, Lives, Vods,
      Serials, DeviceInfo, RemoveDevice, ListPlaylists, UploadPlaylist, AddPlaylist, SelectPlaylist,
      RemovePlaylist, EditPlaylist, GetPlaylistURLs;
};

// The player-app handler.
struct ClientOps {
  platform::http::Handler PublicPaginateLivesList, SearchLive, PublicPaginateVodsList, SearchVod,
      PublicPaginateSerialsList, SearchSerial, PublicGetSerialSeasons, PublicGetSeasonEpisodes,
      Login, GetDevices, AddDevice, RefreshToken, AuthCredentials, AuthCode, AuthTelegram,
      AuthInstagram, DevicesAuth, AddDeviceAuth, DeviceLogin, ServeUpdatesWsClients, Signup,
      ConfirmSignup, VerifyStatus, GetSubscriber, GetBalance, GetContent, GetOttContent,
      GetIptvContent, GetPackages, GetLiveStreamList, GetVodList, GetSerialList, ClientSearchLive,
      ClientSearchVod, ClientSearchSerial, GetRecommendedLiveStreams, GetRecommendedVods,
      GetRecommendedSerials, GetTrendingLiveStreams, GetTrendingVods, GetTrendingSerials,
      GetContentPid, GetLiveStreamGroups, PaginateLiveStreamList, GetLiveStream, GetStreamPlaying,
      PostStreamPlaying, StreamInterrupt, SetFavoriteStream, SetRecentStream, GetLiveCatchups,
      GetCatchup, GetVodGroups, PaginateVodList, GetVod, GetVodPlaying, PostVodPlaying,
      VodInterrupt, SetFavoriteVod, SetRecentVod, GetSerialGroups, PaginateSerialList, GetSerial,
      GetSerialPlaying, SetFavoriteSerial, SetRecentSerial, GetSerialSeasons, GetSeason,
      GetSeasonPlaying, GetSeasonEpisodes, GetEpisode, GetEpisodePlaying, PostEpisodePlaying,
      EpisodeInterrupt, SetFavoriteEpisode, SetRecentEpisode, GetStreamEPG, GetAdUnit,
      GetRecentStreams, GetFavoriteStreams, GetRecentVods, GetFavoriteVods, GetRecentSerials,
      GetFavoriteSerials, GetPlaylists;
};

// The statistics handler.
struct StatsOps {
  platform::http::Handler HandleSSOSignup, HandleSSOContent, GetStats, UpdatesWs;
};

// Operations of the server itself: the route adapters (adapters.h) and the partner earn-data read.
struct ServerOps {
  platform::http::Handler ssoGetSubscriberEarnData, woocommerceOrderUpdated, handleStripeWebhook,
      handlePayPalWebhook, handleHelioWebhook, stripeCheckout, stripeCheckoutCallback,
      paypalCheckout, helioCheckout, mmgCheckout, mmgCheckoutCallback, mmgCheckoutError,
      crmProvisioningEntitlements;
};

// The checkout pages (StripeHandler, PayPalHandler, HelioHandler).
struct CommerceOps {
  platform::http::Handler StripeSuccess, StripeCancel, PayPalSuccess, PayPalCancel, PayPalError,
      HelioSuccess, HelioCancel;
};

// The CRM handler.
struct CrmOps {
  platform::http::Handler CreateApiKey, CreateContact, UpdateContact, DeleteContactWebhook,
      AddService, DeleteService, RenewService, GetDevices, DeleteDevice;
};
struct Operations {
  PublicOps public_;
  TrackingOps tracking;
  PanelOps panel;
  PortalOps portal;
  ClientOps client;
  StatsOps stats;
  ServerOps server;
  CommerceOps commerce;
  CrmOps crm;
};

// One row: method ("*" for every method), path below "/panel_pro/api", chain, the operation's
// name and where the operation is found.
struct Route {
  std::string_view method;
  std::string_view path;
  Chain chain;
  std::string_view operation;
  const platform::http::Handler& (*op)(const Operations&);
};

template <auto Family, auto Field>
const platform::http::Handler& Op(const Operations& ops) {
  return (ops.*Family).*Field;
}

// Every row, in registration order.
std::span<const Route> RouteTable();

// The guard of each chain; a chain with rows but no guard fails the build of the table.
struct Guards {
  platform::http::Middleware public_base_url;  // router-wide, first
  platform::http::Middleware limiter;
  platform::http::Middleware credential_limiter;  // the player's logins, the same buckets
  platform::http::Middleware provider;
  platform::http::Middleware portal;
  platform::http::Middleware client;
  platform::http::Middleware api_key;
  platform::http::Middleware sso;
};

struct StaticMount {
  std::string prefix;  // below "/panel_pro/api" ("/runtime_folder/static"; a trailing "/" is
                       // dropped)
  std::string folder;
  std::string content_type;  // every file sent as this type; empty: by its extension
};

struct RouteDeps {
  Operations ops;
  Guards guards;
  std::vector<StaticMount> mounts;
};

// The rows whose operation is empty, "METHOD path" each, in table order.
std::vector<std::string> UnregisteredRows(const Operations& ops);

// Fills `router`. Fails when a row with an operation has no guard for its chain, or when a
// registration is refused (a row registered twice).
platform::Result<void> BuildRouteTable(const RouteDeps& deps, platform::http::Router& router);

}  // namespace app
