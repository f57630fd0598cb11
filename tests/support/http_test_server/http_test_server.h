// A tiny threaded HTTP/1.1 server for tests: the peer that fake payment providers, fake media
// nodes and the fake Docker Engine are built on.
//
//   auto server = http_test_server::Server::Start([](const http_test_server::Request& r) {
//     return http_test_server::Response::Text(200, "hello " + r.path);
//   });
//   ASSERT_TRUE(server) << server.error().message();
//   std::string url = (*server)->base_url() + "/x";     // "http://127.0.0.1:<port>/x"
//
// - Listens on 127.0.0.1 on a free port (port 0), or on a Unix socket (Options::unix_socket_path).
// - Each accepted connection gets its own thread and is kept alive between requests, so the
//   handler may block (e.g. wait on a condition the test releases) without stalling other
//   connections. The handler runs on that connection's thread; guard shared test state.
// - Optional TLS: a fresh self-signed certificate for Options::tls->host_name (a DNS name, or an
//   IP address) is generated at start; ca_file() names a PEM file holding it, for the client to
//   trust. The certificate does not name 127.0.0.1, so connect through an address override.
// - A handler that blocks must be released before the Server is destroyed: destruction closes
//   the listener and every open connection, then waits for the connection threads.
// - Requests answered by an exception thrown from the handler get a 500 with the exception text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/base/result.h"

namespace http_test_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string target{};  // as received: "/a/b?x=1"
  std::string path{};    // the target before '?', undecoded
  std::string query{};   // the target after '?', undecoded
  HeaderList headers{};  // in arrival order, names as sent
  std::string body{};
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  bool tls = false;

  // First value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderList headers{};  // Content-Length is set by the server
  std::string body{};
  // Close the connection without answering (a peer that dies mid-request).
  bool close_without_reply = false;

  static Response Text(int status, std::string body, std::string content_type = "text/plain");
  static Response Json(int status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

struct TlsOptions {
  std::string host_name = "localhost";  // the certificate's only subject name
};

struct Options {
  std::optional<TlsOptions> tls{};
  std::string unix_socket_path{};  // when set, listen here (replacing any file) instead of TCP
  std::size_t max_request_body = 64 * 1024 * 1024;  // larger requests get a 413
};

class Server {
 public:
  static platform::Result<std::unique_ptr<Server>> Start(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;  // 0 on a Unix socket
  // "http://127.0.0.1:<port>", or "https://<tls host name>:<port>" with TLS (reach it through
  // an address override to 127.0.0.1), or "http://localhost" on a Unix socket.
  std::string base_url() const;
  const std::string& ca_file() const;  // "" without TLS
  const std::string& unix_socket_path() const;

  std::size_t accepted_connections() const;
  std::size_t requests() const;  // requests handed to the handler so far

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name{};
  std::optional<std::string> filename{};
  std::string content_type{};  // "" when the part has none
  HeaderList headers{};
  std::string data{};
};

// Splits a multipart/form-data request body using the boundary of its Content-Type header.
platform::Result<std::vector<MultipartPart>> ParseMultipart(const Request& request);

}  // namespace http_test_server
