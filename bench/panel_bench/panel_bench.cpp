// The panel's reads of every subscriber and provider, against devdb with 100,000 subscribers
// (the player-sized account of bench/support, three devices with logins) and 1,000 providers
// (500 of them owning 100 subscribers each, so half the subscribers are unowned):
//
//   CreditCheck        the global check (AllowToCreateFreeSubscriber): every subscriber's
//                      device limit and every provider's credits and lists, projected
//   BudgetCheck        a reseller's check: its 100 subscribers by id (it owns no provider, so
//                      no provider is read)
//   ProviderListPage   every provider decoded into DBProvider (what a provider list reads)
//   StatisticsCount    GetTotalAllocatedDevices, the 10-second statistics job's count
//
// each beside Bare*: a find of the same documents with the same projection, every document
// fetched and nothing decoded. The difference is the decode and the counting. BareWhole* reads
// whole documents, which is what the counts read before they were projected.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/viewer.h"
#include "lib/platform/record/bson.h"
#include "src/app/handler/panel/credits.h"
#include "src/app/store/database.h"
#include "tests/support/devdb/devdb_process.h"

namespace {

using brivkit_models::front::ProviderType;
using platform::ObjectId;
namespace rec = platform::record;

constexpr int kSubscribers = 100'000;
constexpr int kProviders = 1'000;
constexpr int kOwners = 500;
constexpr int kPerOwner = 100;

struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  std::unique_ptr<panel::Credits> credits;
  brivkit_models::DBProvider reseller;
};

Fixture* fixture = nullptr;

platform::Deadline Ctx() { return std::chrono::steady_clock::now() + std::chrono::minutes(2); }

bool Insert(const platform::mongo::Collection& c, std::vector<platform::mongo::Document>& batch) {
  if (batch.empty()) return true;
  auto r = c.InsertMany(Ctx(), batch);
  batch.clear();
  if (!r) std::fprintf(stderr, "insert: %s\n", r.error().message().c_str());
  return r.has_value();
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
  const auto& c = fixture->db.collection();
  const auto& subscribers = *c.subscriber_collection.handle();
  const auto& providers = *c.providers_collection.handle();
  std::vector<ObjectId> ids;
  ids.reserve(kSubscribers);
  std::vector<platform::mongo::Document> batch;
  const auto account = benchsupport::ViewerAccount(ObjectId::Generate());
  for (int i = 0; i < kSubscribers; ++i) {
    brivkit_models::DBSubscriber s;
    static_cast<brivkit_models::DBSubscriberFields&>(s) = account;
    s.id = ObjectId::Generate();
    s.email = "viewer" + std::to_string(i) + "@example.com";
    s.sid = "S" + std::to_string(i);
    s.max_devices_count = 3;
    ids.push_back(s.id);
    auto doc = rec::ToBson(s);
    if (!doc) return false;
    batch.push_back(std::move(*doc));
    if (batch.size() == 1000 && !Insert(subscribers, batch)) return false;
  }
  if (!Insert(subscribers, batch)) return false;
  for (int i = 0; i < kProviders; ++i) {
    brivkit_models::DBProvider p;
    p.id = ObjectId::Generate();
    p.email = "reseller" + std::to_string(i) + "@example.com";
    p.password = std::string(64, 'a');
    p.type = i == 0 ? ProviderType::kAdmin : ProviderType::kReseller;
    p.credits = 1000;
    if (i < kOwners)
      p.subscribers.assign(ids.begin() + i * kPerOwner, ids.begin() + (i + 1) * kPerOwner);
    for (int k = 0; k < 20; ++k) {
      brivkit_models::DBCheckPoint point;
      point.route = "profile";
      point.ip = "203.0.113.7";
      point.city = "Unknown";
      p.checkpoints.push_back(point);
    }
    if (i == 1) fixture->reseller = p;
    auto doc = rec::ToBson(p);
    if (!doc) return false;
    batch.push_back(std::move(*doc));
  }
  if (!Insert(providers, batch)) return false;
  fixture->credits = std::make_unique<panel::Credits>(
      panel::Credits::Deps{&c.subscriber_collection, &c.providers_collection});
  return true;
}

// Every document of the find, fetched and not decoded.
std::size_t Drain(const platform::mongo::Collection& c, const platform::mongo::Document& filter,
                  platform::mongo::Document projection) {
  platform::mongo::FindOptions o;
  o.projection = std::move(projection);
  auto cursor = c.Find(Ctx(), filter, o);
  std::size_t n = 0;
  while (cursor.Next()) ++n;
  return n;
}

platform::mongo::Document Doc(const platform::Result<platform::bson::Document>& d) { return *d; }

const platform::mongo::Collection& Subscribers() {
  return *fixture->db.collection().subscriber_collection.handle();
}
const platform::mongo::Collection& Providers() {
  return *fixture->db.collection().providers_collection.handle();
}
platform::mongo::Document SubscriberProjection() {
  return Doc(rec::MakeDoc("max_devices_count", 1));
}
platform::mongo::Document ProviderProjection() {
  return Doc(rec::MakeDoc("type", 1, "credits", 1, "subscribers", 1, "providers", 1));
}
platform::mongo::Document All() { return Doc(rec::MakeDoc()); }

void CreditCheck(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture->credits->AllowToCreateFreeSubscriber(Ctx(), 1, {}));
  }
}
void BareCreditCheck(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Drain(Subscribers(), All(), SubscriberProjection()) +
                             Drain(Providers(), All(), ProviderProjection()));
  }
}
void BareWholeCreditCheck(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Drain(Subscribers(), All(), {}) + Drain(Providers(), All(), {}));
  }
}

void BudgetCheck(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fixture->credits->allowToCreateSubscriber(Ctx(), fixture->reseller, 1, {}));
  }
}
void BareBudgetCheck(benchmark::State& state) {
  const auto in = Doc(rec::MakeDoc("_id", rec::MakeDoc("$in", fixture->reseller.subscribers)));
  for (auto _ : state) {
    // The reseller owns no providers, so the check reads no provider either.
    benchmark::DoNotOptimize(Drain(Subscribers(), in, SubscriberProjection()));
  }
}

void ProviderListPage(benchmark::State& state) {
  const auto& providers = fixture->db.collection().providers_collection;
  for (auto _ : state) benchmark::DoNotOptimize(providers.List(Ctx()));
}
void BareProviderListPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Drain(Providers(), All(), {}));
}

void StatisticsCount(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->credits->GetTotalAllocatedDevices(Ctx()));
}

BENCHMARK(CreditCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareCreditCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareWholeCreditCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StatisticsCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BudgetCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareBudgetCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProviderListPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareProviderListPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture->credits.reset();
  (void)fixture->db.DeInitializeMongoDataBase();
  delete fixture;
  return 0;
}
