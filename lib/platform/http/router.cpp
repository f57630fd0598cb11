#include "lib/platform/http/router.h"

#include <unordered_map>

namespace platform::http {

namespace {

constexpr std::string_view kAnyMethod = "*";

std::vector<std::string_view> SplitPath(std::string_view path) {
  // "/a/b" -> [a, b]; "/" -> [""]; "/a/" -> [a, ""]; "" -> [] (only a mount at the root
  // or a route "" matches it).
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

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

ParsedSegment ParseSegment(std::string_view seg) {
  ParsedSegment p;
  if (seg.size() >= 3 && seg.front() == '{') {
    size_t close = seg.find('}');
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

std::string JoinRest(const std::vector<std::string_view>& raw, size_t from) {
  std::string out;
  for (size_t i = from; i < raw.size(); ++i) {
    out.push_back('/');
    out.append(raw[i]);
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

struct Router::Node {
  struct Param {
    std::string name;
    std::string suffix;
    std::unique_ptr<Node> child;
  };
  std::unordered_map<std::string, std::unique_ptr<Node>> statics;
  std::vector<Param> params;
  std::vector<std::pair<std::string, Handler>> handlers;  // method (or "*") -> handler
  std::string pattern;
  Handler mount;
  std::string mount_prefix;
};

struct Router::Found {
  const Handler* handler = nullptr;
  std::string pattern;
  bool mount = false;
  size_t rest_from = 0;
  std::vector<std::pair<std::string, std::string>> params;
  // The first pattern that matched the path with other methods.
  bool have_allow = false;
  std::vector<std::string> allow;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::Handle(std::initializer_list<std::string_view> methods, std::string_view pattern,
                    Handler h) {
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
  node->pattern = std::string(pattern);
  for (std::string_view m : methods) {
    bool replaced = false;
    for (auto& [method, handler] : node->handlers) {
      if (method == m) {
        handler = h;
        replaced = true;
      }
    }
    if (!replaced) node->handlers.emplace_back(std::string(m), h);
  }
}

void Router::Any(std::string_view pattern, Handler h) {
  Handle({kAnyMethod}, pattern, std::move(h));
}

void Router::Mount(std::string_view prefix, Handler handler) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  Node* node = root_.get();
  for (std::string_view seg : SplitPath(prefix)) {
    auto& child = node->statics[DecodeSegment(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->mount = std::move(handler);
  node->mount_prefix = std::string(prefix);
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  Mount(prefix, [sub](Request& r, ResponseWriter& w) { sub->Serve(r, w); });
}

bool Router::Find(const Node& node, const std::vector<std::string_view>& raw, size_t i,
                  std::string_view method, Found& found) const {
  if (i == raw.size()) {
    if (!node.handlers.empty()) {
      for (const auto& [m, h] : node.handlers) {
        if (m == method || m == kAnyMethod) {
          found.handler = &h;
          found.pattern = node.pattern;
          return true;
        }
      }
      if (!found.have_allow) {
        found.have_allow = true;
        for (const auto& kv : node.handlers) found.allow.push_back(kv.first);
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
        size_t cut = seg.find(param.suffix.front());
        if (cut == 0 || cut == std::string::npos ||
            std::string_view(seg).substr(cut) != param.suffix)
          continue;
        value = seg.substr(0, cut);
      }
      found.params.emplace_back(param.name, std::move(value));
      if (Find(*param.child, raw, i + 1, method, found)) return true;
      found.params.pop_back();
    }
  }
  if (node.mount) {
    found.handler = &node.mount;
    found.mount = true;
    found.rest_from = i;
    found.pattern = node.mount_prefix;
    return true;
  }
  return false;
}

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

Handler Router::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) { Serve(r, w); };
}

void RouteGroup::Handle(std::initializer_list<std::string_view> methods, std::string_view pattern,
                        Handler h) {
  router_->Handle(methods, prefix_ + std::string(pattern), Chain(middlewares_, std::move(h)));
}

void RouteGroup::Any(std::string_view pattern, Handler h) {
  router_->Any(prefix_ + std::string(pattern), Chain(middlewares_, std::move(h)));
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> middlewares) const {
  std::vector<Middleware> all = middlewares_;
  all.insert(all.end(), middlewares.begin(), middlewares.end());
  return RouteGroup(router_, prefix_ + std::string(prefix), std::move(all));
}

void WriteNotFound(ResponseWriter& writer) {
  writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
  writer.SetHeader("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(404);
  (void)writer.Write("404 page not found");
}

void WriteMethodNotAllowed(ResponseWriter& writer, const std::vector<std::string>& allow) {
  for (const auto& m : allow) writer.AddHeader("Allow", m);
  writer.WriteHeader(405);
}

}  // namespace platform::http
