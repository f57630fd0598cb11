/*
 * Imitates the Docker Engine API on a Unix socket in a temporary directory, keeping images,
 * containers and execs in memory. Handle turns each request into an endpoint string such as "POST
 * /containers/{id}/start", records it, and may hold it back or fail it before Route changes any
 * state. The same endpoint strings are the keys for stalls and failures, so a test must spell them
 * in that form. One mutex guards the data, the call log and the switches, and a condition variable
 * wakes held requests on release or shutdown. The accessors hand out copies, which do not follow
 * later changes.
 */
#include "tests/support/fake_docker/fake_docker.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"

namespace fake_docker {

namespace hts = http_test_server;
namespace json = boost::json;

namespace {

// Decodes %XX and turns '+' into a space. A '%' without two hex digits after it is kept literally,
// so "%2F" gives "/" and "%zz" stays "%zz".
std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = std::string(s.substr(i + 1, 2));
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// A key without '=' maps to "", and a repeated key keeps its last value: "all=1&force" gives all
// "1" and force "".
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    out[Decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded slash stays inside its segment:
// "/images/repo%2Fapp:1/json" gives "images", "repo/app:1", "json". Empty segments are dropped.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    parts.push_back(Decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

hts::Response Message(int status, std::string_view message) {
  json::object o;
  o["message"] = message;
  return hts::Response::Json(status, json::serialize(o));
}

// Derived from the seed alone, so the same reference gets the same digest in every run.
std::string Digest(std::string_view seed) { return "sha256:" + platform::crypto::Sha256Hex(seed); }

}  // namespace

platform::Result<std::unique_ptr<FakeEngine>> FakeEngine::Start() {
  std::unique_ptr<FakeEngine> engine(new FakeEngine());
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake_docker_XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the directory, so engines running side
  // by side get separate sockets.
  if (!::mkdtemp(tmpl.data())) return platform::Fail("fake docker: mkdtemp failed");
  engine->dir_ = tmpl;
  engine->socket_path_ = tmpl + "/docker.sock";
  hts::Options options;
  options.unix_socket_path = engine->socket_path_;
  // The handler holds this raw pointer; the engine stays at its address when the unique_ptr is
  // moved out to the caller.
  FakeEngine* self = engine.get();
  auto server = hts::Server::Start([self](const hts::Request& r) { return self->Handle(r); },
                                   options);
  if (!server) return platform::Fail(server.error());
  engine->server_ = std::move(*server);
  return engine;
}

// The order matters: held requests are woken first so that they can return, then the server goes,
// and last the directory with the socket. The mutex is released before the server is torn down,
// since woken handlers need it.
FakeEngine::~FakeEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stalled_.clear();
  }
  released_cv_.notify_all();
  server_.reset();
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(dir_, ec);
}

void FakeEngine::SetApiVersion(std::string version) {
  std::lock_guard lock(mu_);
  api_version_ = std::move(version);
}
void FakeEngine::AddImage(Image image) {
  std::lock_guard lock(mu_);
  images_.push_back(std::move(image));
}
void FakeEngine::AddContainer(std::string name, std::string state) {
  std::lock_guard lock(mu_);
  // Ids are 64 hex digits padded with zeros: a counter of 10 gives 63 zeros and an "a".
  containers_.push_back(Container{fmt::format("{:064x}", next_id_++), std::move(name),
                                  std::move(state), "", {}});
}
// The key is "name:tag", the form the pull route builds, with "latest" when the request carries no
// tag.
void FakeEngine::SetPullStream(std::string reference, std::string body) {
  std::lock_guard lock(mu_);
  pull_streams_[std::move(reference)] = std::move(body);
}
void FakeEngine::SetExecExitCode(int code) {
  std::lock_guard lock(mu_);
  exec_exit_code_ = code;
}
// Applies to every matching request until ClearFailures; setting the same endpoint again replaces
// the earlier status and message.
void FakeEngine::Fail(std::string endpoint, int status, std::string message) {
  std::lock_guard lock(mu_);
  failures_[std::move(endpoint)] = {status, std::move(message)};
}
void FakeEngine::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}
// Affects requests that arrive from now on. They are held until Release or destruction, and other
// endpoints keep answering.
void FakeEngine::Stall(std::string endpoint) {
  std::lock_guard lock(mu_);
  stalled_.insert(std::move(endpoint));
}
// Lifts all stalls at once, for waiting requests and for later ones.
void FakeEngine::Release() {
  {
    std::lock_guard lock(mu_);
    stalled_.clear();
  }
  released_cv_.notify_all();
}

std::vector<Call> FakeEngine::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<std::string> FakeEngine::Endpoints() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.endpoint);
  return out;
}
std::optional<Container> FakeEngine::FindContainer(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& c : containers_) {
    if (c.name == name) return c;
  }
  return std::nullopt;
}
std::vector<Container> FakeEngine::Containers() const {
  std::lock_guard lock(mu_);
  return containers_;
}
std::vector<Image> FakeEngine::Images() const {
  std::lock_guard lock(mu_);
  return images_;
}

hts::Response FakeEngine::Handle(const hts::Request& r) {
  Call call;
  call.method = r.method;
  call.path = r.path;
  call.query = r.query;
  call.params = ParseQuery(r.query);
  call.content_type = r.Header("Content-Type");
  call.body = r.body;

  // "/v1.43/containers/abc/start" -> route "/containers/{id}/start".
  auto parts = Split(r.path);
  // Drops a leading version segment, a 'v' followed by a digit, so versioned and plain paths share
  // the same routes.
  if (!parts.empty() && parts[0].size() > 1 && parts[0][0] == 'v' &&
      std::isdigit(static_cast<unsigned char>(parts[0][1]))) {
    parts.erase(parts.begin());
  }
  std::string route;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The second segment is replaced by a placeholder unless it is itself part of the route, as in
    // "/containers/json" or "/images/create".
    bool id_slot = i == 1 && (parts[0] == "containers" || parts[0] == "exec") &&
                   parts[1] != "create" && parts[1] != "json";
    bool name_slot = i == 1 && parts[0] == "images" && parts[1] != "create" && parts[1] != "json";
    route += "/" + (id_slot ? std::string("{id}") : name_slot ? std::string("{name}") : parts[i]);
  }
  call.endpoint = r.method + " " + route;

  // The code above works on the request and local data, so the lock is taken from here.
  std::unique_lock lock(mu_);
  // Recorded before the wait, so a test can see that a request has arrived while it is still held.
  calls_.push_back(call);
  // The wait gives up mu_, so setters and other requests go on. The condition is checked again
  // after each wake-up, because a notification reaches every held endpoint.
  released_cv_.wait(lock, [&] { return stopping_ || !stalled_.count(call.endpoint); });
  if (stopping_) return Message(503, "engine stopping");
  // Returns before Route, so a failed create or start leaves the stored containers as they were.
  if (auto f = failures_.find(call.endpoint); f != failures_.end()) {
    return Message(f->second.first, f->second.second);
  }
  // The second segment is passed decoded, whatever it is; routes without a placeholder ignore it.
  hts::Response response = Route(call, parts.size() > 1 ? parts[1] : "");
  // With no version set the header is left out, and a ping answered by a configured failure does
  // not carry it either.
  if (call.endpoint == "GET /_ping" && !api_version_.empty()) {
    response.headers.emplace_back("Api-Version", api_version_);
  }
  return response;
}

// Runs under mu_.
hts::Response FakeEngine::Route(const Call& call, const std::string& id) {
  const std::string& e = call.endpoint;
  // Accepts the full id or the name. The pointer goes into the vector, so it is good until a
  // container is added or erased.
  auto find_container = [&](const std::string& key) -> Container* {
    for (auto& c : containers_) {
      if (c.id == key || c.name == key) return &c;
    }
    return nullptr;
  };

  if (e == "GET /_ping") return hts::Response::Text(200, "OK");

  if (e == "GET /images/json") {
    std::string reference;
    // The filter is JSON such as {"reference":["repo/app"]}. The first reference is used, and
    // without a usable one all images are listed.
    if (auto f = call.params.find("filters"); f != call.params.end()) {
      boost::system::error_code ec;
      auto v = json::parse(f->second, ec);
      if (ec || !v.is_object()) return Message(400, "invalid filter");
      if (auto* ref = v.as_object().if_contains("reference");
          ref && ref->is_array() && !ref->as_array().empty() && ref->as_array()[0].is_string()) {
        reference = std::string(ref->as_array()[0].as_string());
      }
    }
    json::array out;
    for (const auto& image : images_) {
      bool match = reference.empty() ||
                   std::any_of(image.repo_tags.begin(), image.repo_tags.end(),
                               [&](const std::string& t) { return t.rfind(reference + ":", 0) == 0; });
      if (!match) continue;
      json::object o;
      o["Id"] = image.id;
      o["RepoTags"] = json::value_from(image.repo_tags);
      o["RepoDigests"] = json::value_from(image.repo_digests);
      out.push_back(std::move(o));
    }
    return hts::Response::Json(200, json::serialize(out));
  }

  if (e == "GET /images/{name}/json") {
    for (const auto& image : images_) {
      // An image is found by its complete tag, such as "repo/app:1"; its id is not looked at.
      if (std::find(image.repo_tags.begin(), image.repo_tags.end(), id) != image.repo_tags.end()) {
        json::object o;
        o["Id"] = image.id;
        o["RepoTags"] = json::value_from(image.repo_tags);
        o["RepoDigests"] = json::value_from(image.repo_digests);
        return hts::Response::Json(200, json::serialize(o));
      }
    }
    return Message(404, "No such image: " + id);
  }

  if (e == "POST /images/create") {
    auto from = call.params.count("fromImage") ? call.params.at("fromImage") : "";
    auto tag = call.params.count("tag") ? call.params.at("tag") : "latest";
    std::string ref = from + ":" + tag;
    // A prepared stream is sent as it stands with status 200 and adds no image, so a test can play
    // an error in the middle of a pull.
    if (auto s = pull_streams_.find(ref); s != pull_streams_.end()) {
      return hts::Response::Json(200, s->second);
    }
    bool present = std::any_of(images_.begin(), images_.end(), [&](const Image& i) {
      return std::find(i.repo_tags.begin(), i.repo_tags.end(), ref) != i.repo_tags.end();
    });
    // The body is a sequence of JSON objects, one per line, ending in CRLF. Doubled braces are how
    // fmt writes a literal one.
    std::string body = fmt::format("{{\"status\":\"Pulling from {}\",\"id\":\"{}\"}}\r\n", from, tag);
    if (present) {
      body += fmt::format("{{\"status\":\"Status: Image is up to date for {}\"}}\r\n", ref);
    } else {
      // The pulled image is stored, so a second pull of the same reference reports it as up to
      // date. The "id:" seed makes the image id differ from the repository digest.
      images_.push_back(Image{Digest("id:" + ref), {ref}, {from + "@" + Digest(ref)}});
      body += fmt::format("{{\"status\":\"Digest: {}\"}}\r\n", Digest(ref));
      body += fmt::format("{{\"status\":\"Status: Downloaded newer image for {}\"}}\r\n", ref);
    }
    return hts::Response::Json(200, body);
  }

  if (e == "POST /containers/create") {
    auto name = call.params.count("name") ? call.params.at("name") : "";
    for (const auto& c : containers_) {
      // Containers without a name do not conflict, so any number of them can be created.
      if (!name.empty() && c.name == name) {
        return Message(409, fmt::format("Conflict. The container name \"/{}\" is already in use "
                                        "by container \"{}\".",
                                        name, c.id));
      }
    }
    boost::system::error_code ec;
    auto v = json::parse(call.body, ec);
    // An "Image" key is required, but its value is not compared with the stored images.
    if (ec || !v.is_object() || !v.as_object().if_contains("Image")) {
      return Message(400, "invalid create body");
    }
    // The body is kept unparsed, so a test can check exactly what the client sent.
    Container c{fmt::format("{:064x}", next_id_++), name, "created", call.body, {}};
    containers_.push_back(c);
    return hts::Response::Json(201, fmt::format(R"({{"Id":"{}","Warnings":[]}})", c.id));
  }

  if (e == "GET /containers/json") {
    // Accepts "true" or "1"; otherwise containers that are not running are left out.
    bool all = call.params.count("all") && (call.params.at("all") == "true" || call.params.at("all") == "1");
    json::array out;
    for (const auto& c : containers_) {
      if (!all && c.state != "running") continue;
      json::object o;
      o["Id"] = c.id;
      // Docker lists names with a leading slash, which a client has to strip.
      o["Names"] = json::array{json::value("/" + c.name)};
      o["State"] = c.state;
      out.push_back(std::move(o));
    }
    return hts::Response::Json(200, json::serialize(out));
  }

  if (e == "PUT /containers/{id}/archive") {
    Container* c = find_container(id);
    if (!c) return Message(404, "No such container: " + id);
    // The upload is stored as raw bytes under its target path. A second upload to the same path
    // replaces the first, and the container need not be running.
    c->archives[call.params.count("path") ? call.params.at("path") : ""] = call.body;
    return hts::Response::Text(200, "");
  }
  if (e == "POST /containers/{id}/start") {
    Container* c = find_container(id);
    if (!c) return Message(404, "No such container: " + id);
    // 304 is the engine's answer when there is nothing to change; the client should not take it
    // for a failure.
    if (c->state == "running") return hts::Response::Text(304, "");
    c->state = "running";
    return hts::Response::Text(204, "");
  }
  if (e == "POST /containers/{id}/stop") {
    Container* c = find_container(id);
    if (!c) return Message(404, "No such container: " + id);
    // This covers a container that was created but not started, as well as one already stopped.
    if (c->state != "running") return hts::Response::Text(304, "");
    c->state = "exited";
    return hts::Response::Text(204, "");
  }
  if (e == "DELETE /containers/{id}") {
    Container* c = find_container(id);
    if (!c) return Message(404, "No such container: " + id);
    // Just the word "true" counts here, unlike the "all" parameter, which also takes "1".
    bool force = call.params.count("force") && call.params.at("force") == "true";
    if (c->state == "running" && !force) {
      return Message(409, "You cannot remove a running container " + c->id +
                              ". Stop the container before attempting removal or force remove");
    }
    // Subtracting the start of the vector turns the pointer into an index. The erase shifts later
    // elements, so c must not be used after it.
    containers_.erase(containers_.begin() + (c - containers_.data()));
    return hts::Response::Text(204, "");
  }
  if (e == "POST /containers/{id}/exec") {
    Container* c = find_container(id);
    if (!c) return Message(404, "No such container: " + id);
    if (c->state != "running") return Message(409, "Container " + c->id + " is not running");
    // The offset of 16,777,216 keeps exec ids apart from container ids: a counter of 5 gives an id
    // ending in 1000005.
    std::string exec_id = fmt::format("{:064x}", 0x1000000 + next_id_++);
    execs_[exec_id] = c->id;
    return hts::Response::Json(201, fmt::format(R"({{"Id":"{}"}})", exec_id));
  }
  // No command is run: the start succeeds with an empty body for any known exec.
  if (e == "POST /exec/{id}/start") {
    if (!execs_.count(id)) return Message(404, "No such exec instance: " + id);
    return hts::Response::Text(200, "");
  }
  // An exec is reported as finished even if it was not started. The exit code is the one set at
  // the time of this call, not when the exec was created.
  if (e == "GET /exec/{id}/json") {
    if (!execs_.count(id)) return Message(404, "No such exec instance: " + id);
    return hts::Response::Json(200, fmt::format(R"({{"ID":"{}","Running":false,"ExitCode":{}}})",
                                                id, exec_exit_code_));
  }
  return Message(404, "page not found");
}

}  // namespace fake_docker
