// One Stripe notification handled in process (signature check, decode, the grant's store calls
// against devdb) beside the same store calls made directly, for a new payment (five round
// trips: the repeat check, package, subscriber, record, attach) and for a repeat (one round
// trip). The difference between a pair is the handler's share; devdb runs in its own process,
// so the CPU time is this process's alone.
//
// Grants go round-robin over kSubscribers subscribers, so no subscriber's list grows much while
// the benchmark runs; both sides of a pair do the same.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/common/handler.h"
#include "src/app/handler/commerce/store_roles.h"
#include "src/app/handler/commerce/webhook.h"
#include "src/app/payment/stripe.h"
#include "src/app/store/database.h"
#include "tests/support/devdb/devdb_process.h"

namespace {

namespace http = platform::http;
using platform::ObjectId;

// SetUp starts a devdb, stores one package and kSubscribers subscribers with Stripe customer ids,
// and builds a WebhookHandler over those same collections. The paired benchmarks then either send
// a signed event through HandleStripeWebhook or call the collections directly, both reaching the
// store through the global fixture, so SetUp must come first. Its trial grant also leaves
// pi_check_h stored, which the two repeat benchmarks look up. The last two benchmarks time
// decoding and the HMAC without touching the store.
constexpr int kSubscribers = 100;
constexpr std::string_view kSecret = "whsec_bench";

// One Stripe object serves both as payment client and as webhook decoder; callers receive shared
// pointers to it, never a second instance.
class StripeClients final : public commerce::PaymentClientsSource {
 public:
  explicit StripeClients(std::shared_ptr<payment::Stripe> s) : stripe_(std::move(s)) {}
  commerce::PaymentClients CurrentPaymentClients() const override {
    commerce::PaymentClients c;
    c.stripe = stripe_;
    c.stripe_webhook = stripe_;
    return c;
  }

 private:
  std::shared_ptr<payment::Stripe> stripe_;
};

// Members are declared in order of dependence: db talks to devdb, roles point into db's
// collections, and the handler is built on roles and clients, which must outlive it.
struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  store::MongoDataBase db;
  std::unique_ptr<commerce::StoreRoles> roles;
  std::unique_ptr<StripeClients> clients;
  std::unique_ptr<commerce::WebhookHandler> handler;
  // Shared by both new-payment benchmarks and never reset. The library may call a benchmark
  // function several times while it settles on an iteration count; a counter local to the function
  // would reuse payment ids and so measure repeats.
  std::atomic<int> next{0};
};
Fixture* fixture = nullptr;

// Wraps at kSubscribers: 0 and 100 both give cus_0, 101 gives cus_1. The result is always one of
// the customers SetUp stored.
std::string Customer(int i) { return fmt::format("cus_{}", i % kSubscribers); }

// Doubled braces are fmt's escape for a single one. The event id is the same in each event;
// payment is what sets one grant apart from another, and price_1 must equal the pid stored by
// SetUp.
std::string Event(const std::string& payment, const std::string& customer) {
  return fmt::format(
      R"({{"id":"evt_1","object":"event","api_version":"2025-08-27.basil",)"
      R"("type":"checkout.session.completed","data":{{"object":{{"id":"cs_1",)"
      R"("object":"checkout.session","mode":"payment","subscription":null,)"
      R"("payment_intent":"{}","customer":"{}","client_reference_id":"price_1"}}}}}})",
      payment, customer);
}

http::Request Notification(const std::string& body) {
  http::Request r = http::MakeRequest("POST", "/panel_pro/api/webhooks/stripe");
  r.body = body;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The signature covers the timestamp and the exact body, so the body must not be changed after
  // this point.
  r.headers.Add("Stripe-Signature", payment::StripeSignatureHeader(kSecret, now, body));
  return r;
}

// The grant's store calls, made directly.
bool StoreGrant(const std::string& payment, const std::string& customer) {
  const auto& c = fixture->db.collection();
  const commerce::Ctx ctx = commerce::Ctx::After(std::chrono::seconds(15));
  // An already recorded payment returns false, just as a failed call does, so callers must pass an
  // id that has not been used before.
  if (c.subscription_collection.FindByPaymentID(ctx, payment)) return false;
  auto package = c.service_collection.FindByPaymentPackageID(ctx, "price_1");
  auto subscriber = c.subscriber_collection.FindByPaymentCustomerID(ctx, customer);
  if (!package || !subscriber) return false;
  auto created = c.subscription_collection.Create(ctx, {package->id, payment});
  if (!created) return false;
  // Attaching comes last because it needs the id of the record just created.
  return c.subscriber_collection.AddSubscription(ctx, subscriber->id, created->id).has_value();
}

// Any failure aborts, so no benchmark runs against half-filled data.
void SetUp() {
  fixture = new Fixture;
  auto started = testsupport::DevdbProcess::Start();
  if (!started) std::abort();
  fixture->devdb = std::move(*started);
  if (!fixture->db.InitializeMongoDataBase(fixture->devdb->uri())) std::abort();
  const auto& c = fixture->db.collection();
  brivkit_models::DBPackageFields p;
  p.name = "Gold";
  brivkit_models::DBPriceEntry price;
  price.amount = 9.99;
  price.currency = "usd";
  price.provider = brivkit_models::PaymentProvider::kStripe;
  // StoreGrant finds the package by this pid and Event sends the same text; all three places must
  // change together.
  price.pid = "price_1";
  p.prices = {price};
  if (!c.service_collection.Create({}, p)) std::abort();
  for (int i = 0; i < kSubscribers; ++i) {
    brivkit_models::DBSubscriberFields f;
    f.email = fmt::format("s{}@example.com", i);
    f.sid = fmt::format("S{}", i);
    // Here i stays below kSubscribers, so Customer gives each subscriber a different Stripe id and
    // a lookup by customer has one match.
    const std::vector<brivkit_models::IntegrationLink> links = {
        {brivkit_models::PaymentProvider::kMMG, "", ""},
        {brivkit_models::PaymentProvider::kStripe, Customer(i), ""}};
    if (!c.subscriber_collection.Create({}, f, links)) std::abort();
  }
  fixture->roles = std::make_unique<commerce::StoreRoles>(
      commerce::StoreRoles::Stores{&c.subscriber_collection, &c.service_collection,
                                   &c.subscription_collection, &c.mmg_transaction_collection});
  fixture->clients = std::make_unique<StripeClients>(std::make_shared<payment::Stripe>(
      "sk", "pk", std::string(kSecret), "we", payment::StripeOptions{}));
  commerce::WebhookHandler::Deps d;
  // The handler receives plain pointers while the fixture keeps ownership; one StoreRoles object
  // fills both the repo and the MMG transaction role.
  d.repo = fixture->roles.get();
  d.payments = fixture->clients.get();
  d.mmg_transactions = fixture->roles.get();
  auto built = common::New<commerce::WebhookHandler>(d);
  if (!built) std::abort();
  fixture->handler = std::move(*built);

  // Both sides leave the same record, attached once.
  http::RecordingWriter w;
  // The two sides use different payment ids, otherwise StoreGrant would find the handler's record
  // and return false.
  auto r = Notification(Event("pi_check_h", Customer(0)));
  (void)fixture->handler->HandleStripeWebhook(r, w);
  if (w.Status() != 200 || !StoreGrant("pi_check_s", Customer(0))) std::abort();
  auto h = c.subscription_collection.FindByPaymentID({}, "pi_check_h");
  auto s = c.subscription_collection.FindByPaymentID({}, "pi_check_s");
  if (!h || !s || h->package != s->package) std::abort();
}

void BM_WebhookNewPayment(benchmark::State& state) {
  for (auto _ : state) {
    // Making and signing the notification is the provider's work, not ours.
    state.PauseTiming();
    // For example, n = 205 becomes payment pi_h205 for customer cus_5.
    const int n = fixture->next++;
    http::Request r = Notification(Event(fmt::format("pi_h{}", n), Customer(n)));
    state.ResumeTiming();
    http::RecordingWriter w;
    (void)fixture->handler->HandleStripeWebhook(r, w);
    // A repeat is answered with 200 too, so this check cannot tell a new grant from a repeat; only
    // the fresh payment id makes it a new one.
    if (w.Status() != 200) state.SkipWithError("not granted");
  }
  // A constant, not a measurement: it has to be edited by hand if the grant gains or loses a store
  // call.
  state.counters["store_round_trips"] = 5;
}
// Most of an iteration may be spent waiting for devdb, which is not CPU time of this process, so
// wall time decides the iteration count.
BENCHMARK(BM_WebhookNewPayment)->UseRealTime();

void BM_StoreNewPayment(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();  // as its pair does
    const int n = fixture->next++;
    const std::string payment = fmt::format("pi_s{}", n);
    const std::string customer = Customer(n);
    state.ResumeTiming();
    if (!StoreGrant(payment, customer)) state.SkipWithError("not granted");
  }
  state.counters["store_round_trips"] = 5;
}
BENCHMARK(BM_StoreNewPayment)->UseRealTime();

void BM_WebhookRepeat(benchmark::State& state) {
  // Built and signed once, outside the loop. SetUp has already granted this payment, so each
  // iteration takes the repeat path.
  http::Request r = Notification(Event("pi_check_h", Customer(0)));
  for (auto _ : state) {
    http::RecordingWriter w;
    (void)fixture->handler->HandleStripeWebhook(r, w);
    if (w.Status() != 200) state.SkipWithError("not acknowledged");
  }
  state.counters["store_round_trips"] = 1;
}
BENCHMARK(BM_WebhookRepeat)->UseRealTime();

void BM_StoreRepeat(benchmark::State& state) {
  const auto& c = fixture->db.collection();
  for (auto _ : state) {
    auto found = c.subscription_collection.FindByPaymentID(
        commerce::Ctx::After(std::chrono::seconds(15)), "pi_check_h");
    if (!found) state.SkipWithError("not found");
  }
  state.counters["store_round_trips"] = 1;
}
BENCHMARK(BM_StoreRepeat)->UseRealTime();

// The client's verification and decoding alone: what the handler adds to the store's work.
void BM_StripeDecodeOnly(benchmark::State& state) {
  const std::string body = Event("pi_check_h", Customer(0));
  const http::Request r = Notification(body);
  // Fetched once, so copying the shared pointers is not part of the timing.
  const auto clients = fixture->clients->CurrentPaymentClients();
  for (auto _ : state) {
    auto event =
        clients.stripe_webhook->DecodeWebhookRequest(r.body, r.headers.Get("Stripe-Signature"));
    if (!event) state.SkipWithError(event.error().message().c_str());
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_StripeDecodeOnly);

void BM_HmacOnly(benchmark::State& state) {
  const std::string body = Event("pi_check_h", Customer(0));
  // Hashes the body alone, without header parsing, comparison or JSON decoding, which shows how
  // much of the decode time is the digest.
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::HmacSha256Hex(kSecret, body));
}
BENCHMARK(BM_HmacOnly);

}  // namespace

int main(int argc, char** argv) {
  SetUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
