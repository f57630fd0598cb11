// The panel's subscriber page and lookup against devdb with 100,000 subscribers (the
// player-sized account of bench/support, three devices with logins) and 1,000 providers (500
// owning 100 subscribers each), each request served through the route table as the daemon
// serves it (guard stand-in, handler, JSON reply), beside bare finds of the same page:
//
//   PageFirst / BareFirst      an admin's first page of 20 (count, page, owners of the page)
//   PageDeep / BareDeep        an admin's page of 20 at offset 90,000
//   PageSearch / BareSearch    an admin's search that matches one address (a scan of every e-mail)
//   PageReseller / BareReseller a reseller's page of 20 of its 100 subscribers
//   FindByEmail / BareByEmail  the lookup route by address (unique index) and the bare find
//
// Bare* fetch the page's documents (BareWithCount* add the count the page's reply carries) and
// decode nothing. The difference is the handler's own work: decoding, the owners' query, the
// profile forms and the JSON.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/viewer.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "lib/platform/record/bson.h"
#include "src/app/brand/brand.h"
#include "src/app/folders/folders.h"
#include "src/app/handler/panel/credits.h"
#include "src/app/handler/panel/subscribers/subscribers.h"
#include "src/app/routes.h"
#include "src/app/services/brand_services.h"
#include "src/app/store/database.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_brand/fake_brand.h"

namespace {

using brivkit_models::front::ProviderType;
using platform::ObjectId;
namespace rec = platform::record;
namespace http = platform::http;

constexpr int kSubscribers = 100'000;
constexpr int kProviders = 1'000;
// 500 owners with 100 each cover the first 50,000 subscribers; the other 50,000 belong to no
// provider.
constexpr int kOwners = 500;
constexpr int kPerOwner = 100;
// Must agree with the limit=20 written into the request targets, or the route and its bare find
// would fetch pages of different sizes.
constexpr std::int64_t kPage = 20;

// The handler is given raw pointers to the collections in db and to credits, services, brand and
// share, so these must outlive it. They are declared before it for that reason.
struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  std::unique_ptr<panel::Credits> credits;
  std::unique_ptr<services::BrandServices> services;
  testsupport::FakeBrand brand;
  folders::ShareFolder share;
  std::unique_ptr<panel::Subscribers> handler;
  http::Router router;
  std::optional<brivkit_models::DBProvider> caller;
  brivkit_models::DBProvider admin, reseller;
};

Fixture* fixture = nullptr;

// A deadline is a fixed point in time, so each store call asks for a new one. One kept from the
// start of the run would expire after two minutes.
platform::Deadline Ctx() { return std::chrono::steady_clock::now() + std::chrono::minutes(2); }

// Writes the batch and empties it, also on failure, so the caller can go on filling the same
// vector. An empty batch counts as success and sends nothing.
bool Insert(const platform::mongo::Collection& c, std::vector<platform::mongo::Document>& batch) {
  if (batch.empty()) return true;
  auto r = c.InsertMany(Ctx(), batch);
  batch.clear();
  if (!r) std::fprintf(stderr, "insert: %s\n", r.error().message().c_str());
  return r.has_value();
}

bool SetUp() {
  // devdb scans: the default store deadline is too short for a count of 100,000 documents.
  common::SetStoreTimeout(std::chrono::minutes(2));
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
  // Keeps the ids in insertion order, so that the providers below can be given consecutive slices
  // of them.
  std::vector<ObjectId> ids;
  ids.reserve(kSubscribers);
  std::vector<platform::mongo::Document> batch;
  // Built once and copied into every subscriber; only id, e-mail and sid differ from one to the
  // next.
  const auto account = benchsupport::ViewerAccount(ObjectId::Generate());
  for (int i = 0; i < kSubscribers; ++i) {
    brivkit_models::DBSubscriber s;
    // Assigns the base part only, which leaves the id to be set on its own.
    static_cast<brivkit_models::DBSubscriberFields&>(s) = account;
    s.id = ObjectId::Generate();
    s.email = "viewer" + std::to_string(i) + "@example.com";
    s.sid = "S" + std::to_string(i);
    ids.push_back(s.id);
    auto doc = rec::ToBson(s);
    if (!doc) return false;
    batch.push_back(std::move(*doc));
    // Flushes every 1,000 documents, so memory use and the size of one insert stay bounded.
    if (batch.size() == 1000 && !Insert(*c.subscriber_collection.handle(), batch)) return false;
  }
  // Writes the remainder. With 100,000 subscribers the last full batch went out in the loop and
  // this call gets an empty one, but a count that is not a multiple of 1,000 depends on it. It
  // also has to run before the vector is reused for providers, which go to another collection.
  if (!Insert(*c.subscriber_collection.handle(), batch)) return false;
  for (int i = 0; i < kProviders; ++i) {
    brivkit_models::DBProvider p;
    p.id = ObjectId::Generate();
    p.email = "reseller" + std::to_string(i) + "@example.com";
    p.type = i == 0 ? ProviderType::kAdmin : ProviderType::kReseller;
    p.credits = 1000;
    // Provider i owns ids[i * 100] up to ids[i * 100 + 99]: provider 1, the reseller of the
    // benchmarks, gets 100 to 199. From provider 500 on the list stays empty, and without this
    // test the slice would run past the end of ids at provider 1,000 and beyond if kProviders
    // grew.
    if (i < kOwners)
      p.subscribers.assign(ids.begin() + i * kPerOwner, ids.begin() + (i + 1) * kPerOwner);
    // Copied after the subscribers are assigned, since BareReseller builds its filter from the
    // reseller's list.
    if (i == 0) fixture->admin = p;
    if (i == 1) fixture->reseller = p;
    auto doc = rec::ToBson(p);
    if (!doc) return false;
    batch.push_back(std::move(*doc));
  }
  if (!Insert(*c.providers_collection.handle(), batch)) return false;
  fixture->credits = std::make_unique<panel::Credits>(
      panel::Credits::Deps{&c.subscriber_collection, &c.providers_collection});
  fixture->services = services::BrandServices::New(brand::DefaultBrand(), std::nullopt);
  panel::Subscribers::Deps d;
  d.subscribers = &c.subscriber_collection;
  d.providers = &c.providers_collection;
  d.credits = fixture->credits.get();
  d.services = fixture->services.get();
  d.brand = &fixture->brand;
  d.templates = &fixture->share;
  auto built = common::New<panel::Subscribers>(std::move(d));
  if (!built) return false;
  fixture->handler = std::move(*built);
  app::RouteDeps deps;
  app::BindRows(*fixture->handler, deps.ops);
  // caller is still empty at this point; Serve gives it a value before any request goes through
  // the router.
  deps.guards.provider = app::testing::ProviderStandIn(fixture->caller);
  return app::BuildRouteTable(deps, fixture->router).has_value();
}

// The route's reply for `target` as `caller`; aborts the run on anything but 200.
std::size_t Serve(const brivkit_models::DBProvider& caller, const std::string& target) {
  // One shared slot for all requests, so these benchmarks cannot be run with several threads.
  fixture->caller = caller;
  auto r = http::MakeRequest("GET", "/panel_pro/api/provider" + target);
  http::RecordingWriter w;
  fixture->router.Serve(r, w);
  if (w.Status() != 200) {
    std::fprintf(stderr, "%s: %d %s\n", target.c_str(), w.Status(), w.body.c_str());
    // A refused request is usually quicker than a served one, so going on would report a
    // misleadingly good time.
    std::abort();
  }
  return w.body.size();
}

// Every document of the find, fetched and not decoded.
std::size_t Drain(const platform::mongo::Document& filter, platform::mongo::FindOptions o = {}) {
  // Find returns a cursor, and the documents arrive while the loop below walks it. That is why the
  // loop belongs to the measured work.
  auto cursor = fixture->db.collection().subscriber_collection.handle()->Find(Ctx(), filter, o);
  std::size_t n = 0;
  while (cursor.Next()) ++n;
  return n;
}
// Gives -1 when the count fails. The benchmarks only add the number to Drain's result to keep both
// calls from being optimised away.
std::int64_t Count(const platform::mongo::Document& filter) {
  auto n = fixture->db.collection().subscriber_collection.handle()->CountDocuments(Ctx(), filter);
  return n ? *n : -1;
}
// Takes the value without testing it, so it is only for documents whose fields are fixed in this
// code.
platform::mongo::Document Doc(const platform::Result<platform::bson::Document>& d) { return *d; }
platform::mongo::FindOptions Page(std::int64_t skip) {
  platform::mongo::FindOptions o;
  // skip and limit need a defined order to select the same page each time.
  o.sort = Doc(rec::MakeDoc("_id", 1));
  o.skip = skip;
  o.limit = kPage;
  return o;
}
platform::mongo::Document All() { return Doc(rec::MakeDoc()); }
// The trailing @ pins the number: viewer99999@ fits one address out of viewer0 to viewer99999. The
// pattern is unanchored and ignores case, so an index cannot narrow it, and a single match never
// fills the limit of 20, so the search runs through all addresses.
platform::mongo::Document Search() {
  return Doc(rec::MakeDoc("email", rec::MakeDoc("$regex", "viewer99999@", "$options", "i")));
}

void PageFirst(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(Serve(fixture->admin, "/paginate/subscribers?limit=20"));
}
void BareFirst(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Drain(All(), Page(0)));
}
void BareWithCountFirst(benchmark::State& state) {
  // The sum hands both results to DoNotOptimize in one expression.
  for (auto _ : state) benchmark::DoNotOptimize(Drain(All(), Page(0)) + Count(All()));
}
void PageDeep(benchmark::State& state) {
  for (auto _ : state) {
    // The offset must stay equal to the one passed to Page in BareDeep and BareWithCountDeep.
    benchmark::DoNotOptimize(Serve(fixture->admin, "/paginate/subscribers?offset=90000&limit=20"));
  }
}
void BareDeep(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Drain(All(), Page(90'000)));
}
void BareWithCountDeep(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Drain(All(), Page(90'000)) + Count(All()));
}
void PageSearch(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Serve(fixture->admin, "/paginate/subscribers?limit=20&search=viewer99999@"));
  }
}
void BareSearch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Drain(Search(), Page(0)));
}
void BareWithCountSearch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Drain(Search(), Page(0)) + Count(Search()));
}
void PageReseller(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Serve(fixture->reseller, "/paginate/subscribers?limit=20"));
  }
}
void BareReseller(benchmark::State& state) {
  // Built once, outside the timed loop, with the reseller's 100 ids. Drain gets no page options
  // here, so the find runs without sort, skip or limit.
  const auto in = Doc(rec::MakeDoc("_id", rec::MakeDoc("$in", fixture->reseller.subscribers)));
  for (auto _ : state) benchmark::DoNotOptimize(Drain(in));
}
void FindByEmail(benchmark::State& state) {
  for (auto _ : state) {
    // %40 is the percent-encoded @ of the address; BareByEmail looks up the same subscriber with
    // the plain character. Number 54,321 lies in the half that has no owner.
    benchmark::DoNotOptimize(
        Serve(fixture->admin, "/subscribers/find?email=viewer54321%40example.com"));
  }
}
void BareByEmail(benchmark::State& state) {
  const auto filter = Doc(rec::MakeDoc("email", "viewer54321@example.com"));
  for (auto _ : state) benchmark::DoNotOptimize(Drain(filter));
}

// devdb does its share in another process, whose CPU time the benchmark does not see, so all pairs
// are compared by wall time.
BENCHMARK(PageFirst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareFirst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareWithCountFirst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PageDeep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareDeep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareWithCountDeep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PageSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareWithCountSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PageReseller)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareReseller)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FindByEmail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareByEmail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!SetUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Tear-down goes from user to used: the handler points at the services and the collections, so
  // it goes first. The router still has rows bound to it, so nothing may be served after this.
  fixture->handler.reset();
  fixture->services->Stop();
  (void)fixture->db.DeInitializeMongoDataBase();
  // Last, because the Fixture also owns the devdb process that the database connection needed
  // until it was closed.
  delete fixture;
  return 0;
}
