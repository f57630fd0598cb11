// The media stream model: a node stream's ids and small enumerations, its inputs and outputs
// with their transport properties (validating decoders included), and the operations that read
// an output's scheme and origin and build the stable HLS and WebRTC addresses of a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace brivkit::media {

namespace rec = platform::record;

// A node's own ids: passed through, never parsed.
using StreamId = std::string;
using SerialId = std::string;
using SeasonId = std::string;

// Valid ids are non-empty (the same rule for streams, serials and seasons).
inline bool IsValid(std::string_view id) { return !id.empty(); }

// The enumerations have no names anywhere in the system: they travel as numbers. IsValid
// compares as unsigned, so every negative value is invalid.
enum class StreamType : std::int64_t {};
enum class ExitStatus : std::int64_t {};
enum class HlsType : std::int64_t {};
enum class HlsSinkType : std::int64_t {};
enum class RtmpSinkType : std::int64_t {};
enum class RtmpSrcType : std::int64_t {};
enum class QualityPrefer : std::int64_t {};
enum class SrtMode : std::int64_t {};
enum class UserAgent : std::int64_t {};
enum class StreamLogLevel : std::int64_t {};  // no range check

namespace internal {
template <class E>
constexpr bool InRange(E e, std::uint64_t max) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(e)) <= max;
}
}  // namespace internal

constexpr bool IsValid(StreamType v) { return internal::InRange(v, 14); }
constexpr bool IsValid(ExitStatus v) { return internal::InRange(v, 1); }
constexpr bool IsValid(HlsType v) { return internal::InRange(v, 1); }
constexpr bool IsValid(HlsSinkType v) { return internal::InRange(v, 2); }
constexpr bool IsValid(RtmpSinkType v) { return internal::InRange(v, 1); }
constexpr bool IsValid(RtmpSrcType v) { return internal::InRange(v, 1); }
constexpr bool IsValid(QualityPrefer v) { return internal::InRange(v, 2); }
constexpr bool IsValid(SrtMode v) { return internal::InRange(v, 3); }
constexpr bool IsValid(UserAgent v) { return internal::InRange(v, 6); }

// Films and episodes: stream types 1, 7, 8 and 14.
constexpr bool IsVod(StreamType t) {
  const auto v = static_cast<std::int64_t>(t);
  return v == 1 || v == 7 || v == 8 || v == 14;
}

// auto_exit_time of the hardware stream forms, carried unchanged.
struct StreamTTL {
  std::int64_t ttl = 0;
  bool phoenix = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&StreamTTL::ttl, "ttl"), rec::Field(&StreamTTL::phoenix, "phoenix"));
};

// Any JSON values under text keys, passed through unchanged.
using ExtraConfig = rec::Map<boost::json::value>;

// --- property records ------------------------------------------------------------------------

struct LoginAndPassword {
  std::string login;
  std::string password;
  static constexpr auto kFields = rec::Fields(rec::Field(&LoginAndPassword::login, "login"),
                                              rec::Field(&LoginAndPassword::password, "password"));
};

struct StreamLink {
  std::optional<LoginAndPassword> wwe;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  QualityPrefer prefer{};
  static constexpr auto kFields =
      rec::Fields(rec::Field(&StreamLink::wwe, "wwe", rec::kOmitEmpty),
                  rec::Field(&StreamLink::http_proxy, "http_proxy", rec::kOmitEmpty),
                  rec::Field(&StreamLink::https_proxy, "https_proxy", rec::kOmitEmpty),
                  rec::Field(&StreamLink::prefer, "prefer"));
};

struct Wpe {
  bool gl = false;
  static constexpr auto kFields = rec::Fields(rec::Field(&Wpe::gl, "gl"));
};

struct Cef {
  bool gpu = false;
  static constexpr auto kFields = rec::Fields(rec::Field(&Cef::gpu, "gpu"));
};

struct DrmKey {
  std::string kid;
  std::string key;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DrmKey::kid, "kid"), rec::Field(&DrmKey::key, "key"));
};

struct HttpHeader {
  std::string key;
  std::string value;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&HttpHeader::key, "key"), rec::Field(&HttpHeader::value, "value"));
};

struct WhepProp {
  std::optional<std::string> auth_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WhepProp::auth_token, "auth_token", rec::kOmitEmpty));
};

struct WhipProp {
  std::optional<std::string> auth_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WhipProp::auth_token, "auth_token", rec::kOmitEmpty));
};

struct SrtKey {
  std::string passphrase;
  std::int64_t pbkeylen = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&SrtKey::passphrase, "passphrase"),
                                              rec::Field(&SrtKey::pbkeylen, "pbkeylen"));
};

struct NDIProp {
  std::string name;
  static constexpr auto kFields = rec::Fields(rec::Field(&NDIProp::name, "name"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal NDIProp";
  // `name` must be present (an empty name passes).
  static platform::Result<NDIProp> DecodeJson(const boost::json::value& v);
  bool Equals(const NDIProp& o) const { return name == o.name; }
};

struct S3Prop {
  std::string access_key;
  std::string secret_key;
  static constexpr auto kFields = rec::Fields(rec::Field(&S3Prop::access_key, "access_key"),
                                              rec::Field(&S3Prop::secret_key, "secret_key"));
};

struct WebRTCProp {
  std::string stun;
  std::string turn;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&WebRTCProp::stun, "stun"), rec::Field(&WebRTCProp::turn, "turn"));
};

struct DRMProp {
  std::optional<std::string> widevine;
  std::optional<std::string> playready;
  std::optional<std::string> fireplay;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&DRMProp::widevine, "widevine", rec::kOmitEmpty),
                  rec::Field(&DRMProp::playready, "playready", rec::kOmitEmpty),
                  rec::Field(&DRMProp::fireplay, "fireplay", rec::kOmitEmpty));
};

// Secure links of the CDN77 network (signing in cdn77.cpp).
struct CDN77Prop {
  std::string token;                // shared with the CDN account; hashed, never sent
  std::optional<std::int64_t> ttl;  // link lifetime in seconds; absent: links never expire
  static constexpr auto kFields = rec::Fields(rec::Field(&CDN77Prop::token, "token"),
                                              rec::Field(&CDN77Prop::ttl, "ttl", rec::kOmitEmpty));

  // The signed link for an output address, with the expiry (when `ttl` is set) counted from
  // now; nothing when the address does not parse as a URL.
  std::optional<std::string> GetSignedUrlParameter(std::string_view uri) const;
  // The same at a given second since the Unix epoch.
  std::optional<std::string> GetSignedUrlParameterAt(std::string_view uri,
                                                     std::int64_t now_sec) const;
};

struct KvsProp {
  std::string stream_name;
  std::string access_key;
  std::string secret_key;
  std::string aws_region;
  std::int64_t storage_size = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&KvsProp::stream_name, "stream_name"),
                                              rec::Field(&KvsProp::access_key, "access_key"),
                                              rec::Field(&KvsProp::secret_key, "secret_key"),
                                              rec::Field(&KvsProp::aws_region, "aws_region"),
                                              rec::Field(&KvsProp::storage_size, "storage_size"));
};

struct AzureProp {
  std::string account_name;
  std::string account_key;
  std::string location;
  static constexpr auto kFields = rec::Fields(rec::Field(&AzureProp::account_name, "account_name"),
                                              rec::Field(&AzureProp::account_key, "account_key"),
                                              rec::Field(&AzureProp::location, "location"));
};

struct GoogleProp {
  std::string account_creds;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&GoogleProp::account_creds, "account_creds"));
};

// --- URLs ------------------------------------------------------------------------------------

// A URL reference as the system reads addresses (absolute or relative), with the scheme
// lower-cased. The error is the parser's own message. A port is all digits up to the end of
// the authority: text after it ("h:80x/p") is an error, not the start of a path.
platform::Result<boost::urls::url> ParseUrl(std::string_view text);

// --- inputs ----------------------------------------------------------------------------------

struct InputUrl {
  std::int64_t id = 0;
  std::string uri;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&InputUrl::id, "id"), rec::Field(&InputUrl::uri, "uri"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal required fields";
  static platform::Result<InputUrl> DecodeJson(const boost::json::value& v);

  platform::Result<std::string> Scheme() const;
};

struct InputUriData {
  std::optional<UserAgent> user_agent;
  std::optional<StreamLink> stream_link;
  std::optional<std::string> proxy;
  std::optional<Wpe> wpe;
  std::optional<Cef> cef;
  rec::List<DrmKey> keys;
  std::optional<WhepProp> whep;
  rec::List<HttpHeader> http_headers;
  std::optional<std::int64_t> program_number;
  std::optional<std::string> multicast_iface;
  std::optional<SrtMode> srt_mode;
  std::optional<SrtKey> srt_key;
  std::optional<RtmpSrcType> rtmpsrc_type;
  std::optional<NDIProp> ndi;
  std::optional<S3Prop> aws;
  std::optional<WebRTCProp> webrtc;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&InputUriData::user_agent, "user_agent", rec::kOmitEmpty),
                  rec::Field(&InputUriData::stream_link, "stream_link", rec::kOmitEmpty),
                  rec::Field(&InputUriData::proxy, "proxy", rec::kOmitEmpty),
                  rec::Field(&InputUriData::wpe, "wpe", rec::kOmitEmpty),
                  rec::Field(&InputUriData::cef, "cef", rec::kOmitEmpty),
                  rec::Field(&InputUriData::keys, "keys", rec::kOmitEmpty),
                  rec::Field(&InputUriData::whep, "whep", rec::kOmitEmpty),
                  rec::Field(&InputUriData::http_headers, "http_headers", rec::kOmitEmpty),
                  rec::Field(&InputUriData::program_number, "program_number", rec::kOmitEmpty),
                  rec::Field(&InputUriData::multicast_iface, "multicast_iface", rec::kOmitEmpty),
                  rec::Field(&InputUriData::srt_mode, "srt_mode", rec::kOmitEmpty),
                  rec::Field(&InputUriData::srt_key, "srt_key", rec::kOmitEmpty),
                  rec::Field(&InputUriData::rtmpsrc_type, "rtmpsrc_type", rec::kOmitEmpty),
                  rec::Field(&InputUriData::ndi, "ndi", rec::kOmitEmpty),
                  rec::Field(&InputUriData::aws, "aws", rec::kOmitEmpty),
                  rec::Field(&InputUriData::webrtc, "webrtc", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal InputUriData";
  static platform::Result<InputUriData> DecodeJson(const boost::json::value& v);
};

// One flat JSON object: the InputUrl keys, then the InputUriData keys.
struct InputUri : InputUrl, InputUriData {
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<InputUrl>(), rec::EmbedBase<InputUriData>());
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal InputUrl: failed to unmarshal required fields";
  static platform::Result<InputUri> DecodeJson(const boost::json::value& v);
};

// --- outputs ---------------------------------------------------------------------------------

struct OutputUrl {
  std::int64_t id = 0;
  std::string uri;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&OutputUrl::id, "id"), rec::Field(&OutputUrl::uri, "uri"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal required fields";
  static platform::Result<OutputUrl> DecodeJson(const boost::json::value& v);

  platform::Result<std::string> Scheme() const;
  platform::Result<boost::urls::url> Url() const;
  // "scheme://host[:port]".
  platform::Result<std::string> Origin() const;
};

struct OutputUriData {
  std::optional<std::string> http_root;
  std::optional<std::int64_t> chunk_duration;
  std::optional<HlsType> hls_type;
  std::optional<HlsSinkType> hlssink_type;
  std::optional<bool> token;
  std::optional<WhipProp> whip;
  std::optional<DRMProp> drm;
  std::optional<CDN77Prop> cdn77;
  rec::List<HttpHeader> http_headers;
  std::optional<std::string> playlist_root;
  std::optional<SrtMode> srt_mode;
  std::optional<SrtKey> srt_key;
  std::optional<std::int64_t> rtmp_type;
  std::optional<std::string> rtmp_web_url;
  std::optional<RtmpSinkType> rtmpsink_type;
  std::optional<KvsProp> kvs;
  std::optional<AzureProp> azure;
  std::optional<S3Prop> aws;
  std::optional<GoogleProp> google;
  std::optional<NDIProp> ndi;
  std::optional<WebRTCProp> webrtc;
  std::optional<std::string> multicast_iface;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&OutputUriData::http_root, "http_root", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::chunk_duration, "chunk_duration", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::hls_type, "hls_type", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::hlssink_type, "hlssink_type", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::token, "token", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::whip, "whip", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::drm, "drm", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::cdn77, "cdn77", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::http_headers, "http_headers", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::playlist_root, "playlist_root", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::srt_mode, "srt_mode", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::srt_key, "srt_key", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::rtmp_type, "rtmp_type", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::rtmp_web_url, "rtmp_web_url", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::rtmpsink_type, "rtmpsink_type", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::kvs, "kvs", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::azure, "azure", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::aws, "aws", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::google, "google", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::ndi, "ndi", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::webrtc, "webrtc", rec::kOmitEmpty),
                  rec::Field(&OutputUriData::multicast_iface, "multicast_iface", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal OutputUriData";
  static platform::Result<OutputUriData> DecodeJson(const boost::json::value& v);
};

// One flat JSON object: the OutputUrl keys, then the OutputUriData keys.
struct OutputUri : OutputUrl, OutputUriData {
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<OutputUrl>(), rec::EmbedBase<OutputUriData>());
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal OutputUrl: failed to unmarshal required fields";
  static platform::Result<OutputUri> DecodeJson(const boost::json::value& v);

  // No whip, and all of http_root, hls_type, hlssink_type and token present.
  bool IsHls() const;
  // Scheme exactly "webrtc" or "webrtcs"; false when the address does not parse.
  bool IsWebRTC() const;
  // The stable address of this output for the stream (root, type, sid); unchanged when the
  // output is neither HLS nor WebRTC or its address does not parse.
  OutputUri StableForStreaming(std::string_view root, StreamType type, std::string_view sid) const;
};

// The HLS folder of one output: "root/type/sid/oid" (a relative folder for an empty root).
std::string MakeHttpRootFull(std::string_view root, StreamType type, std::string_view sid,
                             std::int64_t oid);

OutputUri MakeHlsOutputUri(std::string_view origin, StreamType type, std::string_view sid,
                           std::int64_t oid, std::string_view hls_root, HlsType hls_type,
                           HlsSinkType hlssink_type, bool token,
                           std::optional<std::int64_t> chunk_duration);

OutputUri newWebRTCOutputUri(std::int64_t oid, std::string_view scheme, std::string_view host,
                             std::string_view sid, const std::optional<WebRTCProp>& webrtc);

}  // namespace brivkit::media
