/*
 * Decodes and checks the input and output addresses of a stream, and derives the addresses under
 * which its outputs are served. The DecodeJson methods go through shared templates that first read
 * the fields, then check required keys and enum values, and return the first failure as an error.
 * Methods that need part of an address parse the stored uri again through ParseUrl on each call,
 * so nothing is cached. StableForStreaming builds on these: it classifies an output as HLS or
 * WebRTC and rebuilds its address from the stream's type and id.
 */
#include "lib/brivkit/media/stream.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "lib/platform/record/json.h"

namespace brivkit::media {

using platform::Fail;
using platform::Result;

namespace {

// Nodes send addresses with raw blanks or UTF-8 in their paths (film titles). Such bytes are
// percent-encoded before parsing, as a lenient URL reader would store them; the decoded path
// gives back the original bytes. Control characters are left in, so that they still fail.
bool NeedsEscape(unsigned char c) {
  if (c >= 0x80) return true;
  // The percent sign is not listed, so escapes already present in the text pass through and are
  // not encoded twice.
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Accepts relative references as well as full addresses, so callers that need a scheme must check
// for it. The result owns its text and may outlive the argument.
Result<boost::urls::url> ParseUrl(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Declared outside the branch because text is pointed at it below and must stay valid until
  // parsing is done.
  std::string escaped;
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return NeedsEscape(static_cast<unsigned char>(c)); })) {
    escaped.reserve(text.size() + 16);
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (NeedsEscape(c)) {
        escaped.push_back('%');
        // The high half of the byte comes first: a blank, 0x20, becomes %20, and the UTF-8 pair C3
        // A9 becomes %C3%A9.
        escaped.push_back(kHex[c >> 4]);
        escaped.push_back(kHex[c & 0xf]);
      } else {
        escaped.push_back(ch);
      }
    }
    text = escaped;
  }
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Fail(r.error().message(), platform::ErrorKind::kInvalidInput);
  // The parse result only views the text; this copy is what makes it safe to return once the local
  // buffer is gone.
  boost::urls::url u(*r);
  // The parser ends a port at its last digit and reads what follows as the path; "h:8080x/p"
  // is no port 8080 with path "x/p" but a broken authority.
  if (u.has_authority()) {
    const std::string_view path = u.encoded_path();
    if (!path.empty() && path.front() != '/') {
      // Rebuilds the broken part for the message. For "h:8080x/p" the port 8080 and the path up to
      // its first slash, "x", give ":8080x"; without a slash the whole path is taken.
      std::string port = u.has_port() ? ":" + std::string(u.port()) : std::string();
      port += path.substr(0, path.find('/'));
      return Fail(fmt::format("invalid port \"{}\" after host", port),
                  platform::ErrorKind::kInvalidInput);
    }
  }
  if (u.has_scheme()) {
    std::string scheme(u.scheme());
    for (auto& c : scheme)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    u.set_scheme(scheme);
  }
  return u;
}

namespace {

// The checks shared by InputUrl and OutputUrl, on the keys their decoder saw.
template <class T>
Result<void> CheckIdAndUri(const T& url, const rec::Presence& p) {
  // Presence is asked of the decoder because a missing id could not be told from one sent with the
  // default value. An id of 0 is accepted. The order of the checks decides which error a caller
  // sees when several apply.
  if (!p.Has("id")) return Fail("id field required");
  if (url.id < 0) return Fail("invalid id");
  if (!p.Has("uri")) return Fail("uri field required");
  if (url.uri.empty()) return Fail("invalid uri");
  return platform::Ok();
}

// A field of the wrong type is reported before any missing key, since the checks run only on a
// record that was read in full.
template <class T>
Result<T> DecodeIdAndUri(const boost::json::value& v) {
  auto d = rec::DecodeFields<T>(v);
  if (!d) return platform::Fail(d.error());
  if (auto r = CheckIdAndUri(d->value, d->presence); !r) return platform::Fail(r.error());
  return std::move(d->value);
}

// The fields tested here are optional and an absent one passes; only a value that was given must
// be one its enum knows. stream_link is tested for presence before its prefer is read.
Result<void> CheckData(const InputUriData& s) {
  if (s.user_agent && !IsValid(*s.user_agent)) return Fail("not correct field user_agent");
  if (s.stream_link && !IsValid(s.stream_link->prefer)) return Fail("not correct field prefer");
  if (s.rtmpsrc_type && !IsValid(*s.rtmpsrc_type)) return Fail("not correct field rtmpsrc_type");
  if (s.srt_mode && !IsValid(*s.srt_mode)) return Fail("not correct field srt_mode");
  return platform::Ok();
}

// The overload for outputs, picked by argument type in DecodeData and DecodeUrlAndData, follows
// the same rule: unset passes, set must be valid.
Result<void> CheckData(const OutputUriData& s) {
  if (s.hls_type && !IsValid(*s.hls_type)) return Fail("not correct field hls_type");
  if (s.hlssink_type && !IsValid(*s.hlssink_type)) return Fail("not correct field hlssink_type");
  if (s.srt_mode && !IsValid(*s.srt_mode)) return Fail("not correct field srt_mode");
  if (s.rtmpsink_type && !IsValid(*s.rtmpsink_type)) return Fail("not correct field rtmpsink_type");
  return platform::Ok();
}

template <class Data>
Result<Data> DecodeData(const boost::json::value& v) {
  auto d = rec::DecodeFields<Data>(v);
  if (!d) return platform::Fail(d.error());
  if (auto r = CheckData(d->value); !r) return platform::Fail(r.error());
  return std::move(d->value);
}

// InputUri and OutputUri: one flat object, as the address and as its data, read in one walk
// straight into the record; an error says which of the two failed, the address first.
template <class Uri, class Url, class Data>
Result<Uri> DecodeUrlAndData(const boost::json::value& v, std::string_view url_context,
                             std::string_view data_context) {
  Uri out;
  // Both parts refer to this call's record, so they are built anew each time, unlike the index
  // below.
  std::array parts{rec::PartOf<Url>(out), rec::PartOf<Data>(out)};
  // Built on the first call for each set of template arguments and reused afterwards, so it must
  // depend only on the record types and never on the contents of one record.
  static const rec::PartsIndex index(parts);
  rec::ReadJsonParts(v, parts, index);
  const auto wrap = [](platform::Error e, std::string_view context) {
    return platform::Fail(std::move(e).Wrap(context));
  };
  // The walk has already covered both parts, so a data failure may be waiting in parts[1]. It is
  // returned only once the address has been read and checked.
  if (parts[0].failed) return wrap(rec::PartError<Url>(parts[0]), url_context);
  // Naming Url explicitly makes the check work on the address part of the record instead of
  // deducing the combined type.
  if (auto r = CheckIdAndUri<Url>(out, parts[0].presence); !r)
    return wrap(std::move(r.error()), url_context);
  if (parts[1].failed) return wrap(rec::PartError<Data>(parts[1]), data_context);
  if (auto r = CheckData(static_cast<const Data&>(out)); !r)
    return wrap(std::move(r.error()), data_context);
  return out;
}

Result<std::string> SchemeOf(std::string_view uri) {
  auto u = ParseUrl(uri);
  if (!u) return platform::Fail(std::move(u.error()).Wrap("failed to parse URL"));
  // Needed because ParseUrl accepts relative references: "/a/b" parses, but with an empty scheme.
  if (u->scheme().empty()) return Fail("url schema is required");
  return std::string(u->scheme());
}

}  // namespace

Result<NDIProp> NDIProp::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<NDIProp>(v);
  if (!d) return platform::Fail(d.error());
  // Only the key is required; an empty name passes.
  if (!d->presence.Has("name")) return Fail("name field required");
  return std::move(d->value);
}

Result<InputUrl> InputUrl::DecodeJson(const boost::json::value& v) {
  return DecodeIdAndUri<InputUrl>(v);
}

Result<std::string> InputUrl::Scheme() const { return SchemeOf(uri); }

Result<InputUriData> InputUriData::DecodeJson(const boost::json::value& v) {
  return DecodeData<InputUriData>(v);
}

Result<InputUri> InputUri::DecodeJson(const boost::json::value& v) {
  return DecodeUrlAndData<InputUri, InputUrl, InputUriData>(v, "failed to unmarshal InputUrl",
                                                            "failed to unmarshal InputUriData");
}

Result<OutputUrl> OutputUrl::DecodeJson(const boost::json::value& v) {
  return DecodeIdAndUri<OutputUrl>(v);
}

Result<std::string> OutputUrl::Scheme() const { return SchemeOf(uri); }

Result<boost::urls::url> OutputUrl::Url() const {
  auto u = ParseUrl(uri);
  if (!u) return platform::Fail(std::move(u.error()).Wrap("failed to parse URL"));
  return u;
}

Result<std::string> OutputUrl::Origin() const {
  auto u = Url();
  if (!u) return platform::Fail(std::move(u.error()).Wrap("failed to get URL"));
  return fmt::format("{}://{}", std::string_view(u->scheme()),
                     std::string_view(u->encoded_host_and_port()));
}

Result<OutputUriData> OutputUriData::DecodeJson(const boost::json::value& v) {
  return DecodeData<OutputUriData>(v);
}

Result<OutputUri> OutputUri::DecodeJson(const boost::json::value& v) {
  return DecodeUrlAndData<OutputUri, OutputUrl, OutputUriData>(v, "failed to unmarshal OutputUrl",
                                                               "failed to unmarshal OutputUriData");
}

// All four fields must be set for an HLS output, and whip rules it out even then.
// StableForStreaming dereferences hls_type, hlssink_type and token on the strength of this test,
// so relaxing it means changing that method too.
bool OutputUri::IsHls() const {
  if (whip) return false;
  return http_root && hls_type && hlssink_type && token;
}

bool OutputUri::IsWebRTC() const {
  auto s = Scheme();
  // An address that fails to parse or has no scheme counts as not WebRTC; the error is dropped.
  return s && (*s == "webrtc" || *s == "webrtcs");
}

OutputUri OutputUri::StableForStreaming(std::string_view root, StreamType type,
                                        std::string_view sid) const {
  if (IsHls()) {
    auto origin = Origin();
    if (!origin) return *this;
    OutputUri out = MakeHlsOutputUri(*origin, type, sid, id, MakeHttpRootFull(root, type, sid, id),
                                     *hls_type, *hlssink_type, *token, chunk_duration);
    // The builder starts from an empty record, so a field that is neither passed to it nor copied
    // here is lost. A new field that should survive must be added in one of these places.
    out.http_headers = http_headers;
    return out;
  }
  if (IsWebRTC()) {
    auto u = Url();
    if (!u) return *this;
    OutputUri out = newWebRTCOutputUri(id, u->scheme(), u->encoded_host_and_port(), sid, webrtc);
    out.http_headers = http_headers;
    return out;
  }
  return *this;
}

std::string MakeHttpRootFull(std::string_view root, StreamType type, std::string_view sid,
                             std::int64_t oid) {
  const auto t = static_cast<std::int64_t>(type);
  // Adds a slash only where the root lacks one, so "/data" and "/data/" give the same result. An
  // empty root gets none, which leaves a relative path such as "3/s1/0"; testing for it first also
  // keeps back() off an empty view.
  if (!root.empty() && root.back() != '/') return fmt::format("{}/{}/{}/{}", root, t, sid, oid);
  return fmt::format("{}{}/{}/{}", root, t, sid, oid);
}

OutputUri MakeHlsOutputUri(std::string_view origin, StreamType type, std::string_view sid,
                           std::int64_t oid, std::string_view hls_root, HlsType hls_type,
                           HlsSinkType hlssink_type, bool token,
                           std::optional<std::int64_t> chunk_duration) {
  std::string base(origin);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  OutputUri out;
  out.id = oid;
  // The type, sid and oid segments follow the same order as in MakeHttpRootFull, so address and
  // directory match when both get the same values. The type is cast so that it prints as a number.
  out.uri = fmt::format("{}{}/{}/{}/master.m3u8", base, static_cast<std::int64_t>(type), sid, oid);
  out.http_root = std::string(hls_root);
  out.chunk_duration = chunk_duration;
  out.hls_type = hls_type;
  out.hlssink_type = hlssink_type;
  out.token = token;
  return out;
}

OutputUri newWebRTCOutputUri(std::int64_t oid, std::string_view scheme, std::string_view host,
                             std::string_view sid, const std::optional<WebRTCProp>& webrtc) {
  OutputUri out;
  out.id = oid;
  // The output id goes into the record but not into the address, which depends on scheme, host and
  // sid alone.
  out.uri = fmt::format("{}://{}/{}", scheme, host, sid);
  out.webrtc = webrtc;
  return out;
}

}  // namespace brivkit::media
