/*
 * Turns JSON into checked settings for a media node, resolves the service URLs in them and writes
 * them out as YAML. Decoding first maps the fields and then checks them in a fixed order, so the
 * first failure decides the message. The service URLs are kept as rewritten text, which
 * resolveHost parses anew on each call. Writing YAML runs none of these checks.
 */
#include "lib/brivkit_media_models/brivkit_backend/settings.h"

#include <algorithm>

#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"

namespace brivkit_media_models::brivkit_backend {

using platform::Fail;
using platform::Result;

namespace {

// The service URL as stored: parsed and written back (so the scheme comes back lower-cased).
Result<std::string> Reserialise(const std::string& text, std::string_view error_prefix) {
  auto u = brivkit::media::ParseUrl(text);
  if (!u) return platform::Fail(std::move(u.error()).Wrap(error_prefix));
  return std::string(u->buffer());
}

}  // namespace

Result<GoBackendSettings> GoBackendSettings::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<GoBackendSettings>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  GoBackendSettings& s = d->value;

  if (s.host.empty()) return Fail("host field is required and can't be empty");
  if (!quenkit::NewHostAndPortFromString(s.host))
    return Fail("host field should have format host:port");
  if (s.log_level.empty()) return Fail("logLevel field is required and can't be empty");
  if (s.preferred_url_scheme.empty())
    return Fail("preferredUrlScheme field is required and can't be empty");
  if (s.log_path.empty()) return Fail("logPath field is required and can't be empty");
  // false and 0 are valid values here, so only the presence of the key can tell a missing field
  // from a given one.
  if (!p.Has("cors")) return Fail("cors field is required");
  if (!p.Has("max_upload_file_size")) return Fail("max_upload_file_size field is required");
  if (!p.Has("files_ttl")) return Fail("files_ttl field is required");
  // Exactly one colon is required, but either side may be empty: ":" passes, "ab" and "a:b:c"
  // fail.
  if (s.auth && !s.auth->empty()) {
    if (std::count(s.auth->begin(), s.auth->end(), ':') != 1)
      return Fail("auth field should have format username:password");
  } else {
    s.auth.reset();  // an empty auth is ignored
  }
  if (!p.Has("auth_content")) return Fail("auth_content filed is required");
  if (!brivkit::auth_content::IsValid(s.auth_content))
    return Fail("invalid data auth_content filed");

  auto hls = Reserialise(s.hls_host, "invalid hls url");
  if (!hls) return platform::Fail(std::move(hls.error()));
  auto vods = Reserialise(s.vods_host, "invalid vods url");
  if (!vods) return platform::Fail(std::move(vods.error()));
  auto cods = Reserialise(s.cods_host, "invalid cods url");
  if (!cods) return platform::Fail(std::move(cods.error()));
  auto proxy = Reserialise(s.proxy_host, "invalid proxy url");
  if (!proxy) return platform::Fail(std::move(proxy.error()));
  s.hls_host = std::move(*hls);
  s.vods_host = std::move(*vods);
  s.cods_host = std::move(*cods);
  s.proxy_host = std::move(*proxy);
  // s is a reference into d, so without the move the whole record would be copied.
  return std::move(s);
}

boost::urls::url GoBackendSettings::resolveHost(std::string_view text) const {
  auto u = brivkit::media::ParseUrl(text);
  if (!u) return {};
  if (alias.empty()) return std::move(*u);
  const std::string host = u->host();
  if (host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost") {
    // set_host takes a host text of any kind; the alias is a name or an address.
    u->set_host(alias);
  }
  return std::move(*u);
}

Result<std::string> MakeConfigFileYaml(const GoBackendSettings& settings) {
  // The wrapper record supplies the top-level settings key.
  return rec::ToYaml(GoBackendSettingsFile{settings});
}

}  // namespace brivkit_media_models::brivkit_backend
