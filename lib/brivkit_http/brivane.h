// The client of a media node's HTTP API (`Brivane`): request builders, the end-user headers and
// Basic authentication, the reply envelope and its decoder, and the one generic request path
// every node operation is a row on.
//
// A Brivane is made per use by the factory (src/app/common/node.h) and only read afterwards, so
// one object may serve calls from several threads. Each call blocks until the node answers or
// the transport fails; the deadlines and the reply cap are the HTTP client's (the factory sets
// them from the settings). Nothing is retried and nothing is logged: every failure is returned,
// wrapped in the operation's texts:
//
//   operation-named: "failed to create HTTP request for <Op>: ..."
//                    "failed to execute HTTP request for <Op>: ..."
//                    "<Op> API error: ..."
//   path-named:      "failed to create HTTP request for <path>: ..."
//                    "failed to execute HTTP request to <endpoint><path>: ..."
//                    "API error from <path> (status <code>): ..."
//
// Credentials never appear in a text: the endpoint in a path-named text has its user
// information and any `token` value masked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "lib/brivkit/ott/ott.h"
#include "lib/brivkit_http/public/public.h"
#include "lib/brivkit_http/updates.h"
#include "lib/platform/base/result.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/record/fields.h"
#include "lib/platform/record/json.h"

namespace brivkit_http {

namespace rec = platform::record;

// How an operation's failures are worded (build / execute / reply):
//   kOperation  "failed to create HTTP request for <name>" / "failed to execute HTTP request for
//               <name>" / "<name> API error"
//   kExchange   the builder's error unchanged / as kOperation / as kOperation
//   kPath       "failed to create HTTP request for <name>" / "failed to execute HTTP request to
//               <endpoint><name>" / "API error from <name> (status N)" (name: the path)
//   kLookup     as kOperation / "failed to execute HTTP request to <endpoint><path>" /
//               "API error from <path> (status N)" (the movie-database searches and look-ups)
enum class ErrorStyle { kOperation, kExchange, kPath, kLookup };

// One node request as the generic path takes it.
struct NodeCall {
  std::string_view name;  // the operation's name; for kPath the path (without query)
  ErrorStyle style = ErrorStyle::kOperation;
  std::string_view method = "GET";  // GET, DELETE, POST or PUT
  std::string path;                 // begins with "/", query included
  std::string_view content_type{};  // POST and PUT only
  std::string body{};
  // This call's whole-call bound in place of the client's (node_timeout); uploads set a longer
  // one (UploadTimeout).
  std::optional<std::chrono::milliseconds> timeout{};
};

// The slowest link an upload is still allowed to take: past the client's whole-call bound, an
// upload gets one second more per MiB, so a 1 GiB file has about 17 minutes on top.
inline constexpr std::size_t kUploadMinBytesPerSecond = 1024 * 1024;
// The whole-call bound of an upload of `bytes` when other calls have `call_timeout` (0: none).
std::chrono::milliseconds UploadTimeout(std::chrono::milliseconds call_timeout, std::size_t bytes);

using public_::DataEnvelope;

// A reply read as a whole into nothing: any JSON object, or null.
struct EmptyReply {
  static constexpr auto kFields = platform::record::Fields();
};

// The node's address as a server record of the YAML files and the panel.
struct YamlBrivaneServer {
  std::string host;
  std::optional<std::string> login;
  std::optional<std::string> password;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&YamlBrivaneServer::host, "host"),
                  rec::Field(&YamlBrivaneServer::login, "login", rec::kOmitEmpty),
                  rec::Field(&YamlBrivaneServer::password, "password", rec::kOmitEmpty));
};

// The body of SyncDevices: always a list, never null.
struct SyncDevicesRequest {
  std::vector<std::string> devices;
  static constexpr auto kFields = rec::Fields(rec::Field(&SyncDevicesRequest::devices, "devices"));
};

// Decodes a node reply into `target`: a 2xx body as JSON (the decoder's error unchanged); any
// other status as the node's error object, giving "HTTP <code> <reason>: {<code> <message>}"
// or "HTTP <code> <reason> (failed to decode error response: ...)".
platform::Result<void> DecodeErrorReply(const platform::httpclient::Response& reply);
// Parses a reply body into `out`, its nodes allocated from `arena`; false when it is no JSON.
bool ParseReplyBody(std::string_view body, boost::json::monotonic_resource& arena,
                    boost::json::value& out);
template <class T>
platform::Result<void> DecodeJSONResponse(const platform::httpclient::Response& reply, T& target) {
  if (reply.status < 200 || reply.status > 299) return DecodeErrorReply(reply);
  // A page is thousands of small strings and objects: one arena per reply parses it about three
  // times faster than the general allocator. Decoding copies everything out of it.
  boost::json::monotonic_resource arena(reply.body.size() * 2 + 1024);
  boost::json::value parsed(&arena);  // same storage, so the parse result moves in
  auto decoded = ParseReplyBody(reply.body, arena, parsed)
                     ? rec::FromJsonValue<T>(parsed)
                     : rec::FromJson<T>(reply.body);  // the codec's own text for bad JSON
  if (!decoded) return platform::Fail(std::move(decoded.error()));
  target = std::move(*decoded);
  return platform::Ok();
}

class Brivane : public brivkit::ott::LomviraRequirement {
 public:
  using HttpClient = platform::httpclient::Client;

  // `request_base` is what request URLs start with when it differs from the endpoint: a local
  // https node is reached on 127.0.0.1 through the client's address override, while the URL
  // keeps the certificate's host name.
  Brivane(std::string endpoint, std::optional<std::string> login,
          std::optional<std::string> password, std::optional<std::string> real_ip,
          std::optional<std::string> device_id, std::shared_ptr<const HttpClient> client,
          std::string request_base = {});

  const std::string& endpoint() const { return endpoint_; }
  const std::optional<std::string>& login() const { return login_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<std::string>& real_ip() const { return real_ip_; }
  const std::optional<std::string>& device_id() const { return device_id_; }
  const HttpClient& http_client() const { return *client_; }

  // The four builders: the endpoint followed by the path, end-user headers, Basic
  // authentication when login and password are both present; POST and PUT carry the content
  // type and body. A URL that does not parse: "failed to create HTTP <METHOD> request: ...".
  platform::Result<platform::httpclient::Request> MakeHttpGetRequest(std::string_view path) const;
  platform::Result<platform::httpclient::Request> MakeHttpDeleteRequest(
      std::string_view path) const;
  platform::Result<platform::httpclient::Request> MakeHttpPostRequest(std::string_view path,
                                                                      std::string_view content_type,
                                                                      std::string body) const;
  platform::Result<platform::httpclient::Request> MakeHttpPutRequest(std::string_view path,
                                                                     std::string_view content_type,
                                                                     std::string body) const;
  void SetProxyHeaders(platform::httpclient::Request& request) const;

  // The generic path: build, execute once, decode the envelope and return its data; failures
  // in the call's error-text style.
  template <class Data>
  platform::Result<Data> Call(NodeCall call) const {
    auto reply = Execute(call);
    if (!reply) return platform::Fail(std::move(reply.error()));
    DataEnvelope<Data> envelope;
    if (auto r = DecodeJSONResponse(*reply, envelope); !r) {
      return platform::Fail(ReplyError(call, reply->status, std::move(r.error())));
    }
    return std::move(envelope.data);
  }
  // The same with the whole reply decoded into a record of its own instead of an envelope.
  template <class Reply>
  platform::Result<Reply> CallWhole(NodeCall call) const {
    auto reply = Execute(call);
    if (!reply) return platform::Fail(std::move(reply.error()));
    Reply out{};
    if (auto r = DecodeJSONResponse(*reply, out); !r) {
      return platform::Fail(ReplyError(call, reply->status, std::move(r.error())));
    }
    return out;
  }

  // Builds and executes (the body is moved out of `call`); a failure carries the call's build
  // or execute text.
  platform::Result<platform::httpclient::Response> Execute(NodeCall& call) const;
  // Wraps a decoding failure in the call's reply text.
  platform::Error ReplyError(const NodeCall& call, int status, platform::Error cause) const;

  // POST /server/video/upload with the given content type and body (a multipart form).
  platform::Result<public_::UploadFile> UploadFileFromReader(std::string_view content_type,
                                                             std::string body) const;
  // POST /server/db/stream/upload_subtitles with the caller's JSON bytes unchanged.
  platform::Result<public_::UploadFile> StreamUploadSubtitles(std::string body) const;

  YamlBrivaneServer ToYamlBrivaneServer() const;

  // --- content reads -----------------------------------------------------------------------
  platform::Result<brivkit::front::CatchupStreamFront> GetCatchupOTT(std::string_view id) override;
  platform::Result<brivkit::ott::DBStats> GetDBStats() override;
  platform::Result<brivkit::front::VodStreamFront> GetEpisodeOTT(std::string_view id) override;
  platform::Result<std::vector<brivkit::front::CatchupStreamFront>> GetLiveCatchupsOTT(
      std::string_view id) override;
  platform::Result<brivkit::front::StreamFront> GetLiveOTT(std::string_view id) override;
  platform::Result<brivkit::ott::Content> GetOttContent(std::optional<bool> visible) override;
  platform::Result<std::vector<brivkit::front::VodStreamFront>> GetSeasonEpisodesOTT(
      std::string_view id) override;
  platform::Result<brivkit::front::SeasonFront> GetSeasonOTT(std::string_view id) override;
  platform::Result<brivkit::front::SerialFront> GetSerialOTT(std::string_view id) override;
  platform::Result<std::vector<brivkit::front::SeasonFront>> GetSerialSeasonsOTT(
      std::string_view id) override;
  platform::Result<quenkit::FullHttpMachineStat> GetServerStats() override;
  platform::Result<brivkit::front::VodStreamFront> GetVodOTT(std::string_view id) override;
  platform::Result<brivkit::ott::PaginateLives> PaginateLivesOTT(
      const brivkit::ott::PageQuery& query) override;
  platform::Result<brivkit::ott::PaginateSerials> PaginateSerialsOTT(
      const brivkit::ott::PageQuery& query) override;
  platform::Result<brivkit::ott::PaginateVods> PaginateVodsOTT(
      const brivkit::ott::PageQuery& query) override;
  platform::Result<void> SyncDevices(const std::vector<std::string>& devices) override;

  // --- update channel (updates.cpp) ---------------------------------------------------------
  // Connects to "<endpoint>/updates" (ws, or wss for an https endpoint) and reads the node's
  // messages until the channel ends: the node closes it, the connection breaks, Stop is called
  // or `context` is cancelled. Returns what ended it (none for a normal close or Stop; "context
  // canceled" for the context), which OnFinished received first. The login and password, when
  // both are set, travel as the "token" query parameter and appear in no error text.
  platform::Result<void> Run(std::stop_token context, WsClient& client,
                             const UpdateChannelOptions& options = {});
  // Asks a running channel to end: the close is sent at once and Run returns when the node
  // answers it, or after the close grace. Nothing when idle.
  void Stop();
  bool IsRunning() const;
  // Decodes one text message and calls the matching callback; malformed messages give an
  // error and call nothing, unknown types are ignored.
  platform::Result<void> ProcessUpdate(std::string_view message, WsClient& client);

  // --- content administration (admin.cpp) ---------------------------------------------------
  // Raw results are the exact bytes of the reply's "data" (empty when the reply has none).
  // Add and edit bodies are the caller's JSON bytes, sent unchanged.
  using Raw = rec::RawJson;
  platform::Result<Raw> GetLiveAsJSON(std::string_view id) const;
  platform::Result<public_::PaginateLives> PaginateLives(const brivkit::ott::PageQuery& q) const;
  platform::Result<public_::StartStream> StartLive(std::string_view id) const;
  platform::Result<Raw> AddLive(std::string body) const;
  platform::Result<Raw> EditLive(std::string_view id, std::string body) const;
  platform::Result<Raw> RemoveLive(std::string_view id) const;

  platform::Result<Raw> GetVodAsJSON(std::string_view id) const;
  platform::Result<public_::PaginateVods> PaginateVods(const brivkit::ott::PageQuery& q) const;
  platform::Result<public_::StartStream> StartVod(std::string_view id) const;
  platform::Result<Raw> AddVod(std::string body) const;
  platform::Result<Raw> EditVod(std::string_view id, std::string body) const;
  platform::Result<Raw> RemoveVod(std::string_view id) const;

  platform::Result<Raw> GetEpisodeAsJSON(std::string_view id) const;
  platform::Result<public_::PaginateEpisodes> PaginateEpisodes(
      const brivkit::ott::PageQuery& q) const;
  platform::Result<public_::StartStream> StartEpisode(std::string_view id) const;
  platform::Result<Raw> AddEpisode(std::string body) const;
  platform::Result<Raw> EditEpisode(std::string_view id, std::string body) const;
  platform::Result<Raw> RemoveEpisode(std::string_view id) const;

  platform::Result<public_::PaginateCatchups> PaginateCatchups(
      const brivkit::ott::PageQuery& q) const;
  platform::Result<public_::StartStream> StartCatchup(std::string_view id) const;
  platform::Result<Raw> AddCatchup(std::string body) const;
  platform::Result<Raw> EditCatchup(std::string_view id, std::string body) const;
  platform::Result<Raw> RemoveCatchup(std::string_view id) const;
  // POST /media/stream/catchup; the whole reply is read into nothing.
  platform::Result<void> SyncCatchupsAndPrograms(
      const std::vector<brivkit::media::ProgramInfo>& programs) const;

  // The list of raw episodes, in reply order.
  platform::Result<std::vector<Raw>> GetSeasonEpisodesAsJSON(std::string_view id) const;
  // A season page never carries a group.
  platform::Result<public_::PaginateSeasons> PaginateSeasons(
      const brivkit::ott::PageQuery& q) const;
  platform::Result<Raw> AddSeason(std::string body) const;
  platform::Result<Raw> EditSeason(std::string_view id, std::string body) const;
  platform::Result<Raw> RemoveSeason(std::string_view id) const;

  platform::Result<public_::PaginateSerials> PaginateSerials(
      const brivkit::ott::PageQuery& q) const;
  platform::Result<Raw> AddSerial(std::string body) const;
  platform::Result<Raw> EditSerial(std::string_view id, std::string body) const;
  platform::Result<Raw> RemoveSerial(std::string_view id) const;

  // Runs the call and returns the exact bytes of the reply's "data" member.
  platform::Result<Raw> CallRaw(NodeCall call) const;

  // --- server and media operations (server_ops.cpp) -----------------------------------------
  platform::Result<public_::Info> GetInfo() const;
  platform::Result<public_::MediaInfo> GetMediaInfo() const;
  platform::Result<public_::Version> GetVersion() const;
  platform::Result<quenkit::Project> GetNodeProject(std::string host) const;

  platform::Result<public_::Content> GetContent() const;
  platform::Result<public_::OContent> GetOttContentRaw(std::optional<bool> visible) const;
  platform::Result<std::string> GetContentToken() const;
  // "ttl" is sent only when positive.
  platform::Result<std::string> GetContentTokenByIP(std::string ip, std::int64_t ttl) const;
  platform::Result<public_::Snapshots> GetSnapshots() const;
  platform::Result<public_::Snapshot> GetSnapshot(std::string_view id) const;

  // Sends the local file as the multipart part "file". Nothing is sent when the file cannot be
  // opened or read whole.
  platform::Result<public_::UploadFile> UploadFile(const std::string& local_path) const;
  platform::Result<public_::RemoveVideoRequest> RemoveVideo(std::string path) const;
  // No extensions: "extensions" is sent as null.
  platform::Result<public_::ScanFolder> ScanFolder(
      std::string directory, std::optional<std::vector<std::string>> extensions) const;
  platform::Result<public_::Bucket> MountBucket(std::string name, std::string path, std::string key,
                                                std::string secret) const;
  platform::Result<public_::Bucket> UnmountBucket(std::string path) const;
  platform::Result<public_::GetBucket> GetMountedBuckets() const;

  platform::Result<public_::Probe> ProbeIn(const brivkit::media::InputUri& input) const;
  platform::Result<public_::Probe> ProbeOut(const brivkit::media::OutputUri& output) const;
  platform::Result<public_::StartStream> StartStream(std::string config) const;
  platform::Result<public_::StopStream> StopStream(std::string_view id, bool force) const;
  platform::Result<public_::CleanStream> CleanStream(std::string config) const;
  platform::Result<public_::RestartStream> RestartStream(std::string_view id) const;
  platform::Result<public_::ChangeInputStream> ChangeInputSource(std::string_view id,
                                                                 std::int64_t channel) const;
  platform::Result<public_::StreamConfig> StreamConfig(std::string_view id) const;
  platform::Result<public_::StreamConfig> StreamLogs(std::string_view id) const;
  platform::Result<public_::InjectMasterInput> InjectMasterSourceStream(
      std::string_view id, const brivkit::media::InputUri& input) const;
  platform::Result<public_::RemoveMasterInput> RemoveMasterSourceStream(
      std::string_view id, const brivkit::media::InputUri& input) const;
  platform::Result<public_::AddOutput> AddOutputToStream(
      std::string_view id, const brivkit::media::OutputUri& output) const;
  platform::Result<public_::RemoveOutput> RemoveOutputFromStream(std::string_view id,
                                                                 std::uint64_t output_id) const;

  platform::Result<public_::FullMediaStatService> GetMediaStats() const;
  platform::Result<quenkit::BalanceInfo> GetMediaBalance() const;
  platform::Result<quenkit::BalanceInfo> GetServerBalance() const;
  platform::Result<public_::StreamStatistic> GetStreamStats(std::string_view id) const;
  platform::Result<public_::StreamsStatistic> GetStreamsStats() const;

  platform::Result<std::vector<public_::TMDBMovieResult>> SearchMovies(
      const public_::VodInfoRequest& request) const;
  platform::Result<public_::TMDBMovieResult> GetMovieByID(
      std::int64_t number, const public_::VodInfoByIDRequest& request) const;
  platform::Result<std::vector<public_::TMDBSerialResult>> SearchSerials(
      const public_::SerialInfoRequest& request) const;
  platform::Result<public_::TMDBSerialResult> GetSerialByID(
      std::int64_t number, const public_::SerialInfoByIDRequest& request) const;
  platform::Result<std::vector<public_::TMDBEpisodeResult>> SearchEpisodes(
      const public_::VodInfoRequest& request) const;
  platform::Result<public_::TMDBEpisodeResult> GetEpisodeByID(
      std::int64_t number, const public_::VodInfoByIDRequest& request) const;

 private:
  platform::Result<platform::httpclient::Request> MakeRequest(std::string_view method,
                                                              std::string_view path) const;

  std::string endpoint_;
  std::optional<std::string> login_;
  std::optional<std::string> password_;
  std::optional<std::string> real_ip_;
  std::optional<std::string> device_id_;
  std::shared_ptr<const HttpClient> client_;
  std::string request_base_;

  // The update channel: `conn_` while open, `stop_` the current run's stop signal.
  struct Channel;
  struct RunSignal;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<Channel> conn_;
  std::shared_ptr<RunSignal> stop_;
};

}  // namespace brivkit_http
