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
// A segment with unbalanced braces or an empty "{}" is taken as static text.
// Registration is not thread-safe; build the table, then serve from any number of threads.
#pragma once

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

// Registers routes under a prefix with extra middleware (an inline group).
class RouteGroup {
 public:
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> middlewares)
      : router_(router), prefix_(std::move(prefix)), middlewares_(std::move(middlewares)) {}

  void Handle(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler h);
  void Handle(std::string_view method, std::string_view pattern, Handler h) {
    Handle({method}, pattern, std::move(h));
  }
  void Any(std::string_view pattern, Handler h);
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  // A nested group: prefixes join, middleware of the outer group runs first.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares) const;

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> middlewares_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware middleware);

  // Registering the same method twice for one pattern keeps the last handler.
  void Handle(std::initializer_list<std::string_view> methods, std::string_view pattern, Handler h);
  void Handle(std::string_view method, std::string_view pattern, Handler h) {
    Handle({method}, pattern, std::move(h));
  }
  void Any(std::string_view pattern, Handler h);  // every method
  void Get(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void Post(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void Put(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void Patch(std::string_view p, Handler h) { Handle("PATCH", p, std::move(h)); }
  void Delete(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }

  RouteGroup Group(std::string_view prefix, std::vector<Middleware> middlewares) {
    return RouteGroup(this, std::string(prefix), std::move(middlewares));
  }

  // prefix is a path without a trailing "/" ("/client"). The router keeps sub alive.
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);
  void Mount(std::string_view prefix, Handler handler);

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
  struct Node;
  struct Found;
  bool Find(const Node& node, const std::vector<std::string_view>& raw, size_t i,
            std::string_view method, Found& found) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middlewares_;
};

// The replies the router sends itself.
void WriteNotFound(ResponseWriter& writer);
void WriteMethodNotAllowed(ResponseWriter& writer, const std::vector<std::string>& allow);

}  // namespace platform::http
