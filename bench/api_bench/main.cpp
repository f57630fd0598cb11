// The player's film page served the daemon's way (its HTTP server with compression, the route
// table's rows, the content handlers, the real store on devdb, the media-node client) for wrk:
//
//   api_bench <port> [films (20)]  prints "ready <pid>" once GET
//   /panel_pro/api/client/content/<pid>/vods
//                        answers, then serves until SIGINT/SIGTERM; the first line of stdout
//                        after "ready" lists the three package ids.
//
// devdb runs as a child process and the fake media node in a forked child, so the CPU time of
// this process (/proc/<pid>/stat) is the daemon's own. The client guard is a stand-in that
// hands a fixed subscriber and device to the handlers (no token check, no subscriber read).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "lib/platform/http/router.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/http_server.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_node/fake_node.h"

namespace http = platform::http;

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

}  // namespace

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "18090";
  const std::size_t films = argc > 2 ? std::stoul(argv[2]) : 20;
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
  brivkit_models::DBSubscriber subscriber;
  subscriber.id = platform::ObjectId::Generate();
  std::string pids;
  for (int i = 0; i < 3; ++i) {
    brivkit_models::DBPackageFields f;
    f.name = "package " + std::to_string(i);
    f.host.url = node_url;
    f.visible = true;
    auto p = db.collection().service_collection.Create({}, f);
    if (!p) return 1;
    subscriber.servers.push_back(p->id);
    subscriber.vods.push_back({"film-" + std::to_string(i + 1), p->id, true, 5, 6});
    pids += p->id.Hex() + " ";
  }
  brivkit_models::DBDevice device;
  device.id = platform::ObjectId::Generate();

  common::BrivaneFactory nodes;
  NoBrand brand;
  auto content = std::make_shared<clientui::ContentHttp>();
  content->services = {&db.collection().service_collection,
                       &db.collection().subscription_collection,
                       &db.collection().subscriber_collection, &nodes};
  content->brand = &brand;
  app::RouteDeps deps;
  clientui::FillContentOps(deps.ops.client, clientui::MakeContentHandlers(content));
  deps.guards.client = [&](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    r.context.Set(interfaces::ClientAndDevice{subscriber, device});
    next(r, w);
  };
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
  std::cout << "ready " << getpid() << "\n" << pids << std::endl;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->Shutdown(std::chrono::milliseconds(1000));
  kill(node_pid, SIGKILL);
  waitpid(node_pid, nullptr, 0);
  return 0;
}
