// POST ".../live/{sid}/favorite" through the route table (router, adapter, body decoding, the
// one conditional update) against devdb, beside the bare store call it makes. The difference
// between the pair is the handler's share. Each iteration's latency is kept, and the p99 is
// reported as a counter (microseconds).
//
// The subscriber is realistic in size: 50 entries in each list, the one asked for in the
// middle of `streams`.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/handler/clientui/item_state_routes.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"

namespace {

namespace http = platform::http;
using platform::ObjectId;

struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  interfaces::ClientAndDevice client;
  ObjectId package;
  http::Router router;
};
Fixture* fixture = nullptr;

void SetUp() {
  fixture = new Fixture;
  auto started = testsupport::DevdbProcess::Start();
  if (!started) std::abort();
  fixture->devdb = std::move(*started);
  if (!fixture->db.InitializeMongoDataBase(fixture->devdb->uri())) std::abort();
  fixture->package = ObjectId::Generate();
  brivkit_models::DBSubscriberFields f;
  f.email = "viewer@example.com";
  f.sid = "S1";
  for (int i = 0; i < 50; ++i) {
    f.streams.push_back({"ch-" + std::to_string(i), fixture->package, i % 3 == 0, 1000 + i, 0});
    f.vods.push_back({"film-" + std::to_string(i), fixture->package, false, 0, 60000});
    f.episodes.push_back({"ep-" + std::to_string(i), fixture->package, false, 0, 0});
    f.serials.push_back({"ser-" + std::to_string(i), fixture->package, false, 0});
  }
  brivkit_models::DBDevice d;
  d.id = ObjectId::Generate();
  f.devices = {d};
  const auto& repo = fixture->db.collection().subscriber_collection;
  auto created = repo.Create({}, f);
  if (!created) std::abort();
  fixture->client.subscriber = *repo.FindByID({}, created->id);
  fixture->client.device = d;
  app::RouteDeps deps;
  clientui::ItemStateServices s;
  s.subscribers = &repo;
  static std::unique_ptr<clientui::ItemState> handler;  // lives as long as the router
  handler = std::make_unique<clientui::ItemState>(s);
  app::BindRows(*handler, deps.ops);
  deps.guards.client = [](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    r.context.Set(fixture->client);
    next(r, w);
  };
  deps.guards.public_base_url = [](http::Request& r, http::ResponseWriter& w,
                                   const http::Handler& next) { next(r, w); };
  if (!app::BuildRouteTable(deps, fixture->router)) std::abort();
}

void ReportP99(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // Each thread reports its own p99; the counter is their mean, not their sum.
  state.counters["p99_us"] =
      benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

void BM_PostFavorite(benchmark::State& state) {
  const std::string target =
      "/panel_pro/api/client/content/" + fixture->package.Hex() + "/live/ch-25/favorite";
  std::vector<double> us;
  bool v = false;
  for (auto _ : state) {
    auto r = http::MakeRequest("POST", target);
    r.body = v ? R"({"favorite":true})" : R"({"favorite":false})";
    v = !v;
    http::RecordingWriter w;
    auto t0 = std::chrono::steady_clock::now();
    fixture->router.Serve(r, w);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (w.Status() != 200) state.SkipWithError("not 200");
  }
  ReportP99(state, us);
}
BENCHMARK(BM_PostFavorite)->Threads(1)->Threads(4)->UseRealTime();

void BM_StoreSetFavoriteStream(benchmark::State& state) {
  const auto& repo = fixture->db.collection().subscriber_collection;
  std::vector<double> us;
  bool v = false;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto done =
        repo.SetFavoriteStream({}, fixture->client.subscriber.id, "ch-25", fixture->package, v);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    v = !v;
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  ReportP99(state, us);
}
BENCHMARK(BM_StoreSetFavoriteStream)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  SetUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
