/*
 * Holds the small value types shared by the other records: timestamps, platform names, version
 * strings, host and port pairs, and several configuration records. The JSON decoders share one
 * pattern: DecodeFields() fills the record, then keys are checked one by one, and the first
 * failure decides the message. The version functions are built on MatchVersion(), and host checks
 * come down to IsIP() and IsHost(). Nothing here keeps state between calls; only the clock
 * functions depend on more than their arguments.
 */
#include "lib/quenkit/types.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace quenkit {

using platform::Fail;
using platform::Result;

// Reads the wall clock, so after a clock adjustment a later call can return a smaller value.
UtcTimeMsec NewUTCTimestamp() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::system_clock::time_point Time(UtcTimeMsec t) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(t));
}

// Integer division cuts towards zero: 1999 gives 1 and -1500 gives -1.
std::int64_t Seconds(UtcTimeMsec t) { return t / 1000; }

// The comparison is strict, so the current millisecond is not yet in the past.
bool IsInPast(UtcTimeMsec t) { return t < NewUTCTimestamp(); }

PlatformType NewPlatformTypeFromString(std::string_view text) {
  // Lower-case; the only non-ASCII character whose lower case is an ASCII letter of the table
  // words is the Kelvin sign (U+212A -> "k"). Other non-ASCII text can never match.
  std::string lower;
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The bound on i + 2 keeps the look-ahead inside the text when it ends in the middle of the
    // three-byte sequence.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      lower += 'k';
      i += 2;
      continue;
    }
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  }
  for (auto name :
       {kPlatformWeb, kPlatformAndroid, kPlatformIos, kPlatformWindows, kPlatformLinux,
        kPlatformMacosx, kPlatformAppleTv, kPlatformRoku, kPlatformWebos, kPlatformTizen})
    if (lower == name) return PlatformType(name);
  // An alias outside the table, so "Darwin" and "darwin" both become kPlatformMacosx.
  if (lower == "darwin") return PlatformType(kPlatformMacosx);
  return PlatformType(kPlatformUnknown);
}

Result<OperationSystem> OperationSystem::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<OperationSystem>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  auto& os = d->value;
  // An absent key is passed as nullopt and an empty name as an empty string, so that the helper
  // can tell the two apart.
  if (auto r = ValidateNotEmpty(p.Has("name") ? std::optional<std::string>(os.name) : std::nullopt,
                                "name in OperationSystem");
      !r)
    return platform::Fail(r.error());
  if (!p.Has("version")) return Fail("version field required in OperationSystem");
  if (os.version.empty()) return Fail("invalid version in OperationSystem");
  if (!p.Has("arch")) return Fail("arch field required in OperationSystem");
  if (os.arch.empty()) return Fail("invalid arch in OperationSystem");
  // The memory values need only be present; 0 is accepted.
  if (!p.Has("ram_total")) return Fail("ram_total field required in OperationSystem");
  if (!p.Has("ram_free")) return Fail("ram_free field required in OperationSystem");
  // Done after the checks, so an unfamiliar name is stored as kPlatformUnknown instead of failing
  // the decoder.
  os.name = NewPlatformTypeFromString(os.name);
  // `os` is a reference into `d`, so without std::move the record would be copied.
  return std::move(os);
}

namespace {

// The parts stay text, so a long run of digits cannot overflow and leading zeros survive.
struct VersionParts {
  std::string major, minor, patch, build;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The first "D.D.D.D Revision: W" in the text (D a run of digits, W a run of letters, digits or
// "_"), found by hand: versions come from nodes and must cost linear time and no recursion.
std::optional<VersionParts> MatchVersion(std::string_view text) {
  static constexpr std::string_view kRevision = " Revision: ";
  const std::size_t n = text.size();
  // A run of digits at `i` ending in `after` (or the end of the text when `after` is 0).
  auto digits = [&](std::size_t& i, char after) -> std::optional<std::string_view> {
    // `i` belongs to the caller and moves past the run and its separator, so successive calls read
    // successive parts.
    const std::size_t start = i;
    while (i < n && IsDigit(text[i])) ++i;
    if (i == start) return std::nullopt;
    const std::string_view run = text.substr(start, i - start);
    if (after != 0) {
      if (i >= n || text[i] != after) return std::nullopt;
      ++i;
    }
    return run;
  };
  // A failed start does not end the search. In "1.2.3.4.5 Revision: a" the attempt at 1 fails,
  // because ".5" follows the fourth number; the attempt at 2 then matches 2.3.4.5.
  for (std::size_t start = 0; start < n; ++start) {
    // A match can only begin where a run of digits begins: inside a run the rest is the same.
    if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) continue;
    std::size_t i = start;
    auto major = digits(i, '.');
    if (!major) continue;
    auto minor = digits(i, '.');
    if (!minor) continue;
    auto patch = digits(i, '.');
    if (!patch) continue;
    auto build = digits(i, 0);
    if (!build) continue;
    // substr() shortens its result near the end of the text, so a cut-off suffix simply compares
    // unequal; `i` never exceeds n, so it does not throw.
    if (text.substr(i, kRevision.size()) != kRevision) continue;
    i += kRevision.size();
    // One word character settles the match. The rest of the revision is not returned, so it is not
    // scanned.
    if (i >= n || !IsWordChar(text[i])) continue;
    return VersionParts{std::string(*major), std::string(*minor), std::string(*patch),
                        std::string(*build)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ShortVersion(std::string_view version) {
  auto m = MatchVersion(version);
  if (!m) return std::nullopt;
  return fmt::format("{}.{}.{}", m->major, m->minor, m->patch);
}

std::optional<std::string> FullVersion(std::string_view version) {
  auto m = MatchVersion(version);
  if (!m) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", m->major, m->minor, m->patch, m->build);
}

// The same text gives "v1.28.0" here. Only the exact word "latest" is accepted besides a full
// version text.
std::optional<std::string> DockerVersion(std::string_view version) {
  if (auto s = ShortVersion(version)) return "v" + *s;
  if (version == "latest") return std::string("latest");
  return std::nullopt;
}

Result<Project> Project::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<Project>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("project")) return Fail("project field is required in Project");
  if (d->value.project.empty()) return Fail("invalid project in Project");
  return std::move(d->value);
}

Result<ProjectInfo> ProjectInfo::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<ProjectInfo>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("project")) return Fail("project field is required in ProjectInfo");
  if (d->value.project.project.empty()) return Fail("invalid project in ProjectInfo");
  // Unlike the project name, the version may be empty as long as its key is present.
  if (!d->presence.Has("version")) return Fail("version field required in ProjectInfo");
  return std::move(d->value);
}

// An enum can hold a number that none of its names stands for, so the decoder calls this before
// branching; its else branch relies on kSendPulse being the only type left.
bool IsValid(NotificationType t) {
  return t == NotificationType::kEmailServer || t == NotificationType::kSendPulse;
}

Result<Notification> Notification::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<Notification>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  const auto& n = d->value;
  if (!p.Has("type")) return Fail("type field is required in Notification");
  if (!IsValid(n.type)) return Fail("invalid input Notification Type in Notification");
  // Starting from an empty record keeps only the settings that belong to the type; if the input
  // has both kinds, the other is dropped.
  Notification out;
  out.type = n.type;
  if (n.type == NotificationType::kEmailServer) {
    if (!n.email_service) return Fail("email_server_settings is required for email notification");
    out.email_service = n.email_service;
  } else {
    if (!n.send_pulse_service)
      return Fail("sendpulse_settings is required for sendpulse notification");
    out.send_pulse_service = n.send_pulse_service;
  }
  return out;
}

Result<HostAndPort> HostAndPort::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<HostAndPort>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("host")) return Fail("host field required in HostAndPort");
  if (d->value.host.empty()) return Fail("invalid host in HostAndPort");
  // Only presence is tested, so port 0 passes.
  if (!d->presence.Has("port")) return Fail("port field required in HostAndPort");
  return std::move(d->value);
}

std::string HostAndPort::String() const { return fmt::format("{}:{}", host, port); }

bool HostAndPort::IsDefaultRoute() const {
  // Needed because find_first_not_of() also returns npos for an empty string.
  if (host.empty()) return false;
  if (host == "0.0.0.0") return true;
  // Accepts the spellings of the all-zero IPv6 address, such as "::", "[::]" and
  // "0:0:0:0:0:0:0:0".
  return host.find_first_not_of("0:[]") == std::string::npos;
}

bool HostAndPort::IsLocalHost() const {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

Result<HostAndPort> NewHostAndPortFromString(std::string_view text) {
  // The first colon ends the host, so an IPv6 address does not fit this format: "::1" yields an
  // empty host and an empty port and fails on the port.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos)
    return Fail(fmt::format("invalid host:port format '{}'", text));
  const std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  port = port.substr(0, port.find(':'));  // parts after the second are ignored
  // The sign is removed by hand because from_chars takes no plus sign; `port` keeps it for the
  // error message.
  std::string_view digits = port;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::int64_t value = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return Fail(fmt::format(
        "invalid port in host:port string '{}': strconv.Atoi: parsing \"{}\": {}", text, port,
        r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  if (!port.empty() && port.front() == '-') value = -value;
  // Tested after the port, so text with both parts wrong reports the port.
  if (!IsIPOrHost(host)) return Fail(fmt::format("invalid host in host:port string '{}'", text));
  HostAndPort hp;
  hp.host = std::string(host);
  // For example, 65616 becomes 80 and -1 becomes 65535.
  hp.port = static_cast<std::uint16_t>(value);  // low 16 bits, as documented
  return hp;
}

Result<IPAddress> IPAddress::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<IPAddress>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("ip")) return Fail("ip field required in IPAddress");
  if (d->value.ip.empty()) return Fail("invalid ip in IPAddress");
  return std::move(d->value);
}

Result<HttpsConfig> HttpsConfig::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<HttpsConfig>(v);
  if (!d) return platform::Fail(d.error());
  // "key" is checked completely before "cert", so when both are bad the message names "key".
  if (!d->presence.Has("key")) return Fail("key field required in HttpsConfig");
  if (d->value.key.empty()) return Fail("invalid key in HttpsConfig");
  if (!d->presence.Has("cert")) return Fail("cert field required in HttpsConfig");
  if (d->value.cert.empty()) return Fail("invalid cert in HttpsConfig");
  return std::move(d->value);
}

bool IsHost(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  std::string_view last;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must come first, as front() and back() need a character. It also refuses
    // leading, trailing and doubled dots, such as "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !(last.front() >= '0' && last.front() <= '9');
}

bool IsIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton() needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  // A colon selects the IPv6 parser; the 16-byte buffer holds either result.
  if (s.find(':') == std::string::npos) return inet_pton(AF_INET, s.c_str(), buf) == 1;
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsIPOrHost(std::string_view text) { return IsIP(text) || IsHost(text); }

}  // namespace quenkit
