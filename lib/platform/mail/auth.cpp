#include "lib/platform/mail/auth.h"

#include <algorithm>

namespace platform::mail {

namespace {

std::string PlainResponse(std::string_view identity, std::string_view username,
                          std::string_view password) {
  std::string out;
  out.reserve(identity.size() + username.size() + password.size() + 2);
  out.append(identity).push_back('\0');
  out.append(username).push_back('\0');
  out.append(password);
  return out;
}

}  // namespace

Result<AuthStart> plainOrLoginAuth::Start(const ServerInfo& server) {
  // Credentials travel in the clear without TLS; allowed only when they never leave the host.
  // The IPv4-mapped loopback form counts: a dual-stack socket may name the server that way.
  if (!server.tls && server.name != "localhost" && server.name != "127.0.0.1" &&
      server.name != "::1" && server.name != "::ffff:127.0.0.1") {
    return Fail("unencrypted connection");
  }
  if (server.name != host) return Fail("wrong host name");
  if (std::find(server.auth.begin(), server.auth.end(), "PLAIN") != server.auth.end()) {
    authMethod = "PLAIN";
    return AuthStart{authMethod, PlainResponse("", username, password)};
  }
  // Servers that offer neither still tend to speak LOGIN.
  authMethod = "LOGIN";
  return AuthStart{authMethod, std::nullopt};
}

Result<std::optional<std::string>> plainOrLoginAuth::Next(std::string_view challenge, bool more) {
  if (!more) return std::optional<std::string>{};
  if (authMethod == "PLAIN") return Fail("unexpected server challenge");
  if (challenge == "Username:") return std::optional<std::string>{username};
  if (challenge == "Password:") return std::optional<std::string>{password};
  return Fail("unexpected server challenge: " + std::string(challenge));
}

Result<AuthStart> PlainAuth::Start(const ServerInfo& server) {
  if (!server.tls && server.name != "localhost" && server.name != "127.0.0.1" &&
      server.name != "::1") {
    return Fail("unencrypted connection");
  }
  if (server.name != host_) return Fail("wrong host name");
  return AuthStart{"PLAIN", PlainResponse(identity_, username_, password_)};
}

Result<std::optional<std::string>> PlainAuth::Next(std::string_view, bool more) {
  if (more) return Fail("unexpected server challenge");
  return std::optional<std::string>{};
}

}  // namespace platform::mail
