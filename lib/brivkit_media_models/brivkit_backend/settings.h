// The whole configuration of a local media node, written as its YAML file before the
// container starts (the only top-level key is `settings`), with a JSON form, a validating
// decoder and the getters that give a service URL with local addresses replaced by the alias.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "lib/brivkit/auth_content/auth_content.h"
#include "lib/brivkit/media/stream.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_media_models::brivkit_backend {

namespace rec = platform::record;

struct ScanFolder {
  brivkit::media::StreamType media_type{};  // the kind of stream the folder holds
  std::string path;
  static constexpr auto kFields = rec::Fields(rec::Field(&ScanFolder::media_type, "media_type"),
                                              rec::Field(&ScanFolder::path, "path"));
};

enum class TypeVodService : std::int64_t {};  // no range check

struct TmdbSettings {
  std::string key;  // API key of the film database service
  static constexpr auto kFields = rec::Fields(rec::Field(&TmdbSettings::key, "key"));
};

struct VodInfoSettings {
  TypeVodService type{};
  std::optional<TmdbSettings> tmdb;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&VodInfoSettings::type, "type"),
                  rec::Field(&VodInfoSettings::tmdb, "tmdb", rec::kOmitEmpty));
};

struct WebRTCSettings {
  std::string stun;
  std::string turn;
  static constexpr auto kFields = rec::Fields(rec::Field(&WebRTCSettings::stun, "stun"),
                                              rec::Field(&WebRTCSettings::turn, "turn"));
};

struct GoBackendSettings {
  std::string host;  // "host:port"
  std::string hls_host;
  std::string vods_host;
  std::string cods_host;
  std::string proxy_host;
  std::string preferred_url_scheme;
  std::optional<quenkit::HttpsConfig> https;
  std::vector<quenkit::IPAddress> blacklist;  // always a list, [] when empty
  std::vector<ScanFolder> scan_folders;       // always a list, [] when empty
  std::string log_level;
  std::string log_path;
  bool cors = false;
  std::optional<std::string> auth;  // "login:password" of the node's API
  brivkit::auth_content::AuthContent auth_content{};
  std::string content_auth_secret;
  std::optional<VodInfoSettings> vod_info;
  std::optional<quenkit::Notification> alarm;
  std::int64_t max_upload_file_size = 0;  // megabytes
  std::int64_t files_ttl = 0;             // seconds
  std::optional<WebRTCSettings> webrtc;
  std::string alias;                    // replaces the local addresses of the service URLs
  double hardware_price_per_month = 0;  // YAML only
  static constexpr auto kFields =
      rec::Fields(rec::Field(&GoBackendSettings::host, "host"),
                  rec::Field(&GoBackendSettings::hls_host, "hls_host"),
                  rec::Field(&GoBackendSettings::vods_host, "vods_host"),
                  rec::Field(&GoBackendSettings::cods_host, "cods_host"),
                  rec::Field(&GoBackendSettings::proxy_host, "proxy_host"),
                  rec::Field(&GoBackendSettings::preferred_url_scheme, "preferred_url_scheme"),
                  rec::Field(&GoBackendSettings::https, "https", rec::kOmitEmpty),
                  rec::Field(&GoBackendSettings::blacklist, "blacklist"),
                  rec::Field(&GoBackendSettings::scan_folders, "scan_folders"),
                  rec::Field(&GoBackendSettings::log_level, "log_level"),
                  rec::Field(&GoBackendSettings::log_path, "log_path"),
                  rec::Field(&GoBackendSettings::cors, "cors"),
                  rec::Field(&GoBackendSettings::auth, "auth", rec::kOmitEmpty),
                  rec::Field(&GoBackendSettings::auth_content, "auth_content"),
                  rec::Field(&GoBackendSettings::content_auth_secret, "content_auth_secret"),
                  rec::Field(&GoBackendSettings::vod_info, "vod_info", rec::kOmitEmpty),
                  rec::Field(&GoBackendSettings::alarm, "alarm", rec::kOmitEmpty),
                  rec::Field(&GoBackendSettings::max_upload_file_size, "max_upload_file_size"),
                  rec::Field(&GoBackendSettings::files_ttl, "files_ttl"),
                  rec::Field(&GoBackendSettings::webrtc, "webrtc", rec::kOmitEmpty),
                  rec::Field(&GoBackendSettings::alias, "alias"),
                  rec::Field(&GoBackendSettings::hardware_price_per_month,
                             "hardware_price_per_month", rec::kNoJson));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal GoBackendSettings";
  static platform::Result<GoBackendSettings> DecodeJson(const boost::json::value& v);

  // The service URLs with 0.0.0.0, 127.0.0.1 and localhost replaced by the alias (port kept).
  boost::urls::url GetHlsHost() const { return resolveHost(hls_host); }
  boost::urls::url GetVodsHost() const { return resolveHost(vods_host); }
  boost::urls::url GetCodsHost() const { return resolveHost(cods_host); }
  boost::urls::url GetProxyHost() const { return resolveHost(proxy_host); }

  // A text that does not parse as a URL gives an empty URL.
  boost::urls::url resolveHost(std::string_view url) const;
};

// The node's configuration file: one top-level key, `settings`.
struct GoBackendSettingsFile {
  GoBackendSettings settings;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&GoBackendSettingsFile::settings, "settings"));
};

// The YAML text of the node's configuration file.
platform::Result<std::string> MakeConfigFileYaml(const GoBackendSettings& settings);

}  // namespace brivkit_media_models::brivkit_backend
