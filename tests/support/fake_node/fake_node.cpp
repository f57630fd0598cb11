/*
 * Imitates a media node over HTTP, serving a catalogue held in memory and recording what it was
 * asked. Handle takes a request first: it logs it, then looks for a scripted reply, which may
 * stall, and otherwise checks the credentials and passes on to Serve. Serve tries the command
 * table, then the device sync, then the read-only catalogue routes. The scripts, the request log,
 * the synced devices and the stall counters are shared between handlers and the test under mu_,
 * and cv_ signals both new stalls and releases.
 */
#include "tests/support/fake_node/fake_node.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/brivkit_http/public/public.h"
#include "lib/platform/crypto/crypto.h"
#include "lib/platform/record/json.h"
#include "tests/support/fake_payments/fake_common.h"

namespace fake_node {

namespace json = boost::json;
using http_test_server::Response;

namespace {

Response Data(const json::value& data) {
  json::object envelope;
  envelope["data"] = data;
  return Response::Json(200, json::serialize(envelope));
}

// The status is sent twice, as the HTTP status and as "code" in the body.
Response NodeError(int status, std::string_view message) {
  json::object error{{"code", status}, {"message", message}};
  json::object envelope{{"error", std::move(error)}};
  return Response::Json(status, json::serialize(envelope));
}

// Returns a pointer into items, valid only while that array is unchanged, or null when no record
// has the id.
const json::object* FindById(const json::array& items, std::string_view id) {
  for (const auto& item : items) {
    const auto* obj = item.if_object();
    if (!obj) continue;
    const auto* v = obj->if_contains("id");
    if (v && v->is_string() && v->get_string() == id) return obj;
  }
  return nullptr;
}

// A missing or non-boolean "visible" counts as hidden.
bool Visible(const json::value& item) {
  const auto* v = item.as_object().if_contains("visible");
  return v && v->is_bool() && v->get_bool();
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
    // The casts matter because tolower is undefined for negative char values, which UTF-8 bytes
    // can be.
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

bool InGroup(const json::value& item, std::string_view group) {
  const auto* g = item.as_object().if_contains("groups");
  if (!g || !g->is_array()) return false;
  for (const auto& v : g->get_array())
    if (v.is_string() && v.get_string() == group) return true;
  return false;
}

std::string_view NameOf(const json::value& item) {
  const auto* n = item.as_object().if_contains("name");
  return n && n->is_string() ? std::string_view(n->get_string()) : std::string_view();
}

// from_chars leaves v untouched when it fails, so empty, non-numeric or overflowing text gives the
// fallback; "12abc" gives 12.
long long ToInt(const std::string& text, long long fallback) {
  long long v = fallback;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Three outcomes: no parameter means no filtering, "true" selects visible items, and any other
// value, even "1", selects hidden ones.
std::optional<bool> VisibleParam(const fake_payments::Params& q) {
  if (!q.Has("visible")) return std::nullopt;
  return q.Get("visible") == "true";
}

json::array FilterVisible(const json::array& items, std::optional<bool> visible) {
  json::array out;
  for (const auto& item : items)
    if (!visible || Visible(item) == *visible) out.push_back(item);
  return out;
}

// The items of a list that another record names by id ("episodes", "seasons"), in that order.
json::array Members(const json::object& owner, std::string_view key, const json::array& items) {
  json::array out;
  const auto* ids = owner.if_contains(key);
  if (!ids || !ids->is_array()) return out;
  for (const auto& id : ids->get_array()) {
    if (!id.is_string()) continue;
    // An id without a matching record is skipped, so the result can be shorter than the id list.
    if (const auto* item = FindById(items, id.get_string())) out.push_back(*item);
  }
  return out;
}

// Lists report this constant, which does not follow the versions in the catalogue's statistics.
constexpr std::int64_t kVersion = 1'700'000'000'000;

// Filters first and cuts the page afterwards, so "count" is the number of matches, not the page
// length. With the default films, visible=true&offset=1&limit=1 matches two and returns only
// film-comedy, with a count of 2.
Response Page(const json::array& items, std::string_view key, const fake_payments::Params& q) {
  const long long offset = ToInt(q.Get("offset"), 0);
  const long long limit = ToInt(q.Get("limit"), -1);
  const std::string name = q.Get("name");
  const std::string group = q.Get("group");
  const auto visible = VisibleParam(q);
  json::array matched;
  for (const auto& item : items) {
    if (visible && Visible(item) != *visible) continue;
    if (!name.empty() && !ContainsIgnoreCase(NameOf(item), name)) continue;
    if (!group.empty() && !InGroup(item, group)) continue;
    matched.push_back(item);
  }
  json::array page;
  // A negative offset starts at 0 but is echoed unchanged; one past the end gives an empty page.
  for (long long i = std::max(0LL, offset); i < static_cast<long long>(matched.size()); ++i) {
    // A negative limit, the default, means no limit, while 0 gives an empty page.
    if (limit >= 0 && static_cast<long long>(page.size()) >= limit) break;
    page.push_back(matched[static_cast<std::size_t>(i)]);
  }
  json::object data{
      {"count", matched.size()}, {"version", kVersion}, {"limit", limit}, {"offset", offset}};
  data[key] = std::move(page);
  return Data(data);
}

// "/a/b/c" -> {"a", "b", "c"}
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t j = path.find('/', i);
    // Decoding after the split keeps an escaped slash inside its segment: "/a%2Fb/c" gives "a/b"
    // and "c".
    out.push_back(
        fake_payments::PercentDecode(path.substr(i, j == std::string_view::npos ? j : j - i)));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

// The node's media and server commands: the request record each body must decode as (the
// node's own checks), and the data of a success reply. A body that fails its checks gets 400
// with the check's text as the node's error message.
struct Command {
  std::string_view method, path;
  std::function<platform::Result<void>(std::string_view)> check;
  std::string_view data;  // "" echoes the request body
};

template <class T>
platform::Result<void> Check(std::string_view body) {
  // Only the success of the decoding counts; the decoded record is thrown away.
  auto r = platform::record::FromJson<T>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  return platform::Ok();
}

const std::vector<Command>& Commands() {
  namespace pub = brivkit_http::public_;
  static const std::vector<Command> commands = {
      {"POST", "/server/node_project", Check<pub::GetNodeProjectRequest>,
       R"({"project":"media-node"})"},
      {"POST", "/server/video/remove", Check<pub::RemoveVideoRequest>, ""},
      {"POST", "/media/folder/scan", Check<pub::ScanFolderRequest>, R"({"files":[]})"},
      {"POST", "/media/s3bucket/mount", Check<pub::MountBucketRequest>, "{}"},
      {"POST", "/media/s3bucket/unmount", Check<pub::UnmountBucketRequest>, "{}"},
      {"POST", "/media/stream/stop", Check<pub::StopStreamRequest>, "{}"},
      {"POST", "/media/stream/restart", Check<pub::RestartStreamRequest>, "{}"},
      {"POST", "/media/stream/change_source", Check<pub::ChangeInputStreamRequest>, "{}"},
      {"POST", "/media/stream/inject_master_source", Check<pub::InjectMasterInputRequest>, "{}"},
      {"POST", "/media/stream/remove_master_source", Check<pub::RemoveMasterInputRequest>, "{}"},
      {"POST", "/server/tmdb/search/movies", Check<pub::VodInfoRequest>, R"({"movies":[]})"},
      {"POST", "/server/tmdb/search/serials", Check<pub::SerialInfoRequest>, R"({"serials":[]})"},
      {"POST", "/server/tmdb/search/episodes", Check<pub::VodInfoRequest>, R"({"movies":[]})"},
  };
  return commands;
}

}  // namespace

platform::Result<std::unique_ptr<FakeNode>> FakeNode::Start(Options options) {
  http_test_server::Options server_options;
  // Read before the next line moves options away.
  server_options.tls = options.tls;
  std::unique_ptr<FakeNode> node(new FakeNode(std::move(options)));
  auto server = http_test_server::Server::Start(
      [n = node.get()](const Request& r) { return n->Handle(r); }, server_options);
  if (!server) return std::unexpected(std::move(server.error()));
  node->server_ = std::move(*server);
  return node;
}

FakeNode::~FakeNode() {
  {
    // Setting the flag under the lock keeps a stalled handler from missing the wake-up between its
    // test and its wait. The server goes down only after that.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

void FakeNode::Script(std::string path, Reply reply) {
  std::lock_guard lock(mu_);
  // Replaces an earlier script for the same path; an empty path serves as the fallback for paths
  // without their own.
  scripts_[std::move(path)] = std::move(reply);
}

void FakeNode::Reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void FakeNode::ReleaseStalled() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag, so that one release frees only the current waiters: a request
    // stalled at generation 0 wakes at 1, and one arriving later waits for 2.
    ++release_generation_;
  }
  cv_.notify_all();
}

bool FakeNode::WaitStalled(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // Counts the requests waiting at this moment, not those stalled so far, and gives false when the
  // deadline passes first.
  return cv_.wait_for(lock, deadline, [&] { return stalled_ >= count; });
}

std::vector<Request> FakeNode::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<Request> FakeNode::LastRequest() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void FakeNode::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::vector<std::vector<std::string>> FakeNode::SyncedDevices() const {
  std::lock_guard lock(mu_);
  return synced_;
}

Response FakeNode::Handle(const Request& r) {
  std::optional<Reply> script;
  {
    std::unique_lock lock(mu_);
    // Logged before scripts and credentials are looked at, so refused and stalled requests appear
    // too.
    requests_.push_back(r);
    auto it = scripts_.find(r.path);
    if (it == scripts_.end()) it = scripts_.find("");
    // Copied, so a stalled request keeps its reply even if Reset or Script changes the map
    // meanwhile.
    if (it != scripts_.end()) script = it->second;
    if (script && script->stall) {
      ++stalled_;
      cv_.notify_all();
      const auto generation = release_generation_;
      cv_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
      --stalled_;
    }
  }
  // A scripted reply goes out without the credentials check.
  if (script) {
    Response out;
    out.close_without_reply = script->close;
    out.status = script->status;
    out.headers = script->headers;
    if (!script->content_type.empty())
      out.headers.emplace_back("Content-Type", script->content_type);
    out.body = script->body;
    return out;
  }
  // Authorization is demanded only when both login and password are set.
  if (options_.login && options_.password) {
    const std::string want =
        "Basic " + platform::crypto::Base64Encode(*options_.login + ":" + *options_.password);
    if (r.Header("Authorization") != want) return NodeError(401, "unauthorized");
  }
  return Serve(r);
}

Response FakeNode::Serve(const Request& r) {
  const Catalogue& c = options_.catalogue;
  const auto q = fake_payments::Params::Parse(r.query);
  const auto s = Segments(r.path);
  const auto is = [&](std::initializer_list<std::string_view> want) {
    // The four-iterator form also compares lengths, so a longer or shorter path does not match.
    return std::equal(s.begin(), s.end(), want.begin(), want.end());
  };

  for (const Command& cmd : Commands()) {
    if (r.method != cmd.method || r.path != cmd.path) continue;
    if (auto ok = cmd.check(r.body); !ok) return NodeError(400, ok.error().message());
    // The doubled braces are literal ones for fmt. An echoed body goes in as raw JSON, which the
    // check has just decoded.
    return Response::Json(
        200, fmt::format(R"({{"data":{}}})", cmd.data.empty() ? r.body : std::string(cmd.data)));
  }

  if (r.method == "POST" && is({"server", "db", "sync_devices"})) {
    json::error_code ec;
    // With an error code, malformed JSON is reported in ec instead of thrown, and ends in the 400
    // below.
    const json::value body = json::parse(r.body, ec);
    const json::value* devices =
        (!ec && body.is_object()) ? body.as_object().if_contains("devices") : nullptr;
    if (!devices || !devices->is_array()) return NodeError(400, "invalid devices");
    std::vector<std::string> ids;
    for (const auto& d : devices->get_array())
      if (d.is_string()) ids.emplace_back(d.get_string());
    // Handle has already let go of mu_ when it calls Serve, so locking here does not deadlock.
    std::lock_guard lock(mu_);
    synced_.push_back(std::move(ids));
    return Response::Json(200, "{}");
  }
  // An unknown POST path therefore gets 405, not 404.
  if (r.method != "GET") return NodeError(405, "method not allowed");

  if (is({"server", "stats"})) return Data(c.server_stats);
  // Guarantees that s[2] exists for the lookup further down.
  if (s.size() < 3 || s[0] != "server" || s[1] != "db") return NodeError(404, "not found");
  if (is({"server", "db", "stats"})) return Data(c.db_stats);
  if (is({"server", "db", "ott"})) {
    const auto visible = VisibleParam(q);
    json::object data{
        {"streams", FilterVisible(c.streams, visible)}, {"streams_version", kVersion},
        {"vods", FilterVisible(c.vods, visible)},       {"vods_version", kVersion},
        {"serials", FilterVisible(c.serials, visible)}, {"serials_version", kVersion}};
    return Data(data);
  }
  if (is({"server", "db", "lives"})) return Page(c.streams, "streams", q);
  if (is({"server", "db", "vods"})) return Page(c.vods, "vods", q);
  if (is({"server", "db", "serials"})) return Page(c.serials, "serials", q);

  const std::string& kind = s[2];
  const json::array* items = kind == "lives"      ? &c.streams
                             : kind == "vods"     ? &c.vods
                             : kind == "episodes" ? &c.episodes
                             : kind == "serials"  ? &c.serials
                             : kind == "seasons"  ? &c.seasons
                             : kind == "catchups" ? &c.catchups
                                                  : nullptr;
  // Episodes, seasons and catch-ups have no list route, so asking for them without an id ends
  // here.
  if (!items || s.size() < 4 || s.size() > 5) return NodeError(404, "not found");
  const json::object* item = FindById(*items, s[3]);
  if (!item) return NodeError(404, "stream not found");
  if (s.size() == 4) return Data(*item);
  if (kind == "seasons" && s[4] == "episodes") return Data(Members(*item, "episodes", c.episodes));
  if (kind == "serials" && s[4] == "seasons") return Data(Members(*item, "seasons", c.seasons));
  // Catch-ups point at their stream, so they are found by scanning; a stream without any gives an
  // empty array, not 404.
  if (kind == "lives" && s[4] == "catchups") {
    json::array out;
    for (const auto& cu : c.catchups) {
      const auto* parent = cu.as_object().if_contains("parent");
      if (parent && parent->is_string() && parent->get_string() == s[3]) out.push_back(cu);
    }
    return Data(out);
  }
  return NodeError(404, "not found");
}

}  // namespace fake_node
