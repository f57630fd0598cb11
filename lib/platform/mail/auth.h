// SMTP authenticators (RFC 4954): a mechanism is chosen at the start of authentication, then
// each server challenge gets a response.
//
// An authenticator may keep state between Start and Next (the mechanism it chose), so make a
// fresh one for every send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"

namespace platform::mail {

// What the client knows about the server when authentication starts.
struct ServerInfo {
  std::string name;                 // the host name the client was configured with
  bool tls = false;                 // the connection is encrypted (STARTTLS done)
  std::vector<std::string> auth{};  // mechanisms of the AUTH extension, as advertised
};

struct AuthStart {
  std::string mechanism;
  // Sent base64-encoded on the AUTH line; none: "AUTH <mechanism>" alone.
  std::optional<std::string> initial_response{};
};

class Auth {
 public:
  virtual ~Auth() = default;
  // An error aborts the send before the AUTH command is written.
  virtual Result<AuthStart> Start(const ServerInfo& server) = 0;
  // `challenge` is the decoded 334 text (more = true) or the text of the final 235 reply
  // (more = false). Returns the response to send, or none when there is nothing to send. An
  // error aborts authentication ("*") and the send.
  virtual Result<std::optional<std::string>> Next(std::string_view challenge, bool more) = 0;
};

// PLAIN when the server advertises "PLAIN" (exactly, upper case), else LOGIN answering the
// "Username:" and "Password:" challenges. Refuses an unencrypted connection unless the server
// is the local host itself ("unencrypted connection"), and a server other than `host`
// ("wrong host name"). The authenticator of the operator's own SMTP server.
class plainOrLoginAuth final : public Auth {
 public:
  plainOrLoginAuth(std::string username, std::string password, std::string host)
      : username(std::move(username)), password(std::move(password)), host(std::move(host)) {}

  Result<AuthStart> Start(const ServerInfo& server) override;
  Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override;

  std::string username;
  std::string password;
  std::string host;
  std::string authMethod;  // "PLAIN" or "LOGIN" once started
};

// Standard PLAIN (RFC 4616) with the given authorisation identity (usually empty). Refuses an
// unencrypted connection unless the server is "localhost", "127.0.0.1" or "::1"
// ("unencrypted connection"), a server other than `host` ("wrong host name"), and any further
// challenge ("unexpected server challenge").
class PlainAuth final : public Auth {
 public:
  PlainAuth(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}

  Result<AuthStart> Start(const ServerInfo& server) override;
  Result<std::optional<std::string>> Next(std::string_view challenge, bool more) override;

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
  std::string host_;
};

}  // namespace platform::mail
