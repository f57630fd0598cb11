/*
 * Builds a tree of path segments from the registered patterns and walks it to pick a handler, a
 * mount, a 405 or a 404. Register and the Mount overloads grow the tree and append to routes_; the
 * first refusal stays in refused_ for Check. Serve, Lookup and MaxBodyBytes share SplitPath and
 * Find, so the same raw path and method lead them to the same route. Paths are split before
 * decoding, and a mount passes on the undecoded rest, so a nested router can split it again. Found
 * points into the tree, so the table must be complete before requests are served.
 */
#include "lib/platform/http/router.h"

#include <unordered_map>

#include <fmt/format.h>

namespace platform::http {

namespace {

constexpr std::string_view kAnyMethod = "*";

// The views point into path's buffer, so the caller's string must outlive the result.
std::vector<std::string_view> SplitPath(std::string_view path) {
  // "/a/b" -> [a, b]; "/" -> [""]; "/a/" -> [a, ""]; "" -> [] (only a mount at the root
  // or a route "" matches it).
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  // The last piece is stored before the loop ends, which is what gives a trailing slash its own
  // empty segment.
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Runs on one segment after the split, so "a%2Fb" stays one segment with the value "a/b".
std::string DecodeSegment(std::string_view raw) {
  return raw.find('%') == std::string_view::npos ? std::string(raw) : PercentDecode(raw, false);
}

// The path part of a request target as received: origin form "/a?b" or absolute form
// "http://host/a?b".
std::string_view RawPathOf(std::string_view target) {
  size_t q = target.find('?');
  target = target.substr(0, q);
  if (!target.empty() && target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return target;
    size_t slash = target.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target;
}

struct ParsedSegment {
  bool param = false;
  std::string text;    // static text, or the parameter name
  std::string suffix;  // text after "}" in the same segment
};

// Static text is decoded here because Find compares it with decoded request segments. "{did}.m3u"
// gives the name "did" and the suffix ".m3u".
ParsedSegment ParseSegment(std::string_view seg) {
  ParsedSegment p;
  if (seg.size() >= 3 && seg.front() == '{') {
    size_t close = seg.find('}');
    // A second brace anywhere makes the segment static text, so "{a}{b}" is not two parameters;
    // close > 1 does the same for "{}x".
    if (close != std::string_view::npos && close > 1 &&
        seg.substr(1, close - 1).find('{') == std::string_view::npos &&
        seg.substr(close + 1).find_first_of("{}") == std::string_view::npos) {
      p.param = true;
      p.text = std::string(seg.substr(1, close - 1));
      p.suffix = std::string(seg.substr(close + 1));
      return p;
    }
  }
  p.text = DecodeSegment(seg);
  return p;
}

// Escapes are kept: [client, a%2Fb] from 1 gives "/a%2Fb". Both no segments left and one empty
// segment give "/", so a mount sees "/static" and "/static/" alike.
std::string JoinRest(const std::vector<std::string_view>& raw, size_t from) {
  std::string out;
  for (size_t i = from; i < raw.size(); ++i) {
    out.push_back('/');
    out.append(raw[i]);
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

// Children are held by unique_ptr, so a Node pointer stays valid while the containers around it
// grow. One node can hold routes and a mount at once.
struct Router::Node {
  struct Param {
    std::string name;
    std::string suffix;
    std::unique_ptr<Node> child;
  };
  std::unordered_map<std::string, std::unique_ptr<Node>> statics;
  // Kept in registration order, which is the order Find tries them. Each pair of name and suffix
  // has its own child, so "{pid}" and "{eid}" can stand at one position.
  std::vector<Param> params;
  struct Route {
    std::string method;  // or "*"
    Handler handler;
    size_t max_body_bytes = 0;
  };
  std::vector<Route> handlers;
  std::string pattern;
  Handler mount;
  std::string mount_prefix;
  std::shared_ptr<Router> sub;  // the mounted router, when the mount is one
};

struct Router::Found {
  const Handler* handler = nullptr;
  size_t max_body_bytes = 0;
  const Node* mount_node = nullptr;
  std::string pattern;
  bool mount = false;
  size_t rest_from = 0;
  // Used as a stack by Find: pushed on the way down, popped when the branch fails.
  std::vector<std::pair<std::string, std::string>> params;
  // The first pattern that matched the path with other methods.
  bool have_allow = false;
  // Stays filled when a later branch or a mount matches, so it counts only when Find returns
  // false.
  std::vector<std::string> allow;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

Result<void> Router::Refuse(std::string text) {
  if (refused_.empty()) refused_ = text;
  return Fail(std::move(text));
}

// All methods are checked before one is added, so a refused call adds no route. A refusal also
// leaves no new nodes, since it needs a handler already on the last node, whose path must then
// exist.
Result<void> Router::Register(std::initializer_list<std::string_view> methods,
                              std::string_view pattern, Handler h, std::string_view group,
                              size_t max_body_bytes) {
  Node* node = root_.get();
  for (std::string_view seg : SplitPath(pattern)) {
    ParsedSegment p = ParseSegment(seg);
    if (!p.param) {
      auto& child = node->statics[p.text];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
      continue;
    }
    Node* next = nullptr;
    for (auto& param : node->params) {
      if (param.name == p.text && param.suffix == p.suffix) next = param.child.get();
    }
    if (!next) {
      node->params.push_back({p.text, p.suffix, std::make_unique<Node>()});
      next = node->params.back().child.get();
    }
    node = next;
  }
  // A method already there, or ANY against any method, would shadow one of the two.
  for (std::string_view m : methods) {
    for (const auto& route : node->handlers) {
      if (route.method == m || route.method == kAnyMethod || m == kAnyMethod) {
        return Refuse(fmt::format("http: route {} {} registered twice", m == kAnyMethod ? "ANY" : m,
                                  pattern));
      }
    }
  }
  node->pattern = std::string(pattern);
  for (std::string_view m : methods) {
    // The handler is copied for each method, as one call may register several.
    node->handlers.push_back({std::string(m), h, max_body_bytes});
    routes_.push_back(
        {std::string(m), std::string(pattern), std::string(group), false, max_body_bytes});
  }
  return Ok();
}

Result<void> Router::Any(std::string_view pattern, Handler h) {
  return Handle({kAnyMethod}, pattern, std::move(h));
}

// Prefix segments are all static: braces here are matched literally, unlike in Register. "/" is
// trimmed to "", which splits to no segments and puts the mount on the root node.
Result<void> Router::Mount(std::string_view prefix, Handler handler) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  Node* node = root_.get();
  for (std::string_view seg : SplitPath(prefix)) {
    auto& child = node->statics[DecodeSegment(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->mount) return Refuse(fmt::format("http: mount {} registered twice", prefix));
  node->mount = std::move(handler);
  node->mount_prefix = std::string(prefix);
  routes_.push_back({std::string(kAnyMethod), std::string(prefix), "", true, 0});
  return Ok();
}

Result<void> Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  // The lambda's own shared_ptr keeps sub alive for as long as the handler exists.
  if (auto r = Mount(prefix, [sub](Request& r, ResponseWriter& w) { sub->Serve(r, w); }); !r)
    return r;
  // The call above has just appended this mount's entry, so it is the last one. Indexes recorded
  // this way rise, and Routes relies on that.
  subs_.emplace_back(routes_.size() - 1, sub);
  // Find the node again to remember the router for body limits.
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  Node* node = root_.get();
  // The walk must split and decode exactly as the other overload did, or operator[] would insert a
  // null child.
  for (std::string_view seg : SplitPath(prefix)) node = node->statics[DecodeSegment(seg)].get();
  node->sub = std::move(sub);
  return Ok();
}

Result<void> Router::Check() const {
  if (refused_.empty()) return Ok();
  return Fail(refused_);
}

// One cursor over subs_ is enough because its indexes rise with routes_. Nested mounts are
// expanded by the recursive call, each level adding its own prefix.
std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  size_t next_sub = 0;
  for (size_t i = 0; i < routes_.size(); ++i) {
    out.push_back(routes_[i]);
    if (next_sub < subs_.size() && subs_[next_sub].first == i) {
      for (RouteInfo r : subs_[next_sub].second->Routes()) {
        r.pattern = routes_[i].pattern + (r.pattern == "/" ? "" : r.pattern);
        out.push_back(std::move(r));
      }
      ++next_sub;
    }
  }
  return out;
}

// Depth-first search in which i counts the segments already consumed. The first match ends it, so
// the order of the steps below is the order of precedence.
bool Router::Find(const Node& node, const std::vector<std::string_view>& raw, size_t i,
                  std::string_view method, Found& found) const {
  if (i == raw.size()) {
    if (!node.handlers.empty()) {
      for (const auto& route : node.handlers) {
        if (route.method == method || route.method == kAnyMethod) {
          found.handler = &route.handler;
          found.max_body_bytes = route.max_body_bytes;
          found.pattern = node.pattern;
          return true;
        }
      }
      // The search goes on after a method mismatch, as another pattern or a mount may still accept
      // the request. Later mismatches don't replace the first one.
      if (!found.have_allow) {
        found.have_allow = true;
        for (const auto& route : node.handlers) found.allow.push_back(route.method);
        found.pattern = node.pattern;
      }
    }
  } else {
    std::string seg = DecodeSegment(raw[i]);
    if (auto it = node.statics.find(seg); it != node.statics.end()) {
      if (Find(*it->second, raw, i + 1, method, found)) return true;
    }
    for (const auto& param : node.params) {
      std::string value;
      if (param.suffix.empty()) {
        if (seg.empty()) continue;
        value = seg;
      } else {
        // With the suffix ".m3u", "abc.m3u" cuts at 3 and gives "abc"; "a.b.m3u" cuts at 1,
        // leaving ".b.m3u", which differs. A cut at 0 would mean an empty value and is refused.
        size_t cut = seg.find(param.suffix.front());
        if (cut == 0 || cut == std::string::npos ||
            std::string_view(seg).substr(cut) != param.suffix)
          continue;
        value = seg.substr(0, cut);
      }
      found.params.emplace_back(param.name, std::move(value));
      if (Find(*param.child, raw, i + 1, method, found)) return true;
      // Without this, a failed "{pid}" branch would leave its value beside that of the "{eid}"
      // branch tried next.
      found.params.pop_back();
    }
  }
  // Reached as the recursion unwinds, so a deeper mount is found before one above it. A mount
  // below a static child is also found before that child's parameter siblings are tried.
  if (node.mount) {
    found.handler = &node.mount;
    found.mount_node = &node;
    found.mount = true;
    found.rest_from = i;
    found.pattern = node.mount_prefix;
    return true;
  }
  return false;
}

// Takes a path, not a request target: a query is not cut off here.
Router::Match Router::Lookup(std::string_view method, std::string_view raw_path) const {
  std::vector<std::string_view> raw = SplitPath(raw_path);
  Found found;
  Match m;
  if (Find(*root_, raw, 0, method, found)) {
    m.kind = Match::kFound;
    m.mount = found.mount;
    if (found.mount) m.rest = PercentDecode(JoinRest(raw, found.rest_from), false);
  } else if (found.have_allow) {
    m.kind = Match::kMethodNotAllowed;
    m.allow = found.allow;
  }
  m.pattern = found.pattern;
  for (auto& [k, v] : found.params) m.params[k] = v;
  return m;
}

void Router::Serve(Request& request, ResponseWriter& writer) const {
  Handler dispatch = [this](Request& r, ResponseWriter& w) {
    // An own copy, because raw holds views into it while r.raw_route_path is overwritten below.
    // That field is already set when a mount has passed the request on, and then replaces the
    // target.
    std::string raw_path =
        r.raw_route_path.empty() ? std::string(RawPathOf(r.target)) : r.raw_route_path;
    std::vector<std::string_view> raw = SplitPath(raw_path);
    Found found;
    if (!Find(*root_, raw, 0, r.method, found)) {
      if (found.have_allow) {
        WriteMethodNotAllowed(w, found.allow);
      } else {
        WriteNotFound(w);
      }
      return;
    }
    for (auto& [k, v] : found.params) r.path_params[k] = std::move(v);
    if (found.mount) {
      r.raw_route_path = JoinRest(raw, found.rest_from);
      r.route_path = PercentDecode(r.raw_route_path, false);
    } else {
      r.raw_route_path = raw_path;
      r.route_path = PercentDecode(raw_path, false);
    }
    (*found.handler)(r, w);
  };
  if (middlewares_.empty()) {
    dispatch(request, writer);
  } else {
    Chain(middlewares_, std::move(dispatch))(request, writer);
  }
}

size_t Router::MaxBodyBytes(std::string_view method, std::string_view target) const {
  std::string_view raw_path = RawPathOf(target);
  std::vector<std::string_view> raw = SplitPath(raw_path);
  Found found;
  // An unmatched path or method gives 0, as does a mount on a plain handler, which has no table to
  // ask.
  if (!Find(*root_, raw, 0, method, found)) return 0;
  if (found.mount) {
    if (!found.mount_node->sub) return 0;
    return found.mount_node->sub->MaxBodyBytes(method, JoinRest(raw, found.rest_from));
  }
  return found.max_body_bytes;
}

std::function<size_t(std::string_view, std::string_view)> Router::BodyLimits() const {
  return [this](std::string_view method, std::string_view target) {
    return MaxBodyBytes(method, target);
  };
}

Handler Router::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) { Serve(r, w); };
}

// The group's middleware, name and limit are taken at this moment, so later changes to the group
// don't reach this route.
Result<void> RouteGroup::Handle(std::initializer_list<std::string_view> methods,
                                std::string_view pattern, Handler h) {
  return router_->Register(methods, prefix_ + std::string(pattern),
                           Chain(middlewares_, std::move(h)), name_, max_body_bytes_);
}

Result<void> RouteGroup::Any(std::string_view pattern, Handler h) {
  return Handle({kAnyMethod}, pattern, std::move(h));
}

// The constructor names the new group by its joined prefix, so a name given with Named is not
// inherited; the limit has to be copied by hand.
RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middlewares) const {
  std::vector<Middleware> all = middlewares_;
  all.insert(all.end(), middlewares.begin(), middlewares.end());
  RouteGroup g(router_, prefix_ + std::string(prefix), std::move(all));
  g.max_body_bytes_ = max_body_bytes_;
  return g;
}

void WriteNotFound(ResponseWriter& writer) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(404);
  (void)writer.Write("404 page not found");
}

// The list from Find never holds "*", since a route for any method would have matched.
void WriteMethodNotAllowed(ResponseWriter& writer, const std::vector<std::string>& allow) {
  for (const auto& m : allow) writer.AddHeader("Allow", m);
  writer.WriteHeader(405);
}

}  // namespace platform::http
