// CDN77 secure links: the CDN serves a request only when its query carries
// "secure=<hash>[,<expiry>]", the hash being MD5 over "[expiry]path token" in URL-safe Base64
// (padding kept).
#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "lib/brivkit/media/stream.h"
#include "lib/platform/crypto/crypto.h"
#include "lib/quenkit/types.h"

namespace brivkit::media {

std::optional<std::string> CDN77Prop::GetSignedUrlParameter(std::string_view uri) const {
  return GetSignedUrlParameterAt(uri, quenkit::Seconds(quenkit::NewUTCTimestamp()));
}

std::optional<std::string> CDN77Prop::GetSignedUrlParameterAt(std::string_view uri,
                                                              std::int64_t now_sec) const {
  auto u = ParseUrl(uri);
  if (!u) return std::nullopt;

  // The hash covers the decoded path. An address without a path is signed for "/".
  std::string path = u->path();
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  std::optional<std::int64_t> expiry;
  if (ttl) expiry = now_sec + *ttl;
  const std::string hashed =
      expiry ? fmt::format("{}{}{}", *expiry, path, token) : fmt::format("{}{}", path, token);
  const std::string hash = platform::crypto::Base64Encode(platform::crypto::Md5(hashed),
                                                          platform::crypto::Base64Variant::kUrl);

  // The link carries the path escaped again (a decoded "?", "#" or blank must not end or
  // break it), and an IPv6 host keeps its brackets.
  std::string host;
  if (u->host_type() == boost::urls::host_type::ipv6 ||
      u->host_type() == boost::urls::host_type::ipvfuture)
    host = "[" + std::string(u->encoded_host_address()) + "]";
  else
    host = std::string(u->encoded_host());
  std::string link =
      "https://" + host + boost::urls::encode(path, boost::urls::pchars + '/') + "?secure=" + hash;
  if (expiry) link += fmt::format(",{}", *expiry);
  return link;
}

}  // namespace brivkit::media
