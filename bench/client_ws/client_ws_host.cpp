// client_ws_host: serves the player apps' client WebSocket route (the real handler, registry
// and session accounting, devdb behind the store) on 127.0.0.1, for bench/http_hello's ws_idle
// to fill with idle connections. Every connection is let in as a new device (the token entry
// is the guard's; here it accepts all), so the registry holds one entry per connection.
//
//   client_ws_host [--port P]     prints "listening P", serves until stdin closes
// Then: ws_idle --port P --count 10000 --hold 20, and read VmRSS and Threads of the host from
// /proc/<pid>/status (run.sh does all of it).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "lib/platform/http/server.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/store/database.h"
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
  platform::http::ServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(port);
  o.max_connections = 20000;
  auto server = platform::http::Server::Create(o, clientui::ServeUpdatesWsClients(deps));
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
