/*
 * Serves one WebSocket endpoint on a loopback port and lets a test thread push frames into it.
 * Start builds the server around Serve, which records the handshake, then rejects, holds or
 * upgrades it as the options say and files the new connection in connections_. The send and close
 * calls act on the newest entry there. The Wait calls sleep on cv_, which is notified after the
 * state under mu_ changes.
 */
#include "tests/support/fake_node/fake_ws_node.h"

#include <cstdio>

#include "lib/platform/http/router.h"
#include "tests/support/tls_cert/tls_cert.h"

namespace fake_node {

namespace http = platform::http;
namespace ws = platform::ws;

platform::Result<std::unique_ptr<FakeWsNode>> FakeWsNode::Start(WsOptions options) {
  std::unique_ptr<FakeWsNode> node(new FakeWsNode(options));
  http::ServerOptions o;
  // Port 0 makes the system pick a free port, which base_url() reads back from the server.
  o.address = "127.0.0.1:0";
  o.io_threads = 1;
  o.worker_threads = 4;
  if (options.tls) {
    auto m = tls_cert::MakeSelfSigned("127.0.0.1");
    if (!m) return std::unexpected(m.error());
    auto cert = tls_cert::WriteTempFile(m->cert_pem, "fake-ws-cert");
    if (!cert) return std::unexpected(cert.error());
    // Stored before the key is written, so that the destructor also removes the certificate when a
    // later step fails. Being self-signed, it is its own CA file.
    node->cert_file_ = node->ca_file_ = *cert;
    auto key = tls_cert::WriteTempFile(m->key_pem, "fake-ws-key");
    if (!key) return std::unexpected(key.error());
    node->key_file_ = *key;
    o.tls_cert_file = node->cert_file_;
    o.tls_key_file = node->key_file_;
  }
  // The handler keeps a raw pointer, which stays valid when the unique_ptr is returned because the
  // object itself doesn't move.
  FakeWsNode* self = node.get();
  auto server = http::Server::Create(
      o, [self](http::Request& r, http::ResponseWriter& w) { self->Serve(r, w); });
  if (!server) return std::unexpected(server.error());
  node->server_ = std::move(*server);
  if (auto started = node->server_->Start(); !started) return std::unexpected(started.error());
  return node;
}

FakeWsNode::~FakeWsNode() {
  std::vector<std::shared_ptr<ws::Connection>> connections;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Copied so that Drop() runs without mu_, which the close callback locks for itself.
    connections = connections_;
  }
  // Wakes a handler held by hang_handshake; without this it would still be waiting when Shutdown()
  // runs.
  cv_.notify_all();
  for (auto& c : connections) c->Drop();
  if (server_) server_->Shutdown(std::chrono::seconds(2));
  if (!cert_file_.empty()) std::remove(cert_file_.c_str());
  if (!key_file_.empty()) std::remove(key_file_.c_str());
}

std::string FakeWsNode::base_url() const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(server_->port());
}

void FakeWsNode::Serve(http::Request& r, http::ResponseWriter& w) {
  {
    std::lock_guard lock(mu_);
    // Recorded before any branch, so refused, held and wrong-path requests count for
    // WaitHandshakes() too.
    handshakes_.push_back({.target = r.target,
                           .query = r.raw_query,
                           .real_ip = r.headers.Get("X-Real-IP"),
                           .has_real_ip = r.headers.Has("X-Real-IP"),
                           .has_authorization = r.headers.Has("Authorization"),
                           .has_device_id = r.headers.Has("X-Device-ID"),
                           .tls = r.tls});
  }
  cv_.notify_all();
  if (r.path != "/updates") {
    w.WriteHeader(404);
    (void)w.Write("404 page not found");
    return;
  }
  if (options_.hang_handshake) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
    return;
  }
  if (options_.refuse_status != 0) {
    w.WriteHeader(options_.refuse_status);
    (void)w.Write("refused");
    return;
  }
  ws::AcceptOptions accept;
  accept.ping_interval = options_.ping_interval;
  accept.idle_timeout = std::chrono::milliseconds(0);
  accept.max_queued_bytes = 64 * 1024 * 1024;  // room for messages past a client's cap
  auto c = ws::Accept(r, w, accept);
  if (!c) return;
  std::shared_ptr<ws::Connection> conn = *c;
  // Without Start() no close callback is registered, so with read off closed_ stays empty and
  // WaitClosed() runs to its deadline.
  if (options_.read) {
    conn->Start(
        {.on_message = nullptr, .on_close = [this](ws::Connection&, const ws::CloseStatus& status) {
           {
             std::lock_guard lock(mu_);
             closed_ = status;
           }
           cv_.notify_all();
         }});
  }
  {
    std::lock_guard lock(mu_);
    closed_.reset();
    // Entries are never removed, so WaitConnected(2) is met by two upgrades even if the first
    // connection has ended.
    connections_.push_back(std::move(conn));
  }
  cv_.notify_all();
}

bool FakeWsNode::WaitHandshakes(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return handshakes_.size() >= count; });
}

bool FakeWsNode::WaitConnected(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return connections_.size() >= count; });
}

std::vector<WsHandshake> FakeWsNode::Handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

namespace {
// Runs f on the newest connection, or fails if there has been none. The lock covers only the
// lookup; the copied shared_ptr keeps the connection alive while f runs unlocked, so a callback
// that needs mu_ can proceed.
template <class F>
platform::Result<void> OnLast(std::mutex& mu,
                              std::vector<std::shared_ptr<ws::Connection>>& connections, F f) {
  std::shared_ptr<ws::Connection> c;
  {
    std::lock_guard lock(mu);
    if (connections.empty()) return platform::Fail("no connection");
    c = connections.back();
  }
  return f(*c);
}
}  // namespace

platform::Result<void> FakeWsNode::SendText(std::string text) {
  return OnLast(mu_, connections_, [&](ws::Connection& c) { return c.Send(std::move(text)); });
}
platform::Result<void> FakeWsNode::SendBinary(std::string data) {
  return OnLast(mu_, connections_,
                [&](ws::Connection& c) { return c.SendBinary(std::move(data)); });
}
void FakeWsNode::Close(int code) {
  (void)OnLast(mu_, connections_, [&](ws::Connection& c) -> platform::Result<void> {
    c.Close(code);
    return platform::Ok();
  });
}
void FakeWsNode::Drop() {
  (void)OnLast(mu_, connections_, [&](ws::Connection& c) -> platform::Result<void> {
    c.Drop();
    return platform::Ok();
  });
}

std::optional<ws::CloseStatus> FakeWsNode::WaitClosed(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, deadline, [&] { return closed_.has_value(); })) return std::nullopt;
  return closed_;
}

}  // namespace fake_node
