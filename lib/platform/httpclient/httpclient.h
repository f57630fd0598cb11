// The one wrapper for outgoing HTTP(S) calls (payment providers, CRM, partner webhooks, media
// nodes, the Docker Engine socket). It sits on libcurl.
//
// A Client is built once per peer set-up and shared: Do() may be called from many threads at
// once. Each call borrows an easy handle from the client's small pool and gives it back
// afterwards; a handle keeps its open connections, so calls made one after another reuse one
// connection (keep-alive). DNS answers and TLS sessions are shared by all handles of a client.
// A Client must outlive every call made on it.
//
// Failures are Error values carrying curl's reason ("<curl_easy_strerror>: <error buffer>"):
// kTimeout when a time-out passed, kUnavailable when the peer could not be reached (refused,
// unresolvable, connection broken), kInvalidInput for a request that cannot be sent as given,
// kOther otherwise (certificate rejected, reply body over the cap). Any HTTP status, 404 and 500
// included, is a Response, not an error; redirects are not followed (a 3xx comes back as it is)
// unless the request opts in with Request::max_redirects.
// Only http:// and https:// URLs are accepted. Proxy environment variables act as curl defines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/headers.h"

namespace platform::httpclient {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{30'000};
// Replies we read are JSON documents, playlists and small files; anything larger is a fault or
// an attack on our memory.
inline constexpr std::size_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;
// Idle easy handles (each with its open connections) kept per client; extra ones are freed.
inline constexpr std::size_t kDefaultMaxIdleHandles = 16;

using Headers = platform::http::Headers;

struct BasicAuth {
  std::string user{};
  std::string password{};
};

// One part of a multipart/form-data body. With a file name it is a file part.
struct MultipartPart {
  std::string name{};
  std::string data{};
  std::optional<std::string> filename{};
  std::string content_type{};  // empty: curl's default (text/plain, or by file name extension)
};

struct Request {
  std::string method = "GET";  // any token; HEAD reads no body
  std::string url{};           // http:// or https:// only
  Headers headers{};           // sent as given; no Content-Type is added for a plain body
  std::string body{};
  // When not empty the body is multipart/form-data built from these parts (the client sets the
  // Content-Type with its boundary) and `body` must be empty.
  std::vector<MultipartPart> multipart{};
  std::optional<BasicAuth> basic_auth{};
  // Per-call overrides of the client's settings (same meaning as in Options).
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};  // connect, send and whole reply
  std::optional<std::size_t> max_body_bytes{};
  // When set, reply body bytes are handed to it as they arrive instead of being kept in
  // Response::body (large downloads such as programme guides). The cap still counts every byte.
  // Returning false aborts the call with the error "reply body consumer stopped".
  std::function<bool(std::string_view)> body_consumer{};
  // When set, asked while the call runs: as data moves, and about once a second while the peer
  // is silent. Returning true aborts the call with the error "call cancelled" (a shutdown
  // that must not wait for a stalled peer's time-out).
  std::function<bool()> cancelled{};
  // Redirects followed (3xx with a Location) before the reply counts; 0: none, the 3xx comes
  // back as it is. A redirect beyond the count fails ("Number of redirects hit maximum amount");
  // one from https to http fails too, and credentials never go to another host.
  int max_redirects = 0;
};

struct Response {
  int status = 0;
  Headers headers{};  // of the final reply (interim 1xx replies are dropped)
  std::string body{};
};

// Connect to `address` instead of what `host` resolves to, while the TLS certificate is still
// checked against `host` (e.g. a node known by its public name, reached on 127.0.0.1).
struct AddressOverride {
  std::string host{};
  std::string address{};  // IPv4, IPv6 (without brackets) or a host name
  int port = 0;           // only for this URL port; 0: any port
};

struct Options {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;  // zero: curl's own 300 s
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;      // zero: no limit
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::string ca_file{};  // PEM bundle trusted instead of the system's; empty: the system's
  std::vector<AddressOverride> address_overrides{};
  // Every request goes over this Unix socket (the Docker Engine's); the URL's host only fills
  // the Host header then.
  std::string unix_socket_path{};
  std::size_t max_idle_handles = kDefaultMaxIdleHandles;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply. Thread-safe.
  Result<Response> Do(const Request& request) const;

  const Options& options() const { return options_; }

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace platform::httpclient
