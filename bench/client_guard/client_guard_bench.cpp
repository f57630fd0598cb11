// The client guard of every player request: the gate, the access-token check, the one
// subscriber read (FindByEmail against devdb, decoded into DBSubscriber) and the device check
// point, through the guard middleware into an empty handler; beside it the read alone, so the
// guard's own share is the difference. The subscriber is realistic in size: three devices with
// logins and full history lists.
//
// CPU time is this process's (the token, the decode, the driver); devdb's share runs in
// its own process and shows only in the real time.
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/open_gate.h"
#include "bench/support/viewer.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/store/database.h"
#include "tests/support/devdb/devdb_process.h"

namespace {

namespace http = platform::http;
using platform::ObjectId;

struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  clientui::ClientAuthManager auth{"bench-subscriber-key"};
  benchsupport::OpenGate gate;
  std::unique_ptr<clientui::Handler> handler;
  http::Middleware guard;
  http::Request request;
  std::string email = "viewer@example.com";
};

Fixture* fixture = nullptr;

brivkit_models::DBSubscriberFields RealisticSubscriber(std::vector<ObjectId>& devices) {
  const ObjectId package = ObjectId::Generate();
  brivkit_models::DBSubscriberFields f = benchsupport::ViewerAccount(package);
  for (const auto& device : f.devices) devices.push_back(device.id);
  for (int i = 0; i < 50; ++i) {
    brivkit_models::UserStream s;
    s.id = "item-" + std::to_string(i);
    s.pid = package;
    s.recent = 1700000000000 + i;
    f.streams.push_back(s);
    f.vods.push_back(s);
  }
  return f;
}

bool SetUp() {
  fixture = new Fixture;
  auto started = testsupport::DevdbProcess::Start();
  if (!started) {
    std::fprintf(stderr, "devdb: %s\n", started.error().message().c_str());
    return false;
  }
  fixture->devdb = std::move(*started);
  if (auto r = fixture->db.InitializeMongoDataBase(fixture->devdb->uri()); !r) {
    std::fprintf(stderr, "open: %s\n", r.error().message().c_str());
    return false;
  }
  const auto& repo = fixture->db.collection().subscriber_collection;
  std::vector<ObjectId> devices;
  if (auto r = repo.Create({}, RealisticSubscriber(devices)); !r) {
    std::fprintf(stderr, "create: %s\n", r.error().message().c_str());
    return false;
  }
  clientui::Handler::Deps h;
  h.clientAuth = &fixture->auth;
  h.brandService = &fixture->gate;
  h.subscriberRepo = &repo;
  fixture->handler = std::make_unique<clientui::Handler>(std::move(h));
  fixture->guard = fixture->handler->Middleware();
  fixture->request = http::MakeRequest("GET", "/panel_pro/api/client/profile");
  fixture->request.headers.Set(
      "Authorization",
      "Bearer " + *fixture->auth.NewClientAccessJWT(fixture->email, devices[1].Hex(), 3600));
  return true;
}

void BM_Guard(benchmark::State& state) {
  http::Handler next = [](http::Request& r, http::ResponseWriter&) {
    benchmark::DoNotOptimize(clientui::getClientFromContext(r));
  };
  for (auto _ : state) {
    http::Request r = fixture->request;
    http::RecordingWriter w;
    fixture->guard(r, w, next);
    if (w.Status() != 0) state.SkipWithError("guard refused");
  }
}
BENCHMARK(BM_Guard)->UseRealTime();

void BM_SubscriberReadAlone(benchmark::State& state) {
  const auto& repo = fixture->db.collection().subscriber_collection;
  for (auto _ : state) {
    auto s = repo.FindByEmail({}, fixture->email);
    if (!s) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SubscriberReadAlone)->UseRealTime();

void BM_TokenCheckAlone(benchmark::State& state) {
  std::string token = fixture->request.headers.Get("Authorization").substr(7);
  for (auto _ : state) benchmark::DoNotOptimize(fixture->auth.parseToken(token));
}
BENCHMARK(BM_TokenCheckAlone);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete fixture;
  return 0;
}
