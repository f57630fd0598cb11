// http_hello: the HTTP layer under load. A route table shaped like the daemon's (220 routes,
// static and parameterised, in groups with two middlewares each, behind compression) answers
// GET /panel_pro/api/client/content/{pid}/vods with a 200-byte JSON body. /panel_pro/api/ws
// upgrades to an idle WebSocket for the many-connections run. See bench/README.md.
//
//   http_hello --port P --threads N [--workers W]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/http/compress.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/ws/ws.h"

namespace http = platform::http;
namespace ws = platform::ws;

namespace {

// Exactly 200 bytes.
std::string HelloBody() {
  std::string body =
      R"({"data":{"pid":"6571f0c2a1b2c3d4e5f60718","vods":[{"id":"v1","name":"Hello"}],"total":1},"ok":true,"pad":")";
  // The literal ends inside the open pad string at 106 characters, so 200 - 106 - 2 = 92 fillers
  // plus the two closing characters make 200. Keep the literal at 198 or fewer: the subtraction is
  // unsigned and would wrap to a huge count.
  body += std::string(200 - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

struct DeviceTag {
  std::string value;
};

// Two cheap middlewares of the kind the real groups carry: a header check and a context value.
http::Middleware RequireNoBanHeader() {
  return [](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    if (r.headers.Has("X-Banned")) {
      // Returning without calling next ends the chain here, so the route handler does not run when
      // the header is present.
      w.WriteHeader(403);
      return;
    }
    next(r, w);
  };
}
http::Middleware TagDevice() {
  return [](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    r.context.Set(DeviceTag{r.headers.Get("X-Device")});
    next(r, w);
  };
}

// Registers each shape under each group, 11 x 20 = 220 GET routes, and returns that count. Only
// /client with /content/{pid}/vods gets hello; the same shape under the other ten groups gets
// other, so a wrong prefix shows up as a {} body.
int BuildRoutes(http::Router& router, const http::Handler& hello, const http::Handler& other) {
  int count = 0;
  const std::vector<std::string> groups = {"/provider", "/subscriberui", "/client", "/internal",
                                           "/api",      "/package",      "/crm",    "/webhooks",
                                           "/track",    "/content",      "/serials"};
  const std::vector<std::string> shapes = {"/profile",
                                           "/logout",
                                           "/settings",
                                           "/limits",
                                           "/content",
                                           "/content/packages",
                                           "/content/{pid}",
                                           "/content/{pid}/lives",
                                           "/content/{pid}/vods",
                                           "/content/{pid}/live/{sid}",
                                           "/content/{pid}/vod/{vid}",
                                           "/content/{pid}/serial/{sid}/seasons",
                                           "/content/{eid}/epg",
                                           "/recent/streams",
                                           "/favorite/vods",
                                           "/subscriber/{sid}/subscriptions",
                                           "/device/{did}/message",
                                           "/playlist/{did}.m3u",
                                           "/segments/{sid}/members/add",
                                           "/server/stats"};
  for (const auto& g : groups) {
    auto group = router.Group("/panel_pro/api" + g, {RequireNoBanHeader(), TagDevice()});
    for (const auto& s : shapes) {
      bool target = g == "/client" && s == "/content/{pid}/vods";
      group.Get(s, target ? hello : other);
      ++count;
    }
  }
  return count;
}

// Guards g_sockets, which the upgrade handler appends to and the close callback erases from.
std::mutex g_mu;
// Shared owners of the open WebSocket connections, so that they outlast the upgrade handler that
// accepted them.
std::vector<std::shared_ptr<ws::Connection>> g_sockets;

}  // namespace

int main(int argc, char** argv) {
  // The worker count starts from the library's default, which stays in force when --workers is
  // left out.
  int port = 8080, threads = 4, workers = http::ServerOptions{}.worker_threads;
  // Flags are read in name and value pairs. A last flag without a value is skipped: with "--port
  // 9000 --threads", argc is 4, i = 3 fails the test and threads stays 4.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port"))
      port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads"))
      threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--workers"))
      workers = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: http_hello --port P --threads N [--workers W]\n");
      return 2;
    }
  }
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit the mask of the thread that creates them, so a stop signal stays pending
  // until sigwait takes it instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const std::string body = HelloBody();
  // Captures body by reference. That holds because body is declared before server and so is
  // destroyed after it.
  http::Handler hello = [&body](http::Request& r, http::ResponseWriter& w) {
    if (r.PathParam("pid").empty()) return w.WriteHeader(400);
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write(body);
  };
  http::Handler other = [](http::Request&, http::ResponseWriter& w) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write("{}");
  };
  http::Router router;
  int routes = BuildRoutes(router, hello, other);
  router.Any("/panel_pro/api/ws", [](http::Request& r, http::ResponseWriter& w) {
    auto c = ws::Accept(r, w);
    if (!c) return;
    (*c)->Start(
        {.on_message = nullptr, .on_close = [](ws::Connection& self, const ws::CloseStatus&) {
           std::lock_guard lock(g_mu);
           // Matches by address, since the callback gets a plain reference while the list holds
           // shared pointers.
           std::erase_if(g_sockets, [&](const auto& p) { return p.get() == &self; });
         }});
    std::lock_guard lock(g_mu);
    g_sockets.push_back(*c);
  });
  // The WebSocket route is added outside BuildRoutes, which brings the printed total to 221.
  ++routes;

  http::ServerOptions o;
  o.address = fmt::format("127.0.0.1:{}", port);
  o.io_threads = threads;
  o.worker_threads = workers;
  o.error_log = [](std::string_view line) {
    // A string_view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", (int)line.size(), line.data());
  };
  // Compression wraps the whole router, so it sits outside the group middlewares.
  auto server = http::Server::Create(o, http::Chain({http::Compress()}, router.AsHandler()));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  if (auto r = (*server)->Start(); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("http_hello: %d routes on 127.0.0.1:%d, %d I/O threads, %d workers\n", routes,
              (*server)->port(), threads, workers);
  // Stdout is fully buffered when it is a pipe or a file, so without the flush a script waiting
  // for this line would not see it while main blocks in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Shutdown(std::chrono::seconds(5));
  return 0;
}
