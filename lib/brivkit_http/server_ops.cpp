// The node's server and media operations: one row each on the generic path, in the error-text
// style of the operation (see ErrorStyle).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/brivkit_http/brivane.h"
#include "lib/brivkit_http/escape.h"
#include "lib/platform/crypto/crypto.h"

namespace brivkit_http {

using platform::Result;
namespace media = brivkit::media;
namespace pub = public_;

namespace {

// Sent as the content type by Post alone. Get leaves that field at its default, and UploadFile
// builds its own multipart type.
constexpr std::string_view kJson = "application/json";

// A request body; `marshal` is the operation's encoding text ("" keeps the encoder's error
// unchanged).
template <class T>
Result<std::string> Encode(const T& record, std::string_view marshal = {}) {
  // With a marshal text, a failed encoding comes back wrapped in it. Without one, the encoder's
  // error passes through untouched, as it does for RemoveVideo or StopStream. A successful body is
  // returned as it is in both cases.
  auto body = rec::ToJson(record);
  if (!body && !marshal.empty()) return platform::Fail(std::move(body.error()).Wrap(marshal));
  return body;
}

// Sets only name, style and path; method, content type and body keep the defaults of NodeCall.
NodeCall Get(std::string_view name, ErrorStyle style, std::string path) {
  return {.name = name, .style = style, .path = std::move(path)};
}
// Expects a body that is already encoded. PostRecord encodes a record first, while StartStream and
// CleanStream hand over the caller's text directly.
NodeCall Post(std::string_view name, ErrorStyle style, std::string path, std::string body) {
  return {.name = name,
          .style = style,
          .method = "POST",
          .path = std::move(path),
          .content_type = kJson,
          .body = std::move(body)};
}

// Encodes, then posts; the data record of the reply is the result.
template <class Data, class Body>
Result<Data> PostRecord(const Brivane& b, std::string_view name, ErrorStyle style, std::string path,
                        const Body& record, std::string_view marshal = {}) {
  // Data can't be deduced, so callers name it explicitly, while Body follows from the record
  // argument. An encoding failure returns before Call, so nothing is sent to the node for a record
  // that can't be encoded.
  auto body = Encode(record, marshal);
  if (!body) return platform::Fail(std::move(body.error()));
  return b.Call<Data>(Post(name, style, std::move(path), std::move(*body)));
}

// Only the id is escaped. The suffix is appended as it stands and must bring its own leading
// slash: id "abc" with "/stats" gives "/media/stream/abc/stats". Operations that send the id in a
// JSON body don't use this and pass it unescaped.
std::string StreamPath(std::string_view id, std::string_view suffix) {
  return fmt::format("/media/stream/{}{}", PathSegmentEscape(id), suffix);
}

constexpr auto kNamed = ErrorStyle::kOperation;  // named and named-bare
constexpr auto kExchange = ErrorStyle::kExchange;
constexpr auto kPath = ErrorStyle::kPath;
constexpr auto kLookup = ErrorStyle::kLookup;

}  // namespace

// --- node information ----------------------------------------------------------------------

Result<pub::Info> Brivane::GetInfo() const {
  // The kPath operations give the path as the name too, so the two arguments must be changed
  // together or errors will show a different path from the one called.
  return Call<pub::Info>(Get("/server/info", kPath, "/server/info"));
}
Result<pub::MediaInfo> Brivane::GetMediaInfo() const {
  return Call<pub::MediaInfo>(Get("/media/info", kPath, "/media/info"));
}
Result<pub::Version> Brivane::GetVersion() const {
  return Call<pub::Version>(Get("/server/version", kPath, "/server/version"));
}
Result<quenkit::Project> Brivane::GetNodeProject(std::string host) const {
  return PostRecord<quenkit::Project>(*this, "/server/node_project", kPath, "/server/node_project",
                                      pub::GetNodeProjectRequest{std::move(host)},
                                      "failed to marshal GetNodeProjectRequest");
}

// --- content and tokens --------------------------------------------------------------------

Result<pub::Content> Brivane::GetContent() const {
  return Call<pub::Content>(Get("GetContent", kNamed, "/server/db/content"));
}
Result<pub::OContent> Brivane::GetOttContentRaw(std::optional<bool> visible) const {
  std::string path = "/server/db/ott";
  // Three distinct requests: no value sends no query at all, while true and false are both spelled
  // out. An explicit false is therefore not the same request as leaving the argument out.
  if (visible) path += *visible ? "?visible=true" : "?visible=false";
  return Call<pub::OContent>(Get("GetOttContentRaw", kNamed, std::move(path)));
}
Result<std::string> Brivane::GetContentToken() const {
  // Shares its path with GetContentTokenByIP. The method tells them apart: this one is a plain
  // Get, the other posts a record.
  return Call<std::string>(Get("GetContentToken", kNamed, "/server/stream/token"));
}
Result<std::string> Brivane::GetContentTokenByIP(std::string ip, std::int64_t ttl) const {
  pub::ContentTokenByIPRequest request{std::move(ip), std::nullopt};
  // A ttl of zero or below is not sent as a number; the field stays empty. So 60 sets ttl to 60,
  // while 0 and -1 both give the same request as having no ttl.
  if (ttl > 0) request.ttl = ttl;
  return PostRecord<std::string>(*this, "GetContentTokenByIP", kNamed, "/server/stream/token",
                                 request, "failed to marshal GetContentTokenByIP request");
}
Result<pub::Snapshots> Brivane::GetSnapshots() const {
  return Call<pub::Snapshots>(Get("GetSnapshots", kNamed, "/server/db/snapshot/list"));
}
Result<pub::Snapshot> Brivane::GetSnapshot(std::string_view id) const {
  // The id becomes part of the path, so it is escaped here, just as StreamPath does for stream
  // ids.
  return Call<pub::Snapshot>(
      Get("GetSnapshot", kNamed, "/server/db/snapshot/" + PathSegmentEscape(id)));
}

// --- files, folders and buckets ------------------------------------------------------------

namespace {

// The file's whole content; a read that fails or ends before the size the file had when opened
// is an error, so a truncated file is never sent.
Result<std::string> ReadWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program that another thread may start while
  // the file is being read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return platform::Fail(fmt::format("failed to open file {}: {}", path, std::strerror(errno)));
  }
  // Closes the descriptor on every way out below, including the error returns and an exception
  // from the string's allocation. It is declared only after the open has succeeded, so it never
  // holds a negative descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return platform::Fail(fmt::format("failed to open file {}: {}", path, std::strerror(errno)));
  }
  std::string data;
  // The size is fixed here, once. Bytes appended to the file afterwards are not read, and a size
  // of 0 skips the loop and returns an empty string without an error.
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // A read may deliver less than asked, so each pass continues at the offset reached. For a
  // 10-byte file whose first read returns 6, done becomes 6 and the next pass asks for the
  // remaining 4 at offset 6.
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    // A signal that interrupts the read before any data arrives is not a failure; the same range
    // is asked for again. This test must come before the general error test below, which would
    // otherwise end the upload.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return platform::Fail(fmt::format("failed to copy file {}: {}", path, std::strerror(errno)));
    }
    // End of file before the expected size means the file shrank after fstat. Without this return
    // the loop would spin forever, as done would no longer grow. A 10-byte file cut to 6 reports
    // "short read: 6 of 10 bytes".
    if (n == 0) {
      return platform::Fail(fmt::format("failed to copy file {}: short read: {} of {} bytes", path,
                                        done, data.size()));
    }
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// A form field value in double quotes, as browsers and most servers read it.
std::string QuoteFormValue(std::string_view text) {
  // Returns only the inner text; the surrounding quotes come from the format string in UploadFile.
  // A name such as a"b.ts becomes a\"b.ts.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // Line breaks are dropped rather than escaped, because one inside the value would end the
    // Content-Disposition line and turn the rest of the file name into header text.
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

}  // namespace

Result<pub::UploadFile> Brivane::UploadFile(const std::string& local_path) const {
  // The file is read completely before the form is built, so a missing or shortened file fails
  // here and no request is made.
  auto content = ReadWholeFile(local_path);
  if (!content) return platform::Fail(std::move(content.error()));
  // The boundary must not occur inside the file's bytes. The content is not searched for it; 16
  // random bytes make a match practically impossible, and their hex form of 32 characters needs no
  // quoting in the header.
  auto random = platform::crypto::RandomBytes(16);
  if (!random) {
    return platform::Fail(std::move(random.error()).Wrap("failed to create form file"));
  }
  const std::string boundary = platform::crypto::HexEncode(*random);
  const std::size_t slash = local_path.find_last_of('/');
  // Only the last path component is sent as the file name: "/data/a.ts" has its last slash at 5,
  // so the view starts at 6 and holds "a.ts". A path without a slash is used whole. The view
  // points into local_path, which outlives it.
  const std::string_view base = slash == std::string::npos
                                    ? std::string_view(local_path)
                                    : std::string_view(local_path).substr(slash + 1);
  // The empty line at the end closes the part's headers; the file's bytes must follow directly,
  // since anything added between would become part of the uploaded content.
  std::string body = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, QuoteFormValue(base));
  // The 8 counts the fixed characters of the closing line: "\r\n--" before the boundary and
  // "--\r\n" after it, 4 each. With the 32-character boundary that is 40 bytes beyond the content,
  // so the two appends below need no further allocation.
  body.reserve(body.size() + content->size() + boundary.size() + 8);
  body += *content;
  content->clear();
  // The leading line break belongs to the delimiter, not to the file, so the receiver gets the
  // content without an extra line end. The two dashes after the boundary mark the end of the whole
  // form.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  // The header must name the very boundary used in the body, or the receiver can't find the part.
  return UploadFileFromReader("multipart/form-data; boundary=" + boundary, std::move(body));
}

Result<pub::RemoveVideoRequest> Brivane::RemoveVideo(std::string path) const {
  // The reply is read into the same record type that the request is built from.
  return PostRecord<pub::RemoveVideoRequest>(*this, "RemoveVideo", kNamed, "/server/video/remove",
                                             pub::RemoveVideoRequest{std::move(path)});
}
Result<pub::ScanFolder> Brivane::ScanFolder(
    std::string directory, std::optional<std::vector<std::string>> extensions) const {
  pub::ScanFolderRequest request{std::move(directory), {}};
  // Without a value the field keeps its empty initial state from the line above; a given list is
  // moved in, not copied.
  if (extensions) request.extensions = std::move(*extensions);
  return PostRecord<pub::ScanFolder>(*this, "ScanFolder", kNamed, "/media/folder/scan", request);
}
Result<pub::Bucket> Brivane::MountBucket(std::string name, std::string path, std::string key,
                                         std::string secret) const {
  // The record is filled by position, and all four arguments are strings, so a swapped pair would
  // still compile. The last field is left without a value.
  return PostRecord<pub::Bucket>(
      *this, "MountBucket", kExchange, "/media/s3bucket/mount",
      pub::MountBucketRequest{std::move(name), std::move(path), std::move(key), std::move(secret),
                              std::nullopt});
}
Result<pub::Bucket> Brivane::UnmountBucket(std::string path) const {
  return PostRecord<pub::Bucket>(*this, "UnmountBucket", kExchange, "/media/s3bucket/unmount",
                                 pub::UnmountBucketRequest{std::move(path)});
}
Result<pub::GetBucket> Brivane::GetMountedBuckets() const {
  return Call<pub::GetBucket>(Get("GetMountedBuckets", kNamed, "/media/s3bucket/list"));
}

// --- probes and stream control ---------------------------------------------------------------

Result<pub::Probe> Brivane::ProbeIn(const media::InputUri& input) const {
  return PostRecord<pub::Probe>(*this, "ProbeIn", kExchange, "/media/probe_in",
                                pub::ProbeRequestIn{input});
}
Result<pub::Probe> Brivane::ProbeOut(const media::OutputUri& output) const {
  return PostRecord<pub::Probe>(*this, "ProbeOut", kExchange, "/media/probe_out",
                                pub::ProbeRequestOut{output});
}
Result<pub::StartStream> Brivane::StartStream(std::string config) const {
  // The config is passed on unchanged and labelled as JSON. It isn't parsed or checked here, so
  // the caller must supply complete, valid JSON text.
  return Call<pub::StartStream>(
      Post("StartStream", kExchange, "/media/stream/start", std::move(config)));
}
Result<pub::StopStream> Brivane::StopStream(std::string_view id, bool force) const {
  return PostRecord<pub::StopStream>(*this, "StopStream", kExchange, "/media/stream/stop",
                                     pub::StopStreamRequest{std::string(id), force});
}
Result<pub::CleanStream> Brivane::CleanStream(std::string config) const {
  return Call<pub::CleanStream>(
      Post("CleanStream", kExchange, "/media/stream/clean", std::move(config)));
}
Result<pub::RestartStream> Brivane::RestartStream(std::string_view id) const {
  return PostRecord<pub::RestartStream>(*this, "RestartStream", kExchange, "/media/stream/restart",
                                        pub::RestartStreamRequest{std::string(id)});
}
Result<pub::ChangeInputStream> Brivane::ChangeInputSource(std::string_view id,
                                                          std::int64_t channel) const {
  return PostRecord<pub::ChangeInputStream>(
      *this, "ChangeInputSource", kExchange, "/media/stream/change_source",
      pub::ChangeInputStreamRequest{std::string(id), channel});
}
Result<pub::StreamConfig> Brivane::StreamConfig(std::string_view id) const {
  // The pub:: prefix is needed: inside the class, the bare name StreamConfig means this method,
  // not the record.
  return Call<pub::StreamConfig>(Get("StreamConfig", kExchange, StreamPath(id, "/config")));
}
Result<pub::StreamConfig> Brivane::StreamLogs(std::string_view id) const {
  // Logs arrive in the same record type as the configuration; only the path suffix differs.
  return Call<pub::StreamConfig>(Get("StreamLogs", kExchange, StreamPath(id, "/logs")));
}
Result<pub::InjectMasterInput> Brivane::InjectMasterSourceStream(
    std::string_view id, const media::InputUri& input) const {
  return PostRecord<pub::InjectMasterInput>(*this, "InjectMasterSourceStream", kNamed,
                                            "/media/stream/inject_master_source",
                                            pub::InjectMasterInputRequest{std::string(id), input});
}
Result<pub::RemoveMasterInput> Brivane::RemoveMasterSourceStream(
    std::string_view id, const media::InputUri& input) const {
  return PostRecord<pub::RemoveMasterInput>(*this, "RemoveMasterSourceStream", kNamed,
                                            "/media/stream/remove_master_source",
                                            pub::RemoveMasterInputRequest{std::string(id), input});
}
Result<pub::AddOutput> Brivane::AddOutputToStream(std::string_view id,
                                                  const media::OutputUri& output) const {
  return PostRecord<pub::AddOutput>(*this, "AddOutputToStream", kNamed, "/media/stream/add_output",
                                    pub::AddOutputRequest{std::string(id), output});
}
Result<pub::RemoveOutput> Brivane::RemoveOutputFromStream(std::string_view id,
                                                          std::uint64_t output_id) const {
  return PostRecord<pub::RemoveOutput>(*this, "RemoveOutputFromStream", kNamed,
                                       "/media/stream/remove_output",
                                       pub::RemoveOutputRequest{std::string(id), output_id});
}

// --- statistics and balances -----------------------------------------------------------------

Result<pub::FullMediaStatService> Brivane::GetMediaStats() const {
  return Call<pub::FullMediaStatService>(Get("GetMediaStats", kNamed, "/media/stats"));
}
Result<quenkit::BalanceInfo> Brivane::GetMediaBalance() const {
  return Call<quenkit::BalanceInfo>(Get("GetMediaBalance", kNamed, "/media/balance"));
}
Result<quenkit::BalanceInfo> Brivane::GetServerBalance() const {
  return Call<quenkit::BalanceInfo>(Get("GetServerBalance", kNamed, "/server/balance"));
}
Result<pub::StreamStatistic> Brivane::GetStreamStats(std::string_view id) const {
  // Puts the id in the path through StreamPath, whereas GetStreamsStats below takes no id and has
  // a fixed path.
  return Call<pub::StreamStatistic>(Get("GetStreamStats", kNamed, StreamPath(id, "/stats")));
}
Result<pub::StreamsStatistic> Brivane::GetStreamsStats() const {
  return Call<pub::StreamsStatistic>(Get("GetStreamsStats", kNamed, "/media/streams_stats"));
}

// --- movie-database look-ups -----------------------------------------------------------------

Result<std::vector<pub::TMDBMovieResult>> Brivane::SearchMovies(
    const pub::VodInfoRequest& request) const {
  auto r = PostRecord<pub::TMDBMovies<pub::TMDBMovieResult>>(*this, "SearchMovies", kLookup,
                                                             "/server/tmdb/search/movies", request,
                                                             "failed to marshal VodInfo");
  if (!r) return platform::Fail(std::move(r.error()));
  // The node wraps the list in a record, and callers get just the list. The explicit move matters:
  // returning a member of a local is not an implicit move, so without it the whole vector would be
  // copied. The other look-ups unwrap their replies the same way.
  return std::move(r->movies);
}
Result<pub::TMDBMovieResult> Brivane::GetMovieByID(std::int64_t number,
                                                   const pub::VodInfoByIDRequest& request) const {
  // The number goes into the path and the request record is still posted as the body: 42 gives
  // "/server/tmdb/search/movies/42". An integer needs no escaping.
  auto r = PostRecord<pub::TMDBMovie<pub::TMDBMovieResult>>(
      *this, "GetMovieByID", kLookup, fmt::format("/server/tmdb/search/movies/{}", number), request,
      "failed to marshal VodInfoByID");
  if (!r) return platform::Fail(std::move(r.error()));
  return std::move(r->movie);
}
Result<std::vector<pub::TMDBSerialResult>> Brivane::SearchSerials(
    const pub::SerialInfoRequest& request) const {
  auto r =
      PostRecord<pub::TMDBSerials>(*this, "SearchSerials", kLookup, "/server/tmdb/search/serials",
                                   request, "failed to marshal SerialInfo");
  if (!r) return platform::Fail(std::move(r.error()));
  return std::move(r->serials);
}
Result<pub::TMDBSerialResult> Brivane::GetSerialByID(
    std::int64_t number, const pub::SerialInfoByIDRequest& request) const {
  // Singular "serial" in this path, unlike the search.
  auto r = PostRecord<pub::TMDBSerial>(*this, "GetSerialByID", kLookup,
                                       fmt::format("/server/tmdb/search/serial/{}", number),
                                       request, "failed to marshal SerialInfoByID");
  if (!r) return platform::Fail(std::move(r.error()));
  return std::move(r->serial);
}
Result<std::vector<pub::TMDBEpisodeResult>> Brivane::SearchEpisodes(
    const pub::VodInfoRequest& request) const {
  // The node lists episodes under "movies", as films.
  auto r = PostRecord<pub::TMDBMovies<pub::TMDBEpisodeResult>>(
      *this, "SearchEpisodes", kLookup, "/server/tmdb/search/episodes", request,
      "failed to marshal VodInfo");
  if (!r) return platform::Fail(std::move(r.error()));
  return std::move(r->movies);
}
Result<pub::TMDBEpisodeResult> Brivane::GetEpisodeByID(
    std::int64_t number, const pub::VodInfoByIDRequest& request) const {
  // Unlike the look-up of a serial by number, this path keeps the plural "episodes". The single
  // result sits under "movie", so the film wrapper is reused with the episode type.
  auto r = PostRecord<pub::TMDBMovie<pub::TMDBEpisodeResult>>(
      *this, "GetEpisodeByID", kLookup, fmt::format("/server/tmdb/search/episodes/{}", number),
      request, "failed to marshal VodInfoByID");
  if (!r) return platform::Fail(std::move(r.error()));
  return std::move(r->movie);
}

}  // namespace brivkit_http
