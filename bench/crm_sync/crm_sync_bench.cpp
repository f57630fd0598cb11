// The CRM link's two costs that grow with the installation:
//   - one expiry sync of one instance holding 10,000 ACTIVE subscriptions (100 pages of 100)
//     of 10,000 contacts, each with its subscriber in devdb, every date changed: wall time,
//     CRM calls (a page read per page, a detail and a contact read per item), store round trips
//     (a lookup per item and a write per changed date) and the growth of the peak resident set
//     over the run (the walk holds one page at a time);
//   - one contact update event (key check, decode, lookup, write: two store round trips, no
//     CRM call) beside its two store calls made directly.
// The CRM and devdb run on loopback; devdb in its own process.
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/platform/http_message/testing.h"
#include "lib/platform/log/log.h"
#include "src/app/common/handler.h"
#include "src/app/handler/crm/handler.h"
#include "src/app/store/database.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_crm/fake_crm.h"

namespace {

namespace http = platform::http;

constexpr int kContacts = 10'000;

class NoPayments final : public services::PaymentService {
 public:
  platform::Result<std::string> UpdateSubscriberForProvider(payment::PaymentProvider,
                                                            std::string_view id, std::string_view,
                                                            std::string_view,
                                                            std::string_view) const override {
    return std::string(id);
  }
};

struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  std::unique_ptr<fake_crm::FakeCrm> crm;
  NoPayments payments;
  std::unique_ptr<crm::Handler> handler;
  std::int64_t date = 1'900'000'000;
};
Fixture* fixture = nullptr;

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void SetUp() {
  // A line per write would time the log, not the sync.
  platform::log::Default().SetLevel(platform::log::Level::kWarning);
  fixture = new Fixture;
  auto started = testsupport::DevdbProcess::Start();
  if (!started) std::abort();
  fixture->devdb = std::move(*started);
  if (!fixture->db.InitializeMongoDataBase(fixture->devdb->uri())) std::abort();
  auto crm = fake_crm::FakeCrm::Start("key");
  if (!crm) std::abort();
  fixture->crm = std::move(*crm);
  const auto& c = fixture->db.collection();
  for (int i = 0; i < kContacts; ++i) {
    const std::string email = fmt::format("c{}@example.com", i);
    brivkit_models::DBSubscriberFields f;
    f.email = email;
    f.sid = fmt::format("S{}", i);
    if (!c.subscriber_collection.Create({}, f)) std::abort();
    const std::string contact = fixture->crm->AddContact(email);
    fixture->crm->AddSubscription({fmt::format("sub{}", i), contact, "ACTIVE", fixture->date});
  }
  crm::Handler::Deps d;
  d.crm_info = {{"main", fixture->crm->base_url(), "", "key", "hook"}};
  d.subscriberRepo = &c.subscriber_collection;
  d.providerRepo = &c.providers_collection;
  d.paymentService = &fixture->payments;
  auto built = common::New<crm::Handler>(std::move(d));
  if (!built) std::abort();
  fixture->handler = std::move(*built);
}

void BM_SyncTenThousandContacts(benchmark::State& state) {
  std::int64_t updated = 0;
  std::size_t calls = 0;
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture->crm->SetAllBillingDates(++fixture->date);
    const std::size_t before = fixture->crm->Calls().size();
    const long rss = PeakRssKiB();
    state.ResumeTiming();
    updated = fixture->handler->syncInstanceExpDates("main");
    state.PauseTiming();
    growth = std::max(growth, PeakRssKiB() - rss);  // the first run shows any growth
    calls = fixture->crm->Calls().size() - before;
    if (updated != kContacts) state.SkipWithError("not every date was written");
    state.ResumeTiming();
  }
  state.counters["updated"] = static_cast<double>(updated);
  state.counters["crm_calls"] = static_cast<double>(calls);
  state.counters["store_round_trips"] = static_cast<double>(kContacts + updated);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_SyncTenThousandContacts)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string UpdateBody(int n) {
  return fmt::format(
      R"({{"id":"e","data":{{"email":"c1@example.com","demographics":{{"first_name":"N{}"}},)"
      R"("location":{{"country":"DE"}}}}}})",
      n % 2);  // the same name twice in a row changes nothing at the providers either way
}

void BM_ContactUpdateEvent(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    http::Request r = http::MakeRequest("PUT", "/panel_pro/api/crm/events/contact/update");
    r.headers.Set("X-API-KEY", "hook");
    r.body = UpdateBody(n++);
    state.ResumeTiming();
    auto done = fixture->handler->UpdateContact(r);
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  state.counters["store_round_trips"] = 2;
}
BENCHMARK(BM_ContactUpdateEvent)->UseRealTime();

void BM_ContactUpdateStoreCalls(benchmark::State& state) {
  const auto& c = fixture->db.collection();
  int n = 0;
  for (auto _ : state) {
    auto found = c.subscriber_collection.FindByEmail(common::StoreCtx(), "c1@example.com");
    if (!found) {
      state.SkipWithError("not found");
      break;
    }
    brivkit_models::DBSubscriberFields f = *found;
    f.first_name = fmt::format("N{}", n++ % 2);
    if (!c.subscriber_collection.Update(common::StoreCtx(), found->id, f))
      state.SkipWithError("not stored");
  }
  state.counters["store_round_trips"] = 2;
}
BENCHMARK(BM_ContactUpdateStoreCalls)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  SetUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
