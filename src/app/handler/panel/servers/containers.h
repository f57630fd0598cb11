// The local media nodes of the panel: the container manager that starts the nodes of local
// packages when the panel is built, stops them when it is closed, deploys a node when a package
// becomes local and removes it again, and lists the node image versions on this host; and the
// choice of the port and URL of a new local node.
//
// A local package's container is named by the package id in lower-case hexadecimal; its node
// configuration file lies in the runtime folder's "dockers" folder under the same name with
// ".conf" (written at deployment, never deleted). The file is copied into the container and
// handed to the node's service account there, so the node never reads the runtime folder
// (mode 0700) itself; with TLS the key and certificate files of settings.https are mounted
// read-only, each file alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/package.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/types.h"
#include "src/app/docker/config_file.h"
#include "src/app/docker/docker.h"
#include "src/app/handler/interfaces/folders.h"
#include "src/app/handler/interfaces/package_repository.h"

namespace panel {

inline constexpr std::string_view kDefaultImageTag = "latest";
inline constexpr std::string_view kHandlerClosed = "package handler is closed";

struct ContainerSettings {
  // The Engine's socket and settings.node_image_digest (required_image_digest).
  docker::DockerOptions docker;
  // settings.content_auth_secret; empty: the installation's generated one.
  std::string content_auth_secret;
  // Where the generated content-access secret is kept.
  std::string runtime_folder_path;
  // settings.https: the host's key and certificate files, mounted into TLS nodes.
  std::optional<quenkit::HttpsConfig> https;
};

// What a deployment asks for; the credentials are those the node runs with, and are stored
// with the package.
struct NodeDeploy {
  std::string name;                // the package id, lower-case hexadecimal
  std::optional<std::string> tag;  // none: "latest"
  int port = 0;
  std::string login;
  std::string password;
  std::string alias;  // the public host of the node's service URLs
  bool tls = false;   // "https" only with settings.https
};

// Thread-safe; Close drops the Engine client, after which every operation fails with
// "package handler is closed".
class PackagesHandler {
 public:
  // Makes the Engine client (its failure is the error) and starts the containers `names`.
  static platform::Result<std::unique_ptr<PackagesHandler>> New(
      const docker::Context& ctx, std::span<const std::string> names,
      const interfaces::RuntimeFolder* folder, ContainerSettings settings);
  PackagesHandler(std::unique_ptr<docker::DockerClient> client,
                  const interfaces::RuntimeFolder* folder, ContainerSettings settings);

  // Stops the containers `names` and releases the client.
  void Close(const docker::Context& ctx, std::span<const std::string> names);

  platform::Result<void> MakeContainerAndRun(const docker::Context& ctx,
                                             const NodeDeploy& deploy) const;
  // "not found container" (docker::IsNotFoundContainer) when no container has the name.
  platform::Result<void> RemoveContainer(const docker::Context& ctx, std::string_view name) const;
  platform::Result<std::vector<docker::DockerImage>> AvailableLocalVersions(
      const docker::Context& ctx) const;

  std::string ApiVersion() const;
  bool HasTls() const { return settings_.https.has_value(); }

 private:
  std::shared_ptr<const docker::DockerClient> Client() const;
  void StartAll(const docker::Context& ctx, std::span<const std::string> names) const;
  void StopAll(const docker::Context& ctx, std::span<const std::string> names) const;

  const interfaces::RuntimeFolder* folder_;
  ContainerSettings settings_;
  mutable std::mutex mu_;
  std::shared_ptr<docker::DockerClient> client_;
};

// The container names of the local packages (their ids in lower-case hexadecimal), in the
// repository's order; a listing failure is logged and gives none.
std::vector<std::string> LocalContainerIDs(const interfaces::PackageRepository& packages,
                                           platform::Deadline deadline);

// An image tag as the panel may ask for one: [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}.
bool IsValidImageTag(std::string_view tag);

// A port the system assigns on the loopback interface (the listener is closed again).
platform::Result<int> GetFreePort();

// The first configured port that no local package's URL uses; an empty list asks GetFreePort.
// A local package whose URL gives no port fails the choice; "don't have free ports" when
// every configured port is taken.
platform::Result<int> ChooseLocalPort(std::span<const std::int64_t> configured,
                                      std::span<const brivkit_models::DBPackage> packages);

// The public host of a new local node: the host of settings.public_base_url when it is set (the
// request's common::SelfBaseURL), else the host part of the Host header (the whole header when
// it has no port). A Host header that carries a path, credentials, blanks or control characters
// is refused.
platform::Result<std::string> NodePublicHost(const platform::http::Request& request);

// "<scheme>://<host>:<port>", https when `tls`.
std::string MakeNodeURL(std::string_view host, int port, bool tls);

}  // namespace panel
