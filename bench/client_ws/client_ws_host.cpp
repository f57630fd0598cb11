// client_ws_host: serves the player apps' client WebSocket endpoint the daemon's way (its HTTP
// server with the compression layer and default options, the route table's open row
// "/panel_pro/api/clients/updates" behind the public-base-URL step, the real handler, registry
// and session accounting, devdb behind the store) on 127.0.0.1, for bench/http_hello's ws_idle
// to fill with idle connections. Every connection is let in as a new device (the token entry
// is the guard's; here it accepts all), so the registry holds one entry per connection; that
// device is in no stored subscriber, so the accounting when the connections close logs that it
// found none.
//
//   client_ws_host [--port P]     prints "listening P", serves until stdin closes
// Then: ws_idle --port P --path /panel_pro/api/clients/updates?token=t --count 10000 --hold 20,
// and read VmRSS and Threads of the host from /proc/<pid>/status (run.sh does all of it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "lib/platform/http/router.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/http_server.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
  auto devdb = testsupport::DevdbProcess::Start();
  if (!devdb) return 1;
  store::MongoDataBase db;
  if (!db.InitializeMongoDataBase((*devdb)->uri())) return 1;
  brivkit_models::DBSubscriberFields f;
  f.email = "viewer@example.com";
  f.sid = "S1";
  auto created = db.collection().subscriber_collection.Create({}, f);
  if (!created) return 1;

  clientui::UpdatesManagerClientsWs registry;
  clientui::ClientWsDeps deps;
  deps.registry = &registry;
  deps.subscribers = &db.collection().subscriber_collection;
  deps.authenticate = [&](platform::http::Request&) -> platform::Result<clientui::ClientIdentity> {
    clientui::ClientIdentity who;
    who.subscriber = *created;
    who.device.id = platform::ObjectId::Generate();
    who.device.name = "bench";
    return who;
  };
  app::RouteDeps routes;
  clientui::ClientWs endpoint(deps);
  app::BindRows(endpoint, routes.ops);
  routes.guards.public_base_url = app::publicBaseURLMiddleware([](std::string) {}, {});
  auto router = std::make_shared<platform::http::Router>();
  if (!app::BuildRouteTable(routes, *router)) return 1;
  auto options = app::DefaultServerOptions();
  options.max_body_bytes_for = router->BodyLimits();
  auto server = app::NewHttpServer(
      "127.0.0.1:" + std::to_string(port), false,
      [router](platform::http::Request& r, platform::http::ResponseWriter& w) {
        router->Serve(r, w);
      },
      [](const platform::http::ConnInfo&, platform::http::ConnState) {}, std::nullopt,
      std::move(options));
  if (!server || !(*server)->Start()) return 1;
  std::printf("listening %d\n", (*server)->port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  registry.CloseAll();
  (*server)->Shutdown(std::chrono::seconds(1));
  (void)db.DeInitializeMongoDataBase();
  return 0;
}
