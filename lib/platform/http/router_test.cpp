/*
 * Checks the router and the query parser with requests built in memory, comparing status, body,
 * headers and the order in which middleware ran. RouterTest builds one table of root routes, an
 * inline group and three mounts afresh for each test. Its handlers echo their name, path
 * parameters and route_path, so one body string shows which route won and what it was given. The
 * root middleware and the guards append to log_, which is cleared between requests that must be
 * told apart. The later router tests build their own routers, and QueryTest uses only a request.
 */
#include "lib/platform/http/router.h"

#include <functional>

#include <gtest/gtest.h>

#include "lib/platform/http_message/testing.h"

namespace platform::http {
namespace {

// Writes "name" and the path parameters, so a test sees which route ran with what.
Handler Named(std::string name) {
  // The name is copied into the handler, which outlives this call. Expected bodies list parameters
  // by name, not by position in the pattern: linkIndex comes before trackingId.
  return [name](Request& r, ResponseWriter& w) {
    std::string out = name;
    for (const auto& [k, v] : r.path_params) out += " " + k + "=" + v;
    // A plain route prints "rest=" too; there it is the whole path as its own router saw it, so
    // below a mount the prefix is missing.
    if (!r.route_path.empty()) out += " rest=" + r.route_path;
    (void)w.Write(out);
  };
}

// A guard that refuses unless the request carries "Authorization: ok".
Middleware Guard(std::string name, std::vector<std::string>* log) {
  // The log is held by pointer and must outlive the router. The name is logged before the check,
  // so refused requests leave a trace as well.
  return [name, log](Request& r, ResponseWriter& w, const Handler& next) {
    log->push_back(name);
    if (r.headers.Get("Authorization") != "ok") {
      w.WriteHeader(401);
      (void)w.Write(name + " refused");
      return;
    }
    // Reached only with the right header; a refusal returns without calling next, which keeps the
    // later middleware and the handler from running.
    next(r, w);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serve builds the middleware chain for each request, so this would also run for all routes if
    // it were added last.
    router_.Use([this](Request& r, ResponseWriter& w, const Handler& next) {
      log_.push_back("root");
      next(r, w);
    });
    router_.Get("/", Named("index"));
    router_.Get("/content/{eid}/epg", Named("public-epg"));
    router_.Get("/content/packages", Named("public-packages"));
    router_.Post("/client/login", Named("login"));
    // Lies below the "/subscriberui" mount but takes GET only, so a DELETE on the same path goes
    // on to the portal router.
    router_.Get("/subscriberui/playlist/{did}.m3u", Named("playlist-unsafe"));
    router_.Any("/clients/updates", Named("ws"));
    router_.Handle({"GET", "POST"}, "/both", Named("both"));
    router_.Get("/track/click/{trackingId}/{linkIndex}", Named("click"));

    // Shares the "/client" prefix with the mount below but registers on the root router, so signup
    // passes the limiter and not the client guard.
    auto limited = router_.Group("/client", {Guard("limiter", &log_)});
    limited.Post("/signup", Named("signup"));

    auto client = std::make_shared<Router>();
    client->Use(Guard("client-guard", &log_));
    client->Get("/content/packages", Named("packages"));
    // "{pid}" is registered before "{eid}", so a request for "/content/abc/epg" first enters the
    // "{pid}" branch, finds no "epg" there and has to backtrack.
    client->Get("/content/{pid}", Named("content-pid"));
    client->Get("/content/{pid}/lives", Named("lives"));
    client->Get("/content/{eid}/epg", Named("epg"));
    client->Get("/profile", Named("profile"));
    router_.Mount("/client", client);

    // Has a DELETE route and no other, which makes a GET below this mount end in the sub-router's
    // own 405.
    auto portal = std::make_shared<Router>();
    portal->Use(Guard("portal-guard", &log_));
    portal->Delete("/playlist/{pid}", Named("remove-playlist"));
    router_.Mount("/subscriberui", portal);

    // A mount on a plain handler, with no router behind it: each path below the prefix reaches the
    // same handler.
    router_.Mount("/static", Named("static"));
  }

  // Builds a new request each time, because serving writes route_path, raw_route_path and
  // path_params into it. The header is set by default, so guards interfere only where a test
  // passes false.
  RecordingWriter Serve(std::string method, std::string target, bool authorized = true) {
    Request r = MakeRequest(std::move(method), std::move(target));
    if (authorized) r.headers.Set("Authorization", "ok");
    RecordingWriter w;
    router_.Serve(r, w);
    return w;
  }

  Router router_;
  std::vector<std::string> log_;
};

TEST_F(RouterTest, MatchesRoutesMountsAndParameters) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The index route splits "/" into one empty segment and so sits one level below the root node.
  // The empty target has no segments, stops at the root node itself and gets a 404.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "index rest=/"},
      {"GET", "/content/packages", 200, "public-packages rest=/content/packages"},
      {"GET", "/content/abc/epg", 200, "public-epg eid=abc rest=/content/abc/epg"},
      // Static before parameter, inside a mounted sub-router.
      {"GET", "/client/content/packages", 200, "packages rest=/content/packages"},
      {"GET", "/client/content/abc", 200, "content-pid pid=abc rest=/content/abc"},
      // Two parameter names at one position: backtracking finds the branch that fits.
      {"GET", "/client/content/abc/lives", 200, "lives pid=abc rest=/content/abc/lives"},
      {"GET", "/client/content/abc/epg", 200, "epg eid=abc rest=/content/abc/epg"},
      // A registered route wins over the mount it lies under.
      {"POST", "/client/login", 200, "login rest=/client/login"},
      {"POST", "/client/signup", 200, "signup rest=/client/signup"},
      // Parameter with a fixed suffix.
      {"GET", "/subscriberui/playlist/abc.m3u", 200,
       "playlist-unsafe did=abc rest=/subscriberui/playlist/abc.m3u"},
      {"DELETE", "/subscriberui/playlist/abc", 200, "remove-playlist pid=abc rest=/playlist/abc"},
      // The suffix route matches the path but not the method: the mount takes it.
      {"DELETE", "/subscriberui/playlist/abc.m3u", 200,
       "remove-playlist pid=abc.m3u rest=/playlist/abc.m3u"},
      // The suffix must be the whole rest of the segment after the first ".": the root route
      // does not match, so the mount answers (its route has DELETE only).
      {"GET", "/subscriberui/playlist/a.b.m3u", 405, ""},
      {"PATCH", "/clients/updates", 200, "ws rest=/clients/updates"},
      {"GET", "/track/click/t1/3", 200, "click linkIndex=3 trackingId=t1 rest=/track/click/t1/3"},
      // Encoded "/" stays inside one segment and is decoded in the value.
      {"GET", "/track/click/a%2Fb/3", 200,
       "click linkIndex=3 trackingId=a/b rest=/track/click/a/b/3"},
      // Mounts get the prefix itself, the prefix with "/", and everything below.
      {"GET", "/static", 200, "static rest=/"},
      {"GET", "/static/", 200, "static rest=/"},
      {"GET", "/static/css/x.css", 200, "static rest=/css/x.css"},
      {"GET", "/staticx", 404, "404 page not found"},
      // Exact matching: no trailing-slash forgiveness either way.
      {"GET", "/content/packages/", 404, "404 page not found"},
      {"GET", "", 404, "404 page not found"},
      // A parameter never matches an empty segment.
      {"GET", "/content//epg", 404, "404 page not found"},
      // Under a mount the sub-router answers, with its own 404.
      {"GET", "/client/nothing", 404, "404 page not found"},
      {"GET", "/both?x=1", 200, "both rest=/both"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.target);
    // The target is printed on failure, as the table's cases share this one line.
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, NotFoundAndMethodNotAllowedReplies) {
  auto nf = Serve("GET", "/nope");
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.body, "404 page not found");

  auto na = Serve("DELETE", "/both");
  EXPECT_EQ(na.Status(), 405);
  // One header value per method, in the order in which "/both" was registered.
  EXPECT_EQ(na.headers.Values("Allow"), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(na.body, "");

  // 405 inside a mounted router, after its guard.
  auto sub = Serve("POST", "/client/profile");
  // "/client" exists as a node on the root router through login and signup, but has no "profile"
  // child. The search falls back to the mount, and the sub-router knows the path with GET alone.
  EXPECT_EQ(sub.Status(), 405);
  EXPECT_EQ(sub.headers.Values("Allow"), (std::vector<std::string>{"GET"}));
}

TEST_F(RouterTest, MiddlewareOrderAndGuards) {
  // Root middleware runs for unknown paths too.
  Serve("GET", "/nope");
  // No guard appears, since the path reaches neither a mount nor the group.
  EXPECT_EQ(log_, (std::vector<std::string>{"root"}));

  // The mount's guard runs before its lookup, so a bad credential wins over 404.
  log_.clear();
  auto w = Serve("GET", "/client/nothing", /*authorized=*/false);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.body, "client-guard refused");
  // The guard is logged although it refused, and the 401 shows that the sub-router never got as
  // far as its lookup.
  EXPECT_EQ(log_, (std::vector<std::string>{"root", "client-guard"}));

  // A root route under the mounted prefix passes no guard.
  log_.clear();
  // Sent without the header and still answered with 200: the root router finds its own route
  // before it falls back to the mount, so the client guard isn't asked.
  w = Serve("POST", "/client/login", false);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(log_, (std::vector<std::string>{"root"}));

  // An inline group wraps only its routes.
  log_.clear();
  w = Serve("POST", "/client/signup", false);
  EXPECT_EQ(w.body, "limiter refused");
  // The missing "client-guard" entry shows that the request never entered the mounted router.
  EXPECT_EQ(log_, (std::vector<std::string>{"root", "limiter"}));
}

TEST(RouterGroupTest, NestedGroupsJoinPrefixesAndMiddlewareOutermostFirst) {
  Router router;
  std::vector<std::string> order;
  // The name is captured by copy because the parameter ends with this call, while order is shared
  // by reference so that all three marks write to one list.
  auto mark = [&](std::string name) {
    return [&order, name](Request& r, ResponseWriter& w, const Handler& next) {
      order.push_back(name);
      next(r, w);
    };
  };
  auto outer = router.Group("/a", {mark("outer1"), mark("outer2")});
  auto inner = outer.Group("/b", {mark("inner")});
  inner.Get("/c", Named("c"));
  Request r = MakeRequest("GET", "/a/b/c");
  RecordingWriter w;
  router.Serve(r, w);
  EXPECT_EQ(w.body, "c rest=/a/b/c");
  // The outer group's list comes first, in the order given, and the nested group's middleware runs
  // closest to the handler.
  EXPECT_EQ(order, (std::vector<std::string>{"outer1", "outer2", "inner"}));
}

TEST(RouterLookupTest, ManyRoutesStillResolveEachOne) {
  Router router;
  for (int i = 0; i < 300; ++i) {
    // Spreads 300 routes over ten first segments: i = 137 registers "/g7/r137/{id}".
    router.Get("/g" + std::to_string(i % 10) + "/r" + std::to_string(i) + "/{id}", Named(""));
  }
  for (int i = 0; i < 300; ++i) {
    auto m = router.Lookup("GET", "/g" + std::to_string(i % 10) + "/r" + std::to_string(i) + "/x");
    ASSERT_EQ(m.kind, Router::Match::kFound) << i;
    EXPECT_EQ(m.params.at("id"), "x");
  }
  // "r2" was registered under "g2" alone, since 2 % 10 is 2, so the same segment below "g1" must
  // not match. The next line uses the right parent with a method it lacks and gets the 405
  // instead.
  EXPECT_EQ(router.Lookup("GET", "/g1/r2/x").kind, Router::Match::kNotFound);
  EXPECT_EQ(router.Lookup("PUT", "/g2/r2/x").kind, Router::Match::kMethodNotAllowed);
}

TEST(RouterTableTest, SecondRegistrationOfAMethodAndPatternIsRefused) {
  struct Case {
    std::string name;
    // Runs against a fresh router that already holds the four "first" registrations made in the
    // loop.
    std::function<Result<void>(Router&)> second;
    std::string error;  // "" when allowed
  };
  // Makes a new group object on each call, so the duplicate is caught by the shared tree and not
  // by anything the group remembers.
  auto group = [](Router& r) { return r.Group("/g", {}); };
  std::vector<Case> cases = {
      {"same method", [](Router& r) { return r.Get("/a/{id}", Named("2")); },
       "http: route GET /a/{id} registered twice"},
      {"other method", [](Router& r) { return r.Post("/a/{id}", Named("2")); }, ""},
      {"other parameter name", [](Router& r) { return r.Get("/a/{key}/x", Named("2")); }, ""},
      {"any over a method", [](Router& r) { return r.Any("/a/{id}", Named("2")); },
       "http: route ANY /a/{id} registered twice"},
      {"a method over any", [](Router& r) { return r.Delete("/any", Named("2")); },
       "http: route DELETE /any registered twice"},
      {"several methods, one taken",
       [](Router& r) {
         // PUT is free and comes first, so adding methods one by one would have left it behind
         // before GET was refused.
         return r.Handle({"PUT", "GET"}, "/a/{id}", Named("2"));
       },
       "http: route GET /a/{id} registered twice"},
      {"through a group", [&](Router& r) { return group(r).Get("/x", Named("2")); },
       "http: route GET /g/x registered twice"},
      {"mount twice", [](Router& r) { return r.Mount("/m/", Named("2")); },
       "http: mount /m registered twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    ASSERT_TRUE(router.Get("/a/{id}", Named("first")));
    ASSERT_TRUE(router.Any("/any", Named("first")));
    ASSERT_TRUE(router.Group("/g", {}).Get("/x", Named("first")));
    ASSERT_TRUE(router.Mount("/m", Named("first")));
    ASSERT_TRUE(router.Check());
    auto r = c.second(router);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
      EXPECT_TRUE(router.Check());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    ASSERT_FALSE(router.Check());
    // The router was new and had passed Check before, so the stored first refusal must be this
    // one.
    EXPECT_EQ(router.Check().error().message(), c.error);
    // The first registration still answers, and the refused one left nothing behind.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/a/1"}, {"DELETE", "/any"}, {"GET", "/g/x"}, {"GET", "/m/y"}}) {
      Request req = MakeRequest(method, path);
      RecordingWriter w;
      router.Serve(req, w);
      // Compares five characters because the handler appends parameters and the rest after its
      // name. DELETE on "/any" is answered through the ANY route, and "/m/y" through the mount.
      EXPECT_EQ(w.body.substr(0, 5), "first") << method << " " << path;
    }
    // PUT would be accepted here if the refused ANY route, or the free half of the refused pair,
    // had been stored.
    EXPECT_EQ(router.Lookup("PUT", "/a/1").kind, Router::Match::kMethodNotAllowed);
  }
}

TEST(RouterTableTest, ListsRoutesWithGroupsAndBodyLimits) {
  Router router;
  router.Get("/", Named(""));
  // Named returns a reference to the temporary group; auto copies it, so logins stays valid after
  // this statement.
  auto logins = router.Group("/client", {}).Named("client-login");
  logins.Post("/login", Named(""));
  auto client = router.Group("/client", {}).MaxBodyBytes(64 * 1024);
  client.Get("/profile", Named(""));
  // Inherits the limit of 65536 from client but is listed as "/client/upload", its joined prefix.
  client.Group("/upload", {}).Handle({"POST", "PUT"}, "/{name}", Named(""));
  auto sub = std::make_shared<Router>();
  // The group is gone after this line. Its name and limit live on in the route it registered.
  sub->Group("", {}).Named("panel").MaxBodyBytes(1024).Any("/stats", Named(""));
  sub->Get("/", Named(""));
  router.Mount("/panel", sub);
  router.Mount("/static", Named(""));

  std::vector<std::string> got;
  for (const auto& r : router.Routes()) {
    got.push_back(r.method + " " + r.pattern + " [" + r.group + "] " +
                  std::to_string(r.max_body_bytes) + (r.mount ? " mount" : ""));
  }
  // The pair of methods gives two rows. The sub-router's rows follow their mount and come before
  // "/static", and its "/" route is listed as "/panel" without a trailing slash.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "GET / [] 0",
                     "POST /client/login [client-login] 0",
                     "GET /client/profile [/client] 65536",
                     "POST /client/upload/{name} [/client/upload] 65536",
                     "PUT /client/upload/{name} [/client/upload] 65536",
                     "* /panel [] 0 mount",
                     "* /panel/stats [panel] 1024",
                     "GET /panel [] 0",
                     "* /static [] 0 mount",
                 }));

  struct Case {
    std::string method, target;
    size_t limit;
  };
  // Four different reasons lead to 0: a route without a limit, a path the sub-router doesn't know,
  // a mount on a plain handler, and a known path with the wrong method. The first target shows
  // that the query is cut off before the lookup.
  for (const auto& c : std::vector<Case>{{"GET", "/client/profile?x=1", 64 * 1024},
                                         {"POST", "/client/login", 0},
                                         {"PUT", "/client/upload/a%20b", 64 * 1024},
                                         {"POST", "/panel/stats", 1024},
                                         {"POST", "/panel/other", 0},
                                         {"POST", "/static/x", 0},
                                         {"POST", "/nowhere", 0},
                                         {"DELETE", "/client/profile", 0}}) {
    EXPECT_EQ(router.MaxBodyBytes(c.method, c.target), c.limit) << c.method << " " << c.target;
  }
}

TEST(QueryTest, ParsesValuesInOrderAndDecodes) {
  // Packs the odd forms into one query: a repeated name, "+" and "%21" to decode, a name without
  // "=", an empty pair between two "&", an invalid escape and an empty name.
  Request r = MakeRequest("GET", "/x?a=1&b=x+y%21&a=2&flag&&c=%zz&=v");
  auto q = r.Query();
  EXPECT_EQ(q.Values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.QueryParam("a"), "1");
  EXPECT_EQ(r.QueryParam("b"), "x y!");
  // Has is needed to tell a bare name from an absent one, since reading either gives "".
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("flag"), "");
  // An escape that isn't valid hex is kept as it was sent.
  EXPECT_EQ(q.Get("c"), "%zz");
  EXPECT_EQ(q.Get(""), "v");
  EXPECT_EQ(r.QueryParam("missing"), "");
}

}  // namespace
}  // namespace platform::http
