// For the commerce tests only: the store on devdb (one database per test, with the daemon's
// indexes), the roles over it, a settable brand payment set-up, and a router served over
// loopback HTTP. Include it from exactly one file of a test binary (it brings the devdb
// environment).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"
#include "src/app/common/handler.h"
#include "src/app/common/handler.h"
#include "src/app/handler/commerce/store_roles.h"
#include "src/app/handler/commerce/webhook.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/router_server/router_server.h"

namespace commerce::testing {

namespace http = platform::http;
using brivkit_models::DBPriceEntry;
using brivkit_models::IntegrationLink;
using brivkit_models::PaymentProvider;
using brivkit_models::PriceType;

// The brand's payment set-up as a test sets it.
class SettablePaymentClients final : public PaymentClientsSource {
 public:
  PaymentClients CurrentPaymentClients() const override {
    std::lock_guard lock(mu_);
    return clients_;
  }
  void Set(PaymentClients clients) {
    std::lock_guard lock(mu_);
    clients_ = std::move(clients);
  }

 private:
  mutable std::mutex mu_;
  PaymentClients clients_;
};

// A route operation as the server binds it: the operation writes its own answer, or fails
// before writing and gets the JSON error answer; a JSON operation answers through Adapt.
template <class H>
http::Handler BindWriting(const H* h,
                          Result<void> (H::*op)(http::Request&, http::ResponseWriter&) const);
template <class H>
http::Handler BindJson(const H* h, Result<common::Ok> (H::*op)(http::Request&) const);

class CommerceFixture : public ::testing::Test {
 public:
  // The full address of a route path ("/webhooks/stripe").
  std::string Url(const std::string& path) const { return base_ + path; }

 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool_));
    db_name_ = "commerce_" + ObjectId::Generate().Hex();
    auto db = pool_->database(db_name_);
    for (const auto& group : store::IndexPlan()) {
      auto created = db.collection(group.collection).CreateIndexes({}, group.indexes);
      ASSERT_TRUE(created.has_value()) << created.error().message();
    }
    subscribers_ = store::SubscriberCollection(db.collection("subscribers"));
    packages_ = store::ServiceCollection(db.collection("packages"));
    subscriptions_ = store::SubscriptionCollection(db.collection("subscriptions"));
    mmg_ = store::MMGTransactionCollection(db.collection("mmg_transactions"));
    roles_ = std::make_unique<StoreRoles>(
        StoreRoles::Stores{&subscribers_, &packages_, &subscriptions_, &mmg_});
    router_ = std::make_shared<http::Router>();
  }

  WebhookHandler::Deps WebhookDeps() {
    WebhookHandler::Deps d;
    d.repo = roles_.get();
    d.payments = &clients_;
    d.mmg_transactions = roles_.get();
    return d;
  }

  // Serves the router; call after the routes are registered.
  void Serve() {
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served.has_value()) << served.error().message();
    server_ = std::move(*served);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api";
  }

  http::test::Reply Post(const std::string& path, const std::string& body,
                         std::vector<std::string> headers = {}) {
    http::test::Curl curl;
    return curl.Do(base_ + path, http::test::Opt("POST", body, std::move(headers)));
  }
  http::test::Reply Get(const std::string& path, std::vector<std::string> headers = {}) {
    http::test::Curl curl;
    return curl.Do(base_ + path, http::test::Opt("GET", "", std::move(headers)));
  }

  DBSubscriber AddSubscriber(std::vector<IntegrationLink> links,
                             std::vector<ObjectId> servers = {}) {
    brivkit_models::DBSubscriberFields f;
    f.email = "s" + ObjectId::Generate().Hex() + "@example.com";
    f.sid = ObjectId::Generate().Hex();
    f.first_name = "Ann";
    f.servers = std::move(servers);
    auto created = subscribers_.Create({}, f, links);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : DBSubscriber{};
  }
  DBPackage AddPackage(std::vector<DBPriceEntry> prices, std::string name = "Gold",
                       std::string description = "All channels") {
    brivkit_models::DBPackageFields f;
    f.name = std::move(name);
    f.description = std::move(description);
    f.prices = std::move(prices);
    auto created = packages_.Create({}, f);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : DBPackage{};
  }
  static DBPriceEntry Price(PaymentProvider provider, std::string pid, double amount = 9.99,
                            std::string currency = "usd", PriceType type = PriceType::kMonth) {
    DBPriceEntry p;
    p.amount = amount;
    p.currency = std::move(currency);
    p.type = type;
    p.provider = provider;
    p.pid = std::move(pid);
    return p;
  }

  // The subscriber's subscription ids as stored.
  std::vector<ObjectId> SubscriptionsOf(const ObjectId& subscriber) {
    auto s = subscribers_.FindByID({}, subscriber);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? s->subscriptions : std::vector<ObjectId>{};
  }
  // How many subscription records there are (of one payment id, or all).
  std::int64_t RecordCount(std::string_view filter = "{}") {
    return subscriptions_.handle()->CountDocuments({}, store::testing::Json(filter)).value_or(-1);
  }

  std::shared_ptr<platform::mongo::ClientPool> pool_;
  std::string db_name_;
  store::SubscriberCollection subscribers_;
  store::ServiceCollection packages_;
  store::SubscriptionCollection subscriptions_;
  store::MMGTransactionCollection mmg_;
  std::unique_ptr<StoreRoles> roles_;
  SettablePaymentClients clients_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

template <class H>
http::Handler BindWriting(const H* h,
                          Result<void> (H::*op)(http::Request&, http::ResponseWriter&) const) {
  return common::AdaptWriting(
      [h, op](http::Request& r, http::ResponseWriter& w) { return (h->*op)(r, w); });
}
template <class H>
http::Handler BindJson(const H* h, Result<common::Ok> (H::*op)(http::Request&) const) {
  return common::Adapt([h, op](http::Request& r) { return (h->*op)(r); });
}

}  // namespace commerce::testing
