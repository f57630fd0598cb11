// The portal's two node-bound reads over loopback HTTP, against devdb and three fake nodes of
// 2,000 channels each (a subscriber with those three free packages and one device):
//
//   M3uDownload        GET protected_playlist/<did>.m3u with Basic credentials: the subscriber
//                      read, the package reads, three node contents (gathered), the playlist
//   BareOttReads       the same three node reads as raw HTTP GETs, gathered the same way,
//                      nothing decoded: the floor of M3uDownload
//   ClientOttReads     the same three reads through the node client (GET and typed decode),
//                      gathered: the part of M3uDownload that is not the portal's own
//   LivesPage          GET /subscriberui/lives?limit=50 with a login token: the guard's read,
//                      every package, three whole channel lists (gathered), one page of 50
//   BareLivesReads     the three whole channel lists as raw HTTP GETs, gathered
//
// Each reports the reply bytes and proc_cpu_ms: the CPU time of the whole process (server
// threads, gather workers, client, fake nodes and all) per iteration, since the work is spread
// over threads that the benchmark's own CPU figure does not see.
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/http/basic_auth.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/common/request.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/portal/handler.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_node/fake_node.h"
#include "tests/support/router_server/router_server.h"

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace json = boost::json;
using platform::ObjectId;

constexpr int kPackages = 3;
constexpr int kChannels = 2'000;

json::array Channels(int package) {
  json::array out;
  out.reserve(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    out.push_back(json::object{
        {"id", fmt::format("live-{}-{}", package, i)},
        {"name", fmt::format("Channel {} of package {}", i, package)},
        {"type", 0},
        {"visible", true},
        {"iarc", 0},
        {"groups", json::array{fmt::format("Group {}", i % 20)}},
        {"tvg_id", fmt::format("ch{}.{}", package, i)},
        {"tvg_name", fmt::format("Channel {}", i)},
        {"tvg_logo", fmt::format("http://cdn.example/logo/{}/{}.png", package, i)},
        {"archive", false},
        {"description", "A channel of the benchmark catalogue."},
        {"output",
         json::array{json::object{
             {"id", 1}, {"uri", fmt::format("http://cdn.example/{}/{}/master.m3u8", package, i)}}}},
        {"created_date", 1700000000000}});
  }
  return out;
}

struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  std::vector<std::unique_ptr<fake_node::FakeNode>> nodes;
  common::BrivaneFactory factory;
  std::unique_ptr<portal::Handler> handler;
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> server;
  std::string base, did, token;
  platform::httpclient::Client client;
};
Fixture* f = nullptr;

bool SetUp() {
  f = new Fixture;
  auto started = testsupport::DevdbProcess::Start();
  if (!started) return false;
  f->devdb = std::move(*started);
  if (!f->db.InitializeMongoDataBase(f->devdb->uri())) return false;
  const auto& c = f->db.collection();
  brivkit_models::DBSubscriberFields s;
  for (int p = 0; p < kPackages; ++p) {
    fake_node::Options o;
    o.catalogue.streams = Channels(p);
    o.catalogue.vods = json::array{};
    auto node = fake_node::FakeNode::Start(std::move(o));
    if (!node) return false;
    brivkit_models::DBPackageFields pack;
    pack.name = fmt::format("Package {}", p);
    pack.host.url = (*node)->base_url();
    pack.visible = true;
    auto made = c.service_collection.Create({}, pack);
    if (!made) return false;
    s.servers.push_back(made->id);
    f->nodes.push_back(std::move(*node));
  }
  brivkit_models::DBDevice device;
  device.id = ObjectId::Generate();
  device.status = brivkit_models::front::DeviceStatus::kActive;
  f->did = device.id.Hex();
  s.email = "ann@example.com";
  s.password = common::GetHashMD5("secret1");
  s.status = brivkit_models::front::StatusSubscriber::kActive;
  s.sid = "S-1";
  s.devices = {device};
  if (!c.subscriber_collection.Create({}, s)) return false;

  portal::Handler::Deps d;
  d.signing_key = "bench-key";
  d.token_lifetime = 3600;
  d.subscribers = &c.subscriber_collection;
  d.packages = &c.service_collection;
  d.subscriptions = &c.subscription_collection;
  d.owners = &c.providers_collection;
  d.nodes = &f->factory;
  // Built directly: the mail, brand and sign-up roles play no part in these reads.
  f->handler = std::make_unique<portal::Handler>(std::move(d));
  app::RouteDeps deps;
  app::BindRows(*f->handler, deps.ops);
  const http::Middleware pass = [](http::Request& r, http::ResponseWriter& w,
                                   const http::Handler& next) { next(r, w); };
  deps.guards.public_base_url = pass;
  deps.guards.limiter = pass;
  deps.guards.credential_limiter = pass;
  deps.guards.portal = app::subscriberUIMiddleware(*f->handler);
  f->router = std::make_shared<http::Router>();
  if (!app::BuildRouteTable(deps, *f->router)) return false;
  auto served = testsupport::ServeRouter(f->router);
  if (!served) return false;
  f->server = std::move(*served);
  f->base = fmt::format("http://127.0.0.1:{}/panel_pro/api", f->server->port());
  auto token = f->handler->GetAuth().NewSubscriberJWT("ann@example.com");
  if (!token) return false;
  f->token = *token;
  return true;
}

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

template <class Body>
void Run(benchmark::State& state, Body body) {
  std::size_t bytes = 0;
  const double cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    const std::size_t got = body();
    if (got == 0) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = got;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["proc_cpu_ms"] = (ProcessCpuMs() - cpu0) / static_cast<double>(state.iterations());
}

std::size_t Get(const std::string& url, const std::string& authorization = "") {
  platform::httpclient::Request r;
  r.url = url;
  if (!authorization.empty()) r.headers.Set("Authorization", authorization);
  r.total_timeout = 60s;
  auto reply = f->client.Do(r);
  return reply && reply->status == 200 ? reply->body.size() : 0;
}

// The three node reads, raw, at most 8 at a time as the handlers gather them.
std::size_t GatherRaw(const std::string& path) {
  std::vector<std::size_t> sizes(f->nodes.size());
  clientui::Gather(f->nodes.size(),
                   [&](std::size_t i) { sizes[i] = Get(f->nodes[i]->base_url() + path); });
  std::size_t total = 0;
  for (std::size_t s : sizes) {
    if (s == 0) return 0;
    total += s;
  }
  return total;
}

void M3uDownload(benchmark::State& state) {
  const std::string url = f->base + "/subscriberui/protected_playlist/" + f->did + ".m3u";
  const std::string auth = http::BasicAuthHeader("ann@example.com", "secret1");
  Run(state, [&] { return Get(url, auth); });
}
void BareOttReads(benchmark::State& state) {
  Run(state, [] { return GatherRaw("/server/db/ott?visible=true"); });
}
// The three node reads through the node client (GET and decode), gathered: what M3uDownload
// costs before the portal's own work.
void ClientOttReads(benchmark::State& state) {
  Run(state, [] {
    std::vector<std::size_t> counts(f->nodes.size());
    clientui::Gather(f->nodes.size(), [&](std::size_t i) {
      auto content = f->factory
                         .NewBrivaneNodeWithDevice(f->nodes[i]->base_url(), std::nullopt,
                                                   std::nullopt, false, std::nullopt, std::nullopt)
                         ->GetOttContent(true);
      counts[i] = content ? content->streams.size() : 0;
    });
    std::size_t total = 0;
    for (std::size_t n : counts) {
      if (n == 0) return std::size_t{0};
      total += n;
    }
    return total;
  });
}
void LivesPage(benchmark::State& state) {
  const std::string url = f->base + "/subscriberui/lives?offset=0&limit=50";
  Run(state, [&] { return Get(url, "Bearer " + f->token); });
}
void BareLivesReads(benchmark::State& state) {
  Run(state, [] { return GatherRaw("/server/db/lives?offset=0&limit=-1&visible=true"); });
}

BENCHMARK(M3uDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareOttReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ClientOttReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LivesPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareLivesReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  f->server->Shutdown(1s);
  return 0;
}
