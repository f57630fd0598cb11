// A loopback stand-in for a media node's update WebSocket ("/updates"), plain or TLS, that a
// test drives frame by frame:
//
//   auto node = fake_node::FakeWsNode::Start({.tls = true});
//   ... client.Run(...) on another thread ...
//   (*node)->WaitConnected(1, deadline);
//   (*node)->SendText(R"({"type":"statistic_cdn","data":{...}})");
//   (*node)->Close(1011);
//
// It records each handshake (target with its query, headers). Options make it refuse the
// handshake with a status, never answer it, ping the client, or never read, so that a close
// from the client is never answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http/server.h"
#include "lib/platform/ws/ws.h"

namespace fake_node {

struct WsOptions {
  bool tls = false;             // wss with a fresh self-signed certificate for 127.0.0.1
  int refuse_status = 0;        // answer the handshake with this status and a body
  bool hang_handshake = false;  // hold the handshake until the fake is destroyed
  bool read = true;             // false: never read, so a close is never answered
  std::chrono::milliseconds ping_interval{0};  // > 0: ping the client this often
};

struct WsHandshake {
  std::string target;   // "/updates?token=..."
  std::string query;    // raw
  std::string real_ip;  // "X-Real-IP"
  bool has_real_ip = false;
  bool has_authorization = false;
  bool has_device_id = false;
  bool tls = false;
};

class FakeWsNode {
 public:
  static platform::Result<std::unique_ptr<FakeWsNode>> Start(WsOptions options = {});
  ~FakeWsNode();
  FakeWsNode(const FakeWsNode&) = delete;
  FakeWsNode& operator=(const FakeWsNode&) = delete;

  // "http://127.0.0.1:<port>" or "https://..." — the node endpoint a client is given.
  std::string base_url() const;
  const std::string& ca_file() const { return ca_file_; }

  // Blocks until `count` handshakes arrived (refused and held ones included); false on the
  // deadline.
  bool WaitHandshakes(std::size_t count, std::chrono::milliseconds deadline);
  // Blocks until `count` connections were upgraded.
  bool WaitConnected(std::size_t count, std::chrono::milliseconds deadline);
  std::vector<WsHandshake> Handshakes() const;

  // On the last upgraded connection.
  platform::Result<void> SendText(std::string text);
  platform::Result<void> SendBinary(std::string data);
  void Close(int code);
  void Drop();
  // Blocks until the last connection ended (with read on); its close status, or none on the
  // deadline.
  std::optional<platform::ws::CloseStatus> WaitClosed(std::chrono::milliseconds deadline);

 private:
  explicit FakeWsNode(WsOptions options) : options_(options) {}
  void Serve(platform::http::Request& r, platform::http::ResponseWriter& w);

  WsOptions options_;
  std::string cert_file_, key_file_, ca_file_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WsHandshake> handshakes_;
  std::vector<std::shared_ptr<platform::ws::Connection>> connections_;
  std::optional<platform::ws::CloseStatus> closed_;
  bool stopping_ = false;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace fake_node
