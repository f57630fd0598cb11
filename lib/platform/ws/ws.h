// WebSocket server side: upgrading an HTTP request and serving the connection afterwards.
//
// After Accept the connection belongs to this layer, not to the HTTP server: reads are
// asynchronous (an idle connection holds no thread, only its socket and a few KiB), each
// message is handed to on_message on the server's worker pool, one at a time and in arrival
// order (the next read starts when the callback returns), and on_close runs once at the end.
// Sends go through a per-connection queue written by one writer at a time, so callers never
// block on a slow peer; a peer whose queue passes the bounds is dropped (slow reader).
// Ping frames are answered. The server pings the peer every ping_interval and drops a
// connection from which no frame at all (message, ping, pong or close) has come for
// idle_timeout ("websocket: idle time-out; no frame from the peer"), so half-open connections
// are reaped. A frame whose write has not finished within write_timeout (a peer that sends but
// does not read) drops the connection too ("websocket: write time-out; slow reader dropped").
// Oversized messages close with 1009, invalid UTF-8 in text with 1007.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"

namespace platform::ws {

// Close codes used across the system.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;  // the close frame carried no code
inline constexpr int kCloseAbnormal = 1006;  // the connection ended without a close frame
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseTooBig = 1009;
inline constexpr int kCloseInternalError = 1011;

enum class MessageType { kText, kBinary };

// How a connection ended.
struct CloseStatus {
  int code = 0;        // the peer's close code, kCloseNoStatus, or kCloseAbnormal
  std::string reason;  // the peer's close reason
  // "websocket: close 1001 (going away)" and the like, with ": reason" when there was one;
  // or what broke the connection.
  std::string error;
  bool from_peer = false;  // the peer sent a close frame
};

// "websocket: close 1000 (normal)" (+ ": reason").
std::string CloseErrorText(int code, std::string_view reason);

class Connection {
 public:
  struct Callbacks {
    std::function<void(Connection&, std::string message, MessageType type)> on_message;
    std::function<void(Connection&, const CloseStatus&)> on_close;
  };

  virtual ~Connection() = default;

  // Begins reading; call once.
  virtual void Start(Callbacks callbacks) = 0;
  // Queues a text frame. Fails when the connection is closed or closing, and when the queue
  // would pass its bounds (the connection is then dropped).
  virtual Result<void> Send(std::string text) = 0;
  virtual Result<void> SendBinary(std::string data) = 0;
  // Sends a close frame with the code after the queued messages; the connection ends when the
  // peer answers (or the close handshake times out).
  virtual void Close(int code, std::string reason = "") = 0;
  // Closes the network connection at once, without a closing handshake.
  virtual void Drop() = 0;
  virtual bool IsOpen() const = 0;
  // Valid once on_close has run.
  virtual CloseStatus close_status() const = 0;
  virtual const std::string& remote_addr() const = 0;
};

struct AcceptOptions {
  // Decides whether the Origin may connect. Unset: allowed when there is no Origin header or
  // its host equals the request's Host.
  std::function<bool(const http::Request&)> check_origin;
  size_t max_message_bytes = 16 * 1024 * 1024;
  // Bounds of the write queue; past either the peer is taken for a slow reader and dropped.
  size_t max_queued_bytes = 8 * 1024 * 1024;
  size_t max_queued_messages = 4096;
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // 0 turns either off. A live peer answers each ping, so an idle limit above the interval
  // reaps only peers that are gone.
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // The longest one frame (message or ping) may take to be written; 0 turns it off. Without it
  // a peer that keeps sending but never reads would hold its queue, and the memory behind it,
  // for as long as it likes.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
};

// Upgrades the request. On refusal the reply has been written (403 for a refused origin, 400
// for a request that is not a WebSocket handshake) and the error says why.
Result<std::shared_ptr<Connection>> Accept(http::Request& request, http::ResponseWriter& writer,
                                           const AcceptOptions& options = {});

// The default origin rule: no Origin, or an Origin whose host[:port] equals Host (letter case
// ignored).
bool SameOrigin(const http::Request& request);

}  // namespace platform::ws
