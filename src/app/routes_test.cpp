/*
 * Exercises the route table end to end without a server: it fills every operation with a stub that
 * reports its name, path parameters and guards, builds a router from the table and compares the
 * recorded answers. The shared fixture owns the dependencies, the router and a counter of base-URL
 * steps; a test adjusts the dependencies first, then builds, then serves requests. The early tests
 * walk the table itself, so a new row is covered as soon as it is added, while the later ones pin
 * chosen paths, missing operations, a missing guard and the route listing. The last test swaps in
 * real limiter, API-key and client guards.
 */
#include "src/app/routes.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "lib/platform/http_message/testing.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/guards.h"

namespace app {
namespace {

namespace http = platform::http;

// Every operation answers "name|k=v,...|guards that ran"; every guard notes itself in the
// request and passes, or refuses with 499 and its name.
struct Table {
  // The two switches are independent: `refuse` makes every stub guard answer instead of passing
  // on, and `every_row` false leaves all operations empty so that a test can fill in just the ones
  // it wants registered.
  explicit Table(bool refuse = false, bool every_row = true) {
    if (every_row) {
      for (const Route& row : RouteTable()) {
        // A row exposes its operation only as a const reference. Casting that away is legal here
        // because deps.ops is a member of a non-const Table. Going through row.op also means the
        // stub lands in the very field the table will read; if two rows share a field, the later
        // row's name stays in it.
        auto& field = const_cast<http::Handler&>(row.op(deps.ops));
        field = [name = std::string(row.operation)](http::Request& r, http::ResponseWriter& w) {
          std::string out = name + "|";
          // Parameters appear in the iteration order of path_params, not in path order: for
          // "/track/click/t1/3" the expected text has linkIndex before trackingId.
          for (const auto& [k, v] : r.path_params) out += k + "=" + v + ",";
          out += "|";
          for (const auto& g : r.headers.Values("X-Guard")) out += g + ",";
          (void)w.Write(out);
        };
      }
    }
    auto guard = [refuse](std::string name) -> http::Middleware {
      return [refuse, name](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
        // A refusing guard returns without calling next, so no later guard and no operation runs,
        // and the body names the first guard the request met.
        if (refuse) {
          w.WriteHeader(499);
          (void)w.Write("refused by " + name);
          return;
        }
        // The note is added before next is called, so the operation sees it, and several guards
        // are listed in the order they ran: "api_key,sso," for a partner row.
        r.headers.Add("X-Guard", name);
        next(r, w);
      };
    };
    // The lambda captures the Table's address, so a Table must not be copied or moved once
    // constructed. This step counts itself instead of adding an X-Guard note, which is why the
    // expected guard lists never mention it.
    deps.guards.public_base_url = [this](http::Request& r, http::ResponseWriter& w,
                                         const http::Handler& next) {
      ++base_url_steps;
      next(r, w);
    };
    deps.guards.limiter = guard("limiter");
    deps.guards.credential_limiter = guard("credential_limiter");
    deps.guards.provider = guard("provider");
    deps.guards.portal = guard("portal");
    deps.guards.client = guard("client");
    deps.guards.api_key = guard("api_key");
    deps.guards.sso = guard("sso");
  }
  // Reads deps at the time of the call, so changes to operations or guards have to be made before
  // it.
  platform::Result<void> Build() { return BuildRouteTable(deps, router); }
  // Each call makes its own request and writer, so guard notes from one request cannot show up in
  // the next; only the router and base_url_steps carry over.
  http::RecordingWriter Serve(const std::string& method, const std::string& target) {
    auto r = http::MakeRequest(method, target);
    http::RecordingWriter w;
    router.Serve(r, w);
    return w;
  }

  RouteDeps deps;
  http::Router router;
  int base_url_steps = 0;
};

// The expected notes per chain, written out here instead of being derived from the table's guards,
// so that a guard wired to the wrong chain shows up as a difference. The trailing comma matches
// the way the stub operation joins its notes.
std::string GuardsOf(Chain chain) {
  switch (chain) {
    case Chain::kOpen:
      return "";
    case Chain::kLimited:
      return "limiter,";
    case Chain::kCredential:
      return "credential_limiter,";
    case Chain::kPanel:
      return "provider,";
    case Chain::kPortal:
      return "portal,";
    case Chain::kPlayer:
      return "client,";
    case Chain::kStatistics:
      return "api_key,";
    case Chain::kPartner:
      return "api_key,sso,";
  }
  // Reached only for a value outside the enumerators; "?" equals no list the stubs can produce, so
  // such a row would fail its test.
  return "?";
}

// A concrete path for a pattern: each parameter becomes "v" ("{did}.m3u" -> "v.m3u").
std::string Concrete(std::string_view pattern) {
  // Only the braces and the letters between them are replaced, so a fixed suffix stays. A
  // parameter name containing a digit or an underscore would not match and would be left as
  // written.
  return std::regex_replace(std::string(pattern), std::regex(R"(\{[A-Za-z]+\})"), "v");
}

TEST(RouteTable, HoldsEveryRouteOnce) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Route& row : RouteTable()) {
    // The key is method plus path, so one path may appear under several methods, but the same pair
    // twice fails.
    EXPECT_TRUE(seen.emplace(row.method, row.path).second) << row.method << " " << row.path;
  }
  // The exact count makes an added or dropped row a deliberate change: whoever edits the table has
  // to update this number too.
  EXPECT_EQ(RouteTable().size(), 222u);
  Table t;
  ASSERT_TRUE(t.Build()) << t.Build().error().message();
}

// Each row reaches its own operation through exactly the guards of its chain.
TEST(RouteTable, EveryRowRunsItsChain) {
  Table t;
  ASSERT_TRUE(t.Build());
  for (const Route& row : RouteTable()) {
    // A row for every method is tried with GET only; the edge cases below send DELETE and PATCH to
    // such rows.
    const std::string method = row.method == "*" ? "GET" : std::string(row.method);
    const std::string target = "/panel_pro/api" + Concrete(row.path);
    auto w = t.Serve(method, target);
    ASSERT_EQ(w.Status(), 200) << method << " " << target;
    const std::string want_prefix = std::string(row.operation) + "|";
    EXPECT_TRUE(w.body.starts_with(want_prefix)) << target << " -> " << w.body;
    // The leading "|" makes this an exact check of the guard list. For an open row the body must
    // end in "|", and any guard that ran would have left a "," at the end; for a player row
    // "|client," leaves no room for a second guard before it.
    EXPECT_TRUE(w.body.ends_with("|" + GuardsOf(row.chain))) << target << " -> " << w.body;
  }
  // One request was sent per row, so equality means the step ran exactly once for each, neither
  // skipped for open rows nor repeated inside a guarded sub-router.
  EXPECT_EQ(t.base_url_steps, static_cast<int>(RouteTable().size()));
}

// Refusing guards: no guarded row reaches its operation; open rows are untouched.
TEST(RouteTable, GuardRefusalStopsEveryGuardedRow) {
  Table t(/*refuse=*/true);
  ASSERT_TRUE(t.Build());
  for (const Route& row : RouteTable()) {
    const std::string method = row.method == "*" ? "GET" : std::string(row.method);
    auto w = t.Serve(method, "/panel_pro/api" + Concrete(row.path));
    if (row.chain == Chain::kOpen) {
      EXPECT_EQ(w.Status(), 200) << row.path;
    } else {
      EXPECT_EQ(w.Status(), 499) << row.path;
      std::string first = GuardsOf(row.chain);
      // Keeps the name before the first comma: "api_key,sso," becomes "api_key", since with all
      // guards refusing the SSO guard is never reached.
      first = first.substr(0, first.find(','));
      EXPECT_EQ(w.body, "refused by " + first) << row.path;
    }
  }
  // The step before the guards runs for refused requests too.
  EXPECT_EQ(t.base_url_steps, static_cast<int>(RouteTable().size()));
}

TEST(RouteTable, MatchingEdgeCases) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The rows come in groups: the root with and without its slash, fixed segments against
  // parameters, open routes under a guarded prefix, the parameter suffix ".m3u", and paths that
  // differ only in a trailing slash.
  const Case cases[] = {
      {"GET", "/panel_pro/api/", 200, "Index||"},
      {"GET", "/panel_pro/api", 404, "404 page not found"},
      {"GET", "/panel_pro/api/client/content/packages", 200, "GetPackages||client,"},
      {"GET", "/panel_pro/api/client/content/abc", 200, "GetContentPid|pid=abc,|client,"},
      {"GET", "/panel_pro/api/client/content/abc/epg", 200, "GetStreamEPG|eid=abc,|client,"},
      {"GET", "/panel_pro/api/client/content/abc/lives", 200,
       "PaginateLiveStreamList|pid=abc,|client,"},
      {"POST", "/panel_pro/api/client/login", 200, "Login||credential_limiter,"},
      {"POST", "/panel_pro/api/client/refresh_token", 200, "RefreshToken||"},
      {"GET", "/panel_pro/api/client/auth/devices", 200, "DevicesAuth||"},
      {"POST", "/panel_pro/api/client/signup", 200, "Signup||limiter,"},
      {"GET", "/panel_pro/api/client/nothing", 404, "404 page not found"},
      {"GET", "/panel_pro/api/client", 404, "404 page not found"},
      {"GET", "/panel_pro/api/subscriberui/playlist/abc.m3u", 200,
       "GetPlaylistUnsafe|did=abc,|credential_limiter,"},
      {"GET", "/panel_pro/api/subscriber/find", 200, "Find||limiter,"},
      {"DELETE", "/panel_pro/api/subscriberui/playlist/abc", 200,
       "RemovePlaylist|pid=abc,|portal,"},
      {"GET", "/panel_pro/api/subscriberui/playlist/abc/urls", 200,
       "GetPlaylistURLs|did=abc,|portal,"},
      {"GET", "/panel_pro/api/provider/profile", 200, "Profile||provider,"},
      {"POST", "/panel_pro/api/provider/login", 200, "Login||limiter,"},
      {"GET", "/panel_pro/api/api/server/stats", 200, "GetStats||api_key,"},
      {"GET", "/panel_pro/api/internal/content/e1/epg", 200,
       "GetStreamEPGForSSO|eid=e1,|api_key,sso,"},
      {"POST", "/panel_pro/api/crm/events/service/pause", 200, "DeleteService||"},
      {"POST", "/panel_pro/api/crm/events/service/delete", 200, "DeleteService||"},
      {"DELETE", "/panel_pro/api/clients/updates", 200, "ServeUpdatesWsClients||"},
      {"PATCH", "/panel_pro/api/server/updates", 200, "ServeUpdatesWsPanel||"},
      {"GET", "/panel_pro/api/track/click/t1/3", 200,
       "HandleTrackClick|linkIndex=3,trackingId=t1,|"},
      {"GET", "/panel_pro/api/lives/", 404, "404 page not found"},
      // Known path, other method: 405 with an empty body.
      {"POST", "/panel_pro/api/lives", 405, ""},
  };
  Table t;
  ASSERT_TRUE(t.Build());
  for (const auto& c : cases) {
    auto w = t.Serve(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
  auto w = t.Serve("DELETE", "/panel_pro/api/crm/subscriber/devices");
  EXPECT_EQ(w.Status(), 405);
  // A 405 has to name the methods that would work; this path is registered for GET alone.
  EXPECT_EQ(w.headers.Values("Allow"), std::vector<std::string>{"GET"});
}

// A family whose handler is not built has no routes: the router's own 404 and 405 answer,
// and no guarded prefix is mounted that could answer for it.
TEST(RouteTable, UnbuiltRowsAreNotRegistered) {
  // Guards refuse here on purpose: any sub-router that was mounted would answer "refused by ...",
  // so a plain 404 body proves that its prefix was not mounted.
  Table t(/*refuse=*/true, /*every_row=*/false);
  t.deps.ops.client.GetSubscriber = [](http::Request&, http::ResponseWriter& w) {
    (void)w.Write("profile");
  };
  t.deps.ops.server.crmProvisioningEntitlements = [](http::Request&, http::ResponseWriter& w) {
    (void)w.Write("ack");
  };
  ASSERT_TRUE(t.Build());
  EXPECT_EQ(t.Serve("GET", "/panel_pro/api/").Status(), 404);
  EXPECT_EQ(t.Serve("GET", "/panel_pro/api/provider/profile").body, "404 page not found");
  EXPECT_EQ(t.Serve("GET", "/panel_pro/api/api/server/stats").body, "404 page not found");
  EXPECT_EQ(t.Serve("POST", "/panel_pro/api/provisioning/entitlements").body, "ack");
  EXPECT_EQ(t.Serve("GET", "/panel_pro/api/provisioning/entitlements").Status(), 405);
  // The one client row brings its guarded group, guard first.
  EXPECT_EQ(t.Serve("GET", "/panel_pro/api/client/profile").body, "refused by client");
  EXPECT_EQ(t.Serve("GET", "/panel_pro/api/client/nothing").body, "refused by client");
  // An unregistered open route under the prefix falls to the guarded mount.
  EXPECT_EQ(t.Serve("POST", "/panel_pro/api/client/login").body, "refused by client");

  std::vector<http::RouteInfo> listed = t.router.Routes();
  int routes = 0;
  // Mounts are listed next to routes, so they are left out of the count; what remains is the two
  // operations set above.
  for (const auto& r : listed) routes += r.mount ? 0 : 1;
  EXPECT_EQ(routes, 2);
}

TEST(RouteTable, RowWithoutItsGuardFailsTheBuild) {
  Table t;
  // The partner chain needs two guards. With the API-key guard still set, this shows that one
  // missing guard is enough to fail the build rather than leave a shorter chain.
  t.deps.guards.sso = nullptr;
  auto r = t.Build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "route table: POST /internal/subscriber/signup has no partner guard");
}

// The route listing states what each route trusts: every /client/ route but the sign-ins and
// the token renewal sits in the guarded sub-router.
TEST(RouteTable, ListingGroupsTheClientRoutes) {
  Table t;
  ASSERT_TRUE(t.Build());
  const std::set<std::string> outside = {
      "/panel_pro/api/client/login",         "/panel_pro/api/client/devices",
      "/panel_pro/api/client/devices/add",   "/panel_pro/api/client/refresh_token",
      "/panel_pro/api/client/auth",          "/panel_pro/api/client/auth/code",
      "/panel_pro/api/client/auth/telegram", "/panel_pro/api/client/auth/instagram",
      "/panel_pro/api/client/auth/devices",  "/panel_pro/api/client/auth/devices/add",
      "/panel_pro/api/client/device/login",  "/panel_pro/api/client/signup",
      "/panel_pro/api/client/confirm_email", "/panel_pro/api/client/verify_status"};
  int guarded = 0;
  for (const auto& r : t.router.Routes()) {
    // The trailing slash in the prefix matters: it keeps "/panel_pro/api/clients/updates" out of
    // this check.
    if (r.mount || !r.pattern.starts_with("/panel_pro/api/client/")) continue;
    if (outside.contains(r.pattern)) {
      EXPECT_NE(r.group, "player") << r.pattern;
    } else {
      // A new client route that is neither in the player group nor named in the set above fails
      // here, so opening one has to be done knowingly.
      EXPECT_EQ(r.group, "player") << r.pattern;
      ++guarded;
    }
  }
  EXPECT_EQ(guarded, 63);
}

// The real guards in the table: one sign-in bucket per address across the three groups (the
// player's successful logins spending none of it), the token renewal unthrottled, the client
// guard answering for unknown paths under its prefix.
std::string ErrorBody(std::int64_t code, const std::string& message) {
  // The message is inserted without JSON escaping, so it must not contain quotes or backslashes.
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}}";
}

// Accepts exactly one header value and returns an empty client and device for it, enough for the
// guard to let the request through to the stub operation.
struct TokenCheck : interfaces::ClientAuthenticator {
  platform::Result<interfaces::ClientAndDevice> authenticateClient(
      const http::Request& r) const override {
    if (r.headers.Get("Authorization") != "Bearer good") {
      return platform::Fail(
          common::Answer(401, common::MakeErrorJsonAuth("missing authorization header")));
    }
    return interfaces::ClientAndDevice{};
  }
  void DeviceCheckPoint(const brivkit_models::DBDevice&) const override {}
};

TEST(RouteTable, RealGuards) {
  // The clock stands still, so no tokens come back during the test and the number of spent
  // requests decides the outcome, not the speed of the machine. Limiter and token check are
  // declared before the table, so they outlive the guards that use them.
  IpRateLimiter limiter(
      IpRateLimiter::kBurst, IpRateLimiter::kRate,
      [] { return IpRateLimiter::Clock::time_point{} + std::chrono::hours(1); },
      IpRateLimiter::kMaxEntries, /*start_cleaner=*/false);
  TokenCheck check;
  Table t;
  // Both middlewares get the same limiter, which is what lets the test see one bucket shared
  // between the two chains. The provider, portal and SSO guards remain passing stubs.
  t.deps.guards.limiter = rateLimitMiddleware(limiter);
  t.deps.guards.credential_limiter = credentialRateLimitMiddleware(limiter);
  t.deps.guards.api_key = apiKeyMiddleware("key");
  t.deps.guards.client = clientUIMiddleware(
      [](const http::Request&) { return platform::Result<std::string>("203.0.113.1"); }, check);
  ASSERT_TRUE(t.Build());
  auto send = [&](std::string method, std::string path, std::string auth = "") {
    auto r = http::MakeRequest(std::move(method), "/panel_pro/api" + path);
    r.remote_addr = "203.0.113.1:40000";
    if (!auth.empty()) r.headers.Set("Authorization", auth);
    http::RecordingWriter w;
    t.router.Serve(r, w);
    return w;
  };
  // The player's logins that succeed spend nothing; the other sign-ins spend one each.
  for (int i = 0; i < 12; ++i) {
    // These are 24 requests from one address. If each spent one of the ten tokens, the first login
    // of the sixth round (i = 5) would already be refused.
    ASSERT_EQ(send("POST", "/client/login").Status(), 200) << i;
    ASSERT_EQ(send("GET", "/client/devices").Status(), 200) << i;
  }
  const char* sign_ins[] = {"/provider/login", "/subscriberui/login", "/client/signup"};
  // Ten requests spread over three groups: four to the provider login and three to each of the
  // others. No single group sends ten, so the refusal below can only come from a common bucket.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(send("POST", sign_ins[i % 3]).Status(), 200) << i;
  }
  // The bucket is shared: an empty one refuses the player's logins before they run.
  auto refused = send("POST", "/client/login");
  EXPECT_EQ(refused.Status(), 429);
  EXPECT_EQ(refused.body, ErrorBody(-5003, "forbidden action (too many requests)"));
  EXPECT_EQ(send("POST", "/client/auth/telegram").Status(), 429);
  // The renewal is an open row, so it still answers from the address whose bucket is empty.
  EXPECT_EQ(send("POST", "/client/refresh_token").Status(), 200);

  auto no_token = send("GET", "/client/nothing");
  EXPECT_EQ(no_token.Status(), 401);
  EXPECT_EQ(no_token.body,
            ErrorBody(-5004, "authentificate failed (missing authorization header)"));
  // With the right token the same unknown path gets past the guard and then meets the router's
  // 404, which shows that the guard answers before the route is looked up.
  EXPECT_EQ(send("GET", "/client/nothing", "Bearer good").body, "404 page not found");
  // The guard list is empty because the real client guard leaves no X-Guard note.
  EXPECT_EQ(send("GET", "/client/profile", "Bearer good").body, "GetSubscriber||");

  auto no_key = send("GET", "/api/server/stats");
  EXPECT_EQ(no_key.Status(), 401);
  EXPECT_EQ(no_key.body, ErrorBody(-5004, "authentificate failed (API-KEY required)"));
  // Without a key the partner routes never reach the SSO guard.
  EXPECT_EQ(send("GET", "/internal/subscriber/content").Status(), 401);
}

}  // namespace
}  // namespace app
