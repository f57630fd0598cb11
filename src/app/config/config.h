// The daemon configuration: one YAML file read at start and on every reload (SIGHUP).
//
// There are no semantic checks and almost no defaults: a missing key reads as the zero value of
// its type (empty text, 0, false, an empty list, an absent section) and unknown keys are
// ignored. The server takes its own copy at every Initialize and never changes it. Additions to
// the documented keys (all optional, all left out when writing a zero value):
//   settings.content_auth_secret     content-access secret written into the configuration of
//                                    every local media node; empty: a random one generated on
//                                    first use and kept in the runtime folder
//   settings.node_image_digest       when set ("sha256:<hex>"), local media nodes run only an
//                                    image with this repository digest
//                                    (both read by no daemon path until the panel's
//                                    media-server routes, which deploy local nodes, exist)
//   woocommerce_info.shop_url        the shop's base URL, checked against the shop's webhook
//                                    source header
//   program.connect_timeout          guide download connect time-out, seconds (default 10)
//   program.download_timeout         whole guide download time-out, seconds (default 300)
//   program.max_inflated_bytes       size bound of one guide document after gzip inflation
//                                    (a plain one as stored), bytes (default 4 GiB)
//   settings.share_folder            the read-only install data: templates and the country
//                                    list (default DefaultShareFolder())
//   settings.node_connect_timeout    media-node connect time-out, seconds (default 5)
//   settings.node_timeout            whole media-node call time-out, seconds (default 30)
//   settings.node_max_reply_bytes    largest media-node reply read, bytes (default 64 MiB)
//   settings.index_link              the link the index page shows (the product's site);
//                                    empty by default
//   settings.store_timeout           the deadline of every handler's store calls for one
//                                    request, seconds (default 10)
//   settings.crm_default_url         the CRM base URL of every crm_info entry whose server_url
//                                    is empty (https, or http to a loopback address); empty by
//                                    default: such an instance is refused with a logged reason
//   settings.crm_token_key           the key of the tokens the CRM issues for its device API:
//                                    the HMAC secret, or the PEM public key for RS256; empty by
//                                    default: every token is refused (the device API is off)
//   settings.crm_token_method        HS256 (default), HS384, HS512 or RS256; a token's alg
//                                    must be exactly this
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"
#include "src/app/program_info/program_info.h"

namespace config {

namespace rec = platform::record;

inline constexpr std::string_view kDefaultConfigPath = "/etc/lomvirad.conf";
// Where `cmake --install` puts the share folder: <prefix>/share/lomvirad of the build's install
// prefix (/usr/local/share/lomvirad by default). A source checkout points the setting at its
// share/.
std::string DefaultShareFolder();
// Every media-node call has a deadline, and a node's reply is read whole into memory.
inline constexpr std::int64_t kDefaultNodeConnectTimeoutSec = 5;
inline constexpr std::int64_t kDefaultNodeTimeoutSec = 30;
inline constexpr std::int64_t kDefaultNodeMaxReplyBytes = 64 * 1024 * 1024;
// A store call of a request that takes longer has failed (the caller answers 500 or 503).
inline constexpr std::int64_t kDefaultStoreTimeoutSec = 10;
// The lifetime of a panel sign-in token.
inline constexpr std::int64_t kDefaultProviderExpTimeSec = 86'400;
// The largest body of the panel's segment and campaign requests (a campaign's text, a list of
// member ids).
inline constexpr std::int64_t kDefaultCampaignMaxBodyBytes = 1024 * 1024;
// Web addresses of one campaign text that become tracked links; later ones stay plain text, so
// one mail cannot make an unbounded number of link records per recipient.
inline constexpr std::int64_t kDefaultCampaignMaxLinks = 100;

struct JWTSettings {
  std::string provider_secret_key;    // HMAC-SHA256 key of the panel's tokens
  std::string subscriber_secret_key;  // HMAC-SHA256 key of the player-app and portal tokens
  static constexpr auto kFields =
      rec::Fields(rec::Field(&JWTSettings::provider_secret_key, "provider_secret_key"),
                  rec::Field(&JWTSettings::subscriber_secret_key, "subscriber_secret_key"));
};

struct Settings {
  std::string host;  // listen address, host:port
  std::string log_level;
  std::string log_path;
  bool cors = false;
  std::string preferred_url_scheme;
  std::optional<quenkit::HttpsConfig> https;
  std::vector<std::int64_t> free_port;
  quenkit::DurationSec exp_time = 0;
  double hardware_price_per_month = 0;
  JWTSettings jwt;
  // Empty: the installation's generated secret (docker::LoadOrCreateContentAuthSecret).
  std::string content_auth_secret;
  std::string node_image_digest;
  // Missing or empty in the file: DefaultShareFolder().
  std::string share_folder = DefaultShareFolder();
  // Media-node calls; 0 or less in the file: the default.
  std::int64_t node_connect_timeout = 0;  // seconds
  std::int64_t node_timeout = 0;          // seconds
  std::int64_t node_max_reply_bytes = 0;
  // "https://tv.example.com": the scheme and host of every link built for others to follow;
  // empty: the request's scheme and Host.
  std::string public_base_url;
  // The key of the statistics and partner API; empty: every key refused.
  std::string api_key;
  std::string index_link;
  std::int64_t store_timeout = 0;  // seconds; 0 or less in the file: the default
  std::int64_t provider_exp_time = 0;  // seconds; 0 or less in the file: the default
  std::string crm_default_url;
  std::string crm_token_key;     // a secret: never logged
  std::string crm_token_method;  // empty: HS256
  // Campaigns and segments; 0 or less in the file: the default.
  std::int64_t campaign_max_body_bytes = 0;
  std::int64_t campaign_max_links = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Settings::host, "host"), rec::Field(&Settings::log_level, "log_level"),
      rec::Field(&Settings::log_path, "log_path"), rec::Field(&Settings::cors, "cors"),
      rec::Field(&Settings::preferred_url_scheme, "preferred_url_scheme"),
      rec::Field(&Settings::https, "https", rec::kOmitEmpty),
      rec::Field(&Settings::free_port, "free_port"), rec::Field(&Settings::exp_time, "exp_time"),
      rec::Field(&Settings::hardware_price_per_month, "hardware_price_per_month"),
      rec::Field(&Settings::jwt, "jwt"),
      rec::Field(&Settings::content_auth_secret, "content_auth_secret", rec::kOmitEmpty),
      rec::Field(&Settings::node_image_digest, "node_image_digest", rec::kOmitEmpty),
      rec::Field(&Settings::share_folder, "share_folder", rec::kOmitEmpty),
      rec::Field(&Settings::node_connect_timeout, "node_connect_timeout", rec::kOmitEmpty),
      rec::Field(&Settings::node_timeout, "node_timeout", rec::kOmitEmpty),
      rec::Field(&Settings::node_max_reply_bytes, "node_max_reply_bytes", rec::kOmitEmpty),
      rec::Field(&Settings::public_base_url, "public_base_url", rec::kOmitEmpty),
      rec::Field(&Settings::api_key, "api_key", rec::kOmitEmpty),
      rec::Field(&Settings::index_link, "index_link", rec::kOmitEmpty),
      rec::Field(&Settings::store_timeout, "store_timeout", rec::kOmitEmpty),
      rec::Field(&Settings::provider_exp_time, "provider_exp_time", rec::kOmitEmpty),
      rec::Field(&Settings::crm_default_url, "crm_default_url", rec::kOmitEmpty),
      rec::Field(&Settings::crm_token_key, "crm_token_key", rec::kOmitEmpty),
      rec::Field(&Settings::crm_token_method, "crm_token_method", rec::kOmitEmpty),
      rec::Field(&Settings::campaign_max_body_bytes, "campaign_max_body_bytes", rec::kOmitEmpty),
      rec::Field(&Settings::campaign_max_links, "campaign_max_links", rec::kOmitEmpty));

  // The node settings with their defaults applied.
  std::chrono::seconds NodeConnectTimeout() const;
  std::chrono::seconds NodeTimeout() const;
  std::size_t NodeMaxReplyBytes() const;
  std::chrono::seconds StoreTimeout() const;
  std::chrono::seconds ProviderExpTime() const;
  std::size_t CampaignMaxBodyBytes() const;
  std::size_t CampaignMaxLinks() const;
};

struct EpgLink {
  std::string url;  // a "file:" URL or an HTTP(S) URL of an XMLTV file
  static constexpr auto kFields = rec::Fields(rec::Field(&EpgLink::url, "url"));
};

// 1 selects the XMLTV loader; every other value the dummy source.
using InfoType = std::int64_t;
inline constexpr InfoType kEpgInfoType = 1;

// The `program` section.
struct ProgramInfo {
  InfoType type = 0;
  std::vector<EpgLink> link;
  std::int64_t duration = 0;            // seconds between two loads
  std::int64_t connect_timeout = 0;     // seconds; 0: default
  std::int64_t download_timeout = 0;    // seconds; 0: default
  std::int64_t max_inflated_bytes = 0;  // bytes; 0: default
  static constexpr auto kFields = rec::Fields(
      rec::Field(&ProgramInfo::type, "type"), rec::Field(&ProgramInfo::link, "link"),
      rec::Field(&ProgramInfo::duration, "duration"),
      rec::Field(&ProgramInfo::connect_timeout, "connect_timeout", rec::kOmitEmpty),
      rec::Field(&ProgramInfo::download_timeout, "download_timeout", rec::kOmitEmpty),
      rec::Field(&ProgramInfo::max_inflated_bytes, "max_inflated_bytes", rec::kOmitEmpty));
};

struct WooCommerceInfo {
  std::string consumer_key;
  std::string consumer_secret;
  std::string webhook_secret;
  std::string shop_url;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WooCommerceInfo::consumer_key, "consumer_key"),
                  rec::Field(&WooCommerceInfo::consumer_secret, "consumer_secret"),
                  rec::Field(&WooCommerceInfo::webhook_secret, "webhook_secret"),
                  rec::Field(&WooCommerceInfo::shop_url, "shop_url", rec::kOmitEmpty));
};

struct CrmInfo {
  std::string name;
  std::string server_url;
  std::string api_secret;
  std::string crm_api_key;
  std::string webhook_secret;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&CrmInfo::name, "name"), rec::Field(&CrmInfo::server_url, "server_url"),
      rec::Field(&CrmInfo::api_secret, "api_secret"),
      rec::Field(&CrmInfo::crm_api_key, "crm_api_key"),
      rec::Field(&CrmInfo::webhook_secret, "webhook_secret"));
};

struct PackageConfig {
  std::vector<std::string> ids;  // package ObjectIDs, 24 lower-case hexadecimal characters
  std::int64_t devices = 0;
  bool set_base_limit = false;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&PackageConfig::ids, "ids"), rec::Field(&PackageConfig::devices, "devices"),
      rec::Field(&PackageConfig::set_base_limit, "set_base_limit"));
};

struct SubscriptionPackages {
  std::vector<std::string> ids;
  std::int64_t devices = 0;
  bool set_base_limit = false;
};

struct PackageMatch {
  std::int64_t devices = 0;
  bool set_base_limit = false;
  bool found = false;
};

// The CRM integration's SKU-to-package table. Read-only once loaded.
struct KestovaService {
  rec::Map<PackageConfig> crm_packages;  // never set: the map is absent
  static constexpr auto kFields =
      rec::Fields(rec::Field(&KestovaService::crm_packages, "crm_packages"));

  platform::Result<SubscriptionPackages> GetSubscriptionPackages(std::string_view sku) const;
  PackageMatch ContainsPackageID(const platform::ObjectId& package_id) const;
};

// The same lookups on a configuration whose service may be absent.
platform::Result<SubscriptionPackages> GetSubscriptionPackages(const KestovaService* service,
                                                               std::string_view sku);
PackageMatch ContainsPackageID(const KestovaService* service, const platform::ObjectId& id);

struct Config {
  Settings settings;
  std::string db_path;
  ProgramInfo program;
  std::optional<WooCommerceInfo> woocommerce_info;
  std::vector<CrmInfo> crm_info;
  std::optional<KestovaService> kestova_service;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Config::settings, "settings"),
                  rec::Field(&Config::db_path, "db_path"), rec::Field(&Config::program, "program"),
                  rec::Field(&Config::woocommerce_info, "woocommerce_info", rec::kOmitEmpty),
                  rec::Field(&Config::crm_info, "crm_info"),
                  rec::Field(&Config::kestova_service, "kestova_service", rec::kOmitEmpty));

  // Logs the state of the HTTPS settings that local media-node containers get. Never fails.
  void Validate() const;
};

// Reads and decodes the whole file; a read or YAML error is returned as it is.
platform::Result<Config> LoadConfig(const std::string& path);

// The programme-guide source the `program` section asks for: the XMLTV loader for type 1 (its
// downloads go to `guide_folder`), otherwise the dummy (period 3600 s without a section).
std::unique_ptr<program_info::ProgramInfo> MakeInfoByType(
    const ProgramInfo* program, const std::string& guide_folder,
    program_info::OnChangedEpgContent on_changed, program_info::OnErrorEpgLink on_error);

}  // namespace config
