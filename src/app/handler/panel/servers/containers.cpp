/*
 * Manages the containers of local media nodes through a Docker client and works out the port,
 * public host and URL of a new node. Each handler operation first takes its own shared copy of the
 * client through Client() and stops there when it is null, so the mutex guards only the pointer
 * and is not held during Docker calls. Close stops the named containers and then empties the
 * pointer, which turns later operations into failures or no-ops. The free functions at the end
 * share no state with the handler.
 */
#include "src/app/handler/panel/servers/containers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "src/app/common/request.h"

namespace panel {

namespace log = platform::log;
using platform::Fail;
using platform::Result;

// Only a failure to make the Docker client is returned as an error. A container that does not
// start is logged by StartAll, and the caller still gets a working handler.
Result<std::unique_ptr<PackagesHandler>> PackagesHandler::New(
    const docker::Context& ctx, std::span<const std::string> names,
    const interfaces::RuntimeFolder* folder, ContainerSettings settings) {
  auto client = docker::CreateDockerClient(settings.docker);
  if (!client) return Fail(std::move(client.error()));
  // The settings are moved away only here, after CreateDockerClient has read settings.docker.
  auto h = std::make_unique<PackagesHandler>(std::move(*client), folder, std::move(settings));
  log::Info("Docker API version: {}", h->ApiVersion());
  h->StartAll(ctx, names);
  return h;
}

PackagesHandler::PackagesHandler(std::unique_ptr<docker::DockerClient> client,
                                 const interfaces::RuntimeFolder* folder,
                                 ContainerSettings settings)
    : folder_(folder), settings_(std::move(settings)), client_(std::move(client)) {}

// The copy is made under the lock and shares ownership, so a caller's client stays alive even when
// Close empties client_ in the middle of its call.
std::shared_ptr<const docker::DockerClient> PackagesHandler::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::string PackagesHandler::ApiVersion() const {
  auto c = Client();
  return c ? c->Version() : std::string();
}

void PackagesHandler::StartAll(const docker::Context& ctx,
                               std::span<const std::string> names) const {
  auto c = Client();
  if (!c) return;
  // One failed start does not end the loop: with names running, missing, stopped, the third is
  // still started after the second fails.
  for (const auto& name : names) {
    if (auto r = c->StartContainerPid(ctx, name); !r) {
      log::Error("start container failed pid: {}, error: {}", name, r.error().message());
    }
  }
  log::Info("Local packages has started");
}

void PackagesHandler::StopAll(const docker::Context& ctx,
                              std::span<const std::string> names) const {
  auto c = Client();
  if (!c) return;
  for (const auto& name : names) {
    // As at start, a failure is logged and the remaining containers are still stopped.
    if (auto r = c->StopContainerPid(ctx, name); !r) {
      log::Error("stop container failed pid: {}, error: {}", name, r.error().message());
    }
  }
  log::Info("Local packages has stopped");
}

void PackagesHandler::Close(const docker::Context& ctx, std::span<const std::string> names) {
  if (!Client()) {
    log::Warning("packagesHandler close: docker client is nil");
    return;
  }
  // Must run before client_ is emptied, because StopAll fetches the client through Client() and
  // would return without stopping anything.
  StopAll(ctx, names);
  std::shared_ptr<docker::DockerClient> client;
  {
    // Moving a shared_ptr leaves client_ null, which is the closed state the other methods test
    // for. The local takes over the reference, so a client destroyed here is destroyed after the
    // lock is released.
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  // Requests still holding the client finish with it; it is released with the last of them.
  client.reset();
}

Result<void> PackagesHandler::MakeContainerAndRun(const docker::Context& ctx,
                                                  const NodeDeploy& deploy) const {
  auto c = Client();
  if (!c) return Fail(std::string(kHandlerClosed));
  // The secret is settled before the container is requested, so a failure here returns with no
  // container made.
  auto secret = docker::LoadOrCreateContentAuthSecret(settings_.content_auth_secret,
                                                      settings_.runtime_folder_path);
  if (!secret) return Fail(std::move(secret.error()));
  docker::LocalNodeDeploy d;
  d.name = deploy.name;
  d.host_port = deploy.port;
  // The configuration file takes the container's name, so package id "pkg" gives "pkg.conf".
  d.config_path = folder_->GenerateGoDockerConfigPath(deploy.name + ".conf");
  d.tag = deploy.tag;
  d.login = deploy.login;
  d.password = deploy.password;
  d.alias = deploy.alias;
  // https is this deployment's choice, while tls carries the optional key and certificate files
  // from the settings. Both are handed on without being checked against each other.
  d.https = deploy.tls;
  d.tls = settings_.https;
  d.default_tag = std::string(kDefaultImageTag);
  d.content_auth_secret = std::move(*secret);
  auto ran = docker::CreateContainerAndRun(*c, ctx, d);
  if (!ran) return Fail(std::move(ran.error()));
  return {};
}

Result<void> PackagesHandler::RemoveContainer(const docker::Context& ctx,
                                              std::string_view name) const {
  auto c = Client();
  if (!c) return Fail(std::string(kHandlerClosed));
  return c->RemoveContainer(ctx, name);
}

Result<std::vector<docker::DockerImage>> PackagesHandler::AvailableLocalVersions(
    const docker::Context& ctx) const {
  auto c = Client();
  if (!c) return Fail(std::string(kHandlerClosed));
  return c->AvailableLocalVersions(ctx);
}

// An empty result can mean either that no package is local or that the listing failed; only the
// log tells them apart.
std::vector<std::string> LocalContainerIDs(const interfaces::PackageRepository& packages,
                                           platform::Deadline deadline) {
  std::vector<std::string> ids;
  auto all = packages.List(deadline);
  if (!all) {
    log::Error("failed to get packages for local container extraction: {}", all.error().message());
    return ids;
  }
  for (const auto& p : *all) {
    if (p.local) ids.push_back(p.id.Hex());
  }
  return ids;
}

bool IsValidImageTag(std::string_view tag) {
  // 128 is the first character plus up to 127 more. Refusing the empty tag here also makes front()
  // and substr(1) below valid.
  if (tag.empty() || tag.size() > 128) return false;
  auto word = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  };
  // The first character is stricter than the rest: "-x" and ".x" fail here, while "v1_rc-2"
  // passes.
  if (!word(tag.front())) return false;
  for (char ch : tag.substr(1)) {
    if (!word(ch) && ch != '.' && ch != '-') return false;
  }
  return true;
}

Result<int> GetFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("listen tcp: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to pick an unused port; getsockname then writes the chosen one back
  // into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(err)));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<int> ChooseLocalPort(std::span<const std::int64_t> configured,
                            std::span<const brivkit_models::DBPackage> packages) {
  if (configured.empty()) return GetFreePort();
  std::vector<int> used;
  for (const auto& p : packages) {
    // Skipped before its URL is parsed, so a package that is not local neither occupies a port nor
    // fails the choice.
    if (!p.local) continue;
    auto hp = p.host.GetHostAndPort();
    if (!hp) return Fail(std::move(hp.error()));
    used.push_back(hp->port);
  }
  for (std::int64_t port : configured) {
    if (std::find(used.begin(), used.end(), port) == used.end()) return static_cast<int>(port);
  }
  return Fail("don't have free ports");
}

namespace {

// A Host header value fit to be a host name in a URL: no path, query, fragment, credentials,
// blanks or control characters.
bool IsPlainHostHeader(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char ch : host) {
    // Bytes from 0x7f up are refused too, which leaves printable ASCII only. The colon and square
    // brackets pass, since a port or an IPv6 address needs them.
    if (ch <= 0x20 || ch >= 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' ||
        ch == '\\')
      return false;
  }
  return true;
}

}  // namespace

Result<std::string> NodePublicHost(const platform::http::Request& request) {
  // A base URL that is set decides alone: the Host header is not looked at, and a base URL without
  // a host is an error, not a reason to fall back to the header.
  if (const auto* base = request.context.Get<common::SelfBaseURL>(); base && !base->url.empty()) {
    auto url = boost::urls::parse_absolute_uri(base->url);
    if (!url || url->host().empty()) {
      return Fail(fmt::format("public base URL {} has no host", base->url));
    }
    return std::string(url->host());
  }
  if (!IsPlainHostHeader(request.host)) {
    // The {:?} format quotes and escapes the value, so a line break in the header cannot split the
    // message.
    return Fail(fmt::format("invalid Host header for a node URL: {:?}", request.host));
  }
  auto split = quenkit::NewHostAndPortFromString(request.host);
  // A header without a port, such as "panel.example.com", cannot be split and is returned whole.
  if (!split) return request.host;
  return split->host;
}

std::string MakeNodeURL(std::string_view host, int port, bool tls) {
  // Only a bare IPv6 address needs brackets, to keep its colons apart from the port: "::1" becomes
  // "[::1]", while "[::1]" is left as it is.
  const bool v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "",
                     port);
}

}  // namespace panel
