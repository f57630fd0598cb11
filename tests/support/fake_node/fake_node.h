// A loopback stand-in for a media node's HTTP API, for the node client and every test of the
// player API, the panel and the jobs.
//
//   auto node = fake_node::FakeNode::Start();          // plain HTTP on 127.0.0.1
//   ASSERT_TRUE(node) << node.error().message();
//   factory.NewBrivaneNodeWithDevice((*node)->base_url(), ...)->GetVodOTT("f1");
//   (*node)->Requests();                               // every request, in arrival order
//
// It serves the fixture catalogue of catalogue.cpp (channels with groups and catch-ups, films,
// serials with seasons and episodes, counters and machine statistics) in the node's envelope
// {"data": ...}; an unknown item or path gets 404 with the node's error object. With
// credentials set, a request without exactly that Basic authentication gets 401. The media and
// server commands (stream stop, bucket mount, folder scan, searches, ...) run the node's checks
// on their bodies: a body that fails gets 400 with the check's text as the error message.
//
// Scripting: Script(path, reply) makes every request to that path (query ignored; "" for every
// path) get `reply` instead — a status and body, a stall until ReleaseStalled() (or the fake's
// destruction), or a closed connection. Scripts stay until Reset().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_node {

using Request = http_test_server::Request;

// The content a fake node holds: node records as the node writes them, in the node's order.
struct Catalogue {
  boost::json::array streams;   // live channels (with "groups")
  boost::json::array catchups;  // each with "parent": the id of its channel
  boost::json::array vods;      // films
  boost::json::array serials;   // with "seasons": their ids
  boost::json::array seasons;   // with "episodes": their ids
  boost::json::array episodes;
  boost::json::value db_stats;      // the reply data of /server/db/stats
  boost::json::value server_stats;  // the reply data of /server/stats
};

// The fixture catalogue (catalogue.cpp): ids and names the tests may rely on.
Catalogue DefaultCatalogue();

// `count` valid film records named "Film <n>" with ids "film-<n>", for page-sized replies.
boost::json::array MakeFilms(std::size_t count);

struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  http_test_server::HeaderList headers{};
  bool stall = false;  // hold the request until ReleaseStalled(), then answer as above
  bool close = false;  // close the connection without answering
};

struct Options {
  std::optional<http_test_server::TlsOptions> tls{};  // serve HTTPS with a fresh certificate
  std::optional<std::string> login{};  // with password: Basic authentication required
  std::optional<std::string> password{};
  Catalogue catalogue = DefaultCatalogue();
};

class FakeNode {
 public:
  static platform::Result<std::unique_ptr<FakeNode>> Start(Options options = {});
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::string base_url() const { return server_->base_url(); }
  int port() const { return server_->port(); }
  const std::string& ca_file() const { return server_->ca_file(); }
  std::size_t accepted_connections() const { return server_->accepted_connections(); }

  void Script(std::string path, Reply reply);
  void Reset();  // drops every script
  void ReleaseStalled();
  // Blocks until `count` requests are stalled or the deadline passes; false on the deadline.
  bool WaitStalled(std::size_t count, std::chrono::milliseconds deadline);

  std::vector<Request> Requests() const;
  std::optional<Request> LastRequest() const;
  void ClearRequests();
  // The device lists received by POST /server/db/sync_devices, in order.
  std::vector<std::vector<std::string>> SyncedDevices() const;

 private:
  explicit FakeNode(Options options) : options_(std::move(options)) {}
  http_test_server::Response Handle(const Request& r);
  http_test_server::Response Serve(const Request& r);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> scripts_;
  std::vector<Request> requests_;
  std::vector<std::vector<std::string>> synced_;
  std::size_t stalled_ = 0;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_node
