// The subscriber rows over loopback HTTP through the route table, against devdb, with the brand
// services talking to a fake Stripe and a fake SMTP server. A stand-in guard hands every request
// the provider the test signs in as (As), read afresh from the store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/folders/folders.h"
#include "src/app/handler/interfaces/sso.h"
#include "src/app/handler/panel/credits.h"
#include "src/app/routes.h"
#include "src/app/services/brand_services.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/fake_payments/fake_stripe.h"
#include "tests/support/fake_smtp/fake_smtp.h"
#include "tests/support/router_server/router_server.h"

namespace panel::testing {

namespace json = boost::json;
using brivkit_models::front::ProviderType;
using platform::ObjectId;
using namespace std::chrono_literals;

// One HTTP answer with its body unparsed, so tests can compare the exact text. Data throws when
// the body has no "data" key, as in an error reply, so the status is to be checked first. Both
// accessors parse anew and return a value of their own.
struct Reply {
  int status = 0;
  std::string body;
  json::value Json() const { return json::parse(body); }
  json::value Data() const { return Json().at("data"); }
};

// Gives the exact text of an error reply, for example {"error":{"code":-5006,"message":"not found
// (nil)"}}. Tests compare it byte for byte, so the order of the keys here matters.
inline std::string Err(int code, std::string_view message) {
  return json::serialize(
      json::object{{"error", json::object{{"code", code}, {"message", message}}}});
}

// The subscriber webhooks, recorded as "created <email>", "updated <email>", "deleted <email>".
class RecordingNotifier final : public interfaces::SubscriberWebhookNotifier {
 public:
  void NotifySubscriberCreated(const brivkit_models::DBSubscriber& s) override {
    Add("created " + s.email);
  }
  void NotifySubscriberUpdated(const brivkit_models::DBSubscriber& s) override {
    Add("updated " + s.email);
  }
  void NotifySubscriberDeleted(const ObjectId&, std::string_view email) override {
    Add("deleted " + std::string(email));
  }
  std::vector<std::string> Events() const {
    // Returns a copy made under the lock, so the caller can read it while the server goes on
    // adding events.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Sets up the store, the fakes and the brand services, but starts no server: a derived fixture
// builds its handler and then calls Serve. As has to choose a caller before the first Send that
// needs one.
class SubscriberRowsTest : public ::testing::Test {
 protected:
  // Used both for the fake server and for the brand's card payment; the two have to agree for the
  // fake to know the key.
  static constexpr std::string_view kStripeKey = "sk_test_subs";

  void SetUp() override {
    ASSERT_NE(store::testing::devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    const auto& c = db_.collection();
    // Empties the collections before the test instead of after it, so rows left by an earlier or
    // aborted test cannot change the counts.
    for (const auto* h : {&c.providers_collection.handle(), &c.subscriber_collection.handle(),
                          &c.service_collection.handle(), &c.subscription_collection.handle()}) {
      ASSERT_TRUE((*h)->DeleteMany({}, store::testing::Json("{}")));
    }
    credits_ =
        std::make_unique<Credits>(Credits::Deps{&c.subscriber_collection, &c.providers_collection});
    // The fakes start before the brand is built, because the mail settings need the port and the
    // services need the base URL that exist only once they run.
    auto stripe = fake_payments::FakeStripe::Start();
    ASSERT_TRUE(stripe) << stripe.error().message();
    stripe_ = std::move(*stripe);
    stripe_->AddKey(std::string(kStripeKey));
    auto smtp = fake_smtp::Server::Start({});
    ASSERT_TRUE(smtp) << smtp.error().message();
    smtp_ = std::move(*smtp);
    brand::Brand b = brand::DefaultBrand();
    b.title = "Lomvira TV";
    brivkit_models::Payment card;
    card.type = brivkit_models::PaymentProvider::kStripe;
    card.stripe =
        brivkit_models::PaymentStripeData{"pk_subs", std::string(kStripeKey), "whsec", "we"};
    brivkit_models::Payment wallet;  // PayPal: ids of our own, no call for a subscriber
    wallet.type = brivkit_models::PaymentProvider::kPaypal;
    wallet.paypal = brivkit_models::PaymentPaypalData{"pp-client", "pp-secret",
                                                      brivkit::front::PaypalMode::kSandbox, ""};
    // The subscriber tests expect one link for each payment listed here, so a change to this list
    // changes their counts.
    b.payments = {card, wallet};
    quenkit::Notification mail;
    mail.email_service =
        quenkit::EmailServerSettings{"127.0.0.1", "tv@example.com", "pw", smtp_->port()};
    b.user_verification = mail;
    brand_.Set(b);
    services::Options so;
    so.payments.stripe.base_url = stripe_->base_url();
    services_ = services::BrandServices::New(b, std::nullopt, std::move(so));
  }
  void TearDown() override {
    // The server stops first because running requests use the services and the database. The null
    // checks are for a SetUp that ended early, when TearDown still runs.
    if (server_) server_->Shutdown(1s);
    server_.reset();
    if (services_) services_->Stop();
    (void)db_.DeInitializeMongoDataBase();
  }

  // Serves the rows that `bind` binds.
  template <class Bind>
  void Serve(Bind bind) {
    app::RouteDeps deps;
    // The rows must be filled in before the route table is built from them below.
    bind(deps.ops);
    // Passed in while still empty. As changes this same member later, which is how a test switches
    // callers without restarting the server.
    deps.guards.provider = app::testing::ProviderStandIn(caller_);
    router_ = std::make_shared<platform::http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router_));
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }

  // A stored provider.
  brivkit_models::DBProvider Provider(std::string email, ProviderType type, std::uint64_t credits) {
    brivkit_models::DBProviderFields f;
    f.email = std::move(email);
    f.type = type;
    f.credits = credits;
    auto created = db_.collection().providers_collection.Create({}, f);
    EXPECT_TRUE(created);
    // A failed insert marks the test as failed and returns an empty provider, so the test runs on
    // instead of stopping here.
    return created ? *created : brivkit_models::DBProvider{};
  }
  // Later requests come from this provider, as stored now.
  void As(const brivkit_models::DBProvider& p) {
    // Reads by id, so a provider object kept from the start of a test still gives the current
    // subscriber list. If the lookup fails, the previous caller stays signed in.
    auto fresh = db_.collection().providers_collection.FindByID({}, p.id);
    ASSERT_TRUE(fresh) << p.email;
    caller_ = *fresh;
  }

  // The path starts below the provider API root and may carry a query string. A refusal such as
  // 403 is a normal reply here; only a failed transfer fails the test, and it returns status 0.
  // Several threads may be in this call at once, sharing client_.
  Reply Send(std::string method, std::string path, std::string body = "") const {
    platform::httpclient::Request q;
    q.method = std::move(method);
    q.url =
        "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" + path;
    q.body = std::move(body);
    q.total_timeout = 20s;
    auto r = client_.Do(q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? Reply{r->status, r->body} : Reply{};
  }

  std::optional<brivkit_models::DBSubscriber> Subscriber(const ObjectId& id) const {
    auto s = db_.collection().subscriber_collection.FindByID({}, id);
    // A failed lookup and a missing row both give nullopt.
    if (!s) return std::nullopt;
    return *s;
  }
  std::int64_t SubscriberCount() const {
    auto n = db_.collection().subscriber_collection.CountWithFilter({}, "", std::nullopt);
    EXPECT_TRUE(n);
    // A failed count gives -1, which no real count can equal.
    return n ? *n : -1;
  }
  // A stored subscriber with these devices, optionally owned by `owner`.
  brivkit_models::DBSubscriber StoredSubscriber(std::string email, std::uint64_t max_devices,
                                                std::size_t devices,
                                                const brivkit_models::DBProvider* owner = nullptr) {
    // Writes the row without going through the add route, so the address keeps its capitals, the
    // password is stored as given, and no links or webhook events arise.
    brivkit_models::DBSubscriberFields f;
    f.email = std::move(email);
    f.first_name = "F";
    f.last_name = "L";
    f.password = "digest";
    f.status = brivkit_models::front::StatusSubscriber::kActive;
    f.max_devices_count = max_devices;
    f.sid = ObjectId::Generate().Hex();
    for (std::size_t i = 0; i < devices; ++i) {
      brivkit_models::DBDevice d;
      d.id = ObjectId::Generate();
      d.name = "device " + std::to_string(i);
      f.devices.push_back(d);
    }
    auto created = db_.collection().subscriber_collection.Create({}, f);
    EXPECT_TRUE(created) << created.error().message();
    // Ownership is recorded in the provider's list, not in this row. A provider object read
    // earlier does not show the new id until As reloads it.
    if (owner) {
      EXPECT_TRUE(
          db_.collection().providers_collection.AddSubscriber({}, owner->email, created->id));
    }
    return *created;
  }

  // Declared first and so destroyed last, because credits_ and the handlers of derived fixtures
  // point into its collections.
  store::MongoDataBase db_;
  std::unique_ptr<Credits> credits_;
  std::unique_ptr<fake_payments::FakeStripe> stripe_;
  std::unique_ptr<fake_smtp::Server> smtp_;
  testsupport::FakeBrand brand_;
  std::unique_ptr<services::BrandServices> services_;
  RecordingNotifier notifier_;
  std::optional<brivkit_models::DBProvider> caller_;
  std::shared_ptr<platform::http::Router> router_;
  std::unique_ptr<platform::http::Server> server_;
  platform::httpclient::Client client_;
};

}  // namespace panel::testing
