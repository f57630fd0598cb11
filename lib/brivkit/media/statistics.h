// What a media node reports on itself and its streams (load and online users, stream state,
// quit reports, image-analysis notifications, CDN statistics, balance), the result of probing a
// media address, and the programme-guide entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/brivkit/media/stream.h"
#include "lib/brivkit/media/string_number.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace brivkit::media {

// --- node and service statistics -------------------------------------------------------------

struct OnlineUsers {
  // A missing counter would look the same as 0 in these plain integers, which is why DecodeJson
  // asks for the presence of the keys instead of looking at the values.
  std::int64_t daemon = 0;
  std::int64_t http = 0;
  std::int64_t vods = 0;
  std::int64_t cods = 0;
  // Not among the required keys. When unset, the key is left out of the output instead of being
  // written as null, so a reader can tell "not reported" from 0.
  std::optional<std::int64_t> proxy;
  // The strings are the names used in the JSON. A member can be renamed freely, but changing a
  // string changes the format that nodes and readers exchange.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&OnlineUsers::daemon, "daemon"), rec::Field(&OnlineUsers::http, "http"),
      rec::Field(&OnlineUsers::vods, "vods"), rec::Field(&OnlineUsers::cods, "cods"),
      rec::Field(&OnlineUsers::proxy, "proxy", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal OnlineUsers";
  // daemon, http, vods and cods required, in that order.
  static platform::Result<OnlineUsers> DecodeJson(const boost::json::value& v);
};

// The node's machine statistics with its http counters, then its online users.
struct ServiceStatisticInfo {
  // DecodeJson returns this struct as {machine, online_users}, so these two members must keep
  // their order.
  quenkit::HttpMachine machine;
  OnlineUsers online_users;
  // Embedding puts the machine's keys on the same level as online_users; there is no "machine" key
  // in the JSON.
  static constexpr auto kFields =
      rec::Fields(rec::Embed(&ServiceStatisticInfo::machine),
                  rec::Field(&ServiceStatisticInfo::online_users, "online_users"));
  // The helper struct that statistics.cpp decodes first repeats this text, so that its errors also
  // name this type. Change both together.
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ServiceStatisticInfo";
  // Fails when online_users is absent, even if the machine part is complete. An error in the
  // machine part is wrapped with HttpMachine's name, so the two halves can be told apart in a log.
  static platform::Result<ServiceStatisticInfo> DecodeJson(const boost::json::value& v);
};

// Declares no DecodeJson of its own, so this type adds no check for missing keys. A counter of 0
// may therefore mean "zero" or "not sent".
struct CDNStatisticInfo {
  std::string id;
  std::int64_t rss = 0;
  double cpu = 0;
  // Both times are in milliseconds, as their type says.
  quenkit::UtcTimeMsec timestamp = 0;
  quenkit::UtcTimeMsec last_update = 0;
  std::int64_t online_clients = 0;
  std::int64_t requests_count = 0;
  std::int64_t connections_count = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&CDNStatisticInfo::id, "id"), rec::Field(&CDNStatisticInfo::rss, "rss"),
      rec::Field(&CDNStatisticInfo::cpu, "cpu"),
      rec::Field(&CDNStatisticInfo::timestamp, "timestamp"),
      rec::Field(&CDNStatisticInfo::last_update, "last_update"),
      rec::Field(&CDNStatisticInfo::online_clients, "online_clients"),
      rec::Field(&CDNStatisticInfo::requests_count, "requests_count"),
      rec::Field(&CDNStatisticInfo::connections_count, "connections_count"));
};

// The envelope of a node's balance reply.
struct BalanceResponse {
  // The balance sits one level down, under "data", and is not embedded. Callers unwrap this
  // member.
  quenkit::BalanceInfo data;
  static constexpr auto kFields = rec::Fields(rec::Field(&BalanceResponse::data, "data"));
};

// --- stream statistics -----------------------------------------------------------------------

enum class StreamStatus : std::int64_t {};  // no range check

// One input or one output of a running stream (the same keys for both).
struct InputStreamStatisticInfo {
  // Belongs to the one input or output described here; the stream's own id is in the enclosing
  // report.
  std::int64_t id = 0;
  quenkit::UtcTimeMsec last_update_time = 0;
  // The two totals are 64-bit because a long-running stream soon passes the 4 GiB that 32 unsigned
  // bits can count.
  std::int64_t prev_total_bytes = 0;
  std::int64_t total_bytes = 0;
  // Signed 32-bit, unlike the totals, so the largest rate it can hold is 2,147,483,647.
  std::int32_t bps = 0;
  // Text in the JSON, while bps is a number. The two cannot be swapped without changing the
  // format.
  std::string dbps;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&InputStreamStatisticInfo::id, "id"),
                  rec::Field(&InputStreamStatisticInfo::last_update_time, "last_update_time"),
                  rec::Field(&InputStreamStatisticInfo::prev_total_bytes, "prev_total_bytes"),
                  rec::Field(&InputStreamStatisticInfo::total_bytes, "total_bytes"),
                  rec::Field(&InputStreamStatisticInfo::bps, "bps"),
                  rec::Field(&InputStreamStatisticInfo::dbps, "dbps"));
};

// A separate type with the same keys, so that inputs and outputs cannot be mixed up in code. A key
// added to the base's kFields appears here as well.
struct OutputStreamStatisticInfo : InputStreamStatisticInfo {
  // Hides the base's kFields. Embedding the base keeps its keys flat instead of nesting them under
  // a name.
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<InputStreamStatisticInfo>());
};

// What the node reports of one stream.
struct streamStatisticInfo {
  StreamId id;
  StreamType type{};
  // Starts at 0, so a value that was never filled in reads as no load.
  double cpu = 0;
  quenkit::UtcTimeMsec loop_start_time = 0;
  std::int32_t rss = 0;
  // The braces give it the value 0. Numbers without a meaning in this program are kept and written
  // back unchanged.
  StreamStatus status{};
  std::int64_t restarts = 0;
  // CalcQuality divides by timestamp - start_time, so this, timestamp and idle_time must share one
  // unit. With start_time 1000 and timestamp 21000 the run time is 20000 ms.
  quenkit::UtcTimeMsec start_time = 0;
  quenkit::UtcTimeMsec timestamp = 0;
  // Can exceed the run time if the node reports it so; the quality then falls below 0.
  std::int64_t idle_time = 0;  // milliseconds
  rec::List<InputStreamStatisticInfo> input_streams;
  rec::List<OutputStreamStatisticInfo> output_streams;
  // The base has no quality key. It is added by StreamStatisticInfo, so encoding this type alone
  // leaves the quality out.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&streamStatisticInfo::id, "id"), rec::Field(&streamStatisticInfo::type, "type"),
      rec::Field(&streamStatisticInfo::cpu, "cpu"),
      rec::Field(&streamStatisticInfo::loop_start_time, "loop_start_time"),
      rec::Field(&streamStatisticInfo::rss, "rss"),
      rec::Field(&streamStatisticInfo::status, "status"),
      rec::Field(&streamStatisticInfo::restarts, "restarts"),
      rec::Field(&streamStatisticInfo::start_time, "start_time"),
      rec::Field(&streamStatisticInfo::timestamp, "timestamp"),
      rec::Field(&streamStatisticInfo::idle_time, "idle_time"),
      rec::Field(&streamStatisticInfo::input_streams, "input_streams"),
      rec::Field(&streamStatisticInfo::output_streams, "output_streams"));

  // 100 when no time has passed, else 100 - idle / run time * 100 (not clamped).
  double CalcQuality() const;
};

// The report with its quality, computed on decoding (a received `quality` is ignored).
struct StreamStatisticInfo : streamStatisticInfo {
  // Stays 0 until DecodeJson computes it. Code that fills the struct by hand, or changes the times
  // afterwards, has to store the result of CalcQuality() here itself.
  double quality = 0;
  // The quality is written after the keys of the base, on the same level.
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<streamStatisticInfo>(),
                                              rec::Field(&StreamStatisticInfo::quality, "quality"));
  // DecodeJson wraps failures with the same text, because it decodes through the base type, which
  // declares no prefix. Keep the two in step.
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal StreamStatisticInfo";
  // Decodes the base fields, copies them into the result and computes the quality last, so the
  // stored quality always matches the times received.
  static platform::Result<StreamStatisticInfo> DecodeJson(const boost::json::value& v);
};

// --- stream ends and notifications -----------------------------------------------------------

struct QuitStatusInfo {
  StreamId id;
  // Kept apart from signal, and nothing here checks that the two agree.
  ExitStatus exit_status{};
  std::int64_t signal = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&QuitStatusInfo::id, "id"),
                  rec::Field(&QuitStatusInfo::exit_status, "exit_status"),
                  rec::Field(&QuitStatusInfo::signal, "signal"));
};

// No values are named. The fixed underlying type lets it hold any 64-bit integer, so an unknown
// number survives decoding and encoding.
enum class InferDataType : std::int64_t {};

struct InferLayer {
  std::string name;
  // Carried separately from data; this type does not compare it with the length of that list. Code
  // that walks data should use the list's own length.
  std::uint64_t size = 0;
  InferDataType type{};
  rec::List<double> data;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&InferLayer::name, "name"), rec::Field(&InferLayer::size, "size"),
                  rec::Field(&InferLayer::type, "type"), rec::Field(&InferLayer::data, "data"));
};

struct LabelInfo {
  std::string label;
  // The id and class_id are two separate keys and can differ.
  std::uint32_t id = 0;
  std::uint32_t class_id = 0;
  // No range is enforced here.
  double probability = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&LabelInfo::label, "label"), rec::Field(&LabelInfo::id, "id"),
                  rec::Field(&LabelInfo::class_id, "class_id"),
                  rec::Field(&LabelInfo::probability, "probability"));
};

struct ImageBox {
  std::string sender;
  // A duration in milliseconds, not a UTC time like the other timestamps in this header, so the
  // two kinds must not be compared directly.
  quenkit::DurationMsec timestamp = 0;
  std::int32_t unique_component_id = 0;
  std::int32_t class_id = 0;
  // Unsigned 64-bit, so the upper half of its range does not fit a signed integer. Keep the type
  // when copying it.
  std::uint64_t object_id = 0;
  double confidence = 0;
  // The box is stored as a corner and a size. With left 100 and width 50 the right edge is at 150;
  // no right or bottom edge is kept. The values are signed, so this type does not rule out a
  // negative position.
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Layers and labels belong to this one box, while the stream id is held once by the enclosing
  // notification.
  rec::List<InferLayer> layers;
  rec::List<LabelInfo> labels;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&ImageBox::sender, "sender"), rec::Field(&ImageBox::timestamp, "timestamp"),
      rec::Field(&ImageBox::unique_component_id, "unique_component_id"),
      rec::Field(&ImageBox::class_id, "class_id"), rec::Field(&ImageBox::object_id, "object_id"),
      rec::Field(&ImageBox::confidence, "confidence"), rec::Field(&ImageBox::left, "left"),
      rec::Field(&ImageBox::top, "top"), rec::Field(&ImageBox::width, "width"),
      rec::Field(&ImageBox::height, "height"), rec::Field(&ImageBox::layers, "layers"),
      rec::Field(&ImageBox::labels, "labels"));
};

// One message can carry several boxes of the same stream, so the id is given once and not repeated
// in the boxes.
struct MlNotificationInfo {
  StreamId id;
  rec::List<ImageBox> images;
  static constexpr auto kFields = rec::Fields(rec::Field(&MlNotificationInfo::id, "id"),
                                              rec::Field(&MlNotificationInfo::images, "images"));
};

// --- probe results (ffprobe's key names) -----------------------------------------------------

struct StreamDisposition {
  // The underscore is there because default is a C++ keyword; the JSON key is plain "default".
  std::int64_t default_ = 0;
  // ffprobe writes these flags as the numbers 0 and 1, which is why they are integers and not
  // bools.
  std::int64_t dub = 0;
  std::int64_t original = 0;
  std::int64_t comment = 0;
  std::int64_t lyrics = 0;
  std::int64_t karaoke = 0;
  std::int64_t forced = 0;
  std::int64_t hearing_impaired = 0;
  std::int64_t visual_impaired = 0;
  std::int64_t clean_effects = 0;
  std::int64_t attached_pic = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&StreamDisposition::default_, "default"),
                  rec::Field(&StreamDisposition::dub, "dub"),
                  rec::Field(&StreamDisposition::original, "original"),
                  rec::Field(&StreamDisposition::comment, "comment"),
                  rec::Field(&StreamDisposition::lyrics, "lyrics"),
                  rec::Field(&StreamDisposition::karaoke, "karaoke"),
                  rec::Field(&StreamDisposition::forced, "forced"),
                  rec::Field(&StreamDisposition::hearing_impaired, "hearing_impaired"),
                  rec::Field(&StreamDisposition::visual_impaired, "visual_impaired"),
                  rec::Field(&StreamDisposition::clean_effects, "clean_effects"),
                  rec::Field(&StreamDisposition::attached_pic, "attached_pic"));
};

struct StreamTags {
  // The number arrives as text, and the wrapper exposes it as value. ProbeData::MediaUrlInfo
  // copies it to the rotation, so "90" becomes 90 there and leads to a flip of 1.
  std::optional<StringNumber<std::int64_t>> rotate;  // "90"
  // An unset tag is left out of the output, while a tag that is present but empty is a different
  // state. Test the optional before reading it.
  std::optional<std::string> creation_time;
  std::optional<std::string> language;
  std::optional<std::string> title;
  std::optional<std::string> encoder;
  std::optional<std::string> location;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&StreamTags::rotate, "rotate", rec::kOmitEmpty),
                  rec::Field(&StreamTags::creation_time, "creation_time", rec::kOmitEmpty),
                  rec::Field(&StreamTags::language, "language", rec::kOmitEmpty),
                  rec::Field(&StreamTags::title, "title", rec::kOmitEmpty),
                  rec::Field(&StreamTags::encoder, "encoder", rec::kOmitEmpty),
                  rec::Field(&StreamTags::location, "location", rec::kOmitEmpty));
};

// A codec type as ffprobe names it.
using StreamTypeText = std::string;
inline constexpr std::string_view kStreamTypeVideo = "video";
inline constexpr std::string_view kStreamTypeAudio = "audio";
inline constexpr std::string_view kStreamTypeSubtitle = "subtitle";
inline constexpr std::string_view kStreamTypeData = "data";
inline constexpr std::string_view kStreamTypeAttachment = "attachment";

// Mixes numbers and text because ffprobe does: start_pts is a number, but start_time, duration and
// bit_rate are strings. The strings are kept as received, so arithmetic on them needs a conversion
// first.
struct Stream {
  std::int64_t index = 0;
  std::string id;
  std::string codec_name;
  std::string codec_long_name;
  // Decides which of ProbeData's lookups finds this stream.
  std::string codec_type;
  std::string codec_time_base;
  std::string codec_tag_string;
  std::string codec_tag;
  // ffprobe gives frame rates as fractions, such as "30000/1001" for about 29.97 frames per
  // second, so converting the text as one number would lose the divisor.
  std::string r_frame_rate;
  std::string avg_frame_rate;
  std::string time_base;
  // Counted in units of time_base: 90000 with a time_base of "1/90000" is one second.
  std::int64_t start_pts = 0;
  std::string start_time;
  // In the same units as start_pts, whereas duration is text in seconds.
  std::uint64_t duration_ts = 0;
  std::string duration;
  std::string bit_rate;
  std::string bits_per_raw_sample;
  std::string nb_frames;
  std::optional<StreamDisposition> disposition;
  // May be unset as a whole, and so may the rotate tag inside it. Both have to be checked before
  // the rotation is read.
  std::optional<StreamTags> tags;
  std::optional<std::string> profile;
  // Plain integers, so a stream without a picture has 0 here, and both keys are still written.
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::optional<std::int64_t> has_b_frames;
  std::optional<std::string> sample_aspect_ratio;
  std::optional<std::string> display_aspect_ratio;
  std::optional<std::string> pix_fmt;
  std::optional<std::int64_t> level;
  std::optional<std::string> color_range;
  std::optional<std::string> color_space;
  std::optional<std::string> sample_fmt;
  // Text, although channels next to it is a number.
  std::optional<std::string> sample_rate;
  std::optional<std::int64_t> channels;
  std::optional<std::string> channel_layout;
  std::optional<std::int64_t> bits_per_sample;
  // Members marked rec::kOmitEmpty disappear from the output when unset, so they are the optional
  // ones. The plain members are written even when they are empty or 0.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Stream::index, "index"), rec::Field(&Stream::id, "id"),
      rec::Field(&Stream::codec_name, "codec_name"),
      rec::Field(&Stream::codec_long_name, "codec_long_name"),
      rec::Field(&Stream::codec_type, "codec_type"),
      rec::Field(&Stream::codec_time_base, "codec_time_base"),
      rec::Field(&Stream::codec_tag_string, "codec_tag_string"),
      rec::Field(&Stream::codec_tag, "codec_tag"),
      rec::Field(&Stream::r_frame_rate, "r_frame_rate"),
      rec::Field(&Stream::avg_frame_rate, "avg_frame_rate"),
      rec::Field(&Stream::time_base, "time_base"), rec::Field(&Stream::start_pts, "start_pts"),
      rec::Field(&Stream::start_time, "start_time"),
      rec::Field(&Stream::duration_ts, "duration_ts"), rec::Field(&Stream::duration, "duration"),
      rec::Field(&Stream::bit_rate, "bit_rate"),
      rec::Field(&Stream::bits_per_raw_sample, "bits_per_raw_sample"),
      rec::Field(&Stream::nb_frames, "nb_frames"),
      rec::Field(&Stream::disposition, "disposition", rec::kOmitEmpty),
      rec::Field(&Stream::tags, "tags", rec::kOmitEmpty),
      rec::Field(&Stream::profile, "profile", rec::kOmitEmpty), rec::Field(&Stream::width, "width"),
      rec::Field(&Stream::height, "height"),
      rec::Field(&Stream::has_b_frames, "has_b_frames", rec::kOmitEmpty),
      rec::Field(&Stream::sample_aspect_ratio, "sample_aspect_ratio", rec::kOmitEmpty),
      rec::Field(&Stream::display_aspect_ratio, "display_aspect_ratio", rec::kOmitEmpty),
      rec::Field(&Stream::pix_fmt, "pix_fmt", rec::kOmitEmpty),
      rec::Field(&Stream::level, "level", rec::kOmitEmpty),
      rec::Field(&Stream::color_range, "color_range", rec::kOmitEmpty),
      rec::Field(&Stream::color_space, "color_space", rec::kOmitEmpty),
      rec::Field(&Stream::sample_fmt, "sample_fmt", rec::kOmitEmpty),
      rec::Field(&Stream::sample_rate, "sample_rate", rec::kOmitEmpty),
      rec::Field(&Stream::channels, "channels", rec::kOmitEmpty),
      rec::Field(&Stream::channel_layout, "channel_layout", rec::kOmitEmpty),
      rec::Field(&Stream::bits_per_sample, "bits_per_sample", rec::kOmitEmpty));
};

// The tags are plain strings here, unlike those in StreamTags, so a missing tag and an empty one
// look alike.
struct FormatTags {
  std::string major_brand;
  std::string minor_version;
  std::string compatible_brands;
  std::string creation_time;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&FormatTags::major_brand, "major_brand"),
                  rec::Field(&FormatTags::minor_version, "minor_version"),
                  rec::Field(&FormatTags::compatible_brands, "compatible_brands"),
                  rec::Field(&FormatTags::creation_time, "creation_time"));
};

struct Format {
  std::string filename;
  std::int64_t nb_streams = 0;
  std::int64_t nb_programs = 0;
  std::string format_name;
  std::string format_long_name;
  // Text in the JSON, held as a number. StartTime() and Duration() convert these two seconds
  // values to whole nanoseconds.
  StringNumber<double> start_time;  // seconds
  StringNumber<double> duration;    // seconds
  // Remains text, and so does bit_rate. No method of this type converts them.
  std::string size;
  std::string bit_rate;
  std::int64_t probe_score = 0;
  std::optional<FormatTags> tags;  // null when absent
  // The tags field is not marked rec::kOmitEmpty, which is what keeps its key in the output when
  // it is unset.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Format::filename, "filename"), rec::Field(&Format::nb_streams, "nb_streams"),
      rec::Field(&Format::nb_programs, "nb_programs"),
      rec::Field(&Format::format_name, "format_name"),
      rec::Field(&Format::format_long_name, "format_long_name"),
      rec::Field(&Format::start_time, "start_time"), rec::Field(&Format::duration, "duration"),
      rec::Field(&Format::size, "size"), rec::Field(&Format::bit_rate, "bit_rate"),
      rec::Field(&Format::probe_score, "probe_score"), rec::Field(&Format::tags, "tags"));

  // Seconds as whole nanoseconds (truncated).
  std::int64_t StartTime() const;
  // A text of "12.5" gives 12,500,000,000. The result is 64-bit, which reaches about 292 years in
  // nanoseconds; a longer duration does not fit.
  std::int64_t Duration() const;
  // Duration() / 1,000,000, truncated toward zero.
  quenkit::DurationMsec DurationMsec() const;
};

struct MediaInfo {
  // Unset means that no rotation was reported, which the output shows by leaving the key out.
  // VideoFlipOf treats it like 0.
  std::optional<std::int64_t> rotation;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // In milliseconds, while the probe's own duration is in seconds.
  quenkit::DurationMsec duration = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&MediaInfo::rotation, "rotation", rec::kOmitEmpty),
                  rec::Field(&MediaInfo::width, "width"), rec::Field(&MediaInfo::height, "height"),
                  rec::Field(&MediaInfo::duration, "duration"));
};

// 0 no flip, 1 for a rotation of 90, 2 for 180, 3 for -90.
using VideoFlip = std::uint8_t;
// Angles other than the three listed give 0 as well, so a result of 0 does not prove that the
// picture is upright.
VideoFlip VideoFlipOf(const MediaInfo& info);

// Can be passed wherever a MediaInfo is expected, including to VideoFlipOf.
struct MediaUrlInfo : MediaInfo {
  std::string url;
  // The url comes after the keys of the base and on the same level.
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<MediaInfo>(), rec::Field(&MediaUrlInfo::url, "url"));
};

struct ProbeData {
  // Entries are optional: the probe output may hold null in the list.
  rec::List<std::optional<Stream>> streams;
  // Unset when the probe gave no format block. The url and the duration of MediaUrlInfo() come
  // from here alone.
  std::optional<Format> format;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ProbeData::streams, "streams", rec::kOmitEmpty),
                  rec::Field(&ProbeData::format, "format", rec::kOmitEmpty));

  // Copies of the streams of that codec type, in order; an empty kind gives every stream.
  std::vector<Stream> StreamTypeText(std::string_view kind) const;
  // The lookups from here on return a copy of the first stream of their kind, or nothing if there
  // is none. Changing the copy does not change the list, and null entries are passed over.
  std::optional<Stream> FirstVideoStream() const;
  std::optional<Stream> FirstAudioStream() const;
  std::optional<Stream> FirstSubtitleStream() const;
  std::optional<Stream> FirstDataStream() const;
  std::optional<Stream> FirstAttachmentStream() const;
  // From the first video stream and the format. Without a video stream, its tags or a format,
  // the missing parts stay zero (no rotation, no size, duration 0, no url).
  brivkit::media::MediaUrlInfo MediaUrlInfo() const;
};

// --- programme guide -------------------------------------------------------------------------

struct Programme {
  std::string channel;
  // Start and stop are UTC times in milliseconds. Nothing in this type makes stop come after
  // start, so check before subtracting.
  quenkit::UtcTimeMsec start = 0;
  quenkit::UtcTimeMsec stop = 0;
  std::string title;
  // An unset category, desc or icon is left out of the output rather than written as an empty
  // string.
  std::optional<std::string> category;
  std::optional<std::string> desc;
  std::optional<std::string> icon;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Programme::channel, "channel"), rec::Field(&Programme::start, "start"),
      rec::Field(&Programme::stop, "stop"), rec::Field(&Programme::title, "title"),
      rec::Field(&Programme::category, "category", rec::kOmitEmpty),
      rec::Field(&Programme::desc, "desc", rec::kOmitEmpty),
      rec::Field(&Programme::icon, "icon", rec::kOmitEmpty));
};

// Adds no keys, so its JSON has the same shape as that of Programme; only the C++ type differs.
struct ProgramInfo : Programme {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<Programme>());
};

}  // namespace brivkit::media
