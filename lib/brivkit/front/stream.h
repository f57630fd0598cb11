// The forms in which a media node describes its streams: the base form, the chain of richer
// forms for the node's processing settings, the same forms with the stream's id and creation
// date, and the film/episode form.
//
// Each richer form decodes the same body first as the form it extends (with that form's
// checks) and then reads only its own keys; the only content check of the chain is the
// non-blank `name` of the base form (besides those of the inputs and outputs), and the forms
// with an id insist on a non-empty `id`. Inheritance mirrors the embedding, so a narrowing
// conversion is a copy of the base part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/price.h"
#include "lib/brivkit/media/statistics.h"
#include "lib/brivkit/media/stream.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/location/location.h"
#include "lib/quenkit/types.h"

namespace brivkit::front {

namespace rec = platform::record;
using media::StreamId;

struct MetaURL {
  std::string name;
  std::string url;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&MetaURL::name, "name"), rec::Field(&MetaURL::url, "url"));
};

struct Subtitle {
  std::string url;
  std::string language;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Subtitle::url, "url"), rec::Field(&Subtitle::language, "language"));
};

// 0 to 4; no names exist for the values.
enum class NotificationStreamType : std::int64_t {};

// The range of `type` is tested in DecodeJson only, so a value built in code can hold a number
// that decoding would refuse.
struct NotificationStreamContact {
  std::string email;  // not tested
  NotificationStreamType type{};
  static constexpr auto kFields =
      rec::Fields(rec::Field(&NotificationStreamContact::email, "email"),
                  rec::Field(&NotificationStreamContact::type, "type"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal NotificationStreamContact";
  static platform::Result<NotificationStreamContact> DecodeJson(const boost::json::value& v);
};

// --- the add forms ---------------------------------------------------------------------------

struct StreamAddFront {
  // The one key here with a content rule of its own: the base check fails when it is missing or
  // empty, whichever richer form is being decoded. The other members keep their initial values
  // when nothing is read into them.
  std::string name;
  rec::List<PriceEntry> prices;
  bool visible = false;
  std::int64_t iarc = 0;
  media::StreamType type{};
  rec::List<media::OutputUri> output;
  std::string description;
  std::string tvg_logo;
  std::string tvg_id;
  std::string tvg_name;
  bool archive = false;
  rec::List<std::string> groups;
  rec::List<MetaURL> meta;
  rec::List<StreamId> parts;
  rec::List<Subtitle> subtitles;
  // Optional, so that no location stays distinct from one with default values.
  std::optional<quenkit::location::Location> location;
  // Pairs each member with its JSON key. Decoding reads through this table and ToBytes writes
  // through it, so a member without an entry is neither read nor written. Only `prices` and
  // `location` carry kOmitEmpty; the other keys are written even when empty.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&StreamAddFront::name, "name"),
      rec::Field(&StreamAddFront::prices, "prices", rec::kOmitEmpty),
      rec::Field(&StreamAddFront::visible, "visible"), rec::Field(&StreamAddFront::iarc, "iarc"),
      rec::Field(&StreamAddFront::type, "type"), rec::Field(&StreamAddFront::output, "output"),
      rec::Field(&StreamAddFront::description, "description"),
      rec::Field(&StreamAddFront::tvg_logo, "tvg_logo"),
      rec::Field(&StreamAddFront::tvg_id, "tvg_id"),
      rec::Field(&StreamAddFront::tvg_name, "tvg_name"),
      rec::Field(&StreamAddFront::archive, "archive"),
      rec::Field(&StreamAddFront::groups, "groups"), rec::Field(&StreamAddFront::meta, "meta"),
      rec::Field(&StreamAddFront::parts, "parts"),
      rec::Field(&StreamAddFront::subtitles, "subtitles"),
      rec::Field(&StreamAddFront::location, "location", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal StreamAddFront";
  // Each form that extends this one declares its own DecodeJson. The inherited one would still
  // compile, but would return the base form and read the base keys only.
  static platform::Result<StreamAddFront> DecodeJson(const boost::json::value& v);

  bool IsVod() const { return media::IsVod(type); }
  // Looks for an exact match in `parts`, one by one; an empty list gives false.
  bool ContainsPart(std::string_view id) const;
  // Not virtual: ToJson sees the static type, so a call through a StreamAddFront reference to a
  // richer form writes the base keys alone. Each richer form therefore repeats this method.
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

// The own keys of RawHardwareStreamAddFront after `runtime`.
struct RawHardwareStreamAddFields {
  std::string feedback_directory;
  media::StreamLogLevel log_level{};
  rec::List<media::InputUri> input;
  bool loop = false;
  std::int64_t selected_input = 0;
  std::int64_t restart_attempts = 0;
  bool auto_start = false;
  // Empty when the body has no such key, which a plain StreamTTL could not show.
  std::optional<media::StreamTTL> auto_exit_time;
  media::ExtraConfig extra_config;
  rec::Map<std::string> env;
  rec::List<NotificationStreamContact> notification;
  // The last four entries carry kOmitEmpty; the others are written even when empty, zero or false.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&RawHardwareStreamAddFields::feedback_directory, "feedback_directory"),
      rec::Field(&RawHardwareStreamAddFields::log_level, "log_level"),
      rec::Field(&RawHardwareStreamAddFields::input, "input"),
      rec::Field(&RawHardwareStreamAddFields::loop, "loop"),
      rec::Field(&RawHardwareStreamAddFields::selected_input, "selected_input"),
      rec::Field(&RawHardwareStreamAddFields::restart_attempts, "restart_attempts"),
      rec::Field(&RawHardwareStreamAddFields::auto_start, "auto_start"),
      rec::Field(&RawHardwareStreamAddFields::auto_exit_time, "auto_exit_time", rec::kOmitEmpty),
      rec::Field(&RawHardwareStreamAddFields::extra_config, "extra_config", rec::kOmitEmpty),
      rec::Field(&RawHardwareStreamAddFields::env, "env", rec::kOmitEmpty),
      rec::Field(&RawHardwareStreamAddFields::notification, "notification", rec::kOmitEmpty));
  // Names RawHardwareStreamAddFront and not this struct, so an error text does not show that the
  // form is split in two.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal RawHardwareStreamAddFront";
};

// Both bases have a kFields and a kJsonParsePrefix, so the form must declare its own: without them
// the names would be ambiguous. The richer forms built from two bases need their own kFields for
// the same reason.
struct RawHardwareStreamAddFront : StreamAddFront, RawHardwareStreamAddFields {
  // The stream's live statistics; written, never read by decoding.
  std::optional<media::StreamStatisticInfo> runtime;
  // Serves writing. Decoding binds the tables of the two bases one by one and not this one, so a
  // key added directly here, as `runtime` is, would be written and not read.
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<StreamAddFront>(), rec::Field(&RawHardwareStreamAddFront::runtime, "runtime"),
      rec::EmbedBase<RawHardwareStreamAddFields>());
  // Spells out how a failure in the StreamAddFront part reads after Check has wrapped it:
  // kAddInRaw from stream.cpp, then StreamAddFront's own prefix. A changed text must be changed in
  // both places.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<RawHardwareStreamAddFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

struct HardwareStreamAddFields {
  bool have_video = false;
  bool have_audio = false;
  std::int64_t audio_tracks_count = 0;
  // An optional, so a sent 0 stays distinct from no choice at all.
  std::optional<std::int64_t> audio_select;  // the chosen audio track
  static constexpr auto kFields = rec::Fields(
      rec::Field(&HardwareStreamAddFields::have_video, "have_video"),
      rec::Field(&HardwareStreamAddFields::have_audio, "have_audio"),
      rec::Field(&HardwareStreamAddFields::audio_tracks_count, "audio_tracks_count"),
      rec::Field(&HardwareStreamAddFields::audio_select, "audio_select", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal HardwareStreamAddFront";
};

// A body is checked here in three steps: the base keys with `name`, then the raw hardware keys,
// then the four of HardwareStreamAddFields. The first step that fails decides the error.
struct HardwareStreamAddFront : RawHardwareStreamAddFront, HardwareStreamAddFields {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<RawHardwareStreamAddFront>(),
                                              rec::EmbedBase<HardwareStreamAddFields>());
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<HardwareStreamAddFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

// Decodes exactly as HardwareStreamAddFront.
struct RelayStreamAddFront : HardwareStreamAddFront {
  // The single entry is the base: the form adds no key, so it is written just like
  // HardwareStreamAddFront.
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<HardwareStreamAddFront>());
  // Shared with the base because this form adds no wrapping of its own; its name shows up in an
  // error only once a form further out mentions it.
  static constexpr std::string_view kJsonParsePrefix = HardwareStreamAddFront::kJsonParsePrefix;
  static platform::Result<RelayStreamAddFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

struct TimeshiftRecorderStreamAddFields {
  std::int64_t timeshift_chunk_duration = 0;
  std::int64_t timeshift_chunk_life_time = 0;
  std::string timeshift_dir;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&TimeshiftRecorderStreamAddFields::timeshift_chunk_duration,
                             "timeshift_chunk_duration"),
                  rec::Field(&TimeshiftRecorderStreamAddFields::timeshift_chunk_life_time,
                             "timeshift_chunk_life_time"),
                  rec::Field(&TimeshiftRecorderStreamAddFields::timeshift_dir, "timeshift_dir"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal TimeshiftRecorderStreamAddFront";
};

// Adds a fourth part to the decode, not a fifth: of the four forms beneath it, RelayStreamAddFront
// has no part.
struct TimeshiftRecorderStreamAddFront : RelayStreamAddFront, TimeshiftRecorderStreamAddFields {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<RelayStreamAddFront>(),
                                              rec::EmbedBase<TimeshiftRecorderStreamAddFields>());
  // Three wrappings for four steps of inheritance, as the step from the relay form to the hardware
  // form adds no text.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront: "
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<TimeshiftRecorderStreamAddFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

struct CatchupStreamFrontAddFields {
  // Key presence is not kept after decoding, so a missing `start` or `stop` and one sent as 0 look
  // the same.
  quenkit::UtcTimeMsec start = 0;
  quenkit::UtcTimeMsec stop = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&CatchupStreamFrontAddFields::start, "start"),
                  rec::Field(&CatchupStreamFrontAddFields::stop, "stop"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal CatchupStreamFrontAdd";
};

// `start` and `stop` are the fifth part, judged last: a body with a bad `timeshift_dir` and a bad
// `stop` reports the timeshift error.
struct CatchupStreamFrontAdd : TimeshiftRecorderStreamAddFront, CatchupStreamFrontAddFields {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<TimeshiftRecorderStreamAddFront>(),
                                              rec::EmbedBase<CatchupStreamFrontAddFields>());
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd: "
      "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront: "
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<CatchupStreamFrontAdd> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

// --- the forms with an id: `id`, the add form's keys, `created_date` --------------------------

struct StreamFront : StreamAddFront {
  // Declared anew in the hardware, relay, timeshift and catchup forms below, which are thus no
  // StreamFront themselves; going from one to the other takes a ToStreamFront call. Decoding
  // refuses an absent or empty id, but in a record built in code it can be empty.
  StreamId id;
  quenkit::UtcTimeMsec created_date = 0;
  // `id` and `created_date` enclose the base keys here but are decoded as one part, in slot 1
  // after the base's slot 0.
  static constexpr auto kFields =
      rec::Fields(rec::Field(&StreamFront::id, "id"), rec::EmbedBase<StreamAddFront>(),
                  rec::Field(&StreamFront::created_date, "created_date"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal StreamAddFront in StreamFront: failed to unmarshal StreamAddFront";
  static platform::Result<StreamFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

// Decodes in four parts: three from HardwareStreamAddFront, then `id` with `created_date`. A
// missing `id` is thus reported only if the hardware keys were read without error.
struct HardwareStreamFront : HardwareStreamAddFront {
  StreamId id;
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&HardwareStreamFront::id, "id"), rec::EmbedBase<HardwareStreamAddFront>(),
      rec::Field(&HardwareStreamFront::created_date, "created_date"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal HardwareStreamAddFront in HardwareStreamFront: "
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<HardwareStreamFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }

  // Keeps the keys of StreamAddFront, the id and the creation date; the input, audio and video
  // settings and `runtime` are gone from the copy.
  StreamFront ToStreamFront() const;
};

// Its base adds nothing to HardwareStreamAddFront, so it holds the same data as
// HardwareStreamFront, but as a separate type that does not convert by itself.
struct RelayStreamFront : RelayStreamAddFront {
  StreamId id;
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&RelayStreamFront::id, "id"), rec::EmbedBase<RelayStreamAddFront>(),
                  rec::Field(&RelayStreamFront::created_date, "created_date"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal RelayStreamAddFront in RelayStreamFront: "
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<RelayStreamFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }

  StreamFront ToStreamFront() const;
  HardwareStreamFront ToHardwareStreamFront() const;
};

struct TimeshiftRecorderStreamFront : TimeshiftRecorderStreamAddFront {
  StreamId id;
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&TimeshiftRecorderStreamFront::id, "id"),
                  rec::EmbedBase<TimeshiftRecorderStreamAddFront>(),
                  rec::Field(&TimeshiftRecorderStreamFront::created_date, "created_date"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal TimeshiftRecorderStreamAddFront in TimeshiftRecorderStreamFront: "
      "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront: "
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<TimeshiftRecorderStreamFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }

  StreamFront ToStreamFront() const;
  // Drops the three timeshift keys and keeps the rest, `runtime` included.
  RelayStreamFront ToRelayStreamFront() const;
};

// The longest chain, with six parts: base, raw hardware, hardware, timeshift, catchup, then `id`
// with `created_date`.
struct CatchupStreamFront : CatchupStreamFrontAdd {
  StreamId id;
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&CatchupStreamFront::id, "id"), rec::EmbedBase<CatchupStreamFrontAdd>(),
      rec::Field(&CatchupStreamFront::created_date, "created_date"));
  // Five wrappings around the innermost text, the most of any form here.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront: "
      "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd: "
      "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront: "
      "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront: "
      "failed to unmarshal StreamAddFront";
  static platform::Result<CatchupStreamFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }

  StreamFront ToStreamFront() const;
  TimeshiftRecorderStreamFront ToTimeshiftRecorderStreamFront() const;
};

// --- films and episodes ----------------------------------------------------------------------

struct VodBasedStreamFront {
  // The film keys have neither a DecodeJson nor a kJsonParsePrefix here: they are read as the last
  // part of a VodStreamFront, whose check adds the wrapping.
  std::string trailer_url;
  std::string background_url;
  double user_score = 0;
  quenkit::UtcTimeMsec prime_date = 0;
  std::string country;
  rec::List<std::string> genres;
  rec::List<std::string> directors;
  rec::List<std::string> cast;
  rec::List<std::string> production;
  quenkit::DurationMsec duration = 0;
  // No entry carries kOmitEmpty, so all ten keys are written, empty lists and zeros included.
  static constexpr auto kFields =
      rec::Fields(rec::Field(&VodBasedStreamFront::trailer_url, "trailer_url"),
                  rec::Field(&VodBasedStreamFront::background_url, "background_url"),
                  rec::Field(&VodBasedStreamFront::user_score, "user_score"),
                  rec::Field(&VodBasedStreamFront::prime_date, "prime_date"),
                  rec::Field(&VodBasedStreamFront::country, "country"),
                  rec::Field(&VodBasedStreamFront::genres, "genres"),
                  rec::Field(&VodBasedStreamFront::directors, "directors"),
                  rec::Field(&VodBasedStreamFront::cast, "cast"),
                  rec::Field(&VodBasedStreamFront::production, "production"),
                  rec::Field(&VodBasedStreamFront::duration, "duration"));
  // Writes the film keys alone. VodStreamFront needs its own ToBytes, since both its bases have
  // one and the call would be ambiguous.
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

// The one form here that derives from a form with an id, so it can be passed where a StreamFront
// is wanted, without a narrowing call. `id` is checked before the film keys are looked at.
struct VodStreamFront : StreamFront, VodBasedStreamFront {
  static constexpr auto kFields =
      rec::Fields(rec::EmbedBase<StreamFront>(), rec::EmbedBase<VodBasedStreamFront>());
  // Covers a failure in the base part. A bad film key is worded with kVodInVod instead, and a bad
  // `id` or `created_date` with kStreamFields inside kStreamInVod.
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal StreamFront in VodStreamFront: "
      "failed to unmarshal StreamAddFront in StreamFront: failed to unmarshal StreamAddFront";
  static platform::Result<VodStreamFront> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const { return rec::ToJson(*this); }
};

}  // namespace brivkit::front
