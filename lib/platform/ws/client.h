// WebSocket client (ws and wss) for long-lived channels such as a media node's update feed.
//
// Dial connects, optionally through an HTTP proxy (CONNECT), does TLS for wss (certificate
// checked against the host with the system's trust store, plus ca_file when set) and the
// opening handshake, all within handshake_timeout. Read blocks the calling thread until a
// message arrives or the connection ends; Write and WriteClose may be called from other threads
// meanwhile (writes are serialised). Pings are answered automatically.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/ws/ws.h"

namespace platform::ws {

struct DialOptions {
  http::Headers headers;  // sent with the handshake ("X-Real-IP", ...)
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(45)};
  // Unset: taken from the environment (see ProxyFromEnvironment); "": connect directly;
  // otherwise "http://[user:password@]host:port".
  std::optional<std::string> proxy;
  std::string ca_file;  // an extra PEM trust anchor
  size_t max_message_bytes = 64 * 1024 * 1024;
};

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

class ClientConnection {
 public:
  // Errors: the error's code() is the HTTP status when the server answered the handshake with
  // something other than 101 (message "websocket: bad handshake").
  static Result<std::unique_ptr<ClientConnection>> Dial(std::string_view url,
                                                        const DialOptions& options = {});

  virtual ~ClientConnection() = default;

  // The next data message. When the connection ends the error's code() is the close code: the
  // peer's (kCloseNoStatus when its close frame had none) or kCloseAbnormal when the connection
  // ended without one; the message is CloseErrorText for those, or what broke the connection.
  virtual Result<Message> Read() = 0;
  virtual Result<void> WriteText(std::string_view text) = 0;
  // Sends a close frame (code and optional reason). The pending Read ends when the peer answers.
  virtual Result<void> WriteClose(int code, std::string_view reason = "") = 0;
  // Closes the network connection at once; a pending Read fails.
  virtual void Drop() = 0;
};

// The proxy for a ws/wss URL from the environment, as curl and most tools read it: HTTP_PROXY
// (or http_proxy) for ws, HTTPS_PROXY (or https_proxy) for wss; none for localhost and loopback
// addresses, and none when NO_PROXY (or no_proxy) is "*" or lists the host: "example.com"
// matches it and its subdomains, ".example.com" only subdomains, "host:port" only that port,
// and IP addresses or CIDR ranges the addresses in them. A proxy without a scheme is http://.
std::optional<std::string> ProxyFromEnvironment(
    std::string_view scheme, std::string_view host, uint16_t port,
    const std::function<std::string(const char*)>& getenv = {});

}  // namespace platform::ws
