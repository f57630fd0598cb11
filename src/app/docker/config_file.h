// The configuration file of a local media node: its YAML form, the defaults every local node
// gets, and the one operation that writes such a file and deploys the node's container.
//
// Two settings of the node are secrets and never left to chance here:
// - its API credentials (`auth`): a local node is always deployed with a login and password,
//   generated when the caller has none, and handed back so the server can still call it;
// - the content-access secret, which signs the node's content links: the installation's
//   `settings.content_auth_secret`, or, when that is empty, a random one generated once and kept
//   in the runtime folder (LoadOrCreateContentAuthSecret), so no two installations share one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/brivkit_media_models/brivkit_backend/settings.h"
#include "lib/platform/base/result.h"
#include "lib/quenkit/types.h"
#include "src/app/docker/docker.h"

namespace docker {

using GoBackendSettings = brivkit_media_models::brivkit_backend::GoBackendSettings;
// The file's one top-level key is `settings`.
using GoBackendConfig = brivkit_media_models::brivkit_backend::GoBackendSettingsFile;

inline constexpr std::size_t kContentAuthSecretLength = 10;
inline constexpr std::size_t kGeneratedLoginLength = 12;
inline constexpr std::size_t kGeneratedPasswordLength = 24;
// The file in the runtime folder holding the generated content-access secret.
inline constexpr std::string_view kContentAuthSecretFile = "content_auth_secret";

// Writes the record as one YAML document to `path`, atomically: a temporary file in the same
// folder (mode 0600: the file holds the node's credentials), flushed to disk, then renamed over
// the old one. An encoding or write failure leaves any previous file as it was.
platform::Result<void> SaveConfig(const GoBackendConfig& config, const std::string& path);

// The settings every local node gets. `auth` is "login:password"; `tls` is used only when
// `https` is set (the file then names the container paths of the mounted files).
GoBackendSettings MakeDefaultNodeSettings(std::string_view alias, bool https,
                                          const std::optional<quenkit::HttpsConfig>& tls,
                                          std::optional<std::string> auth,
                                          std::string content_auth_secret);

// The configured secret when it is not empty; else the one kept in `runtime_folder`, created
// (random, 10 characters, mode 0600) on first use.
platform::Result<std::string> LoadOrCreateContentAuthSecret(std::string_view configured,
                                                            const std::string& runtime_folder);

struct NodeCredentials {
  std::string login;
  std::string password;
};

// The given login and password, each generated from a secure source when absent or empty.
platform::Result<NodeCredentials> CompleteNodeCredentials(const std::optional<std::string>& login,
                                                          const std::optional<std::string>& password);

struct LocalNodeDeploy {
  std::string name;         // the container's name (the package id)
  int host_port = 0;        // where the node's API is published on this host
  std::string config_path;  // where the configuration file is written on this host
  std::optional<std::string> tag;  // the image tag; none: default_tag
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::string alias;  // the public host of the node's service URLs
  bool https = false;
  std::optional<quenkit::HttpsConfig> tls;  // host paths of the key and certificate
  std::string default_tag;
  std::string content_auth_secret;
};

// Builds the node's configuration, writes it (SaveConfig), and deploys the container. A missing
// login or password is generated from a secure source; the credentials the node runs with are
// returned for the caller to store with the package.
platform::Result<NodeCredentials> CreateContainerAndRun(const DockerClient& client,
                                                        const Context& ctx,
                                                        const LocalNodeDeploy& deploy);

}  // namespace docker
