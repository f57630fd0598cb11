/*
 * Builds a local node's settings, writes them as YAML and has the container deployed from that
 * file. CreateContainerAndRun drives the sequence: check the tag, complete the credentials, make
 * the settings, save the file, then call the client, which reads the saved file back from disk. A
 * step that fails ends the sequence with its error, so the order decides what is left behind.
 * LoadOrCreateContentAuthSecret stands apart: its result reaches a deploy through LocalNodeDeploy.
 */
#include "src/app/docker/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/record/yaml.h"

namespace docker {

using platform::Error;
using platform::ErrorKind;
using platform::Fail;
using platform::Ok;
using platform::Result;

namespace {

// 26 + 26 + 10 = 62 characters. With no ":" among them, a generated login or password cannot blur
// the "login:password" form.
constexpr std::string_view kSecretAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Result<std::string> RandomText(std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The bound is the alphabet's size, so the index runs from 0 to 61; a failing random source
    // ends the call without partial text.
    auto n = platform::crypto::RandomBelow(kSecretAlphabet.size());
    if (!n) return Fail(n.error());
    out.push_back(kSecretAlphabet[*n]);
  }
  return out;
}

// Reads errno when called, so call it before any cleanup that could change errno.
Error Errno(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// write may take only part of the data: the loop drops the n bytes written and goes on with the
// rest, and a call interrupted by a signal is repeated.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces `path` with `contents` so that a reader sees the old file or the new one, never a
// part; a crash leaves at most a stray temporary file.
Result<void> WriteFileAtomically(const std::string& path, std::string_view contents, mode_t mode) {
  std::filesystem::path target(path);
  // A bare "node.conf" has no parent, so the current folder is used.
  std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  // For "node.conf" the template is ".node.conf.XXXXXX"; mkstemp replaces the X's in place. It
  // must lie in the target's folder because rename cannot cross file systems.
  std::string tmpl = (std::filesystem::path(dir) / ("." + target.filename().string() + ".XXXXXX"));
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(Errno("create temporary file for", path));
  // For failures while fd is still open. The caller builds the Error as the argument, so errno is
  // read before close and unlink run.
  auto discard = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  // The mode is set before the first byte is written, and fchmod ignores the umask.
  if (::fchmod(fd, mode) != 0) return discard(Errno("chmod", tmpl));
  if (!WriteAll(fd, contents)) return discard(Errno("write", tmpl));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return discard(Errno("sync", tmpl));
  // Does not go through discard, which would close fd a second time.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(Errno("close", tmpl));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    // The error is built first because unlink may overwrite errno.
    auto e = Errno("rename to", path);
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  }
  // The rename itself is durable only once the folder is.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Reached even when the folder could not be opened or synced: the new file is already in place
  // by then.
  return Ok();
}

}  // namespace

// Encoding comes first, so a record that cannot be encoded touches nothing on disk.
Result<void> SaveConfig(const GoBackendConfig& config, const std::string& path) {
  auto yaml = platform::record::ToYaml(config);
  if (!yaml) return Fail(yaml.error());
  return WriteFileAtomically(path, *yaml, 0600);
}

GoBackendSettings MakeDefaultNodeSettings(std::string_view alias, bool https,
                                          const std::optional<quenkit::HttpsConfig>& tls,
                                          std::optional<std::string> auth,
                                          std::string content_auth_secret) {
  GoBackendSettings s;
  // The port must agree with kNodePort in docker.cpp, the container port that a deploy publishes
  // on the host.
  s.host = "0.0.0.0:8088";
  s.hls_host = "http://0.0.0.0:8010";
  s.vods_host = "http://0.0.0.0:7010";
  s.cods_host = "http://0.0.0.0:6010";
  s.proxy_host = "http://0.0.0.0:5010";
  // Both are needed: the flag without files, or files without the flag, gives "http" and no https
  // section.
  const bool tls_on = https && tls.has_value();
  s.preferred_url_scheme = tls_on ? "https" : "http";
  if (tls_on) {
    // Where the deploy mounts the host's files inside the container.
    s.https = quenkit::HttpsConfig{"/etc/ssl/private/server.key", "/etc/ssl/certs/server.crt"};
  }
  s.log_level = "INFO";
  s.log_path = "~/brivkit.log";
  s.cors = true;
  s.auth = std::move(auth);
  s.auth_content = brivkit::auth_content::AuthContent{2};
  s.content_auth_secret = std::move(content_auth_secret);
  s.max_upload_file_size = 1024;
  s.files_ttl = 604800;
  s.alias = std::string(alias);
  s.hardware_price_per_month = 0;
  return s;
}

// A configured secret returns at once and leaves the runtime folder untouched.
Result<std::string> LoadOrCreateContentAuthSecret(std::string_view configured,
                                                  const std::string& runtime_folder) {
  if (!configured.empty()) return std::string(configured);
  const std::string path = (std::filesystem::path(runtime_folder) / kContentAuthSecretFile).string();
  // The second pass serves the EEXIST case below: a file that appeared after the failed read is
  // now read instead of created.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::string secret = ss.str();
      while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
      // An empty file is reported, not replaced by a new secret.
      if (secret.empty()) return Fail(fmt::format("content-access secret file {} is empty", path));
      return secret;
    }
    auto secret = RandomText(kContentAuthSecretLength);
    if (!secret) return Fail(secret.error());
    // O_EXCL: when two first uses race, one creates the file and both read it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(Errno("create", path));
    }
    // The file gets a closing newline, 11 bytes for 10 characters; the reading branch strips it
    // again.
    bool ok = WriteAll(fd, *secret + "\n") && ::fsync(fd) == 0;
    ::close(fd);
    // The file is removed so that a later call does not take a partial secret for the real one.
    if (!ok) {
      ::unlink(path.c_str());
      return Fail(Errno("write", path));
    }
    return secret;
  }
  // Reached when the file exists but cannot be opened for reading, for example for lack of
  // permission: both passes then end in EEXIST.
  return Fail(fmt::format("content-access secret file {} cannot be read", path));
}

// Login and password are completed independently, so a given login can be paired with a generated
// password.
Result<NodeCredentials> CompleteNodeCredentials(const std::optional<std::string>& login,
                                                const std::optional<std::string>& password) {
  NodeCredentials creds;
  if (login && !login->empty()) {
    creds.login = *login;
  } else {
    auto made = RandomText(kGeneratedLoginLength);
    if (!made) return Fail(made.error());
    creds.login = std::move(*made);
  }
  if (password && !password->empty()) {
    creds.password = *password;
  } else {
    auto made = RandomText(kGeneratedPasswordLength);
    if (!made) return Fail(made.error());
    creds.password = std::move(*made);
  }
  return creds;
}

Result<NodeCredentials> CreateContainerAndRun(const DockerClient& client, const Context& ctx,
                                              const LocalNodeDeploy& deploy) {
  // An empty tag counts as none and falls back to default_tag.
  const std::string tag = deploy.tag && !deploy.tag->empty() ? *deploy.tag : deploy.default_tag;
  // Checked before anything is written, so a bad tag leaves an existing configuration file alone.
  if (!ValidImageTag(tag)) {
    return Fail(std::string(kInvalidImageTag), ErrorKind::kInvalidInput);
  }
  auto completed = CompleteNodeCredentials(deploy.login, deploy.password);
  if (!completed) return Fail(completed.error());
  NodeCredentials creds = std::move(*completed);
  // Must stay the same condition as in MakeDefaultNodeSettings, or the file would name TLS paths
  // that are not mounted.
  const bool tls_on = deploy.https && deploy.tls.has_value();
  GoBackendConfig config{MakeDefaultNodeSettings(deploy.alias, deploy.https, deploy.tls,
                                                 creds.login + ":" + creds.password,
                                                 deploy.content_auth_secret)};
  // Must precede the deploy, which copies this file into the container.
  if (auto saved = SaveConfig(config, deploy.config_path); !saved) return Fail(saved.error());
  auto deployed = client.DeployContainerWithConfig(
      ctx, deploy.name, deploy.host_port, deploy.config_path, tag,
      tls_on ? deploy.tls : std::optional<quenkit::HttpsConfig>{});
  if (!deployed) return Fail(deployed.error());
  return creds;
}

}  // namespace docker
