// Path router: a tree of path segments, so matching costs the same with 20 routes or 2,000.
//
// Patterns are absolute paths ("/client/content/{pid}/lives"). A segment is one of:
//   - static text, compared exactly with the decoded path segment;
//   - "{name}": a parameter matching one whole non-empty segment (never a "/"; an encoded
//     "%2F" stays inside the segment and is decoded in the value);
//   - "{name}suffix" ("{did}.m3u"): the parameter is the segment text up to the first
//     occurrence of the suffix's first character, and the rest of the segment must equal the
//     suffix exactly ("abc.m3u" -> did "abc"; "a.b.m3u" does not match).
//
// Lookup walks the tree segment by segment. At each position a static child is tried before
// parameter children (in registration order), and those before a mount at that position; when
// a branch fails further down, the next one is tried (backtracking). A route matches only when
// the whole path is consumed and it has a handler for the method (or for any method). If no
// route matches but some pattern matched the path with other methods, the reply is 405 with
// one `Allow` header per method of that pattern and an empty body; otherwise 404, text/plain,
// "404 page not found". Paths match exactly: "/a/" and "/a" are different paths and nothing
// is redirected.
//
// Mount(prefix, handler) hands the handler the prefix itself, the prefix followed by "/", and
// every path below it, for every method; a registered route wins over the mount. A mounted
// Router runs its own middleware before its lookup, so a guard on a sub-router answers first
// even when the sub-router then finds no route. The mounted router matches its patterns against
// the path below the prefix ("/" at the prefix itself); see Request::route_path.
//
// Use() adds router-wide middleware: it runs for every request the router serves, found or not,
// whatever the order of Use and the registrations. Group(prefix, middlewares) registers routes on
// this same router under prefix, each wrapped in the group's middleware (outermost first).
//
// A method and pattern are registered once: a second registration of the same method (or of any
// method where ANY is registered, or ANY where some method is) on the same pattern, or a second
// mount on one prefix, is refused with "http: route GET /a registered twice" ("http: mount /a
// registered twice") and the first one stays. Every registration returns that error, and
// Check() returns the first one refused, so a route table can be checked once it is built.
// Routes() lists the table with each route's group, so tests can state what every route trusts.
//
// A segment with unbalanced braces or an empty "{}" is taken as static text.
// Registration is not thread-safe; build the table, then serve from any number of threads.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"

namespace platform::http {

class Router;

// What a route was registered with (Router::Routes).
struct RouteInfo {
  std::string method;   // "GET", ...; "*" for every method (Any and mounts)
  std::string pattern;  // the whole pattern; a mount's prefix
  std::string group;    // the group's name ("" outside groups)
  bool mount = false;
  size_t max_body_bytes = 0;  // the group's body limit; 0: the server's
};

// Registers routes under a prefix with extra middleware (an inline group). Its name, for
// Routes(), is its prefix unless Named gives another (two groups may share a prefix).
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middlewares)
      : router_(router),
        prefix_(std::move(prefix)),
        name_(prefix_),
        middlewares_(std::move(middlewares)) {}

  // Set before registering; they apply to the routes registered after, and to nested groups.
  RouteGroup& Named(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  // Requests to this group's routes may carry at most this many body bytes (413 past it); the
  // server's own max_body_bytes still bounds it. 0: the server's limit.
  RouteGroup& MaxBodyBytes(size_t bytes) {
    max_body_bytes_ = bytes;
    return *this;
  }

  Result<void> Handle(std::initializer_list<std::string_view> methods, std::string_view pattern,
                      Handler h);
  Result<void> Handle(std::string_view method, std::string_view pattern, Handler h) {
    return Handle({method}, pattern, std::move(h));
  }
  Result<void> Any(std::string_view pattern, Handler h);
  Result<void> Get(std::string_view p, Handler h) { return Handle("GET", p, std::move(h)); }
  Result<void> Post(std::string_view p, Handler h) { return Handle("POST", p, std::move(h)); }
  Result<void> Put(std::string_view p, Handler h) { return Handle("PUT", p, std::move(h)); }
  Result<void> Patch(std::string_view p, Handler h) { return Handle("PATCH", p, std::move(h)); }
  Result<void> Delete(std::string_view p, Handler h) { return Handle("DELETE", p, std::move(h)); }
  // A nested group: prefixes join, middleware of the outer group runs first; the name is the
  // joined prefix, the body limit the outer group's.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares) const;

 private:
  Router* router_;
  std::string prefix_;
  std::string name_;
  size_t max_body_bytes_ = 0;
  std::vector<Middleware> middlewares_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware middleware);

  // A registration with several methods is refused whole when one of them is taken.
  Result<void> Handle(std::initializer_list<std::string_view> methods, std::string_view pattern,
                      Handler h) {
    return Register(methods, pattern, std::move(h), "", 0);
  }
  Result<void> Handle(std::string_view method, std::string_view pattern, Handler h) {
    return Handle({method}, pattern, std::move(h));
  }
  Result<void> Any(std::string_view pattern, Handler h);  // every method
  Result<void> Get(std::string_view p, Handler h) { return Handle("GET", p, std::move(h)); }
  Result<void> Post(std::string_view p, Handler h) { return Handle("POST", p, std::move(h)); }
  Result<void> Put(std::string_view p, Handler h) { return Handle("PUT", p, std::move(h)); }
  Result<void> Patch(std::string_view p, Handler h) { return Handle("PATCH", p, std::move(h)); }
  Result<void> Delete(std::string_view p, Handler h) { return Handle("DELETE", p, std::move(h)); }

  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares) {
    return RouteGroup(this, std::string(prefix), std::move(middlewares));
  }

  // prefix is a path without a trailing "/" ("/client"). The router keeps sub alive; its routes
  // appear in Routes() below the prefix, and its group body limits hold.
  Result<void> Mount(std::string_view prefix, std::shared_ptr<Router> sub);
  Result<void> Mount(std::string_view prefix, Handler handler);

  // The first registration refused (a duplicate), or Ok.
  Result<void> Check() const;
  // Every route and mount in registration order; a mounted router's routes follow its mount.
  std::vector<RouteInfo> Routes() const;

  // The body limit of the route a request goes to: its group's, 0 when it has none (or no route
  // matches). For ServerOptions::max_body_bytes_for (see BodyLimits).
  size_t MaxBodyBytes(std::string_view method, std::string_view target) const;
  // MaxBodyBytes as a function; the router must outlive it.
  std::function<size_t(std::string_view method, std::string_view target)> BodyLimits() const;

  // Serves one request (router-wide middleware, lookup, the route's handler or 404/405).
  void Serve(Request& request, ResponseWriter& writer) const;
  // A handler serving through this router; the router must outlive it.
  Handler AsHandler() const;

  // The outcome of a lookup without serving, for tests and tools.
  struct Match {
    enum Kind { kFound, kNotFound, kMethodNotAllowed } kind = kNotFound;
    std::string pattern;                        // the route (or mount prefix) found
    bool mount = false;                         // found a mount, not a route
    std::map<std::string, std::string> params;  // path parameters, decoded
    std::vector<std::string> allow;             // kMethodNotAllowed: the path's methods
    std::string rest;                           // mount: decoded path below the prefix
  };
  Match Lookup(std::string_view method, std::string_view raw_path) const;

 private:
  friend class RouteGroup;
  struct Node;
  struct Found;
  Result<void> Register(std::initializer_list<std::string_view> methods, std::string_view pattern,
                        Handler h, std::string_view group, size_t max_body_bytes);
  Result<void> Refuse(std::string text);
  bool Find(const Node& node, const std::vector<std::string_view>& raw, size_t i,
            std::string_view method, Found& found) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middlewares_;
  std::vector<RouteInfo> routes_;
  // Mounted routers by their entry in routes_.
  std::vector<std::pair<size_t, std::shared_ptr<Router>>> subs_;
  std::string refused_;
};

// The replies the router sends itself.
void WriteNotFound(ResponseWriter& writer);
void WriteMethodNotAllowed(ResponseWriter& writer, const std::vector<std::string>& allow);

}  // namespace platform::http
