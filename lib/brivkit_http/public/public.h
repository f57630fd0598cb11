// The records exchanged with a media node that are not plain content records: the reply
// envelope, the request bodies of the node's media and server commands with their validating
// decoders, and the data records of content pages and statistics replies.
// (Namespace public_: "public" is a C++ keyword.)
//
// Request decoders: a key is missing when absent or null; a text is empty when it has length 0
// (spaces are content) unless a check says blank. Checks run in a fixed order and the first
// failing one ends decoding; nothing is filled unless all pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/serial.h"
#include "lib/brivkit/front/stream.h"
#include "lib/brivkit/media/statistics.h"
#include "lib/brivkit/media/stream.h"
#include "lib/brivkit/ott/ott.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace brivkit_http::public_ {

namespace rec = platform::record;
using brivkit::media::StreamId;

// The reply envelope of a node operation: the result under "data"; other keys are ignored and
// a reply without "data" gives the empty value.
template <class T>
struct DataEnvelope {
  // The braces value-initialise the result, so without a "data" key even plain numbers and flags
  // inside T read as zero rather than being indeterminate.
  T data{};
  // The class name stands for the current instantiation, so DataEnvelope<Snapshot> and
  // DataEnvelope<Empty> get separate tables from this one line. The envelope has no decoder of its
  // own and adds no checks; those come from T where T declares a DecodeJson.
  static constexpr auto kFields = rec::Fields(rec::Field(&DataEnvelope::data, "data"));
};

// The node's record of a stored file.
struct UploadFile {
  brivkit::media::MediaUrlInfo info;
  std::string path;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&UploadFile::info, "info"), rec::Field(&UploadFile::path, "path"));
};

using UploadFileResponse = DataEnvelope<UploadFile>;
using DBStatsResponse = DataEnvelope<brivkit::ott::DBStats>;
using ServerStatsResponse = DataEnvelope<quenkit::FullHttpMachineStat>;

// --- request records ---------------------------------------------------------------------

struct ProbeRequestIn {
  // Decoded by InputUri's own decoder, whose message is kept inside this record's: an address
  // without an id gives "failed to unmarshal ProbeRequestIn: failed to unmarshal InputUrl: id
  // field required".
  brivkit::media::InputUri url;
  // The table must stand below the members it names: a static member's initialiser is read while
  // the class is still incomplete, so a pointer to a member declared further down does not
  // compile. Being static, it takes no room in the record and leaves the struct an aggregate that
  // can be filled with braces. The same holds for the other tables here.
  static constexpr auto kFields = rec::Fields(rec::Field(&ProbeRequestIn::url, "url"));
  // Goes in front of a text that does not parse or a value of the wrong type, joined by a colon
  // and a space: "[]" gives "failed to unmarshal ProbeRequestIn: expected an object, got array".
  // Findings of the decoder itself, such as "url field required", come without it.
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ProbeRequestIn";
  // Only "url" may appear: `unknown field "<key>" in ProbeRequestIn`; "url field required".
  static platform::Result<ProbeRequestIn> DecodeJson(const boost::json::value& v);
};

// Unknown keys are looked for before the url is missed: {"x":1} is refused for "x", although it
// has no url either. Key names match without regard to case, so "URL" is taken as the url.
struct ProbeRequestOut {
  brivkit::media::OutputUri url;
  static constexpr auto kFields = rec::Fields(rec::Field(&ProbeRequestOut::url, "url"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ProbeRequestOut";
  static platform::Result<ProbeRequestOut> DecodeJson(const boost::json::value& v);
};

// The host must be present but may be empty: {"host":""} decodes, while {} gives "host field
// required". A caller that needs a usable host has to test for the empty text itself.
struct GetNodeProjectRequest {
  std::string host;
  static constexpr auto kFields = rec::Fields(rec::Field(&GetNodeProjectRequest::host, "host"));
  // A value of the wrong type also names its key after this prefix: {"host":1} ends in "host:
  // expected a string, got number".
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal GetNodeProjectRequest";
  static platform::Result<GetNodeProjectRequest> DecodeJson(const boost::json::value& v);
};

// Both keys are required, and force counts by its presence, not its value:
// {"id":"s1","force":false} decodes, {"id":"s1"} gives "force field required".
struct StopStreamRequest {
  StreamId id;
  // The default serves records built in code; the decoder does not fall back on it, because a body
  // without the key is refused.
  bool force = false;
  static constexpr auto kFields = rec::Fields(rec::Field(&StopStreamRequest::id, "id"),
                                              rec::Field(&StopStreamRequest::force, "force"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal StopStreamRequest";
  static platform::Result<StopStreamRequest> DecodeJson(const boost::json::value& v);
};

// A missing id and an empty one give different texts, "id field required" and "id can't be empty",
// so a change to the check has to keep the two cases apart.
struct RestartStreamRequest {
  StreamId id;
  static constexpr auto kFields = rec::Fields(rec::Field(&RestartStreamRequest::id, "id"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal RestartStreamRequest";
  static platform::Result<RestartStreamRequest> DecodeJson(const boost::json::value& v);
};

// The path is tested for length alone and is not trimmed: a single space decodes, "" gives "path
// can't be empty".
struct RemoveVideoRequest {
  std::string path;
  static constexpr auto kFields = rec::Fields(rec::Field(&RemoveVideoRequest::path, "path"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal RemoveVideoRequest";
  static platform::Result<RemoveVideoRequest> DecodeJson(const boost::json::value& v);
};

struct MountBucketRequest {
  // Four texts in a row are filled by position in a brace initialiser such as {"b", "p", "k", "s",
  // url}, so changing their order would still compile and silently swap, say, key and secret.
  std::string name;
  std::string path;
  std::string key;
  std::string secret;
  // With no value the "url" key is left out of the encoded body, because of kOmitEmpty in the
  // table; the other four keys are written even when their texts are empty.
  std::optional<std::string> url;
  // The order of the entries is the order of the keys in the encoded body, so moving one changes
  // the bytes sent.
  static constexpr auto kFields = rec::Fields(
      rec::Field(&MountBucketRequest::name, "name"), rec::Field(&MountBucketRequest::path, "path"),
      rec::Field(&MountBucketRequest::key, "key"),
      rec::Field(&MountBucketRequest::secret, "secret"),
      rec::Field(&MountBucketRequest::url, "url", rec::kOmitEmpty));
  // A missing name reads "name is required", unlike the "field required" wording used for path and
  // secret. The name is checked first: a body with a blank name and no key is refused for the
  // name.
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal MountBucketRequest";
  // "name" must not be blank; "path", "key", "secret" must not be empty; "url" optional.
  static platform::Result<MountBucketRequest> DecodeJson(const boost::json::value& v);
};

// Takes the path alone, with the same length test as RemoveVideoRequest; an array in place of the
// object is reported with this record's own prefix.
struct UnmountBucketRequest {
  std::string path;
  static constexpr auto kFields = rec::Fields(rec::Field(&UnmountBucketRequest::path, "path"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal UnmountBucketRequest";
  static platform::Result<UnmountBucketRequest> DecodeJson(const boost::json::value& v);
};

// The directory is settled before the extensions: {"directory":""} gives "directory can't be
// empty", although the extensions are missing as well. An empty list is accepted, but an empty
// entry in it, as in ["mp4","","mkv"], refuses the whole request.
struct ScanFolderRequest {
  std::string directory;
  // A List rather than a vector, since it tells null from empty. Code that means "no extensions"
  // and wants [] in the body starts from List<std::string>::Empty(), not from the default.
  rec::List<std::string> extensions;  // null when the caller gives none
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ScanFolderRequest::directory, "directory"),
                  rec::Field(&ScanFolderRequest::extensions, "extensions"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ScanFolderRequest";
  static platform::Result<ScanFolderRequest> DecodeJson(const boost::json::value& v);
};

// Channel 0 is a valid value, so the decoder goes by the presence of channel_id:
// {"id":"s","channel_id":0} decodes and {"id":"s"} gives "channel_id field required".
struct ChangeInputStreamRequest {
  StreamId id;
  // Zero here cannot be told from a channel 0 that was asked for, so code that builds the record
  // has to set the channel; encoding writes the 0 as it stands.
  std::int64_t channel_id = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ChangeInputStreamRequest::id, "id"),
                  rec::Field(&ChangeInputStreamRequest::channel_id, "channel_id"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal ChangeInputStreamRequest";
  static platform::Result<ChangeInputStreamRequest> DecodeJson(const boost::json::value& v);
};

// Errors in the address pass through two decoders and carry both prefixes:
// {"id":"s","url":{"id":1}} gives "failed to unmarshal InjectMasterInputRequest: failed to
// unmarshal InputUrl: uri field required". A url that is absent altogether gives the bare "url
// field required".
struct InjectMasterInputRequest {
  StreamId id;
  brivkit::media::InputUri url;
  static constexpr auto kFields = rec::Fields(rec::Field(&InjectMasterInputRequest::id, "id"),
                                              rec::Field(&InjectMasterInputRequest::url, "url"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal InjectMasterInputRequest";
  static platform::Result<InjectMasterInputRequest> DecodeJson(const boost::json::value& v);
};

// Has the same members as InjectMasterInputRequest but stays a type of its own, so that its errors
// carry its own prefix and the two commands cannot be mixed up in a call.
struct RemoveMasterInputRequest {
  StreamId id;
  brivkit::media::InputUri url;
  static constexpr auto kFields = rec::Fields(rec::Field(&RemoveMasterInputRequest::id, "id"),
                                              rec::Field(&RemoveMasterInputRequest::url, "url"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal RemoveMasterInputRequest";
  static platform::Result<RemoveMasterInputRequest> DecodeJson(const boost::json::value& v);
};

// The metadata searches report a missing key as empty ("text can't be empty") and an empty one
// as invalid ("invalid text"), with camel-case names; a JSON error comes unwrapped.
struct VodInfoRequest {
  // The four texts share one type and are filled by position in brace initialisers, so their order
  // is part of the record's use in code.
  std::string text;
  std::string stream_logo_url;
  std::string background_url;
  std::string language;
  // No kJsonParsePrefix stands beside this table, which is why a text that is not JSON is reported
  // in the parser's own words. Adding one would change the messages callers see.
  static constexpr auto kFields =
      rec::Fields(rec::Field(&VodInfoRequest::text, "text"),
                  rec::Field(&VodInfoRequest::stream_logo_url, "stream_logo_url"),
                  rec::Field(&VodInfoRequest::background_url, "background_url"),
                  rec::Field(&VodInfoRequest::language, "language"));
  // Checks text, stream_logo_url, background_url and language in that order:
  // {"text":"t","stream_logo_url":"l","background_url":""} gives "invalid backgroundUrl" and the
  // missing language is not mentioned.
  static platform::Result<VodInfoRequest> DecodeJson(const boost::json::value& v);
};

// The same rules as VodInfoRequest for the two addresses, the logo first. Unknown keys are passed
// over, so {"text":""} is refused for the missing logo and not for the text.
struct VodInfoByIDRequest {
  std::string stream_logo_url;
  std::string background_url;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&VodInfoByIDRequest::stream_logo_url, "stream_logo_url"),
                  rec::Field(&VodInfoByIDRequest::background_url, "background_url"));
  static platform::Result<VodInfoByIDRequest> DecodeJson(const boost::json::value& v);
};

// Adds no members. The embedded base puts the four keys directly into this record's object, with
// no nesting.
struct SerialInfoRequest : VodInfoRequest {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<VodInfoRequest>());
  // Declared again because the inherited DecodeJson returns a VodInfoRequest, which is not a
  // SerialInfoRequest. The same reason holds for the other derived records here that declare one.
  static platform::Result<SerialInfoRequest> DecodeJson(const boost::json::value& v);
};

// A distinct type over the same two keys, with the messages of VodInfoByIDRequest:
// {"stream_logo_url":"l"} gives "backgroundUrl can't be empty".
struct SerialInfoByIDRequest : VodInfoByIDRequest {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<VodInfoByIDRequest>());
  static platform::Result<SerialInfoByIDRequest> DecodeJson(const boost::json::value& v);
};

// --- content and statistics data records ---------------------------------------------------

// The forms in which the node's administrative pages and content dumps carry seasons, serials
// and catch-ups: the layout of the front records, decoded by their decoders; ToBytes gives the
// add record alone (no "id", no "created_date"), the form the node's add and edit commands take.
struct SeasonData : brivkit::front::SeasonFront {
  // Covers the whole front record, so encoding through this table and calling ToBytes give
  // different texts: the table is for reading and passing on, ToBytes for commands.
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::front::SeasonFront>());
  static platform::Result<SeasonData> DecodeJson(const boost::json::value& v);
  // A text missing from the input is still written: a season read without a description yields
  // "description":"". The result can hold an error, so test it before taking the text.
  platform::Result<std::string> ToBytes() const;
};

// The seasons are held as ids, as in "seasons":["s1"], not as season records; whoever needs the
// seasons themselves has to look them up by id.
struct SerialData : brivkit::front::SerialFront {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::front::SerialFront>());
  static platform::Result<SerialData> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const;
};

// The decoder insists on an id: {"name":"Morning"} gives "id field required". The output of
// ToBytes has no id and therefore cannot be read back as a CatchupData.
struct CatchupData : brivkit::front::CatchupStreamFront {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::front::CatchupStreamFront>());
  static platform::Result<CatchupData> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const;
};

// One machine-statistics sample of a node with its time.
struct Snapshot {
  // Stays 0 when the input has no date, so 0 means unknown here and not the start of 1970.
  quenkit::UtcTimeMsec created_date = 0;
  quenkit::HttpMachine machine;
  // The machine is embedded, not nested: its keys stand beside "created_date" in one object, as in
  // {"created_date":5,"cpu":1.5,...,"http":{...}}. A new key in this record must not collide with
  // one of the machine's.
  static constexpr auto kFields = rec::Fields(rec::Field(&Snapshot::created_date, "created_date"),
                                              rec::Embed(&Snapshot::machine));
  // The machine part through HttpMachine's decoder; "created_date" read when present.
  static platform::Result<Snapshot> DecodeJson(const boost::json::value& v);
  // Writes the date along with the machine keys, unlike the ToBytes of the content records above,
  // so the text can be decoded again into an equal sample.
  platform::Result<std::string> ToBytes() const;
};

using SnapshotResponse = DataEnvelope<Snapshot>;

// Adds neither members nor keys; the conversion to the plain machine record, ToFullMachineStat, is
// inherited from the base.
struct FullServerStats : quenkit::FullHttpMachineStat {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<quenkit::FullHttpMachineStat>());
};

struct FullMediaStatService {
  // The bare machine sits two levels down, at runtime.machine.machine, because the service figures
  // wrap an HTTP machine which wraps the machine. ToFullMachineStat takes that innermost record.
  brivkit::media::ServiceStatisticInfo runtime;
  quenkit::ProjectInfo project;
  quenkit::OperationSystem os;
  std::string vsystem;
  std::string vrole;
  static constexpr auto kFields = rec::Fields(rec::Field(&FullMediaStatService::runtime, "runtime"),
                                              rec::Field(&FullMediaStatService::project, "project"),
                                              rec::Field(&FullMediaStatService::os, "os"),
                                              rec::Field(&FullMediaStatService::vsystem, "vsystem"),
                                              rec::Field(&FullMediaStatService::vrole, "vrole"));

  // The machine part of `runtime` (no connection counters, no online users); the rest copied.
  quenkit::FullMachineStat ToFullMachineStat() const;
};

// --- content administration replies ------------------------------------------------------

// The page records of the administrative reads: raw channels, films and episodes, decoded
// catch-ups, seasons and serials (one record failing its decoder fails the page).
struct PaginateLives : brivkit::ott::CountAndVersion, brivkit::ott::OffsetAndLimit {
  // The entries stay unparsed JSON, so a channel with unexpected members does not fail the page;
  // whoever decodes an entry later has to deal with its errors.
  std::vector<rec::RawJson> streams;
  // The keys of both bases lie at the top level of the page beside the list, not in objects of
  // their own.
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::ott::CountAndVersion>(),
                                              rec::EmbedBase<brivkit::ott::OffsetAndLimit>(),
                                              rec::Field(&PaginateLives::streams, "streams"));
};
struct PaginateVods : brivkit::ott::CountAndVersion, brivkit::ott::OffsetAndLimit {
  std::vector<rec::RawJson> vods;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::ott::CountAndVersion>(),
                                              rec::EmbedBase<brivkit::ott::OffsetAndLimit>(),
                                              rec::Field(&PaginateVods::vods, "vods"));
};
struct PaginateEpisodes : brivkit::ott::CountAndVersion, brivkit::ott::OffsetAndLimit {
  std::vector<rec::RawJson> episodes;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::ott::CountAndVersion>(),
                                              rec::EmbedBase<brivkit::ott::OffsetAndLimit>(),
                                              rec::Field(&PaginateEpisodes::episodes, "episodes"));
};
struct PaginateCatchups : brivkit::ott::CountAndVersion, brivkit::ott::OffsetAndLimit {
  // These entries go through CatchupData's decoder, so a single catch-up without an id loses the
  // page, where a raw list would still have been read.
  std::vector<CatchupData> catchups;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::ott::CountAndVersion>(),
                                              rec::EmbedBase<brivkit::ott::OffsetAndLimit>(),
                                              rec::Field(&PaginateCatchups::catchups, "catchups"));
};
struct PaginateSeasons : brivkit::ott::CountAndVersion, brivkit::ott::OffsetAndLimit {
  std::vector<SeasonData> seasons;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::ott::CountAndVersion>(),
                                              rec::EmbedBase<brivkit::ott::OffsetAndLimit>(),
                                              rec::Field(&PaginateSeasons::seasons, "seasons"));
};
struct PaginateSerials : brivkit::ott::CountAndVersion, brivkit::ott::OffsetAndLimit {
  // Decoded like the catch-ups and seasons, so a serial comes out with its members ready,
  // including the ids of its seasons.
  std::vector<SerialData> serials;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::ott::CountAndVersion>(),
                                              rec::EmbedBase<brivkit::ott::OffsetAndLimit>(),
                                              rec::Field(&PaginateSerials::serials, "serials"));
};

// A reply whose "data" carries nothing the client reads: an object (members ignored), null or
// absent.
struct Empty {
  // An empty table, so there is no member to fill or write. The names below are aliases of this
  // one type: DataEnvelope<StartStream> and DataEnvelope<StopStream> are the same type, and
  // overloads or specialisations cannot tell them apart.
  static constexpr auto kFields = platform::record::Fields();
};
using StartStream = Empty;
using StopStream = Empty;
using CleanStream = Empty;
using RestartStream = Empty;
using ChangeInputStream = Empty;
using InjectMasterInput = Empty;
using RemoveMasterInput = Empty;
using RemoveOutput = Empty;
using Bucket = Empty;

// The programme entries for the node's catch-ups, under "Programs" (capital P).
struct SyncCatchupsRequest {
  std::vector<brivkit::media::ProgramInfo> programs;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SyncCatchupsRequest::programs, "Programs"));
};

// --- server and media replies ------------------------------------------------------------

struct Info {
  // The hosts and fallbacks are plain texts with no decoder behind them, so none of the emptiness
  // checks of the request records applies and a reader must expect "".
  std::string hls_host, vods_host, cods_host, proxy_host;
  std::string fallback_logo, fallback_preview, fallback_background, fallback_trailer;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Info::hls_host, "hls_host"), rec::Field(&Info::vods_host, "vods_host"),
      rec::Field(&Info::cods_host, "cods_host"), rec::Field(&Info::proxy_host, "proxy_host"),
      rec::Field(&Info::fallback_logo, "fallback_logo"),
      rec::Field(&Info::fallback_preview, "fallback_preview"),
      rec::Field(&Info::fallback_background, "fallback_background"),
      rec::Field(&Info::fallback_trailer, "fallback_trailer"));
};

// Has the same four prefixes as the hosts in Info, but holds directories. It too is read through
// its table alone.
struct MediaInfo {
  std::string hls_directory, vods_directory, cods_directory, proxy_directory;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&MediaInfo::hls_directory, "hls_directory"),
                  rec::Field(&MediaInfo::vods_directory, "vods_directory"),
                  rec::Field(&MediaInfo::cods_directory, "cods_directory"),
                  rec::Field(&MediaInfo::proxy_directory, "proxy_directory"));
};

// A program's project and version.
using ProjectVersion = quenkit::ProjectInfo;

struct Version {
  // The reply nests twice: data.version is the project record, and the version text itself is
  // data.version.version.
  ProjectVersion version;
  static constexpr auto kFields = rec::Fields(rec::Field(&Version::version, "version"));
};

// Each list is paired with a version of its own, a time in milliseconds, so one kind of content
// can change without touching the others. Channels, films and episodes stay raw, while catch-ups,
// seasons and serials go through their decoders; keep a list and its version together when adding
// a kind.
struct Content {
  std::vector<rec::RawJson> streams;
  quenkit::UtcTimeMsec streams_version = 0;
  std::vector<CatchupData> catchups;
  quenkit::UtcTimeMsec catchups_version = 0;
  std::vector<rec::RawJson> vods;
  quenkit::UtcTimeMsec vods_version = 0;
  std::vector<rec::RawJson> episodes;
  quenkit::UtcTimeMsec episodes_version = 0;
  std::vector<SeasonData> seasons;
  quenkit::UtcTimeMsec seasons_version = 0;
  std::vector<SerialData> serials;
  quenkit::UtcTimeMsec serials_version = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&Content::streams, "streams"),
      rec::Field(&Content::streams_version, "streams_version"),
      rec::Field(&Content::catchups, "catchups"),
      rec::Field(&Content::catchups_version, "catchups_version"),
      rec::Field(&Content::vods, "vods"), rec::Field(&Content::vods_version, "vods_version"),
      rec::Field(&Content::episodes, "episodes"),
      rec::Field(&Content::episodes_version, "episodes_version"),
      rec::Field(&Content::seasons, "seasons"),
      rec::Field(&Content::seasons_version, "seasons_version"),
      rec::Field(&Content::serials, "serials"),
      rec::Field(&Content::serials_version, "serials_version"));
};

// A narrower dump than Content, without catch-ups, episodes and seasons. Its serials still name
// their seasons by id, but the season records are not included.
struct OContent {
  std::vector<rec::RawJson> streams;
  quenkit::UtcTimeMsec streams_version = 0;
  std::vector<rec::RawJson> vods;
  quenkit::UtcTimeMsec vods_version = 0;
  std::vector<SerialData> serials;
  quenkit::UtcTimeMsec serials_version = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&OContent::streams, "streams"),
      rec::Field(&OContent::streams_version, "streams_version"),
      rec::Field(&OContent::vods, "vods"), rec::Field(&OContent::vods_version, "vods_version"),
      rec::Field(&OContent::serials, "serials"),
      rec::Field(&OContent::serials_version, "serials_version"));
};

// "ttl" only when positive.
struct ContentTokenByIPRequest {
  std::string ip;
  // The type would hold 0 or a negative number as well, so the code that fills the record has to
  // keep to the rule above and leave this without a value in those cases.
  std::optional<std::int64_t> ttl;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ContentTokenByIPRequest::ip, "ip"),
                  rec::Field(&ContentTokenByIPRequest::ttl, "ttl", rec::kOmitEmpty));
};

struct Snapshots {
  // The entries are read by Snapshot's decoder, which demands the machine part including "http"
  // but accepts a sample without a date.
  std::vector<Snapshot> snapshots;
  static constexpr auto kFields = rec::Fields(rec::Field(&Snapshots::snapshots, "snapshots"));
};

struct ScanFolder {
  // A plain vector with no null state, unlike the extensions in ScanFolderRequest.
  std::vector<std::string> files;
  static constexpr auto kFields = rec::Fields(rec::Field(&ScanFolder::files, "files"));
};

// One bucket, in spite of the plural name; the list of them is in GetBucket.
struct Buckets {
  std::string path;
  std::string name;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Buckets::path, "path"), rec::Field(&Buckets::name, "name"));
};
// The bucket list sits under a second "data" inside the envelope's.
struct GetBucket {
  // A full reply looks like {"data":{"data":[{"path":"p","name":"b"}]}}, so code reads the list as
  // reply.data.data.
  std::vector<Buckets> data;
  static constexpr auto kFields = rec::Fields(rec::Field(&GetBucket::data, "data"));
};

struct Probe {
  brivkit::media::ProbeData probe;
  brivkit::media::MediaUrlInfo info;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Probe::probe, "probe"), rec::Field(&Probe::info, "info"));
};

// A stream's configuration, or its logs: the node's "config" value unparsed.
struct StreamConfig {
  // Kept raw because the value may be a configuration or logs; the reader has to know which was
  // asked for before parsing it.
  rec::RawJson config;
  static constexpr auto kFields = rec::Fields(rec::Field(&StreamConfig::config, "config"));
};

// Has a table but no decoder, unlike the commands above, so an empty id is not caught here.
struct AddOutputRequest {
  StreamId id;
  brivkit::media::OutputUri url;
  static constexpr auto kFields = rec::Fields(rec::Field(&AddOutputRequest::id, "id"),
                                              rec::Field(&AddOutputRequest::url, "url"));
};
struct AddOutput {
  // The same unsigned 64-bit type as output_id in RemoveOutputRequest, so an id can be handed back
  // without narrowing or a change of sign.
  std::uint64_t output_id = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&AddOutput::output_id, "output_id"));
};
struct RemoveOutputRequest {
  StreamId id;
  // The 0 is written like any other value, since the table does not omit empties; set the id
  // before sending.
  std::uint64_t output_id = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&RemoveOutputRequest::id, "id"),
                  rec::Field(&RemoveOutputRequest::output_id, "output_id"));
};

struct StreamStatistic {
  // Optional so that a stream without statistics differs from one whose counters are all zero;
  // test it before use.
  std::optional<brivkit::media::StreamStatisticInfo> statistic;
  static constexpr auto kFields = rec::Fields(rec::Field(&StreamStatistic::statistic, "statistic"));
};
struct StreamsStatistic {
  std::vector<brivkit::media::StreamStatisticInfo> statistics;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&StreamsStatistic::statistics, "statistics"));
};

// --- movie-database look-ups -------------------------------------------------------------

struct TMDBMovieResult {
  // The key names are those of the movie database. Dates and picture paths are kept as text and
  // not parsed, so an empty release date passes through as it is.
  std::int64_t id = 0;
  std::string title, original_title, overview, poster_path, backdrop_path, release_date;
  float vote_average = 0;
  std::int64_t vote_count = 0;
  float popularity = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&TMDBMovieResult::id, "id"), rec::Field(&TMDBMovieResult::title, "title"),
      rec::Field(&TMDBMovieResult::original_title, "original_title"),
      rec::Field(&TMDBMovieResult::overview, "overview"),
      rec::Field(&TMDBMovieResult::poster_path, "poster_path"),
      rec::Field(&TMDBMovieResult::backdrop_path, "backdrop_path"),
      rec::Field(&TMDBMovieResult::release_date, "release_date"),
      rec::Field(&TMDBMovieResult::vote_average, "vote_average"),
      rec::Field(&TMDBMovieResult::vote_count, "vote_count"),
      rec::Field(&TMDBMovieResult::popularity, "popularity"));
};
// Parallel to the film record but with other keys: name, original_name and first_air_date take the
// place of title, original_title and release_date. Sharing one record for both would leave these
// three unread.
struct TMDBSerialResult {
  std::int64_t id = 0;
  std::string name, original_name, overview, poster_path, backdrop_path, first_air_date;
  float vote_average = 0;
  std::int64_t vote_count = 0;
  float popularity = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&TMDBSerialResult::id, "id"), rec::Field(&TMDBSerialResult::name, "name"),
      rec::Field(&TMDBSerialResult::original_name, "original_name"),
      rec::Field(&TMDBSerialResult::overview, "overview"),
      rec::Field(&TMDBSerialResult::poster_path, "poster_path"),
      rec::Field(&TMDBSerialResult::backdrop_path, "backdrop_path"),
      rec::Field(&TMDBSerialResult::first_air_date, "first_air_date"),
      rec::Field(&TMDBSerialResult::vote_average, "vote_average"),
      rec::Field(&TMDBSerialResult::vote_count, "vote_count"),
      rec::Field(&TMDBSerialResult::popularity, "popularity"));
};
// Has a single still_path where films have a poster and a backdrop, and neither an original name
// nor a popularity.
struct TMDBEpisodeResult {
  std::int64_t id = 0;
  std::string name, overview, still_path, air_date;
  std::int64_t episode_number = 0;
  std::int64_t season_number = 0;
  float vote_average = 0;
  std::int64_t vote_count = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&TMDBEpisodeResult::id, "id"), rec::Field(&TMDBEpisodeResult::name, "name"),
      rec::Field(&TMDBEpisodeResult::overview, "overview"),
      rec::Field(&TMDBEpisodeResult::still_path, "still_path"),
      rec::Field(&TMDBEpisodeResult::air_date, "air_date"),
      rec::Field(&TMDBEpisodeResult::episode_number, "episode_number"),
      rec::Field(&TMDBEpisodeResult::season_number, "season_number"),
      rec::Field(&TMDBEpisodeResult::vote_average, "vote_average"),
      rec::Field(&TMDBEpisodeResult::vote_count, "vote_count"));
};
// The search replies: films and episodes both under "movies", serials under "serials"; one
// result under "movie" or "serial".
template <class Item>
struct TMDBMovies {
  // The key is "movies" whatever Item is: with TMDBEpisodeResult the list still comes under
  // "movies", so the type argument alone decides how the entries are read.
  std::vector<Item> movies;
  static constexpr auto kFields = rec::Fields(rec::Field(&TMDBMovies::movies, "movies"));
};
struct TMDBSerials {
  std::vector<TMDBSerialResult> serials;
  static constexpr auto kFields = rec::Fields(rec::Field(&TMDBSerials::serials, "serials"));
};
template <class Item>
struct TMDBMovie {
  // Used for a film or an episode alike, again under the film's key.
  Item movie;
  static constexpr auto kFields = rec::Fields(rec::Field(&TMDBMovie::movie, "movie"));
};
struct TMDBSerial {
  TMDBSerialResult serial;
  static constexpr auto kFields = rec::Fields(rec::Field(&TMDBSerial::serial, "serial"));
};

}  // namespace brivkit_http::public_
