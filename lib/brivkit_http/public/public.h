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
  T data{};
  static constexpr auto kFields = std::make_tuple(rec::Field(&DataEnvelope::data, "data"));
};

// The node's record of a stored file.
struct UploadFile {
  brivkit::media::MediaUrlInfo info;
  std::string path;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&UploadFile::info, "info"), rec::Field(&UploadFile::path, "path"));
};

using UploadFileResponse = DataEnvelope<UploadFile>;
using DBStatsResponse = DataEnvelope<brivkit::ott::DBStats>;
using ServerStatsResponse = DataEnvelope<quenkit::FullHttpMachineStat>;

// --- request records ---------------------------------------------------------------------

struct ProbeRequestIn {
  brivkit::media::InputUri url;
  static constexpr auto kFields = std::make_tuple(rec::Field(&ProbeRequestIn::url, "url"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ProbeRequestIn";
  // Only "url" may appear: `unknown field "<key>" in ProbeRequestIn`; "url field required".
  static platform::Result<ProbeRequestIn> DecodeJson(const boost::json::value& v);
};

struct ProbeRequestOut {
  brivkit::media::OutputUri url;
  static constexpr auto kFields = std::make_tuple(rec::Field(&ProbeRequestOut::url, "url"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ProbeRequestOut";
  static platform::Result<ProbeRequestOut> DecodeJson(const boost::json::value& v);
};

struct GetNodeProjectRequest {
  std::string host;
  static constexpr auto kFields = std::make_tuple(rec::Field(&GetNodeProjectRequest::host, "host"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal GetNodeProjectRequest";
  static platform::Result<GetNodeProjectRequest> DecodeJson(const boost::json::value& v);
};

struct StopStreamRequest {
  StreamId id;
  bool force = false;
  static constexpr auto kFields = std::make_tuple(rec::Field(&StopStreamRequest::id, "id"),
                                                  rec::Field(&StopStreamRequest::force, "force"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal StopStreamRequest";
  static platform::Result<StopStreamRequest> DecodeJson(const boost::json::value& v);
};

struct RestartStreamRequest {
  StreamId id;
  static constexpr auto kFields = std::make_tuple(rec::Field(&RestartStreamRequest::id, "id"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal RestartStreamRequest";
  static platform::Result<RestartStreamRequest> DecodeJson(const boost::json::value& v);
};

struct RemoveVideoRequest {
  std::string path;
  static constexpr auto kFields = std::make_tuple(rec::Field(&RemoveVideoRequest::path, "path"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal RemoveVideoRequest";
  static platform::Result<RemoveVideoRequest> DecodeJson(const boost::json::value& v);
};

struct MountBucketRequest {
  std::string name;
  std::string path;
  std::string key;
  std::string secret;
  std::optional<std::string> url;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&MountBucketRequest::name, "name"), rec::Field(&MountBucketRequest::path, "path"),
      rec::Field(&MountBucketRequest::key, "key"),
      rec::Field(&MountBucketRequest::secret, "secret"),
      rec::Field(&MountBucketRequest::url, "url", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal MountBucketRequest";
  // "name" must not be blank; "path", "key", "secret" must not be empty; "url" optional.
  static platform::Result<MountBucketRequest> DecodeJson(const boost::json::value& v);
};

struct UnmountBucketRequest {
  std::string path;
  static constexpr auto kFields = std::make_tuple(rec::Field(&UnmountBucketRequest::path, "path"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal UnmountBucketRequest";
  static platform::Result<UnmountBucketRequest> DecodeJson(const boost::json::value& v);
};

struct ScanFolderRequest {
  std::string directory;
  std::vector<std::string> extensions;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&ScanFolderRequest::directory, "directory"),
                      rec::Field(&ScanFolderRequest::extensions, "extensions"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ScanFolderRequest";
  static platform::Result<ScanFolderRequest> DecodeJson(const boost::json::value& v);
};

struct ChangeInputStreamRequest {
  StreamId id;
  std::int64_t channel_id = 0;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&ChangeInputStreamRequest::id, "id"),
                      rec::Field(&ChangeInputStreamRequest::channel_id, "channel_id"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal ChangeInputStreamRequest";
  static platform::Result<ChangeInputStreamRequest> DecodeJson(const boost::json::value& v);
};

struct InjectMasterInputRequest {
  StreamId id;
  brivkit::media::InputUri url;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&InjectMasterInputRequest::id, "id"),
                      rec::Field(&InjectMasterInputRequest::url, "url"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal InjectMasterInputRequest";
  static platform::Result<InjectMasterInputRequest> DecodeJson(const boost::json::value& v);
};

struct RemoveMasterInputRequest {
  StreamId id;
  brivkit::media::InputUri url;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&RemoveMasterInputRequest::id, "id"),
                      rec::Field(&RemoveMasterInputRequest::url, "url"));
  static constexpr std::string_view kJsonParsePrefix =
      "failed to unmarshal RemoveMasterInputRequest";
  static platform::Result<RemoveMasterInputRequest> DecodeJson(const boost::json::value& v);
};

// The metadata searches report a missing key as empty ("text can't be empty") and an empty one
// as invalid ("invalid text"), with camel-case names; a JSON error comes unwrapped.
struct VodInfoRequest {
  std::string text;
  std::string stream_logo_url;
  std::string background_url;
  std::string language;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&VodInfoRequest::text, "text"),
                      rec::Field(&VodInfoRequest::stream_logo_url, "stream_logo_url"),
                      rec::Field(&VodInfoRequest::background_url, "background_url"),
                      rec::Field(&VodInfoRequest::language, "language"));
  static platform::Result<VodInfoRequest> DecodeJson(const boost::json::value& v);
};

struct VodInfoByIDRequest {
  std::string stream_logo_url;
  std::string background_url;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&VodInfoByIDRequest::stream_logo_url, "stream_logo_url"),
                      rec::Field(&VodInfoByIDRequest::background_url, "background_url"));
  static platform::Result<VodInfoByIDRequest> DecodeJson(const boost::json::value& v);
};

struct SerialInfoRequest : VodInfoRequest {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<VodInfoRequest>());
  static platform::Result<SerialInfoRequest> DecodeJson(const boost::json::value& v);
};

struct SerialInfoByIDRequest : VodInfoByIDRequest {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<VodInfoByIDRequest>());
  static platform::Result<SerialInfoByIDRequest> DecodeJson(const boost::json::value& v);
};

// --- content and statistics data records ---------------------------------------------------

// The forms in which the node's administrative pages and content dumps carry seasons, serials
// and catch-ups: the layout of the front records, decoded by their decoders; ToBytes gives the
// add record alone (no "id", no "created_date"), the form the node's add and edit commands take.
struct SeasonData : brivkit::front::SeasonFront {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<brivkit::front::SeasonFront>());
  static platform::Result<SeasonData> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const;
};

struct SerialData : brivkit::front::SerialFront {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<brivkit::front::SerialFront>());
  static platform::Result<SerialData> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const;
};

struct CatchupData : brivkit::front::CatchupStreamFront {
  static constexpr auto kFields =
      std::make_tuple(rec::EmbedBase<brivkit::front::CatchupStreamFront>());
  static platform::Result<CatchupData> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const;
};

// One machine-statistics sample of a node with its time.
struct Snapshot {
  quenkit::UtcTimeMsec created_date = 0;
  quenkit::HttpMachine machine;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&Snapshot::created_date, "created_date"), rec::Embed(&Snapshot::machine));
  // The machine part through HttpMachine's decoder; "created_date" read when present.
  static platform::Result<Snapshot> DecodeJson(const boost::json::value& v);
  platform::Result<std::string> ToBytes() const;
};

using SnapshotResponse = DataEnvelope<Snapshot>;

struct FullServerStats : quenkit::FullHttpMachineStat {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<quenkit::FullHttpMachineStat>());
};

struct FullMediaStatService {
  brivkit::media::ServiceStatisticInfo runtime;
  quenkit::ProjectInfo project;
  quenkit::OperationSystem os;
  std::string vsystem;
  std::string vrole;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&FullMediaStatService::runtime, "runtime"),
                      rec::Field(&FullMediaStatService::project, "project"),
                      rec::Field(&FullMediaStatService::os, "os"),
                      rec::Field(&FullMediaStatService::vsystem, "vsystem"),
                      rec::Field(&FullMediaStatService::vrole, "vrole"));

  // The machine part of `runtime` (no connection counters, no online users); the rest copied.
  quenkit::FullMachineStat ToFullMachineStat() const;
};

}  // namespace brivkit_http::public_
