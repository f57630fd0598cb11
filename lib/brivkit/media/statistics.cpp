/*
 * Decodes the reports that need more than a plain mapping of keys, and derives values from probe
 * results. The DecodeJson methods let the record library fill the fields, then check presence or
 * compute a value, and return failures as errors. The probe lookups walk the stream list, skip
 * null entries and hand back copies; MediaUrlInfo combines them with Format's conversion of
 * seconds, and its result can go to VideoFlipOf.
 */
#include "lib/brivkit/media/statistics.h"

#include <cmath>

#include "lib/platform/record/json.h"

namespace brivkit::media {

using platform::Fail;
using platform::Result;

Result<OnlineUsers> OnlineUsers::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<OnlineUsers>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  // Presence is tested, not the value, so a count of 0 passes. The first missing key in this order
  // is the one reported.
  for (const char* key : {"daemon", "http", "vods", "cods"})
    if (!p.Has(key))
      return Fail(std::string("OnlineUsers validation failed: ") + key + " field required");
  return std::move(d->value);
}

namespace {

// The first pass of ServiceStatisticInfo reads nothing but its own key.
struct OnlineUsersOnly {
  OnlineUsers online_users;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&OnlineUsersOnly::online_users, "online_users"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ServiceStatisticInfo";
};

}  // namespace

// Reads v twice. The online users go first, so when both parts are bad their error is the one
// returned.
Result<ServiceStatisticInfo> ServiceStatisticInfo::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<OnlineUsersOnly>(v);
  if (!d) return platform::Fail(d.error());
  if (!d->presence.Has("online_users"))
    return Fail("ServiceStatisticInfo validation failed: online_users field required");
  auto machine = rec::FromJsonValue<quenkit::HttpMachine>(v);
  if (!machine)
    return platform::Fail(
        std::move(machine.error()).Wrap("failed to unmarshal HttpMachine in ServiceStatisticInfo"));
  return ServiceStatisticInfo{std::move(*machine), std::move(d->value.online_users)};
}

double streamStatisticInfo::CalcQuality() const {
  // Equal times would make the division below divide by zero.
  if (timestamp == start_time) return 100;
  // An idle time of 5000 in a run of 20000 gives 100 - 0.25 * 100 = 75.
  return 100 - static_cast<double>(idle_time) / static_cast<double>(timestamp - start_time) * 100;
}

Result<StreamStatisticInfo> StreamStatisticInfo::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<streamStatisticInfo>(v);
  if (!d)
    return platform::Fail(std::move(d.error()).Wrap("failed to unmarshal StreamStatisticInfo"));
  StreamStatisticInfo out;
  static_cast<streamStatisticInfo&>(out) = std::move(d->value);
  // Has to follow the base assignment, since it reads the times copied there.
  out.quality = out.CalcQuality();
  return out;
}

namespace {
std::int64_t Nanoseconds(double seconds) {
  return static_cast<std::int64_t>(std::trunc(seconds * 1e9));
}
}  // namespace

std::int64_t Format::StartTime() const { return Nanoseconds(start_time.value); }
std::int64_t Format::Duration() const { return Nanoseconds(duration.value); }
// For 1.2345 seconds this gives 1234.
quenkit::DurationMsec Format::DurationMsec() const { return Duration() / 1000000; }

VideoFlip VideoFlipOf(const MediaInfo& info) {
  if (!info.rotation) return 0;
  // Only these exact angles match, so 270 gives 0 although it is the same turn as -90.
  switch (*info.rotation) {
    case 90:
      return 1;
    case 180:
      return 2;
    case -90:
      return 3;
    default:
      return 0;
  }
}

std::vector<Stream> ProbeData::StreamTypeText(std::string_view kind) const {
  std::vector<Stream> out;
  for (const auto& s : streams)
    if (s && (kind.empty() || s->codec_type == kind)) out.push_back(*s);
  return out;
}

namespace {
// Stops at the first match in list order.
std::optional<Stream> FirstOf(const ProbeData& p, std::string_view kind) {
  for (const auto& s : p.streams)
    if (s && s->codec_type == kind) return *s;
  return std::nullopt;
}
}  // namespace

std::optional<Stream> ProbeData::FirstVideoStream() const {
  return FirstOf(*this, kStreamTypeVideo);
}
std::optional<Stream> ProbeData::FirstAudioStream() const {
  return FirstOf(*this, kStreamTypeAudio);
}
std::optional<Stream> ProbeData::FirstSubtitleStream() const {
  return FirstOf(*this, kStreamTypeSubtitle);
}
std::optional<Stream> ProbeData::FirstDataStream() const { return FirstOf(*this, kStreamTypeData); }
std::optional<Stream> ProbeData::FirstAttachmentStream() const {
  return FirstOf(*this, kStreamTypeAttachment);
}

// The return type is qualified because inside the class the bare name means this method.
brivkit::media::MediaUrlInfo ProbeData::MediaUrlInfo() const {
  brivkit::media::MediaUrlInfo out;
  if (auto video = FirstVideoStream()) {
    if (video->tags && video->tags->rotate) out.rotation = video->tags->rotate->value;
    out.width = video->width;
    out.height = video->height;
  }
  if (format) {
    out.duration = format->DurationMsec();
    out.url = format->filename;
  }
  return out;
}

}  // namespace brivkit::media
