// The small value types every record of the system is made of: times and durations, money,
// platform and operating-system records, versions and projects, mailer settings, network
// records, and the tests that tell host names from IP addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"

namespace quenkit {

namespace rec = platform::record;

// A point in time as milliseconds since the Unix epoch (UTC).
using UtcTimeMsec = std::int64_t;
// A duration in milliseconds.
using DurationMsec = std::int64_t;
// A duration in seconds.
using DurationSec = std::int64_t;
// An amount of money or credit, without currency.
using CostType = double;

// The current time, sub-millisecond rest cut off.
UtcTimeMsec NewUTCTimestamp();
// The instant of that millisecond (shown in the host's local zone by whoever formats it).
std::chrono::system_clock::time_point Time(UtcTimeMsec t);
// Value / 1000, rounded toward zero.
std::int64_t Seconds(UtcTimeMsec t);
// Strictly before NewUTCTimestamp().
bool IsInPast(UtcTimeMsec t);

struct BalanceInfo {
  CostType balance = 0;
  CostType speed = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&BalanceInfo::balance, "balance"),
                                              rec::Field(&BalanceInfo::speed, "speed"));
};

// A client platform name; NewPlatformTypeFromString gives one of the names below.
using PlatformType = std::string;
inline constexpr std::string_view kPlatformWeb = "web";
inline constexpr std::string_view kPlatformAndroid = "android";
inline constexpr std::string_view kPlatformIos = "ios";
inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformLinux = "linux";
inline constexpr std::string_view kPlatformMacosx = "macosx";
inline constexpr std::string_view kPlatformAppleTv = "apple_tv";
inline constexpr std::string_view kPlatformRoku = "roku";
inline constexpr std::string_view kPlatformWebos = "webos";
inline constexpr std::string_view kPlatformTizen = "tizen";
inline constexpr std::string_view kPlatformUnknown = "unknown";

// Lower-cases (Unicode) and maps to the table; anything else, "" included, is "unknown".
PlatformType NewPlatformTypeFromString(std::string_view text);

// The operating system of a device or a host.
struct OperationSystem {
  PlatformType name;
  std::string version;
  std::string arch;
  std::uint64_t ram_total = 0;
  std::uint64_t ram_free = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&OperationSystem::name, "name"),
                                              rec::Field(&OperationSystem::version, "version"),
                                              rec::Field(&OperationSystem::arch, "arch"),
                                              rec::Field(&OperationSystem::ram_total, "ram_total"),
                                              rec::Field(&OperationSystem::ram_free, "ram_free"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal OperationSystem";
  static platform::Result<OperationSystem> DecodeJson(const boost::json::value& v);
};

// "MAJOR.MINOR.PATCH.BUILD Revision: REVISION".
using HumanReadableVersion = std::string;
// "1.28.0" of "1.28.0.68 Revision: abcdef12"; nothing when the text holds no version.
std::optional<std::string> ShortVersion(std::string_view version);
// "1.28.0.68".
std::optional<std::string> FullVersion(std::string_view version);
// A container image tag: "v" + ShortVersion, or "latest" for exactly "latest".
std::optional<std::string> DockerVersion(std::string_view version);

using ProjectAlias = std::string;

struct Project {
  ProjectAlias project;
  static constexpr auto kFields = rec::Fields(rec::Field(&Project::project, "project"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Project";
  static platform::Result<Project> DecodeJson(const boost::json::value& v);
};

struct ProjectInfo {
  Project project;
  HumanReadableVersion version;
  static constexpr auto kFields =
      rec::Fields(rec::Embed(&ProjectInfo::project), rec::Field(&ProjectInfo::version, "version"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ProjectInfo";
  static platform::Result<ProjectInfo> DecodeJson(const boost::json::value& v);
};

// How the service sends e-mail.
enum class NotificationType : std::int32_t {
  kEmailServer = 0,  // an SMTP server of the operator
  kSendPulse = 1,    // the SendPulse SMTP service
};
bool IsValid(NotificationType t);

struct EmailServerSettings {
  std::string mail_server;
  std::string user;
  std::string mail_password;
  std::int64_t mail_port = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&EmailServerSettings::mail_server, "mail_server"),
                  rec::Field(&EmailServerSettings::user, "user"),
                  rec::Field(&EmailServerSettings::mail_password, "mail_password"),
                  rec::Field(&EmailServerSettings::mail_port, "mail_port"));
};

struct SendPulseSettings {
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  static constexpr auto kFields = rec::Fields(rec::Field(&SendPulseSettings::host, "host"),
                                              rec::Field(&SendPulseSettings::port, "port"),
                                              rec::Field(&SendPulseSettings::username, "username"),
                                              rec::Field(&SendPulseSettings::password, "password"),
                                              rec::Field(&SendPulseSettings::from, "from"));
};

struct Notification {
  NotificationType type = NotificationType::kEmailServer;
  std::optional<EmailServerSettings> email_service;
  std::optional<SendPulseSettings> send_pulse_service;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Notification::type, "type"),
      rec::Field(&Notification::email_service, "email_server_settings", rec::kOmitEmpty),
      rec::Field(&Notification::send_pulse_service, "sendpulse_settings", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Notification";
  static platform::Result<Notification> DecodeJson(const boost::json::value& v);
};

struct HostAndPort {
  std::string host;
  std::uint16_t port = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&HostAndPort::host, "host"), rec::Field(&HostAndPort::port, "port"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal HostAndPort";
  static platform::Result<HostAndPort> DecodeJson(const boost::json::value& v);

  // "host:port", no brackets around an IPv6 host.
  std::string String() const;
  bool IsDefaultRoute() const;
  bool IsLocalHost() const;
};

// "host:port"; a port outside 0..65535 keeps its low 16 bits.
platform::Result<HostAndPort> NewHostAndPortFromString(std::string_view text);

struct IPAddress {
  std::string ip;
  static constexpr auto kFields = rec::Fields(rec::Field(&IPAddress::ip, "ip"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal IPAddress";
  static platform::Result<IPAddress> DecodeJson(const boost::json::value& v);
};

struct HttpsConfig {
  std::string key;
  std::string cert;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&HttpsConfig::key, "key"), rec::Field(&HttpsConfig::cert, "cert"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal HttpsConfig";
  static platform::Result<HttpsConfig> DecodeJson(const boost::json::value& v);
};

bool IsHost(std::string_view text);
// Dotted-decimal IPv4 (no leading zeros) or any textual IPv6 form, without a zone.
bool IsIP(std::string_view text);
bool IsIPOrHost(std::string_view text);

// Records that know their own JSON form.
class BytesConverter {
 public:
  virtual ~BytesConverter() = default;
  virtual platform::Result<std::string> ToBytes() const = 0;
};

}  // namespace quenkit
