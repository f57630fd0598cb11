// POST ".../live/{sid}/favorite" served the daemon's way, for wrk: the daemon's HTTP server
// (compression layer, server options with the route table's body limits), the route table, the
// client guard the daemon mounts (clientUIMiddleware over clientui::Handler: the access-token
// check, the one subscriber read, the device check point on a live WebSocket registry), the
// item-state handlers and the store on a devdb child process.
//
//   favorite_daemon <port> [items (50)]   prints "ready <pid>" once listening, then one line
//                                         "<package id> <access token>"; serves until
//                                         SIGINT/SIGTERM
//
// The subscriber holds `items` channels "ch-0".. of the package in `streams` (and full film,
// episode and serial lists, three devices with logins), so a request for one of them is the
// common path: the guard's read, then one conditional update. The address gate is a stand-in
// that lets every address in (the brand's whitelist needs a brand configuration and a location
// lookup); devdb runs in its own process, so this process's CPU time is the daemon's own.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "bench/support/open_gate.h"
#include "bench/support/signals.h"
#include "bench/support/viewer.h"
#include "lib/platform/http/router.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/item_state_routes.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/http_server.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"

namespace http = platform::http;
using platform::ObjectId;

namespace {

brivkit_models::DBSubscriberFields Viewer(const ObjectId& package, int items) {
  brivkit_models::DBSubscriberFields f = benchsupport::ViewerAccount(package);
  for (int i = 0; i < items; ++i)
    f.streams.push_back({"ch-" + std::to_string(i), package, false, 1700000000000 + i, 0});
  for (int i = 0; i < 50; ++i) {
    f.vods.push_back({"film-" + std::to_string(i), package, false, 0, 60000});
    f.episodes.push_back({"ep-" + std::to_string(i), package, false, 0, 0});
    f.serials.push_back({"ser-" + std::to_string(i), package, false, 0});
  }
  return f;
}

int Exit(const platform::Error& e) {
  std::cerr << e.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18091";
  const int items = argc > 2 ? std::stoi(argv[2]) : 50;
  if (items < 1 || items > store::kHistoryListCap) {
    std::cerr << "items: 1.." << store::kHistoryListCap << "\n";
    return 1;
  }
  auto devdb = testsupport::DevdbProcess::Start();
  if (!devdb) return Exit(devdb.error());
  store::MongoDataBase db;
  if (auto r = db.InitializeMongoDataBase((*devdb)->uri()); !r) return Exit(r.error());
  const auto& subscribers = db.collection().subscriber_collection;
  const ObjectId package = ObjectId::Generate();
  auto viewer = subscribers.Create({}, Viewer(package, items));
  if (!viewer) return Exit(viewer.error());

  clientui::ClientAuthManager auth{"bench-subscriber-key"};
  benchsupport::OpenGate gate;
  clientui::UpdatesManagerClientsWs ws;
  clientui::Handler::Deps guard_deps;
  guard_deps.clientAuth = &auth;
  guard_deps.brandService = &gate;
  guard_deps.subscriberRepo = &subscribers;
  guard_deps.deviceCheckPoint = [&ws](const brivkit_models::DBDevice& d) {
    (void)ws.SetActiveTimeForOnlineUser(d.id.Hex());
  };
  clientui::Handler guard(std::move(guard_deps));
  auto token = auth.NewClientAccessJWT(viewer->email, viewer->devices[1].id.Hex(), 24 * 3600);
  if (!token) return Exit(token.error());

  app::RouteDeps deps;
  clientui::ItemStateServices state;
  state.subscribers = &subscribers;
  state.clear_watching_now = [&ws](std::string_view device) -> platform::Result<void> {
    auto cleared = ws.SetWatchingNowForOnlineUser(device, std::nullopt);
    if (!cleared) return platform::Fail(cleared.error());
    return {};
  };
  clientui::ItemState item_state(std::move(state));
  app::BindRows(item_state, deps.ops);
  deps.guards.client = app::clientUIMiddleware(
      [&gate](const http::Request& r) { return gate.ServiceCanWorkForClient(r); }, guard);
  deps.guards.public_base_url = app::publicBaseURLMiddleware([](std::string) {}, {});
  auto router = std::make_shared<http::Router>();
  if (auto r = app::BuildRouteTable(deps, *router); !r) return Exit(r.error());
  auto options = app::DefaultServerOptions();
  options.max_body_bytes_for = router->BodyLimits();
  auto server = app::NewHttpServer(
      "127.0.0.1:" + port, false,
      [router](http::Request& r, http::ResponseWriter& w) { router->Serve(r, w); },
      [](const http::ConnInfo&, http::ConnState) {}, std::nullopt, std::move(options));
  if (!server) return Exit(server.error());
  if (auto r = (*server)->Start(); !r) return Exit(r.error());
  std::cout << "ready " << getpid() << "\n" << package.Hex() << " " << *token << std::endl;

  benchsupport::WaitForStopSignal();
  (*server)->Shutdown(std::chrono::milliseconds(1000));
  return 0;
}
