// Control of local media nodes: the nodes a package runs as Docker containers on this host.
//
// A thin layer over the Docker Engine API, spoken as HTTP/1.1 over the Engine's Unix socket
// through the shared outgoing HTTP client: list the local versions of the node image, pull an
// image, deploy a node container with its configuration file, and start, stop and remove node
// containers by name. It keeps no state beyond the connection and the negotiated API version.
//
// Deadlines. The Engine answers most calls in milliseconds, but a pull downloads hundreds of
// megabytes and a wedged Engine answers nothing, so every call is bounded: by the caller's
// deadline, and by the client's own time-outs (DockerOptions) where those come sooner.
//
// Downloaded code. The node image comes from a registry. Every pull logs the digest of the image
// it leaves in place; with `required_image_digest` set, a node is deployed only from an image
// whose repository digest is that one, so a registry that serves something else cannot get it
// run here.
//
// Thread-safe: one DockerClient is shared by every caller (the HTTP client pools its handles).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace docker {

using Clock = std::chrono::steady_clock;

// The caller's deadline for one operation; the default never expires (the client's own
// time-outs still apply).
struct Context {
  Clock::time_point deadline = Clock::time_point::max();
  static Context WithTimeout(Clock::duration d) { return Context{Clock::now() + d}; }
};

inline constexpr std::string_view kDefaultSocketPath = "/var/run/docker.sock";
inline constexpr std::string_view kNodeImageRepository = "brivane/brivkit_backend";
// The newest Engine API this client speaks; an older Engine is spoken to in its own version.
inline constexpr std::string_view kClientApiVersion = "1.43";

struct DockerOptions {
  std::string socket_path = std::string(kDefaultSocketPath);
  std::chrono::milliseconds connect_timeout{5'000};
  // Every call but a pull: the Engine does these in well under a second when healthy.
  std::chrono::milliseconds call_timeout{60'000};
  // A whole image pull (download and unpack).
  std::chrono::milliseconds pull_timeout{30 * 60'000};
  // When not empty ("sha256:<hex>"), only an image with this repository digest is deployed.
  std::string required_image_digest{};
  // The node's service account inside the image, given to chown for its configuration file.
  std::string node_service_account = "brivkit:brivkit";
};

struct DockerImage {
  std::vector<std::string> RepoTags;
  std::vector<std::string> RepoDigests;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&DockerImage::RepoTags, "RepoTags"),
                               platform::record::Field(&DockerImage::RepoDigests, "RepoDigests"));
};

// One object of the JSON stream of an image pull.
struct ProgressDetail {
  std::int64_t current = 0;
  std::int64_t total = 0;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&ProgressDetail::current, "current"),
                               platform::record::Field(&ProgressDetail::total, "total"));
};
struct Event {
  std::string status;
  std::string error;
  std::string progress;
  ProgressDetail progressDetail;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&Event::status, "status"),
                               platform::record::Field(&Event::error, "error"),
                               platform::record::Field(&Event::progress, "progress"),
                               platform::record::Field(&Event::progressDetail, "progressDetail"));
};

// "not found container": no container has the requested name. Compare with IsNotFoundContainer.
extern const platform::Error ErrNotFoundContainer;
bool IsNotFoundContainer(const platform::Error& e);

// The tags of an image: of each "repository:tag" reference, the part after the colon; a
// reference with another colon (a registry with a port) gives nothing.
std::vector<std::string> HumanReadableVersions(const DockerImage& image);

// A tag a node image may be deployed with: not empty, and without "/", "@", ":", white space
// or control characters. Other tags are refused before any Engine call with kInvalidImageTag.
bool ValidImageTag(std::string_view tag);
inline constexpr std::string_view kInvalidImageTag = "invalid image tag";

class DockerClient {
 public:
  explicit DockerClient(DockerOptions options = {});
  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  // The Engine API version in use: the client's own until the first call has negotiated.
  std::string Version() const;

  platform::Result<std::vector<DockerImage>> AvailableLocalVersions(const Context& ctx) const;
  // Pulls "repository:tag" and logs the digest of the image that is then in place.
  platform::Result<void> DockerPull(const Context& ctx, std::string_view reference) const;
  // Pulls the node image with `tag`, creates the container `name` publishing node port 8088 on
  // `host_port`, copies the file at `config_path` into it as /etc/brivkit_backend.conf, starts
  // it and hands the file to the node's service account. With `tls`, the key and certificate
  // files are mounted read-only where the node configuration expects them. A failure after the
  // container was created removes it again, so a retry under the same name works.
  platform::Result<void> DeployContainerWithConfig(const Context& ctx, std::string_view name,
                                                   int host_port, std::string_view config_path,
                                                   std::string_view tag,
                                                   const std::optional<quenkit::HttpsConfig>& tls) const;
  platform::Result<void> RemoveContainer(const Context& ctx, std::string_view name) const;
  platform::Result<void> StartContainerPid(const Context& ctx, std::string_view name) const;
  platform::Result<void> StopContainerPid(const Context& ctx, std::string_view name) const;

  const DockerOptions& options() const { return options_; }

 private:
  template <class T>
  using Result = platform::Result<T>;
  struct Container {
    std::string id;
    std::string state;
  };

  Result<platform::httpclient::Response> Call(const Context& ctx, std::string_view method,
                                              std::string_view path_and_query,
                                              std::string body = {},
                                              std::string_view content_type = {},
                                              bool pull = false,
                                              std::function<bool(std::string_view)> consumer = {}) const;
  Result<std::string> ApiPrefix(const Context& ctx) const;
  Result<Container> FindContainer(const Context& ctx, std::string_view name) const;
  Result<std::string> LocalDigest(const Context& ctx, std::string_view reference) const;
  Result<std::vector<std::string>> ImageRepoDigests(const Context& ctx,
                                                    std::string_view reference) const;
  Result<void> startContainer(const Context& ctx, const Container& c) const;
  Result<void> stopContainer(const Context& ctx, const Container& c) const;
  Result<void> forceRemove(const Context& ctx, const std::string& id) const;
  Result<void> execCommand(const Context& ctx, const std::string& id, std::string_view user,
                           const std::vector<std::string>& command) const;

  DockerOptions options_;
  std::unique_ptr<platform::httpclient::Client> http_;
  mutable std::mutex version_mu_;
  mutable std::string version_;  // negotiated; empty until the first call
};

// Opens a client on the Engine's socket (the standard one unless the options say otherwise);
// nothing is sent until the first operation.
platform::Result<std::unique_ptr<DockerClient>> CreateDockerClient(DockerOptions options = {});
// Releases the client and its idle connections. No client: "invalid input".
platform::Result<void> FreeDockerClient(std::unique_ptr<DockerClient> client);

}  // namespace docker
