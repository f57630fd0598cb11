// HTTP/1.1 server (plain or TLS) on a pool of I/O threads; handlers run on a worker pool so
// they may block (database, outgoing calls) without stalling other connections.
//
// Per connection: keep-alive; a request is read whole (header and body) before its handler
// runs, so a slow or idle client holds no worker. Limits and time-outs are ServerOptions.
// Time-outs are checked by a sweep of each I/O thread's connections, every quarter of the
// shortest time-out (at least 10 ms, at most 1 s), so a time-out may run late by that much.
// Replies the server gives itself, each followed by closing the connection: malformed request
// -> 400 (a Transfer-Encoding other than a lone "chunked" included), header over
// max_header_bytes or one field name or value over 65,533 bytes -> 431, body over its limit ->
// 413, more than max_queued_requests waiting for a worker -> 503. A time-out
// while waiting for or reading a request closes the connection without a reply.
//
// The writer a handler gets buffers the body and sends it with Content-Length when the handler
// returns; once the body passes kStreamThreshold, or on Flush, it switches to chunked encoding
// and streams. A handler that throws gets a 500 when nothing was sent yet, and the connection
// is closed.
//
// Connection states, reported to on_conn_state (on I/O or worker threads, never two at once for
// one connection): kNew on accept; kActive when a request begins to arrive; kIdle after a reply
// when the connection is kept for the next request; kHijacked when the WebSocket layer takes the
// connection over (no kClosed follows); kClosed when it ends.
//
// Accept errors (out of descriptors, say) are retried after 50 ms and reported to error_log at
// most once a second, with the count of those left unreported.
//
// Shutdown(grace): stops accepting, closes connections waiting for a request, lets requests in
// progress finish (their connections then close) for up to grace, then closes every connection
// still open, upgraded WebSockets included (they are not waited for), and stops the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"

namespace platform::http {

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };
std::string_view ConnStateName(ConnState state);

struct ConnInfo {
  uint64_t id = 0;          // unique per server
  std::string remote_addr;  // "host:port", IPv6 hosts in brackets
};

struct ServerOptions {
  // "host:port"; an empty host listens on every interface; port 0 picks a free port.
  std::string address = ":8080";
  int io_threads = 4;
  // Handlers block on the database and outgoing calls; keep plenty. Idle workers sleep and
  // cost nothing; work goes to the most recently idle ones, so a large pool costs no speed.
  int worker_threads = 64;
  // Requests read whole and waiting for a free worker (every worker busy). A request past this
  // bound is answered 503 and its connection closed, so a burst of blocking handlers never
  // stalls accepting or reading.
  size_t max_queued_requests = 1024;
  size_t max_body_bytes = 32 * 1024 * 1024;
  // When set, asked on the I/O thread once a request's header has arrived (with its method and
  // target); a non-zero answer below max_body_bytes is that request's body limit (413 past
  // it). Router::BodyLimits gives the route groups' limits.
  std::function<size_t(std::string_view method, std::string_view target)> max_body_bytes_for;
  // Connections open at once, upgraded WebSockets included; a connection accepted beyond it is
  // closed at once, without a reply. 0: no cap. Start lowers it to the process's open-file
  // limit minus kFdReserve, so the cap engages before accepting runs out of descriptors.
  size_t max_connections = 20000;
  // Request line and headers together; the same bound browsers and proxies live with.
  size_t max_header_bytes = 1024 * 1024;
  // Time-outs; 0 means none.
  // Waiting for the next request on a kept-alive (or new) connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // From the first byte of a request to the end of its header; also the TLS handshake.
  std::chrono::milliseconds header_read_timeout{std::chrono::seconds(30)};
  // Reading the body, and sending each piece of a reply.
  std::chrono::milliseconds body_read_timeout{std::chrono::minutes(5)};
  std::chrono::milliseconds write_timeout{std::chrono::minutes(5)};
  // Both set: the server speaks TLS with this PEM certificate (chain) and key.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::function<void(const ConnInfo&, ConnState)> on_conn_state;
  // Failures that have no caller to return to (a handler that threw, an accept error).
  std::function<void(std::string_view)> error_log;
};

// Descriptors the connection cap leaves to everything else: outgoing calls, the database pool,
// files, the log.
inline constexpr size_t kFdReserve = 256;

// The connection cap for a soft open-file limit (0: unlimited): the limit minus kFdReserve, at
// least a quarter of the limit; never above `configured` when that is not 0.
size_t ConnectionCap(size_t configured, uint64_t fd_limit);

struct FdLimit {
  uint64_t before = 0;  // the soft limit found; 0: unlimited
  uint64_t now = 0;     // the soft limit in force afterwards
};
// Raises the soft open-file limit of the process to its hard limit (called once at start).
Result<FdLimit> RaiseFdLimit();

// Error text returned by ListenAndServe after Shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class Server {
 public:
  // Fails when the TLS certificate or key cannot be loaded (nothing is listening then).
  static Result<std::unique_ptr<Server>> Create(ServerOptions options, Handler handler);
  ~Server();  // Shutdown(0) when still running

  // Binds and starts serving on background threads.
  Result<void> Start();
  // Start, then block until Shutdown; returns the error kServerClosed, or the bind error.
  Result<void> ListenAndServe();
  // The bound port (after Start).
  uint16_t port() const;
  bool tls() const;

  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "host:port" for an address and port; IPv6 addresses in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace platform::http
