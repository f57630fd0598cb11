// A fake Docker Engine on a temporary Unix socket, for the tests of the local-node control.
//
// It implements exactly the Engine API endpoints the server calls, with the Engine's reply
// shapes, keeps images and containers in memory, records every call, and can be told to answer
// any endpoint with an error or to stall it until released.
//
//   auto engine = fake_docker::FakeEngine::Start();
//   docker::DockerOptions o; o.socket_path = (*engine)->socket_path();
//   (*engine)->Fail("POST /containers/create", 500, "no space left");
//
// Endpoints are named "METHOD /route" with the API version prefix removed and ids replaced by
// "{id}" (images by "{name}"): "GET /_ping", "GET /images/json", "POST /images/create",
// "GET /images/{name}/json", "POST /containers/create", "GET /containers/json",
// "PUT /containers/{id}/archive", "POST /containers/{id}/start", "POST /containers/{id}/stop",
// "DELETE /containers/{id}", "POST /containers/{id}/exec", "POST /exec/{id}/start",
// "GET /exec/{id}/json". Anything else answers 404 {"message": "page not found"}.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_docker {

struct Image {
  std::string id;  // "sha256:<hex>"
  std::vector<std::string> repo_tags;     // "brivane/brivkit_backend:1.0"
  std::vector<std::string> repo_digests;  // "brivane/brivkit_backend@sha256:<hex>"
};

struct Container {
  std::string id;
  std::string name;   // as created, without the leading "/"
  std::string state;  // "created", "running", "exited"
  std::string create_body;                       // the JSON the client sent
  std::map<std::string, std::string> archives;   // copy destination -> tar bytes
};

struct Call {
  std::string endpoint;  // "POST /containers/create"
  std::string method;
  std::string path;   // as received, with the version prefix
  std::string query;  // undecoded
  std::map<std::string, std::string> params;  // decoded query parameters
  std::string content_type;
  std::string body;
};

class FakeEngine {
 public:
  // Listens on a fresh socket in a temporary folder (removed again on destruction).
  static platform::Result<std::unique_ptr<FakeEngine>> Start();
  ~FakeEngine();

  const std::string& socket_path() const { return socket_path_; }

  // The version the engine announces in "Api-Version" ("" announces none); default "1.43".
  void SetApiVersion(std::string version);
  void AddImage(Image image);
  // Registers a container as if created earlier.
  void AddContainer(std::string name, std::string state);
  // The raw body of the next pulls of `reference` ("repo:tag"): lines of JSON events, as the
  // Engine streams them. Without it a pull succeeds, adding the image when it is missing.
  void SetPullStream(std::string reference, std::string body);
  // The exit code reported for exec instances.
  void SetExecExitCode(int code);

  // Every call to `endpoint` answers `status` with {"message": message}, until ClearFailures.
  void Fail(std::string endpoint, int status, std::string message);
  void ClearFailures();
  // Calls to `endpoint` wait until Release (or the engine's destruction).
  void Stall(std::string endpoint);
  void Release();

  std::vector<Call> Calls() const;
  std::vector<std::string> Endpoints() const;  // the endpoint of every call, in order
  std::optional<Container> FindContainer(const std::string& name) const;
  std::vector<Container> Containers() const;
  std::vector<Image> Images() const;

 private:
  FakeEngine() = default;
  http_test_server::Response Handle(const http_test_server::Request& r);
  http_test_server::Response Route(const Call& call, const std::string& route);

  std::string dir_;
  std::string socket_path_;
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool stopping_ = false;
  std::string api_version_ = "1.43";
  std::vector<Image> images_;
  std::vector<Container> containers_;
  std::map<std::string, std::string> pull_streams_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  std::set<std::string> stalled_;
  std::map<std::string, std::string> execs_;  // exec id -> container id
  int exec_exit_code_ = 0;
  std::vector<Call> calls_;
  int next_id_ = 1;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_docker
