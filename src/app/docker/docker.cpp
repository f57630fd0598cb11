/*
 * Drives the Docker Engine's HTTP API over a unix socket to pull the node's image and to create,
 * start, stop and remove its container. The operations build on two helpers: ApiPrefix, which
 * settles the API version on first use and shares it under version_mu_, and Call, which sends a
 * request within the time limits. A deploy pulls, checks the digest, creates the container, copies
 * the configuration in, starts it and changes the file's owner, in that order. Operations by name
 * first look the container up through FindContainer and act on the id and state found.
 */
#include "src/app/docker/docker.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/platform/tar/tar.h"

namespace docker {

namespace http = platform::httpclient;
namespace log = platform::log;
namespace rec = platform::record;
using platform::Error;
using platform::ErrorKind;
using platform::Fail;
using platform::Ok;
using platform::Result;

const Error ErrNotFoundContainer("not found container", ErrorKind::kNotFound);

// A 404 from the Engine also has the kind kNotFound, so the message is compared too; this tells
// "no container of that name" from a missing image or exec.
bool IsNotFoundContainer(const Error& e) {
  return e.Is(ErrorKind::kNotFound) && e.message() == ErrNotFoundContainer.message();
}

namespace {

// Where the node reads its configuration, and where its TLS files are mounted.
constexpr std::string_view kNodeConfigDir = "/etc";
// Must equal kNodeConfigDir + "/" + kNodeConfigName: the copy uses those two, the chown uses this
// one.
constexpr std::string_view kNodeConfigPath = "/etc/brivkit_backend.conf";
constexpr std::string_view kNodeConfigName = "brivkit_backend.conf";
// This path and the next must match those MakeDefaultNodeSettings writes into the configuration,
// or the node would look for its TLS files in the wrong place.
constexpr std::string_view kNodeKeyPath = "/etc/ssl/private/server.key";
constexpr std::string_view kNodeCertPath = "/etc/ssl/certs/server.crt";
// The container's side of the port mapping, in the Engine's "port/protocol" form.
constexpr std::string_view kNodePort = "8088/tcp";
// One pull event is a line of JSON; a status line far past this is not the Engine talking.
constexpr std::size_t kMaxPullEventBytes = 1 << 20;

// "repo/app:1.2" becomes "repo%2Fapp%3A1.2", so a slash or colon in a value cannot change the
// shape of the URL.
std::string Escape(std::string_view text) {
  // One query value or path segment: everything but the unreserved characters is encoded.
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// "1.43" → (1, 43); anything else → (0, 0).
std::pair<int, int> ParseVersion(std::string_view v) {
  int major = 0, minor = 0;
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return {0, 0};
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  // Both numbers must use up their whole part, so "1.43-rc" and "1.4.3" are rejected, not cut
  // short.
  if (a.ec != std::errc{} || a.ptr != v.data() + dot || b.ec != std::errc{} ||
      b.ptr != v.data() + v.size()) {
    return {0, 0};
  }
  // Pairs compare as numbers: (1, 9) is below (1, 24), whereas the text "1.9" would sort after
  // "1.24".
  return {major, minor};
}

// The Engine's error replies are {"message": "..."}.
Error EngineError(const http::Response& r) {
  std::string message;
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  // A body that is not JSON, or has no text under "message", is no failure here; it falls through
  // to the raw body.
  if (!ec && v.is_object()) {
    if (auto* m = v.as_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->as_string());
    }
  }
  // An empty body still gives a usable text: status 500 reads "status 500".
  if (message.empty()) message = r.body.empty() ? fmt::format("status {}", r.status) : r.body;
  // Status 404 becomes kNotFound, and the status itself is kept in the error for callers.
  return Error(fmt::format("Error response from daemon: {}", message),
               r.status == 404 ? ErrorKind::kNotFound : ErrorKind::kOther, r.status);
}

bool IsSuccess(int status) { return status >= 200 && status < 300; }

// Splits "repository:tag" at the tag's colon (a colon before the last "/" belongs to a
// registry host). No tag means "latest", as the Engine reads it.
std::pair<std::string, std::string> SplitReference(std::string_view ref) {
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  // In "localhost:5000/app" the colon at 9 comes before the slash at 14, so it belongs to the host
  // and the tag is "latest". In "localhost:5000/app:1.2" the last colon follows the slash and the
  // tag is "1.2".
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return {std::string(ref), "latest"};
  }
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

// The digest part of "repository@sha256:...".
std::string_view DigestOf(std::string_view repo_digest) {
  auto at = repo_digest.find('@');
  // "app@sha256:ab" gives "sha256:ab"; text without "@" is returned whole.
  return at == std::string_view::npos ? repo_digest : repo_digest.substr(at + 1);
}

// The parts of a container list entry that are read. kFields ties each member to its JSON key,
// here and in the records below.
struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;
  std::string State;
  static constexpr auto kFields = rec::Fields(rec::Field(&ContainerSummary::Id, "Id"),
                                              rec::Field(&ContainerSummary::Names, "Names"),
                                              rec::Field(&ContainerSummary::State, "State"));
};

// Shared by the replies to container create and exec create.
struct IdReply {
  std::string Id;
  static constexpr auto kFields = rec::Fields(rec::Field(&IdReply::Id, "Id"));
};

struct ImageInspect {
  std::string Id;
  std::vector<std::string> RepoDigests;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&ImageInspect::Id, "Id"), rec::Field(&ImageInspect::RepoDigests, "RepoDigests"));
};

// ExitCode has a final meaning only once Running is false.
struct ExecInspect {
  bool Running = false;
  std::int64_t ExitCode = 0;
  static constexpr auto kFields = rec::Fields(rec::Field(&ExecInspect::Running, "Running"),
                                              rec::Field(&ExecInspect::ExitCode, "ExitCode"));
};

// The container-create body: only what a node needs (no restart policy, no environment, the
// default network).
struct PortBinding {
  std::string HostIp;
  // A string, not a number, as the Engine's API expects: port 8091 is sent as "8091".
  std::string HostPort;
  static constexpr auto kFields = rec::Fields(rec::Field(&PortBinding::HostIp, "HostIp"),
                                              rec::Field(&PortBinding::HostPort, "HostPort"));
};
// Binds a host file into the container, read-only unless told otherwise.
struct Mount {
  std::string Type = "bind";
  std::string Source;
  std::string Target;
  bool ReadOnly = true;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&Mount::Type, "Type"), rec::Field(&Mount::Source, "Source"),
                  rec::Field(&Mount::Target, "Target"), rec::Field(&Mount::ReadOnly, "ReadOnly"));
};
struct HostConfig {
  // Keyed by container port: "8088/tcp" maps to a list of host addresses and ports.
  std::map<std::string, std::vector<PortBinding>> PortBindings;
  // Left out of the JSON when empty, so a node without TLS sends no "Mounts" key.
  std::vector<Mount> Mounts;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&HostConfig::PortBindings, "PortBindings"),
                  rec::Field(&HostConfig::Mounts, "Mounts", rec::kOmitEmpty));
};
struct ContainerCreate {
  std::string Image;
  std::vector<std::string> Cmd;
  bool Tty = true;
  // The underscore keeps the member's name apart from its type HostConfig; the JSON key goes
  // without it.
  HostConfig HostConfig_;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&ContainerCreate::Image, "Image"), rec::Field(&ContainerCreate::Cmd, "Cmd"),
      rec::Field(&ContainerCreate::Tty, "Tty"),
      rec::Field(&ContainerCreate::HostConfig_, "HostConfig"));
};

// With all four flags false the command runs without a terminal, and its output is not collected.
struct ExecCreate {
  std::string User;
  std::vector<std::string> Cmd;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  bool Tty = false;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&ExecCreate::User, "User"), rec::Field(&ExecCreate::Cmd, "Cmd"),
      rec::Field(&ExecCreate::AttachStdin, "AttachStdin"),
      rec::Field(&ExecCreate::AttachStdout, "AttachStdout"),
      rec::Field(&ExecCreate::AttachStderr, "AttachStderr"), rec::Field(&ExecCreate::Tty, "Tty"));
};
struct ExecStart {
  bool Detach = false;
  bool Tty = false;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ExecStart::Detach, "Detach"), rec::Field(&ExecStart::Tty, "Tty"));
};

// Reads the pull reply: a stream of JSON objects, one after another. Each complete object is
// handed on as it arrives; a broken stream is reported once the bytes say so.
class EventStream {
 public:
  // Returns false to stop reading.
  using OnEvent = std::function<bool(const Event&)>;
  // The callback runs inside Feed, so whatever it refers to must outlive the reading.
  explicit EventStream(OnEvent on_event) : on_event_(std::move(on_event)) {}

  // Takes the bytes in whatever pieces they arrive. After `{"status":"a"}` + newline + `{"sta`,
  // the first event is handed on, the newline is skipped and the last 5 bytes stay in the parser
  // until the next call. Returns false once there is an error or the callback has stopped the
  // reading.
  bool Feed(std::string_view bytes) {
    while (!bytes.empty() && error_.empty() && !stopped_) {
      if (!pending_) {
        auto start = bytes.find_first_not_of(" \t\r\n");
        // Only white space between two objects: nothing is pending, so a reply may end here.
        if (start == std::string_view::npos) return true;
        bytes.remove_prefix(start);
        pending_ = true;
        pending_bytes_ = 0;
      }
      boost::system::error_code ec;
      // Takes bytes up to the end of the current object at most; what follows it stays in `bytes`
      // for the next round.
      std::size_t used = parser_.write_some(bytes.data(), bytes.size(), ec);
      pending_bytes_ += used;
      bytes.remove_prefix(used);
      if (ec) {
        error_ = ec.message();
        return false;
      }
      // Counts one event, not the whole reply, so a long pull made of small events passes. The
      // limit is 1 << 20 = 1048576 bytes.
      if (pending_bytes_ > kMaxPullEventBytes) {
        error_ = "pull event too large";
        return false;
      }
      if (parser_.done()) {
        boost::json::value v = parser_.release();
        // The parser must be reset before it can take the next object.
        parser_.reset();
        pending_ = false;
        auto event = rec::FromJsonValue<Event>(v);
        if (!event) {
          error_ = event.error().message();
          return false;
        }
        // A stop asked for by the callback leaves error_ empty, which lets DockerPull tell it from
        // a broken stream.
        if (!on_event_(*event)) {
          stopped_ = true;
          return false;
        }
      }
    }
    return error_.empty() && !stopped_;
  }

  // At the end of the reply: an object cut off half-way is a decoding failure.
  void Finish() {
    // After an error or a stop, a half-read object is expected and must not replace the first
    // cause.
    if (error_.empty() && !stopped_ && pending_) error_ = "unexpected end of pull stream";
  }
  const std::string& error() const { return error_; }

 private:
  OnEvent on_event_;
  boost::json::stream_parser parser_;
  // True from the first byte of an object until its last; white space in between does not set it.
  bool pending_ = false;
  std::size_t pending_bytes_ = 0;
  bool stopped_ = false;
  std::string error_;
};

}  // namespace

// Lists the tags of an image: "repo:1.2" gives "1.2".
std::vector<std::string> HumanReadableVersions(const DockerImage& image) {
  std::vector<std::string> tags;
  for (const auto& ref : image.RepoTags) {
    auto colon = ref.find(':');
    // References without a colon or with more than one are skipped, so "host:5000/repo:1.2" adds
    // nothing.
    if (colon == std::string::npos || ref.find(':', colon + 1) != std::string::npos) continue;
    tags.push_back(ref.substr(colon + 1));
  }
  return tags;
}

// Makes the HTTP client for the socket; no request is sent yet. The total timeout set here is the
// ordinary one, and Call sets its own for each request so that pulls can use a different limit.
DockerClient::DockerClient(DockerOptions options) : options_(std::move(options)) {
  http::Options o;
  o.unix_socket_path = options_.socket_path;
  o.connect_timeout = options_.connect_timeout;
  o.total_timeout = options_.call_timeout;
  http_ = std::make_unique<http::Client>(std::move(o));
}

DockerClient::~DockerClient() = default;

// Until ApiPrefix has negotiated a version, this reports the client's own.
std::string DockerClient::Version() const {
  std::lock_guard lock(version_mu_);
  return version_.empty() ? std::string(kClientApiVersion) : version_;
}

// The one way to the Engine. It returns the reply whatever its status, so callers check IsSuccess
// themselves. With a consumer, the body is handed over in pieces as it arrives.
Result<http::Response> DockerClient::Call(const Context& ctx, std::string_view method,
                                          std::string_view path_and_query, std::string body,
                                          std::string_view content_type, bool pull,
                                          std::function<bool(std::string_view)> consumer) const {
  auto now = Clock::now();
  // A deadline that has passed fails here, before anything is sent.
  if (ctx.deadline <= now) return Fail("context deadline exceeded", ErrorKind::kTimeout);
  auto limit = pull ? options_.pull_timeout : options_.call_timeout;
  if (ctx.deadline - now < limit) {
    // The shorter of the two limits wins: with 5 s left and a limit of 30 s, the request gets 5000
    // ms. Less than a millisecond left would be cut to 0 by the cast, so it is raised to 1.
    limit = std::max(std::chrono::milliseconds(1),
                     std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - now));
  }
  http::Request req;
  req.method = std::string(method);
  // The host only fills the Host header: every request goes over the socket.
  req.url = "http://localhost" + std::string(path_and_query);
  if (!content_type.empty()) req.headers.Set("Content-Type", std::string(content_type));
  req.body = std::move(body);
  req.total_timeout = limit;
  req.body_consumer = std::move(consumer);
  return http_->Do(req);
}

// Gives the "/v..." start of the request paths. The first success is stored and later calls return
// it without a ping; a failure stores nothing, so the next call tries again.
Result<std::string> DockerClient::ApiPrefix(const Context& ctx) const {
  {
    // The lock is released before the ping, so a slow Engine does not block Version(). Two first
    // calls may therefore both ping, and each stores its result.
    std::lock_guard lock(version_mu_);
    if (!version_.empty()) return "/v" + version_;
  }
  // Negotiation: speak the Engine's version when it is older than ours.
  auto ping = Call(ctx, "GET", "/_ping");
  if (!ping) return Fail(ping.error().Wrap("docker: cannot reach the engine"));
  if (!IsSuccess(ping->status)) return Fail(EngineError(*ping).Wrap("docker: ping"));
  std::string version(kClientApiVersion);
  std::string engine(ping->headers.Get("Api-Version"));
  if (engine.empty()) engine = "1.24";  // engines before the header existed
  auto ev = ParseVersion(engine);
  // An older Engine sets the version and a newer one does not: if ours is 1.43, an Engine at 1.41
  // gives 1.41 and one at 1.47 leaves 1.43. A header that cannot be parsed also leaves ours.
  if (ev != std::pair{0, 0} && ev < ParseVersion(kClientApiVersion)) version = engine;
  std::lock_guard lock(version_mu_);
  version_ = version;
  return "/v" + version_;
}

// Lists the node images on this host; the Engine does the filtering by repository.
Result<std::vector<DockerImage>> DockerClient::AvailableLocalVersions(const Context& ctx) const {
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  // Doubled braces are fmt's escape for single ones, giving {"reference":["..."]}. The quotes and
  // braces are why the filter is escaped below.
  std::string filters = fmt::format(R"({{"reference":["{}"]}})", kNodeImageRepository);
  auto r = Call(ctx, "GET", *prefix + "/images/json?filters=" + Escape(filters));
  if (!r) return Fail(r.error());
  if (!IsSuccess(r->status)) return Fail(EngineError(*r));
  auto images = rec::FromJson<std::vector<DockerImage>>(r->body);
  if (!images) return Fail(images.error().Wrap("docker: image list"));
  return images;
}

// Returns the digests as "repository@sha256:..." entries; an image that the Engine does not know
// is a kNotFound error.
Result<std::vector<std::string>> DockerClient::ImageRepoDigests(const Context& ctx,
                                                                std::string_view reference) const {
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  auto r = Call(ctx, "GET", *prefix + "/images/" + Escape(reference) + "/json");
  if (!r) return Fail(r.error());
  if (!IsSuccess(r->status)) return Fail(EngineError(*r));
  auto inspect = rec::FromJson<ImageInspect>(r->body);
  if (!inspect) return Fail(inspect.error().Wrap("docker: image inspect"));
  return std::move(inspect->RepoDigests);
}

// Looks for the exact reference among the local node images. An image that is missing or has no
// digest gives an empty string, not an error.
Result<std::string> DockerClient::LocalDigest(const Context& ctx,
                                              std::string_view reference) const {
  auto images = AvailableLocalVersions(ctx);
  if (!images) return Fail(images.error());
  for (const auto& image : *images) {
    bool tagged = std::find(image.RepoTags.begin(), image.RepoTags.end(), reference) !=
                  image.RepoTags.end();
    // A tagged image without digests does not end the search.
    if (tagged && !image.RepoDigests.empty()) return image.RepoDigests.front();
  }
  return std::string();
}

// Pulls an image and reads the Engine's progress events until the reply ends. Status 200 alone
// does not mean success, because the Engine reports later failures as events in the stream, so
// several sources of error are checked in a fixed order after the call.
Result<void> DockerClient::DockerPull(const Context& ctx, std::string_view reference) const {
  std::string ref(reference);
  std::string local_digest;
  // Used only for the log line at the end, so a failed lookup does not stop the pull.
  if (auto d = LocalDigest(ctx, ref); d && !d->empty()) {
    local_digest = *d;
    log::Debug("Local image {} has digest: {}", ref, local_digest);
  }

  log::Info("Checking for updates for image {}", ref);
  auto prefix = ApiPrefix(ctx);
  if (!prefix) {
    log::Error("Failed to initiate image pull for {}: {}", ref, prefix.error().message());
    return Fail(prefix.error());
  }
  // The Engine takes the repository and the tag as separate parameters: "repo/app:1.2" is sent as
  // fromImage "repo/app" and tag "1.2".
  auto [repository, tag] = SplitReference(ref);
  bool up_to_date = false;
  std::string pull_error;
  // The comparison below is exact, so the text has to match the Engine's status line in full.
  const std::string up_to_date_status = "Status: Image is up to date for " + ref;
  EventStream stream([&](const Event& e) {
    if (!e.error.empty()) {
      log::Error("Pull error for {}: {}", ref, e.error);
      // Kept outside the stream, because returning false only stops the reading and says nothing
      // of the cause.
      pull_error = e.error;
      return false;
    }
    if (!e.status.empty()) {
      log::Debug("Pull status for {}: {}", ref, e.status);
      if (e.status == up_to_date_status) up_to_date = true;
    }
    return true;
  });
  // Error replies arrive whole before any event; the first bytes are kept to report them.
  constexpr std::size_t kKeep = 64 * 1024;
  std::string head;
  auto r = Call(ctx, "POST",
                *prefix + "/images/create?fromImage=" + Escape(repository) + "&tag=" + Escape(tag),
                {}, {}, /*pull=*/true, [&](std::string_view bytes) {
                  // At most 64 KiB is kept in total, while the stream still gets every piece in
                  // full.
                  if (head.size() < kKeep) head.append(bytes.substr(0, kKeep - head.size()));
                  return stream.Feed(bytes);
                });
  // Comes first: an error reply has also run through the event stream, and its outcome there says
  // nothing useful. The body went to the consumer, so the reply is rebuilt from head.
  if (r && !IsSuccess(r->status)) {
    auto e = EngineError(http::Response{r->status, {}, head});
    log::Error("Failed to initiate image pull for {}: {}", ref, e.message());
    return Fail(std::move(e));
  }
  // The Engine's own message goes before the call's result, which may be a failure merely because
  // the callback stopped the reading.
  if (!pull_error.empty()) return Fail("pull error: " + pull_error);
  // For the same reason a decoding error is reported before a failed call.
  if (!stream.error().empty()) {
    log::Error("Error decoding pull event for {}: {}", ref, stream.error());
    return Fail(stream.error());
  }
  if (!r) {
    if (!head.empty()) {  // the pull had begun: it broke off or ran out of time
      log::Error("Pull error for {}: {}", ref, r.error().message());
      return Fail(r.error().Wrap("pull error"));
    }
    log::Error("Failed to initiate image pull for {}: {}", ref, r.error().message());
    return Fail(r.error());
  }
  // Only after a complete reply: on a broken connection a half-read object is a result of the
  // break, which was reported above.
  stream.Finish();
  if (!stream.error().empty()) {
    log::Error("Error decoding pull event for {}: {}", ref, stream.error());
    return Fail(stream.error());
  }
  // Affects the log only; both branches are a successful pull.
  if (up_to_date && !local_digest.empty()) {
    log::Info("Image {} is already up to date (digest: {})", ref, local_digest);
  } else {
    log::Info("Successfully pulled image: {}", ref);
  }
  // What is in place now, whichever way the pull went: the digest an operator can check.
  if (auto digests = ImageRepoDigests(ctx, ref); digests && !digests->empty()) {
    log::Info("Image {} has digest: {}", ref, digests->front());
  }
  return Ok();
}

// Rejects what would change the meaning of "repository:tag", not everything the Engine would
// refuse.
bool ValidImageTag(std::string_view tag) {
  if (tag.empty()) return false;
  // unsigned char keeps bytes from 0x80 up positive, so they do not fall under the test for
  // control characters and space.
  for (unsigned char c : tag) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '@' || c == ':') return false;
  }
  return true;
}

// Returns success once the container has started. A failure before the create leaves no container;
// a later one removes it through fail_and_remove. The configuration file must already exist at
// config_path on this host.
Result<void> DockerClient::DeployContainerWithConfig(
    const Context& ctx, std::string_view name, int host_port, std::string_view config_path,
    std::string_view tag, const std::optional<quenkit::HttpsConfig>& tls) const {
  // An empty tag would pull every tag of the repository; one with "/", "@" or ":" would name
  // another repository or a digest.
  if (!ValidImageTag(tag)) return Fail(std::string(kInvalidImageTag), ErrorKind::kInvalidInput);
  const std::string image = fmt::format("{}:{}", kNodeImageRepository, tag);
  if (auto pulled = DockerPull(ctx, image); !pulled) return pulled;

  // Checked after the pull, when the digest is that of the image now in place, and before a
  // container exists. An empty setting turns the check off.
  if (!options_.required_image_digest.empty()) {
    auto digests = ImageRepoDigests(ctx, image);
    if (!digests) return Fail(digests.error().Wrap("docker: image digest"));
    // One matching digest is enough; an image without digests does not match. The required value
    // includes the "sha256:" prefix, as DigestOf leaves it in.
    bool match = std::any_of(digests->begin(), digests->end(), [&](const std::string& d) {
      return DigestOf(d) == options_.required_image_digest;
    });
    if (!match) {
      std::string got = digests->empty() ? "none" : std::string(DigestOf(digests->front()));
      return Fail(fmt::format("image {} has digest {}, not the required {}; not started", image,
                              got, options_.required_image_digest),
                  ErrorKind::kInvalidInput);
    }
  }

  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  ContainerCreate create;
  create.Image = image;
  create.Cmd = {"brivkit_backend"};
  create.HostConfig_.PortBindings[std::string(kNodePort)] = {
      PortBinding{"0.0.0.0", std::to_string(host_port)}};
  if (tls) {
    // The host's key and certificate appear read-only at the fixed paths that the configuration
    // names.
    create.HostConfig_.Mounts = {Mount{"bind", tls->key, std::string(kNodeKeyPath), true},
                                 Mount{"bind", tls->cert, std::string(kNodeCertPath), true}};
  }
  auto body = rec::ToJson(create);
  if (!body) return Fail(body.error());
  auto created = Call(ctx, "POST", *prefix + "/containers/create?name=" + Escape(name),
                      std::move(*body), "application/json");
  if (!created) return Fail(created.error());
  if (!IsSuccess(created->status)) return Fail(EngineError(*created));
  auto id = rec::FromJson<IdReply>(created->body);
  // Without an id there is nothing to copy to, start or remove, so this fails directly.
  if (!id || id->Id.empty()) {
    return Fail(id ? Error("docker: container create returned no id")
                   : id.error().Wrap("docker: container create"));
  }
  // Any state but "running" makes startContainer send its request.
  const Container container{id->Id, "created"};

  // From here on a failure removes the container again, so nothing half-made stays behind.
  auto fail_and_remove = [&](Error e) -> Result<void> {
    // A failed removal is only logged; the caller gets the error that led to it.
    if (auto removed = forceRemove(ctx, container.id); !removed) {
      log::Error("Failed to cleanup container {}: {}", container.id, removed.error().message());
    }
    return Fail(std::move(e));
  };

  std::string contents;
  {
    std::FILE* f = std::fopen(std::string(config_path).c_str(), "rb");
    // fopen needs a terminated string, which a string_view does not promise; hence the copy above.
    if (!f) {
      return fail_and_remove(
          Error(fmt::format("open {}: {}", config_path, std::strerror(errno))));
    }
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) contents.append(buf, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart, and has to be
    // asked before fclose.
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return fail_and_remove(Error(fmt::format("read {}: read error", config_path)));
  }
  // Mode 0644 lets a user other than the owner read the file, which matters until the chown below
  // has run.
  auto archive = platform::tar::SingleFileArchive(kNodeConfigName, 0644, contents);
  if (!archive) return fail_and_remove(archive.error());
  // The Engine unpacks the archive into /etc. This happens before the start, so the node finds its
  // configuration when it first looks.
  auto copied = Call(ctx, "PUT",
                     *prefix + "/containers/" + Escape(container.id) + "/archive?path=" +
                         Escape(kNodeConfigDir) + "&noOverwriteDirNonDir=false&copyUIDGID=false",
                     std::move(*archive), "application/x-tar");
  if (!copied) return fail_and_remove(copied.error());
  if (!IsSuccess(copied->status)) return fail_and_remove(EngineError(*copied));

  // The chown has to wait for this, because the Engine runs commands only in a running container.
  if (auto started = startContainer(ctx, container); !started) {
    return fail_and_remove(started.error());
  }
  if (auto chown = execCommand(ctx, container.id, "root",
                               {"chown", options_.node_service_account,
                                std::string(kNodeConfigPath)});
      !chown) {
    // Not fatal: the container is up, so the deploy still counts as done.
    log::Warning("Failed to change ownership of config file: {}", chown.error().message());
  }
  return Ok();
}

// Returns the id together with the state at the time of listing; the state can be out of date by
// the time it is used.
Result<DockerClient::Container> DockerClient::FindContainer(const Context& ctx,
                                                            std::string_view name) const {
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  // all=true includes stopped containers, which starting and removing need to find.
  auto r = Call(ctx, "GET", *prefix + "/containers/json?all=true");
  if (!r) return Fail(r.error());
  if (!IsSuccess(r->status)) return Fail(EngineError(*r));
  auto list = rec::FromJson<std::vector<ContainerSummary>>(r->body);
  if (!list) return Fail(list.error().Wrap("docker: container list"));
  // The Engine lists names with a leading slash. The whole name is compared, so "pkg1" does not
  // find "pkg10".
  const std::string wanted = "/" + std::string(name);
  for (const auto& c : *list) {
    if (std::find(c.Names.begin(), c.Names.end(), wanted) != c.Names.end()) {
      return Container{c.Id, c.State};
    }
  }
  return Fail(ErrNotFoundContainer);
}

// Starting a container already listed as running succeeds without a request.
Result<void> DockerClient::startContainer(const Context& ctx, const Container& c) const {
  if (c.state == "running") return Ok();
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  auto r = Call(ctx, "POST", *prefix + "/containers/" + Escape(c.id) + "/start");
  // 304 is the Engine's answer when the container is already started, so a state that changed
  // since the listing is no error.
  Result<void> result = !r                       ? Result<void>(Fail(r.error()))
                        : IsSuccess(r->status) || r->status == 304 ? Ok()
                                                                   : Fail(EngineError(*r));
  if (!result) {
    log::Error("Failed to start container {}: {}", c.id, result.error().message());
    return result;
  }
  log::Info("Successfully started container: {}", c.id);
  return Ok();
}

// The mirror of startContainer: any state but "running" counts as stopped and sends nothing.
Result<void> DockerClient::stopContainer(const Context& ctx, const Container& c) const {
  if (c.state != "running") return Ok();
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  auto r = Call(ctx, "POST", *prefix + "/containers/" + Escape(c.id) + "/stop");
  // 304 means it had already stopped.
  Result<void> result = !r                       ? Result<void>(Fail(r.error()))
                        : IsSuccess(r->status) || r->status == 304 ? Ok()
                                                                   : Fail(EngineError(*r));
  if (!result) {
    log::Error("Failed to stop container {}: {}", c.id, result.error().message());
    return result;
  }
  log::Info("Successfully stopped container: {}", c.id);
  return Ok();
}

// Removes by id without stopping first; force=true makes the Engine kill a running container. Used
// for cleanup after a failed deploy.
Result<void> DockerClient::forceRemove(const Context& ctx, const std::string& id) const {
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  auto r = Call(ctx, "DELETE", *prefix + "/containers/" + Escape(id) + "?force=true");
  if (!r) return Fail(r.error());
  if (!IsSuccess(r->status)) return Fail(EngineError(*r));
  return Ok();
}

// Runs a command in three requests: create the exec, start it, inspect it. An error means that it
// could not be created or started; a command that ran and failed gives a warning and still returns
// success.
Result<void> DockerClient::execCommand(const Context& ctx, const std::string& id,
                                       std::string_view user,
                                       const std::vector<std::string>& command) const {
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  // Sets only the user and the command; the attach and terminal flags keep their false defaults.
  ExecCreate create{std::string(user), command};
  auto body = rec::ToJson(create);
  if (!body) return Fail(body.error());
  auto created = Call(ctx, "POST", *prefix + "/containers/" + Escape(id) + "/exec",
                      std::move(*body), "application/json");
  if (!created) return Fail(created.error());
  if (!IsSuccess(created->status)) return Fail(EngineError(*created));
  auto exec = rec::FromJson<IdReply>(created->body);
  if (!exec || exec->Id.empty()) {
    return Fail(exec ? Error("docker: exec create returned no id")
                     : exec.error().Wrap("docker: exec create"));
  }
  auto start_body = rec::ToJson(ExecStart{});
  if (!start_body) return Fail(start_body.error());
  // Not detached: the Engine answers once the command has ended.
  auto started = Call(ctx, "POST", *prefix + "/exec/" + Escape(exec->Id) + "/start",
                      std::move(*start_body), "application/json");
  if (!started) return Fail(started.error());
  if (!IsSuccess(started->status)) return Fail(EngineError(*started));
  // The exit code says whether the command did its job; a failure is worth a warning only.
  auto inspected = Call(ctx, "GET", *prefix + "/exec/" + Escape(exec->Id) + "/json");
  if (inspected && IsSuccess(inspected->status)) {
    // A failed inspection is passed over silently, and an exit code is judged only after the
    // command has ended.
    if (auto info = rec::FromJson<ExecInspect>(inspected->body);
        info && !info->Running && info->ExitCode != 0) {
      std::string joined;
      // The separator is added from the second part on, giving "chown user path" without a leading
      // space.
      for (const auto& part : command) joined += (joined.empty() ? "" : " ") + part;
      log::Warning("Command \"{}\" in container {} exited with code {}", joined, id,
                   info->ExitCode);
    }
  }
  return Ok();
}

// Finds the container by name, then starts it; an unknown name gives ErrNotFoundContainer.
Result<void> DockerClient::StartContainerPid(const Context& ctx, std::string_view name) const {
  auto c = FindContainer(ctx, name);
  if (!c) return Fail(c.error());
  return startContainer(ctx, *c);
}

Result<void> DockerClient::StopContainerPid(const Context& ctx, std::string_view name) const {
  auto c = FindContainer(ctx, name);
  if (!c) return Fail(c.error());
  return stopContainer(ctx, *c);
}

// Finds, stops and then deletes the container. An unknown name is an error here too, so a caller
// that does not mind a missing container has to test with IsNotFoundContainer.
Result<void> DockerClient::RemoveContainer(const Context& ctx, std::string_view name) const {
  auto c = FindContainer(ctx, name);
  if (!c) {
    // A missing container is logged as a warning, a failed listing as an error; both are returned
    // unchanged.
    if (IsNotFoundContainer(c.error())) {
      log::Warning("Container not found: {}", name);
    } else {
      log::Error("Failed to list containers: {}", c.error().message());
    }
    return Fail(c.error());
  }
  // Needed because the delete below is sent without force, and the Engine refuses that for a
  // running container.
  if (auto stopped = stopContainer(ctx, *c); !stopped) {
    log::Error("Failed to stop container {}: {}", name, stopped.error().message());
    return stopped;
  }
  auto prefix = ApiPrefix(ctx);
  if (!prefix) return Fail(prefix.error());
  auto r = Call(ctx, "DELETE", *prefix + "/containers/" + Escape(c->id));
  Result<void> result = !r                   ? Result<void>(Fail(r.error()))
                        : IsSuccess(r->status) ? Ok()
                                               : Fail(EngineError(*r));
  if (!result) {
    log::Error("Failed to remove container {}: {}", name, result.error().message());
    return result;
  }
  log::Info("Successfully removed container: {}", name);
  return Ok();
}

// Checks only that a socket path is given; whether an Engine answers there shows at the first
// request.
Result<std::unique_ptr<DockerClient>> CreateDockerClient(DockerOptions options) {
  if (options.socket_path.empty()) return Fail("docker: no engine socket", ErrorKind::kInvalidInput);
  return std::make_unique<DockerClient>(std::move(options));
}

// Takes over ownership and destroys the client; a null pointer is reported as invalid input.
Result<void> FreeDockerClient(std::unique_ptr<DockerClient> client) {
  if (!client) return Fail("invalid input", ErrorKind::kInvalidInput);
  client.reset();
  return Ok();
}

}  // namespace docker
