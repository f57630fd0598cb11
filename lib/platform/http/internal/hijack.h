// The hand-over of a connection from the HTTP server to the WebSocket layer. Only the server
// and lib/platform/ws include this (it brings in Beast); handler code never sees it.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "lib/platform/base/result.h"

namespace platform::http::internal {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Something the server closes when it shuts down (an upgraded connection).
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void ForceClose() = 0;
};

struct HijackedConnection {
  // Exactly one is set. The stream's executor is the connection's strand.
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> tls;
  // Bytes the peer sent after the request (the start of its first frame, say).
  boost::beast::flat_buffer leftover;
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Keeps the server's I/O context alive while the connection lives.
  std::shared_ptr<void> keep_alive;
  // Runs a task on the server's worker pool.
  std::function<void(std::function<void()>)> post_work;
  // Registers the connection so that the server's shutdown closes it.
  std::function<void(std::weak_ptr<Closable>)> track;
};

// Implemented by the server's own response writer.
class Hijackable {
 public:
  virtual ~Hijackable() = default;
  // Takes the connection away from the HTTP server; fails once a reply has been started or
  // the connection is gone.
  virtual Result<HijackedConnection> Hijack() = 0;
};

}  // namespace platform::http::internal
