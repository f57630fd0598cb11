// The player's film page served the daemon's way (its HTTP server with compression, the route
// table's rows, the content handlers, the real store on devdb, the media-node client) for wrk:
//
//   api_bench <port> [films (20)] [real|stand-in]  prints "ready <pid>" once GET
//   /panel_pro/api/client/content/<pid>/vods answers, then serves until SIGINT/SIGTERM; the
//   next line lists the three package ids, the one after it the access token to send.
//
// devdb runs as a child process and the fake media node in a forked child, so the CPU time of
// this process (/proc/<pid>/stat) is the daemon's own. The client guard is the daemon's (the
// client-address gate, the access-token check, the one subscriber read from devdb, the device
// check point); "stand-in" puts a fixed subscriber and device into the request instead, which
// leaves the token check and the subscriber read out, for comparison. The subscriber is sized
// like a real one: three devices with logins, fifty entries in each history list.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "bench/support/signals.h"
#include "bench/support/viewer.h"
#include "lib/platform/http/router.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/http_server.h"
#include "src/app/payment/setup.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_node/fake_node.h"

namespace http = platform::http;
using platform::ObjectId;

namespace {

class NoBrand : public interfaces::BrandConfigProvider {
 public:
  platform::Result<brand::Brand> GetBrand() const override { return brand::Brand{}; }
};

// The fake node in its own process: writes its base URL to `out` and serves until killed.
[[noreturn]] void RunNode(int out, std::size_t films) {
  fake_node::Options options;
  options.catalogue.vods = fake_node::MakeFilms(films);
  auto node = fake_node::FakeNode::Start(std::move(options));
  if (!node) _exit(2);
  std::string url = (*node)->base_url() + "\n";
  (void)!write(out, url.data(), url.size());
  close(out);
  for (;;) pause();
}

// The viewer in the three packages, with fifty entries in the channel and film histories (the
// node's films among them, so the page merges saved state).
brivkit_models::DBSubscriberFields Viewer(const std::vector<ObjectId>& packages) {
  brivkit_models::DBSubscriberFields f = benchsupport::ViewerAccount(packages[0]);
  f.servers = packages;
  for (int i = 0; i < 50; ++i) {
    brivkit_models::UserStream s;
    s.id = "film-" + std::to_string(i + 1);
    s.pid = packages[i % packages.size()];
    s.favorite = i % 2 == 0;
    s.recent = 1700000000000 + i;
    s.interruption_time = 5000;
    f.streams.push_back(s);
    f.vods.push_back(s);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18090";
  const std::size_t films = argc > 2 ? std::stoul(argv[2]) : 20;
  const std::string guard = argc > 3 ? argv[3] : "real";
  if (guard != "real" && guard != "stand-in") {
    std::cerr << "usage: api_bench <port> [films] [real|stand-in]\n";
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t node_pid = fork();
  if (node_pid == 0) {
    close(fds[0]);
    RunNode(fds[1], films);
  }
  close(fds[1]);
  std::string node_url;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') node_url.push_back(c);
  if (node_url.empty()) return 1;

  auto devdb = testsupport::DevdbProcess::Start();
  if (!devdb) {
    std::cerr << devdb.error().message() << "\n";
    return 1;
  }
  store::MongoDataBase db;
  if (auto r = db.InitializeMongoDataBase((*devdb)->uri()); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  std::vector<ObjectId> packages;
  std::string pids;
  for (int i = 0; i < 3; ++i) {
    brivkit_models::DBPackageFields f;
    f.name = "package " + std::to_string(i);
    f.host.url = node_url;
    f.visible = true;
    auto p = db.collection().service_collection.Create({}, f);
    if (!p) return 1;
    packages.push_back(p->id);
    pids += p->id.Hex() + " ";
  }
  const auto& subscribers = db.collection().subscriber_collection;
  auto subscriber = subscribers.Create({}, Viewer(packages));
  if (!subscriber) {
    std::cerr << subscriber.error().message() << "\n";
    return 1;
  }
  const brivkit_models::DBDevice device = subscriber->devices[1];
  clientui::ClientAuthManager auth("bench-subscriber-key");
  auto token = auth.NewClientAccessJWT(subscriber->email, device.id.Hex(), 24 * 3600);
  if (!token) return 1;
  clientui::UpdatesManagerClientsWs online;
  clientui::Handler::Deps player_deps;
  player_deps.clientAuth = &auth;
  player_deps.subscriberRepo = &subscribers;
  player_deps.deviceCheckPoint = [&online](const brivkit_models::DBDevice& d) {
    (void)online.SetActiveTimeForOnlineUser(d.id.Hex());
  };
  clientui::Handler player(std::move(player_deps));

  common::BrivaneFactory nodes;
  NoBrand brand;
  clientui::Content::Deps content_deps;
  content_deps.services = {&db.collection().service_collection,
                           &db.collection().subscription_collection,
                           &db.collection().subscriber_collection, &nodes};
  content_deps.brand = &brand;
  clientui::Content content(std::move(content_deps));
  app::RouteDeps deps;
  app::BindRows(content, deps.ops);
  if (guard == "real") {
    deps.guards.client = app::clientUIMiddleware(payment::ServiceCanWorkForClient, player);
  } else {
    deps.guards.client = [&](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
      r.context.Set(interfaces::ClientAndDevice{*subscriber, device});
      next(r, w);
    };
  }
  deps.guards.public_base_url = [](http::Request& r, http::ResponseWriter& w,
                                   const http::Handler& next) { next(r, w); };
  auto router = std::make_shared<http::Router>();
  if (auto r = app::BuildRouteTable(deps, *router); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  auto server = app::NewHttpServer(
      "127.0.0.1:" + port, false,
      [router](http::Request& r, http::ResponseWriter& w) { router->Serve(r, w); },
      [](const http::ConnInfo&, http::ConnState) {}, std::nullopt);
  if (!server) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  if (auto r = (*server)->Start(); !r) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  std::cout << "ready " << getpid() << "\n" << pids << "\n" << *token << std::endl;

  benchsupport::WaitForStopSignal();
  (*server)->Shutdown(std::chrono::milliseconds(1000));
  kill(node_pid, SIGKILL);
  waitpid(node_pid, nullptr, 0);
  return 0;
}
