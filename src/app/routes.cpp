/*
 * Holds the HTTP routes as one static table and turns it into registrations on a router. Each row
 * ties a method and path to a guard chain, a name and an op that fetches the handler out of
 * Operations. BuildRouteTable installs the base URL middleware and the static folders, then walks
 * the rows: it fetches the handler, resolves the chain to its guards and registers the route on
 * the root group, on a shared group, or on a sub-router mounted under a prefix. UnregisteredRows
 * applies the same handler test to the same table, so it lists the rows the build passes over.
 */
#include "src/app/routes.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "src/app/common/request.h"
#include "src/app/static_files.h"

namespace app {

namespace http = platform::http;

namespace {

// clang-format off
const Route kRoutes[] = {
    // ---- Open root routes.
    {"GET", "/", Chain::kOpen, "Index", Op<&Operations::public_, &PublicOps::Index>},
    {"GET", "/locale", Chain::kOpen, "Locale", Op<&Operations::public_, &PublicOps::Locale>},
    {"GET", "/info", Chain::kOpen, "Info", Op<&Operations::public_, &PublicOps::Info>},
    {"GET", "/content/{eid}/epg", Chain::kOpen, "GetStreamEPG", Op<&Operations::public_, &PublicOps::GetStreamEPG>},
    {"GET", "/content/packages", Chain::kOpen, "GetPackages", Op<&Operations::public_, &PublicOps::GetPackages>},
    {"GET", "/subscriber/find", Chain::kLimited, "Find", Op<&Operations::portal, &PortalOps::Find>},
    {"GET", "/package/{pid}/stats", Chain::kOpen, "HandlePackageStats", Op<&Operations::panel, &PanelOps::HandlePackageStats>},
    {"GET", "/lives", Chain::kOpen, "PublicPaginateLivesList", Op<&Operations::client, &ClientOps::PublicPaginateLivesList>},
    {"GET", "/lives/search", Chain::kOpen, "SearchLive", Op<&Operations::client, &ClientOps::SearchLive>},
    {"GET", "/vods", Chain::kOpen, "PublicPaginateVodsList", Op<&Operations::client, &ClientOps::PublicPaginateVodsList>},
    {"GET", "/vods/search", Chain::kOpen, "SearchVod", Op<&Operations::client, &ClientOps::SearchVod>},
    {"GET", "/serials", Chain::kOpen, "PublicPaginateSerialsList", Op<&Operations::client, &ClientOps::PublicPaginateSerialsList>},
    {"GET", "/serials/search", Chain::kOpen, "SearchSerial", Op<&Operations::client, &ClientOps::SearchSerial>},
    {"GET", "/serials/{sid}/seasons", Chain::kOpen, "PublicGetSerialSeasons", Op<&Operations::client, &ClientOps::PublicGetSerialSeasons>},
    {"GET", "/seasons/{sid}/episodes", Chain::kOpen, "PublicGetSeasonEpisodes", Op<&Operations::client, &ClientOps::PublicGetSeasonEpisodes>},
    {"GET", "/track/open/{trackingId}", Chain::kOpen, "HandleTrackOpen", Op<&Operations::tracking, &TrackingOps::HandleTrackOpen>},
    {"GET", "/track/click/{trackingId}/{linkIndex}", Chain::kOpen, "HandleTrackClick", Op<&Operations::tracking, &TrackingOps::HandleTrackClick>},
    // ---- Provider panel: the sign-in group, the "/provider" sub-router, the panel WebSocket.
    {"POST", "/provider/login", Chain::kLimited, "Login", Op<&Operations::panel, &PanelOps::Login>},
    {"POST", "/provider/signup", Chain::kLimited, "AddFirstProvider", Op<&Operations::panel, &PanelOps::AddFirstProvider>},
    {"*", "/server/updates", Chain::kOpen, "ServeUpdatesWsPanel", Op<&Operations::panel, &PanelOps::ServeUpdatesWsPanel>},
    {"GET", "/provider/profile", Chain::kPanel, "Profile", Op<&Operations::panel, &PanelOps::Profile>},
    {"GET", "/provider/logout", Chain::kPanel, "Logout", Op<&Operations::panel, &PanelOps::Logout>},
    {"GET", "/provider/providers", Chain::kPanel, "ProvidersList", Op<&Operations::panel, &PanelOps::ProvidersList>},
    {"POST", "/provider/add", Chain::kPanel, "AddProvider", Op<&Operations::panel, &PanelOps::AddProvider>},
    {"PATCH", "/provider/edit/{pid}", Chain::kPanel, "EditProvider", Op<&Operations::panel, &PanelOps::EditProvider>},
    {"DELETE", "/provider/remove/{pid}", Chain::kPanel, "DeleteProvider", Op<&Operations::panel, &PanelOps::DeleteProvider>},
    {"GET", "/provider/server/stats", Chain::kPanel, "GetStats", Op<&Operations::panel, &PanelOps::GetStats>},
    {"GET", "/provider/server/balance", Chain::kPanel, "GetBalance", Op<&Operations::panel, &PanelOps::GetBalance>},
    {"GET", "/provider/settings", Chain::kPanel, "GetSettings", Op<&Operations::panel, &PanelOps::GetSettings>},
    {"POST", "/provider/settings", Chain::kPanel, "EditSettings", Op<&Operations::panel, &PanelOps::EditSettings>},
    {"GET", "/provider/limits", Chain::kPanel, "GetLimits", Op<&Operations::panel, &PanelOps::GetLimits>},
    {"POST", "/provider/upload/logo", Chain::kPanel, "UploadLogo", Op<&Operations::panel, &PanelOps::UploadLogo>},
    {"POST", "/provider/upload/background_image", Chain::kPanel, "UploadBackgroundImage", Op<&Operations::panel, &PanelOps::UploadBackgroundImage>},
    {"GET", "/provider/subscribers/devices", Chain::kPanel, "HandleGetAllSubscribersDevices", Op<&Operations::panel, &PanelOps::HandleGetAllSubscribersDevices>},
    {"GET", "/provider/subscribers/find", Chain::kPanel, "HandleSubscribersFind", Op<&Operations::panel, &PanelOps::HandleSubscribersFind>},
    {"GET", "/provider/paginate/subscribers", Chain::kPanel, "PaginateSubscribers", Op<&Operations::panel, &PanelOps::PaginateSubscribers>},
    {"GET", "/provider/snapshots", Chain::kPanel, "FilterSnapshots", Op<&Operations::panel, &PanelOps::FilterSnapshots>},
    {"GET", "/provider/online_users", Chain::kPanel, "HandleOnlineUserList", Op<&Operations::panel, &PanelOps::HandleOnlineUserList>},
    {"GET", "/provider/logs/{pid}", Chain::kPanel, "GetCheckPoints", Op<&Operations::panel, &PanelOps::GetCheckPoints>},
    {"POST", "/provider/device/{did}/message", Chain::kPanel, "HandleSendMessageForClient", Op<&Operations::panel, &PanelOps::HandleSendMessageForClient>},
    {"POST", "/provider/device/{did}/shutdown", Chain::kPanel, "HandleSendShutDownClient", Op<&Operations::panel, &PanelOps::HandleSendShutDownClient>},
    {"POST", "/provider/device/{did}/reset", Chain::kPanel, "HandleSendResetClient", Op<&Operations::panel, &PanelOps::HandleSendResetClient>},
    {"POST", "/provider/device/{did}/cleanup", Chain::kPanel, "HandleSendCleanClient", Op<&Operations::panel, &PanelOps::HandleSendCleanClient>},
    {"GET", "/provider/packages", Chain::kPanel, "ServersList", Op<&Operations::panel, &PanelOps::ServersList>},
    {"GET", "/provider/package/versions", Chain::kPanel, "PackageVersions", Op<&Operations::panel, &PanelOps::PackageVersions>},
    {"POST", "/provider/package/add", Chain::kPanel, "AddServer", Op<&Operations::panel, &PanelOps::AddServer>},
    {"PATCH", "/provider/package/{pid}/edit", Chain::kPanel, "EditServer", Op<&Operations::panel, &PanelOps::EditServer>},
    {"DELETE", "/provider/package/{pid}/remove", Chain::kPanel, "DeleteServer", Op<&Operations::panel, &PanelOps::DeleteServer>},
    {"GET", "/provider/package/{pid}/version", Chain::kPanel, "ServerVersion", Op<&Operations::panel, &PanelOps::ServerVersion>},
    {"GET", "/provider/package/{pid}/lives/views", Chain::kPanel, "HandleGetPackageLivesViews", Op<&Operations::panel, &PanelOps::HandleGetPackageLivesViews>},
    {"GET", "/provider/package/{pid}/vods/views", Chain::kPanel, "HandleGetPackageVodsViews", Op<&Operations::panel, &PanelOps::HandleGetPackageVodsViews>},
    {"GET", "/provider/package/{pid}/serials/views", Chain::kPanel, "HandleGetPackageSerialsViews", Op<&Operations::panel, &PanelOps::HandleGetPackageSerialsViews>},
    {"POST", "/provider/subscriber/add", Chain::kPanel, "HandleAddSubscriber", Op<&Operations::panel, &PanelOps::HandleAddSubscriber>},
    {"PATCH", "/provider/subscriber/edit/{sid}", Chain::kPanel, "HandleEditSubscriber", Op<&Operations::panel, &PanelOps::HandleEditSubscriber>},
    {"DELETE", "/provider/subscriber/remove/{sid}", Chain::kPanel, "HandleDeleteSubscriber", Op<&Operations::panel, &PanelOps::HandleDeleteSubscriber>},
    {"POST", "/provider/subscriber/send_code", Chain::kPanel, "SendSubscriberCode", Op<&Operations::panel, &PanelOps::SendSubscriberCode>},
    {"GET", "/provider/subscriber/{sid}/subscriptions", Chain::kPanel, "HandleGetSubscriberSubscriptions", Op<&Operations::panel, &PanelOps::HandleGetSubscriberSubscriptions>},
    {"POST", "/provider/subscriber/{sid}/subscription/{pid}", Chain::kPanel, "HandleToggleManualSubscription", Op<&Operations::panel, &PanelOps::HandleToggleManualSubscription>},
    {"GET", "/provider/subscriber/devices/{sid}", Chain::kPanel, "HandleGetSubscriberDevices", Op<&Operations::panel, &PanelOps::HandleGetSubscriberDevices>},
    {"POST", "/provider/subscriber/device/{sid}/add", Chain::kPanel, "HandleAddSubscriberDevice", Op<&Operations::panel, &PanelOps::HandleAddSubscriberDevice>},
    {"PATCH", "/provider/subscriber/device/{sid}/edit", Chain::kPanel, "HandleEditSubscriberDevice", Op<&Operations::panel, &PanelOps::HandleEditSubscriberDevice>},
    {"DELETE", "/provider/subscriber/device/{sid}/remove/{did}", Chain::kPanel, "HandleRemoveSubscriberDevice", Op<&Operations::panel, &PanelOps::HandleRemoveSubscriberDevice>},
    {"GET", "/provider/subscriber/device/{sid}/logins/{did}", Chain::kPanel, "HandleGetSubscriberDeviceLogins", Op<&Operations::panel, &PanelOps::HandleGetSubscriberDeviceLogins>},
    {"GET", "/provider/subscriber/playlist/{sid}", Chain::kPanel, "HandleGetSubscriberPlaylists", Op<&Operations::panel, &PanelOps::HandleGetSubscriberPlaylists>},
    {"POST", "/provider/subscriber/playlist/{sid}/upload", Chain::kPanel, "HandleUploadSubscriberPlaylist", Op<&Operations::panel, &PanelOps::HandleUploadSubscriberPlaylist>},
    {"POST", "/provider/subscriber/playlist/{sid}/add", Chain::kPanel, "HandleAddSubscriberPlaylist", Op<&Operations::panel, &PanelOps::HandleAddSubscriberPlaylist>},
    {"PATCH", "/provider/subscriber/playlist/{sid}/edit/{pid}", Chain::kPanel, "HandleEditSubscriberPlaylist", Op<&Operations::panel, &PanelOps::HandleEditSubscriberPlaylist>},
    {"POST", "/provider/subscriber/playlist/{sid}/select/{pid}", Chain::kPanel, "HandleSelectSubscriberPlaylist", Op<&Operations::panel, &PanelOps::HandleSelectSubscriberPlaylist>},
    {"DELETE", "/provider/subscriber/playlist/{sid}/remove/{pid}", Chain::kPanel, "HandleRemoveSubscriberPlaylist", Op<&Operations::panel, &PanelOps::HandleRemoveSubscriberPlaylist>},
    {"GET", "/provider/subscriber/playlist/{sid}/urls/{did}", Chain::kPanel, "HandleGetSubscriberPlaylistUrls", Op<&Operations::panel, &PanelOps::HandleGetSubscriberPlaylistUrls>},
    {"POST", "/provider/broadcast/email", Chain::kPanel, "sendEmailBroadcast", Op<&Operations::panel, &PanelOps::sendEmailBroadcast>},
    {"GET", "/provider/broadcast/history", Chain::kPanel, "HandleBroadcastHistory", Op<&Operations::panel, &PanelOps::HandleBroadcastHistory>},
    {"GET", "/provider/broadcast/stats", Chain::kPanel, "HandleBroadcastStats", Op<&Operations::panel, &PanelOps::HandleBroadcastStats>},
    {"GET", "/provider/segments", Chain::kPanel, "HandleListSegments", Op<&Operations::panel, &PanelOps::HandleListSegments>},
    {"POST", "/provider/segments", Chain::kPanel, "HandleCreateSegment", Op<&Operations::panel, &PanelOps::HandleCreateSegment>},
    {"GET", "/provider/segments/{sid}", Chain::kPanel, "HandleGetSegment", Op<&Operations::panel, &PanelOps::HandleGetSegment>},
    {"PATCH", "/provider/segments/{sid}", Chain::kPanel, "HandleUpdateSegment", Op<&Operations::panel, &PanelOps::HandleUpdateSegment>},
    {"DELETE", "/provider/segments/{sid}", Chain::kPanel, "HandleDeleteSegment", Op<&Operations::panel, &PanelOps::HandleDeleteSegment>},
    {"POST", "/provider/segments/{sid}/members/add", Chain::kPanel, "HandleAddSegmentMembers", Op<&Operations::panel, &PanelOps::HandleAddSegmentMembers>},
    {"POST", "/provider/segments/{sid}/members/remove", Chain::kPanel, "HandleRemoveSegmentMembers", Op<&Operations::panel, &PanelOps::HandleRemoveSegmentMembers>},
    // ---- Subscriber portal: the playlist downloads, the sign-in group, the "/subscriberui" sub-router.
    {"GET", "/subscriberui/playlist/{did}.m3u", Chain::kCredential, "GetPlaylistUnsafe", Op<&Operations::portal, &PortalOps::GetPlaylistUnsafe>},
    {"GET", "/subscriberui/protected_playlist/{did}.m3u", Chain::kCredential, "GetPlaylistProtected", Op<&Operations::portal, &PortalOps::GetPlaylistProtected>},
    {"POST", "/subscriberui/signup", Chain::kLimited, "Signup", Op<&Operations::portal, &PortalOps::Signup>},
    {"GET", "/subscriberui/confirm_email", Chain::kLimited, "ConfirmSignup", Op<&Operations::portal, &PortalOps::ConfirmSignup>},
    {"GET", "/subscriberui/verify_status", Chain::kLimited, "VerifyStatus", Op<&Operations::portal, &PortalOps::VerifyStatus>},
    {"POST", "/subscriberui/login", Chain::kLimited, "Login", Op<&Operations::portal, &PortalOps::Login>},
    {"POST", "/subscriberui/forgot-password", Chain::kLimited, "ForgotPassword", Op<&Operations::portal, &PortalOps::ForgotPassword>},
    {"POST", "/subscriberui/forgot-password/reset", Chain::kLimited, "ResetPassword", Op<&Operations::portal, &PortalOps::ResetPassword>},
    {"GET", "/subscriberui/profile", Chain::kPortal, "Profile", Op<&Operations::portal, &PortalOps::Profile>},
    {"GET", "/subscriberui/balance", Chain::kPortal, "Balance", Op<&Operations::portal, &PortalOps::Balance>},
    {"GET", "/subscriberui/packages", Chain::kPortal, "Packages", Op<&Operations::portal, &PortalOps::Packages>},
    {"GET", "/subscriberui/lives", Chain::kPortal, "Lives", Op<&Operations::portal, &PortalOps::Lives>},
    {"GET", "/subscriberui/vods", Chain::kPortal, "Vods", Op<&Operations::portal, &PortalOps::Vods>},
    {"GET", "/subscriberui/serials", Chain::kPortal, "Serials", Op<&Operations::portal, &PortalOps::Serials>},
    {"GET", "/subscriberui/profile/devices/{did}", Chain::kPortal, "DeviceInfo", Op<&Operations::portal, &PortalOps::DeviceInfo>},
    {"DELETE", "/subscriberui/profile/devices/{did}", Chain::kPortal, "RemoveDevice", Op<&Operations::portal, &PortalOps::RemoveDevice>},
    {"GET", "/subscriberui/playlists", Chain::kPortal, "ListPlaylists", Op<&Operations::portal, &PortalOps::ListPlaylists>},
    {"POST", "/subscriberui/playlist/upload", Chain::kPortal, "UploadPlaylist", Op<&Operations::portal, &PortalOps::UploadPlaylist>},
    {"POST", "/subscriberui/playlist/add", Chain::kPortal, "AddPlaylist", Op<&Operations::portal, &PortalOps::AddPlaylist>},
    {"POST", "/subscriberui/playlist/{pid}/select", Chain::kPortal, "SelectPlaylist", Op<&Operations::portal, &PortalOps::SelectPlaylist>},
    {"DELETE", "/subscriberui/playlist/{pid}", Chain::kPortal, "RemovePlaylist", Op<&Operations::portal, &PortalOps::RemovePlaylist>},
    {"PATCH", "/subscriberui/playlist/{pid}/edit", Chain::kPortal, "EditPlaylist", Op<&Operations::portal, &PortalOps::EditPlaylist>},
    {"GET", "/subscriberui/playlist/{did}/urls", Chain::kPortal, "GetPlaylistURLs", Op<&Operations::portal, &PortalOps::GetPlaylistURLs>},
    // ---- Player apps: the open logins, the WebSocket, the sign-in group, the "/client" sub-router.
    {"POST", "/client/login", Chain::kCredential, "Login", Op<&Operations::client, &ClientOps::Login>},
    {"GET", "/client/devices", Chain::kCredential, "GetDevices", Op<&Operations::client, &ClientOps::GetDevices>},
    {"POST", "/client/devices/add", Chain::kCredential, "AddDevice", Op<&Operations::client, &ClientOps::AddDevice>},
    {"POST", "/client/refresh_token", Chain::kOpen, "RefreshToken", Op<&Operations::client, &ClientOps::RefreshToken>},
    {"POST", "/client/auth", Chain::kCredential, "AuthCredentials", Op<&Operations::client, &ClientOps::AuthCredentials>},
    {"POST", "/client/auth/code", Chain::kCredential, "AuthCode", Op<&Operations::client, &ClientOps::AuthCode>},
    {"POST", "/client/auth/telegram", Chain::kCredential, "AuthTelegram", Op<&Operations::client, &ClientOps::AuthTelegram>},
    {"POST", "/client/auth/instagram", Chain::kCredential, "AuthInstagram", Op<&Operations::client, &ClientOps::AuthInstagram>},
    {"GET", "/client/auth/devices", Chain::kOpen, "DevicesAuth", Op<&Operations::client, &ClientOps::DevicesAuth>},
    {"POST", "/client/auth/devices/add", Chain::kOpen, "AddDeviceAuth", Op<&Operations::client, &ClientOps::AddDeviceAuth>},
    {"POST", "/client/device/login", Chain::kCredential, "DeviceLogin", Op<&Operations::client, &ClientOps::DeviceLogin>},
    {"*", "/clients/updates", Chain::kOpen, "ServeUpdatesWsClients", Op<&Operations::client, &ClientOps::ServeUpdatesWsClients>},
    {"POST", "/client/signup", Chain::kLimited, "Signup", Op<&Operations::client, &ClientOps::Signup>},
    {"GET", "/client/confirm_email", Chain::kLimited, "ConfirmSignup", Op<&Operations::client, &ClientOps::ConfirmSignup>},
    {"GET", "/client/verify_status", Chain::kLimited, "VerifyStatus", Op<&Operations::client, &ClientOps::VerifyStatus>},
    {"GET", "/client/profile", Chain::kPlayer, "GetSubscriber", Op<&Operations::client, &ClientOps::GetSubscriber>},
    {"GET", "/client/balance", Chain::kPlayer, "GetBalance", Op<&Operations::client, &ClientOps::GetBalance>},
    {"GET", "/client/content", Chain::kPlayer, "GetContent", Op<&Operations::client, &ClientOps::GetContent>},
    {"GET", "/client/ott", Chain::kPlayer, "GetOttContent", Op<&Operations::client, &ClientOps::GetOttContent>},
    {"GET", "/client/iptv", Chain::kPlayer, "GetIptvContent", Op<&Operations::client, &ClientOps::GetIptvContent>},
    {"GET", "/client/content/packages", Chain::kPlayer, "GetPackages", Op<&Operations::client, &ClientOps::GetPackages>},
    {"GET", "/client/content/lives", Chain::kPlayer, "GetLiveStreamList", Op<&Operations::client, &ClientOps::GetLiveStreamList>},
    {"GET", "/client/content/vods", Chain::kPlayer, "GetVodList", Op<&Operations::client, &ClientOps::GetVodList>},
    {"GET", "/client/content/serials", Chain::kPlayer, "GetSerialList", Op<&Operations::client, &ClientOps::GetSerialList>},
    {"GET", "/client/content/lives/search", Chain::kPlayer, "ClientSearchLive", Op<&Operations::client, &ClientOps::ClientSearchLive>},
    {"GET", "/client/content/vods/search", Chain::kPlayer, "ClientSearchVod", Op<&Operations::client, &ClientOps::ClientSearchVod>},
    {"GET", "/client/content/serials/search", Chain::kPlayer, "ClientSearchSerial", Op<&Operations::client, &ClientOps::ClientSearchSerial>},
    {"GET", "/client/content/recommends/lives", Chain::kPlayer, "GetRecommendedLiveStreams", Op<&Operations::client, &ClientOps::GetRecommendedLiveStreams>},
    {"GET", "/client/content/recommends/vods", Chain::kPlayer, "GetRecommendedVods", Op<&Operations::client, &ClientOps::GetRecommendedVods>},
    {"GET", "/client/content/recommends/serials", Chain::kPlayer, "GetRecommendedSerials", Op<&Operations::client, &ClientOps::GetRecommendedSerials>},
    {"GET", "/client/content/trends/lives", Chain::kPlayer, "GetTrendingLiveStreams", Op<&Operations::client, &ClientOps::GetTrendingLiveStreams>},
    {"GET", "/client/content/trends/vods", Chain::kPlayer, "GetTrendingVods", Op<&Operations::client, &ClientOps::GetTrendingVods>},
    {"GET", "/client/content/trends/serials", Chain::kPlayer, "GetTrendingSerials", Op<&Operations::client, &ClientOps::GetTrendingSerials>},
    {"GET", "/client/content/package/{pid}", Chain::kPlayer, "GetContentPid", Op<&Operations::client, &ClientOps::GetContentPid>},
    {"GET", "/client/content/{pid}", Chain::kPlayer, "GetContentPid", Op<&Operations::client, &ClientOps::GetContentPid>},
    {"GET", "/client/content/{pid}/lives/groups", Chain::kPlayer, "GetLiveStreamGroups", Op<&Operations::client, &ClientOps::GetLiveStreamGroups>},
    {"GET", "/client/content/{pid}/lives", Chain::kPlayer, "PaginateLiveStreamList", Op<&Operations::client, &ClientOps::PaginateLiveStreamList>},
    {"GET", "/client/content/{pid}/live/{sid}", Chain::kPlayer, "GetLiveStream", Op<&Operations::client, &ClientOps::GetLiveStream>},
    {"GET", "/client/content/{pid}/live/{sid}/views", Chain::kPlayer, "GetStreamPlaying", Op<&Operations::client, &ClientOps::GetStreamPlaying>},
    {"POST", "/client/content/{pid}/live/{sid}/views", Chain::kPlayer, "PostStreamPlaying", Op<&Operations::client, &ClientOps::PostStreamPlaying>},
    {"POST", "/client/content/{pid}/live/{sid}/interrupt", Chain::kPlayer, "StreamInterrupt", Op<&Operations::client, &ClientOps::StreamInterrupt>},
    {"POST", "/client/content/{pid}/live/{sid}/favorite", Chain::kPlayer, "SetFavoriteStream", Op<&Operations::client, &ClientOps::SetFavoriteStream>},
    {"POST", "/client/content/{pid}/live/{sid}/recent", Chain::kPlayer, "SetRecentStream", Op<&Operations::client, &ClientOps::SetRecentStream>},
    {"GET", "/client/content/{pid}/live/{sid}/catchups", Chain::kPlayer, "GetLiveCatchups", Op<&Operations::client, &ClientOps::GetLiveCatchups>},
    {"GET", "/client/content/{pid}/catchup/{cid}", Chain::kPlayer, "GetCatchup", Op<&Operations::client, &ClientOps::GetCatchup>},
    {"GET", "/client/content/{pid}/vods/groups", Chain::kPlayer, "GetVodGroups", Op<&Operations::client, &ClientOps::GetVodGroups>},
    {"GET", "/client/content/{pid}/vods", Chain::kPlayer, "PaginateVodList", Op<&Operations::client, &ClientOps::PaginateVodList>},
    {"GET", "/client/content/{pid}/vod/{vid}", Chain::kPlayer, "GetVod", Op<&Operations::client, &ClientOps::GetVod>},
    {"GET", "/client/content/{pid}/vod/{vid}/views", Chain::kPlayer, "GetVodPlaying", Op<&Operations::client, &ClientOps::GetVodPlaying>},
    {"POST", "/client/content/{pid}/vod/{vid}/views", Chain::kPlayer, "PostVodPlaying", Op<&Operations::client, &ClientOps::PostVodPlaying>},
    {"POST", "/client/content/{pid}/vod/{vid}/interrupt", Chain::kPlayer, "VodInterrupt", Op<&Operations::client, &ClientOps::VodInterrupt>},
    {"POST", "/client/content/{pid}/vod/{vid}/favorite", Chain::kPlayer, "SetFavoriteVod", Op<&Operations::client, &ClientOps::SetFavoriteVod>},
    {"POST", "/client/content/{pid}/vod/{vid}/recent", Chain::kPlayer, "SetRecentVod", Op<&Operations::client, &ClientOps::SetRecentVod>},
    {"GET", "/client/content/{pid}/serials/groups", Chain::kPlayer, "GetSerialGroups", Op<&Operations::client, &ClientOps::GetSerialGroups>},
    {"GET", "/client/content/{pid}/serials", Chain::kPlayer, "PaginateSerialList", Op<&Operations::client, &ClientOps::PaginateSerialList>},
    {"GET", "/client/content/{pid}/serial/{sid}", Chain::kPlayer, "GetSerial", Op<&Operations::client, &ClientOps::GetSerial>},
    {"GET", "/client/content/{pid}/serial/{sid}/views", Chain::kPlayer, "GetSerialPlaying", Op<&Operations::client, &ClientOps::GetSerialPlaying>},
    {"POST", "/client/content/{pid}/serial/{sid}/favorite", Chain::kPlayer, "SetFavoriteSerial", Op<&Operations::client, &ClientOps::SetFavoriteSerial>},
    {"POST", "/client/content/{pid}/serial/{sid}/recent", Chain::kPlayer, "SetRecentSerial", Op<&Operations::client, &ClientOps::SetRecentSerial>},
    {"GET", "/client/content/{pid}/serial/{sid}/seasons", Chain::kPlayer, "GetSerialSeasons", Op<&Operations::client, &ClientOps::GetSerialSeasons>},
    {"GET", "/client/content/{pid}/season/{sid}", Chain::kPlayer, "GetSeason", Op<&Operations::client, &ClientOps::GetSeason>},
    {"GET", "/client/content/{pid}/season/{sid}/views", Chain::kPlayer, "GetSeasonPlaying", Op<&Operations::client, &ClientOps::GetSeasonPlaying>},
    {"GET", "/client/content/{pid}/season/{sid}/episodes", Chain::kPlayer, "GetSeasonEpisodes", Op<&Operations::client, &ClientOps::GetSeasonEpisodes>},
    {"GET", "/client/content/{pid}/episode/{eid}", Chain::kPlayer, "GetEpisode", Op<&Operations::client, &ClientOps::GetEpisode>},
    {"GET", "/client/content/{pid}/episode/{eid}/views", Chain::kPlayer, "GetEpisodePlaying", Op<&Operations::client, &ClientOps::GetEpisodePlaying>},
    {"POST", "/client/content/{pid}/episode/{eid}/views", Chain::kPlayer, "PostEpisodePlaying", Op<&Operations::client, &ClientOps::PostEpisodePlaying>},
    {"POST", "/client/content/{pid}/episode/{eid}/interrupt", Chain::kPlayer, "EpisodeInterrupt", Op<&Operations::client, &ClientOps::EpisodeInterrupt>},
    {"POST", "/client/content/{pid}/episode/{eid}/favorite", Chain::kPlayer, "SetFavoriteEpisode", Op<&Operations::client, &ClientOps::SetFavoriteEpisode>},
    {"POST", "/client/content/{pid}/episode/{eid}/recent", Chain::kPlayer, "SetRecentEpisode", Op<&Operations::client, &ClientOps::SetRecentEpisode>},
    {"GET", "/client/content/{eid}/epg", Chain::kPlayer, "GetStreamEPG", Op<&Operations::client, &ClientOps::GetStreamEPG>},
    {"GET", "/client/content/ads", Chain::kPlayer, "GetAdUnit", Op<&Operations::client, &ClientOps::GetAdUnit>},
    {"GET", "/client/recent/streams", Chain::kPlayer, "GetRecentStreams", Op<&Operations::client, &ClientOps::GetRecentStreams>},
    {"GET", "/client/favorite/streams", Chain::kPlayer, "GetFavoriteStreams", Op<&Operations::client, &ClientOps::GetFavoriteStreams>},
    {"GET", "/client/recent/vods", Chain::kPlayer, "GetRecentVods", Op<&Operations::client, &ClientOps::GetRecentVods>},
    {"GET", "/client/favorite/vods", Chain::kPlayer, "GetFavoriteVods", Op<&Operations::client, &ClientOps::GetFavoriteVods>},
    {"GET", "/client/recent/serials", Chain::kPlayer, "GetRecentSerials", Op<&Operations::client, &ClientOps::GetRecentSerials>},
    {"GET", "/client/favorite/serials", Chain::kPlayer, "GetFavoriteSerials", Op<&Operations::client, &ClientOps::GetFavoriteSerials>},
    {"GET", "/client/playlists", Chain::kPlayer, "GetPlaylists", Op<&Operations::client, &ClientOps::GetPlaylists>},
    // ---- SSO partner site: the "/internal" sub-router (only with the statistics handler).
    {"POST", "/internal/subscriber/signup", Chain::kPartner, "HandleSSOSignup", Op<&Operations::stats, &StatsOps::HandleSSOSignup>},
    {"GET", "/internal/subscriber/earn-data", Chain::kPartner, "ssoGetSubscriberEarnData", Op<&Operations::server, &ServerOps::ssoGetSubscriberEarnData>},
    {"GET", "/internal/content/{eid}/epg", Chain::kPartner, "GetStreamEPGForSSO", Op<&Operations::public_, &PublicOps::GetStreamEPGForSSO>},
    {"GET", "/internal/subscriber/content", Chain::kPartner, "HandleSSOContent", Op<&Operations::stats, &StatsOps::HandleSSOContent>},
    // ---- Commerce and CRM: the shop order, payment webhooks and checkout pages, the CRM events.
    {"POST", "/woocommerce/order_updated", Chain::kOpen, "woocommerceOrderUpdated", Op<&Operations::server, &ServerOps::woocommerceOrderUpdated>},
    {"POST", "/webhooks/stripe", Chain::kOpen, "handleStripeWebhook", Op<&Operations::server, &ServerOps::handleStripeWebhook>},
    {"POST", "/webhooks/paypal", Chain::kOpen, "handlePayPalWebhook", Op<&Operations::server, &ServerOps::handlePayPalWebhook>},
    {"POST", "/webhooks/helio", Chain::kOpen, "handleHelioWebhook", Op<&Operations::server, &ServerOps::handleHelioWebhook>},
    {"GET", "/package/stripe/{pid}/checkout/{sid}", Chain::kOpen, "stripeCheckout", Op<&Operations::server, &ServerOps::stripeCheckout>},
    {"GET", "/package/stripe/{pid}/checkout_cb/{sid}", Chain::kOpen, "stripeCheckoutCallback", Op<&Operations::server, &ServerOps::stripeCheckoutCallback>},
    {"GET", "/package/stripe/{pid}/success/{sid}", Chain::kOpen, "StripeSuccess", Op<&Operations::commerce, &CommerceOps::StripeSuccess>},
    {"GET", "/package/stripe/{pid}/cancel/{sid}", Chain::kOpen, "StripeCancel", Op<&Operations::commerce, &CommerceOps::StripeCancel>},
    {"GET", "/package/paypal/{pid}/checkout/{sid}", Chain::kOpen, "paypalCheckout", Op<&Operations::server, &ServerOps::paypalCheckout>},
    {"GET", "/package/paypal/{pid}/success/{sid}", Chain::kOpen, "PayPalSuccess", Op<&Operations::commerce, &CommerceOps::PayPalSuccess>},
    {"GET", "/package/paypal/{pid}/cancel/{sid}", Chain::kOpen, "PayPalCancel", Op<&Operations::commerce, &CommerceOps::PayPalCancel>},
    {"GET", "/package/paypal/{pid}/error/{sid}", Chain::kOpen, "PayPalError", Op<&Operations::commerce, &CommerceOps::PayPalError>},
    {"GET", "/package/helio/{pid}/checkout/{sid}", Chain::kOpen, "helioCheckout", Op<&Operations::server, &ServerOps::helioCheckout>},
    {"GET", "/package/helio/{pid}/success/{sid}", Chain::kOpen, "HelioSuccess", Op<&Operations::commerce, &CommerceOps::HelioSuccess>},
    {"GET", "/package/helio/{pid}/cancel/{sid}", Chain::kOpen, "HelioCancel", Op<&Operations::commerce, &CommerceOps::HelioCancel>},
    {"GET", "/package/mmg/{pid}/checkout/{sid}", Chain::kOpen, "mmgCheckout", Op<&Operations::server, &ServerOps::mmgCheckout>},
    {"GET", "/package/mmg/checkout_cb", Chain::kLimited, "mmgCheckoutCallback", Op<&Operations::server, &ServerOps::mmgCheckoutCallback>},
    {"GET", "/package/mmg/checkout_error", Chain::kLimited, "mmgCheckoutError", Op<&Operations::server, &ServerOps::mmgCheckoutError>},
    {"POST", "/plugins/apikeys", Chain::kOpen, "CreateApiKey", Op<&Operations::crm, &CrmOps::CreateApiKey>},
    {"POST", "/crm/events/contact/create", Chain::kOpen, "CreateContact", Op<&Operations::crm, &CrmOps::CreateContact>},
    {"PUT", "/crm/events/contact/update", Chain::kOpen, "UpdateContact", Op<&Operations::crm, &CrmOps::UpdateContact>},
    {"DELETE", "/crm/events/contact/delete", Chain::kOpen, "DeleteContactWebhook", Op<&Operations::crm, &CrmOps::DeleteContactWebhook>},
    {"POST", "/crm/events/service/add", Chain::kOpen, "AddService", Op<&Operations::crm, &CrmOps::AddService>},
    {"POST", "/crm/events/service/initiate", Chain::kOpen, "AddService", Op<&Operations::crm, &CrmOps::AddService>},
    {"POST", "/crm/events/service/activate", Chain::kOpen, "AddService", Op<&Operations::crm, &CrmOps::AddService>},
    {"POST", "/crm/events/service/resume", Chain::kOpen, "AddService", Op<&Operations::crm, &CrmOps::AddService>},
    {"POST", "/crm/events/order/complete", Chain::kOpen, "AddService", Op<&Operations::crm, &CrmOps::AddService>},
    {"POST", "/crm/events/service/delete", Chain::kOpen, "DeleteService", Op<&Operations::crm, &CrmOps::DeleteService>},
    {"POST", "/crm/events/service/deactivate", Chain::kOpen, "DeleteService", Op<&Operations::crm, &CrmOps::DeleteService>},
    {"POST", "/crm/events/service/pause", Chain::kOpen, "DeleteService", Op<&Operations::crm, &CrmOps::DeleteService>},
    {"POST", "/crm/events/service/cancel", Chain::kOpen, "DeleteService", Op<&Operations::crm, &CrmOps::DeleteService>},
    {"POST", "/crm/events/service/renew", Chain::kOpen, "RenewService", Op<&Operations::crm, &CrmOps::RenewService>},
    {"POST", "/provisioning/entitlements", Chain::kOpen, "crmProvisioningEntitlements", Op<&Operations::server, &ServerOps::crmProvisioningEntitlements>},
    {"GET", "/crm/subscriber/devices", Chain::kOpen, "GetDevices", Op<&Operations::crm, &CrmOps::GetDevices>},
    {"DELETE", "/crm/subscriber/devices/{did}", Chain::kOpen, "DeleteDevice", Op<&Operations::crm, &CrmOps::DeleteDevice>},
    // ---- Statistics clients: the "/api" sub-router.
    {"GET", "/api/server/stats", Chain::kStatistics, "GetStats", Op<&Operations::stats, &StatsOps::GetStats>},
    {"*", "/api/server/updates", Chain::kStatistics, "UpdatesWs", Op<&Operations::stats, &StatsOps::UpdatesWs>},
};
// clang-format on

struct SubRouter {
  // The leading part shared by the chain's row paths. BuildRouteTable mounts the sub-router at the
  // API prefix plus this text and cuts it off each row before registering. It is written with a
  // slash in front and none at the end, so the rest of the path still starts with a slash; a
  // trailing slash here would turn "/provider/profile" into "profile".
  std::string_view prefix;
  // The chain whose rows belong under the prefix. It is also the key under which BuildRouteTable
  // keeps the sub-router it has built, so one chain has one sub-router and one set of guards.
  Chain chain;
};
// Lists the chains that get a router of their own. The open, limited and credential chains are
// absent because their rows are registered with full paths in groups directly under the API
// prefix. Chain and prefix must both match, which is why "/client/login", a credential row, stays
// out of the player sub-router although its path starts with "/client". A new chain of this kind
// needs an entry here and a case in both ChainName and ChainGuards; without the entry, its first
// row that has a handler fails the build.
constexpr SubRouter kSubRouters[] = {
    {"/provider", Chain::kPanel},   {"/subscriberui", Chain::kPortal}, {"/client", Chain::kPlayer},
    {"/internal", Chain::kPartner}, {"/api", Chain::kStatistics},
};

// The names go into the error texts of BuildRouteTable and onto the groups inside the sub-routers.
// The limited and credential groups get their names from literals there, so a change to those two
// words has to be made in both places. The views point at string literals and stay valid for the
// whole run.
std::string_view ChainName(Chain chain) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a chain is added.
  switch (chain) {
    case Chain::kOpen:
      return "open";
    case Chain::kLimited:
      return "limited";
    case Chain::kCredential:
      return "credential";
    case Chain::kPanel:
      return "panel";
    case Chain::kPortal:
      return "portal";
    case Chain::kPlayer:
      return "player";
    case Chain::kStatistics:
      return "statistics";
    case Chain::kPartner:
      return "partner";
  }
  // Reached only by a value that has no case above. It gives an empty name, which would leave a
  // gap in an error message but does not stop the caller.
  return "";
}

// The guards of a chain, outermost first; empty when one is missing.
std::vector<http::Middleware> ChainGuards(const Guards& g, Chain chain) {
  // Gathers the listed guards into a vector, in list order. It takes pointers so that each guard
  // can be tested where it lives in Guards, and copied only when it is set. The copies leave
  // Guards untouched, which matters because ChainGuards is called again for each row that has a
  // handler, and the caller moves out of the vector it receives.
  auto all = [](std::initializer_list<const http::Middleware*> list) {
    std::vector<http::Middleware> out;
    for (const auto* m : list) {
      // One unset guard throws away those already collected. With api_key set and sso unset, the
      // partner chain yields an empty vector and not a vector holding api_key alone, so a
      // half-guarded chain can't pass for a complete one. The vector type is written out because
      // both return statements of the lambda must deduce the same type.
      if (!*m) return std::vector<http::Middleware>{};
      out.push_back(*m);
    }
    return out;
  };
  switch (chain) {
    case Chain::kOpen:
      // An open chain has no guards by design, yet the result looks the same as that of a chain
      // with a guard missing. The vector alone can't tell the two apart, so a caller has to look
      // at the chain as well, as BuildRouteTable does.
      return {};
    case Chain::kLimited:
      return all({&g.limiter});
    case Chain::kCredential:
      // A different guard from the one of the limited chain, so the two kinds of sign-in rows are
      // kept in separate groups and a row's chain decides when its attempt is charged. Moving a
      // row between the two changes that timing and not only a label.
      return all({&g.credential_limiter});
    case Chain::kPanel:
      return all({&g.provider});
    case Chain::kPortal:
      return all({&g.portal});
    case Chain::kPlayer:
      return all({&g.client});
    case Chain::kStatistics:
      // The statistics chain and the partner chain share this guard, but each has its own
      // sub-router, so the guard is installed once in each of them.
      return all({&g.api_key});
    case Chain::kPartner:
      // The one chain with two guards, and their order counts: it becomes the order of the Use
      // calls, with api_key around sso. A request therefore has to get past api_key before sso is
      // asked.
      return all({&g.api_key, &g.sso});
  }
  // A chain value without a case ends up here with no guards. As it is not kOpen, BuildRouteTable
  // takes the empty vector for a missing guard and refuses to build, so a forgotten case does not
  // lead to an unguarded route.
  return {};
}

// The last step of each branch in BuildRouteTable. The path is passed apart from the row because
// rows of a sub-router are registered without their prefix, while row.path keeps the full text.
// The handler comes in by value: callers pass a reference to the one held in Operations, the copy
// is made at the call, and only that copy is moved on.
platform::Result<void> Register(http::RouteGroup& group, const Route& row, std::string_view path,
                                http::Handler h) {
  // "*" is the table's own mark for a row that answers to any method, and it has to be caught
  // before Handle, which would otherwise receive it as a method name. Three rows use it:
  // "/server/updates", "/clients/updates" and "/api/server/updates".
  if (row.method == "*") return group.Any(path, std::move(h));
  return group.Handle(row.method, path, std::move(h));
}

}  // namespace

// The span points at the static table, so it copies nothing and stays valid for the whole run. It
// covers all rows whether or not they have a handler; which of them are served depends on the
// Operations given to BuildRouteTable.
std::span<const Route> RouteTable() { return kRoutes; }

// Gives the rows that have no handler in ops, in table order and without touching a router. Each
// is written as method and path, for example "GET /provider/profile" or "* /server/updates",
// without the API prefix. An empty result means that each row has a handler. It says nothing about
// guards: a row absent from this list can still make BuildRouteTable fail because its chain has a
// guard missing.
std::vector<std::string> UnregisteredRows(const Operations& ops) {
  std::vector<std::string> out;
  for (const Route& row : kRoutes) {
    // This must stay the same test as the one BuildRouteTable uses to pass over a row, or the list
    // would no longer agree with what is served.
    if (!row.op(ops)) out.push_back(fmt::format("{} {}", row.method, row.path));
  }
  return out;
}

// Stops at the first failure and returns it. Nothing is rolled back, so after an error the router
// still holds the mounts and routes added up to that point, and the caller should treat it as
// incomplete. A missing handler is no failure; a missing guard, a path outside its sub-router's
// prefix, or a refusal by the router is.
platform::Result<void> BuildRouteTable(const RouteDeps& deps, http::Router& router) {
  // Put in front of the folder mounts, the groups and the sub-routers alike, which is why the
  // table and kSubRouters leave it out. It is made a std::string because it is joined with other
  // strings below.
  const std::string api(common::kApiPrefix);
  // Optional, in contrast to the guards of a chain: when it is unset, nothing is installed and the
  // build goes on. It is installed on the outer router itself, before any mount or route is added,
  // and so belongs to no single chain.
  if (deps.guards.public_base_url) router.Use(deps.guards.public_base_url);
  for (const auto& m : deps.mounts) {
    // Trailing slashes are cut after joining, so a folder configured as "/static/" or "/static//"
    // is mounted like "/static". A folder prefix of "/" leaves just the API prefix. Should nothing
    // but slashes be there, the loop ends at the empty string, for which ends_with is false, so
    // pop_back is never called on it.
    std::string prefix = api + m.prefix;
    while (prefix.ends_with('/')) prefix.pop_back();
    // Each folder gets a handler of its own with its own content type. One refused mount ends the
    // build before any route of the table is registered.
    if (auto r = router.Mount(prefix, ServeStaticFolder(m.folder, m.content_type)); !r) return r;
  }
  // Takes the open rows. Its guard list is empty, and it is created at once, whereas the other
  // groups wait for a row that needs them.
  auto root = router.Group(api, {});
  // Made when the first row of their chain turns up and then shared by the later ones. The delay
  // means that a limiter is asked for only if a row with a handler uses it: when none does, the
  // build succeeds with the limiter unset.
  std::optional<http::RouteGroup> limited, credential;
  // Finds the sub-router of a chain again for its later rows. A chain whose rows have no handlers
  // never gets an entry, so its prefix is not mounted and its guards may stay unset.
  std::map<Chain, std::shared_ptr<http::Router>> subs;
  // Rows reach the router in the order in which they are written. The loop neither sorts them nor
  // settles overlaps between patterns, such as "/client/content/{pid}" and "/client/content/ads";
  // that is left to the router.
  for (const Route& row : kRoutes) {
    const http::Handler& op = row.op(deps.ops);
    // Comes before the guard check on purpose: a feature that is switched off by leaving its
    // handlers empty needs no guards either. The row is passed over without an error, and
    // UnregisteredRows is the way to learn of it.
    if (!op) continue;
    // Worked out anew for each row, although a group takes its guards only once. That way the
    // check below covers every row that is served, and the branches can move from the vector,
    // since it is this row's own copy.
    std::vector<http::Middleware> guards = ChainGuards(deps.guards, row.chain);
    // The open chain is let off because its list is empty by design. For the other chains an empty
    // list means that a guard is unset, and the whole build fails rather than serving the route
    // without it. With provider unset, the first panel row that has a handler gives "route table:
    // GET /provider/profile has no panel guard" if that is the profile row.
    if (row.chain != Chain::kOpen && guards.empty()) {
      return platform::Fail(fmt::format("route table: {} {} has no {} guard", row.method, row.path,
                                        ChainName(row.chain)));
    }
    // Each of the four branches below sets this, either from Register or by leaving the function
    // early, so the single test after them covers all of them.
    platform::Result<void> r;
    if (row.chain == Chain::kOpen) {
      r = Register(root, row, row.path, op);
    } else if (row.chain == Chain::kLimited) {
      // Only the first limited row creates the group and gives it the guards; the vectors of later
      // rows are dropped unused. The group sits at the API prefix, so "/provider/login" is
      // registered with its full path and not through the panel sub-router mounted at "/provider".
      // That keeps the sign-in out of reach of the provider guard, which a caller who is not yet
      // signed in could not satisfy.
      if (!limited) limited.emplace(router.Group(api, std::move(guards)).Named("limited"));
      r = Register(*limited, row, row.path, op);
    } else if (row.chain == Chain::kCredential) {
      if (!credential)
        credential.emplace(router.Group(api, std::move(guards)).Named("credential"));
      // Registered with the full path, like the limited rows, but in a group of its own so that
      // only the credential limiter applies. "/client/login" comes through here, whereas
      // "/client/signup" goes to the limited group.
      r = Register(*credential, row, row.path, op);
    } else {
      // Points into the static kSubRouters array or stays null, so it needs no cleanup and does
      // not dangle.
      const SubRouter* sub = nullptr;
      for (const auto& s : kSubRouters) {
        // The loop has no break, so a later match would replace an earlier one. With one entry per
        // chain in kSubRouters there is at most one match, and the order of the entries does not
        // matter.
        if (s.chain == row.chain && row.path.starts_with(s.prefix)) sub = &s;
      }
      // Catches a row whose chain and path disagree, for instance a panel row written as
      // "/server/updates", and a chain that has no entry in kSubRouters. It has to come before the
      // code below, which reads the prefix through sub and cuts the path by its length.
      if (!sub) {
        return platform::Fail(fmt::format("route table: {} {} lies outside its {} group",
                                          row.method, row.path, ChainName(row.chain)));
      }
      // operator[] puts a null pointer into the map for a chain seen for the first time, and null
      // is the sign that its sub-router has yet to be built. The name is a reference, so the
      // assignment below fills the map entry and the next row of the chain finds it.
      auto& router_of = subs[row.chain];
      if (!router_of) {
        // The guard first, then the mount, then the routes: no route of the group is ever
        // served without it.
        router_of = std::make_shared<http::Router>();
        // Runs once for each sub-router, with the guards in the order ChainGuards gave them:
        // api_key and then sso for the partner chain. Later rows of the chain rely on these and
        // their own vectors go unused.
        for (auto& g : guards) router_of->Use(std::move(g));
        // The sub-router is mounted while it has no routes yet. The rows are added afterwards
        // through the same shared object, so router_of must go on pointing at the router that was
        // mounted and must not be replaced by a new one. A refused mount ends the build.
        if (auto m = router.Mount(api + std::string(sub->prefix), router_of); !m) return m;
      }
      // The sub-router already sits at the prefix, so its routes are registered relative to it.
      // "/provider" has nine characters, and "/provider/server/stats" becomes "/server/stats". The
      // check above guarantees that the prefix is there, so the cut never starts past the end of
      // the path.
      std::string_view below = row.path.substr(sub->prefix.size());
      // The group has no prefix and no guards because the mount and the Use calls supply both; it
      // is there to carry the chain's name. A new one is made for each row, in contrast to the
      // limited and credential groups, which bring guards and are therefore kept.
      auto group = router_of->Group("", {}).Named(std::string(ChainName(row.chain)));
      // A row whose path is exactly the prefix, say "/client" in the player chain, would leave
      // nothing after the cut and is registered as "/".
      r = Register(group, row, below.empty() ? "/" : below, op);
    }
    // An error from Register is returned as it came, and the rows after it are not tried.
    if (!r) return r;
  }
  // Has to come last, once all mounts and rows are in place, so that it looks at the finished
  // router. Its result becomes the result of the build, so success here means that both the
  // registrations and this check went through.
  return router.Check();
}

}  // namespace app
