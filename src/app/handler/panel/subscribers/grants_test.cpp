// Manual package grants over HTTP against devdb: grant, revoke, the list, the refusals, and
// concurrent grants of one package.
#include "src/app/handler/panel/subscribers/grants.h"

#include <thread>

#include "src/app/handler/panel/subscribers/test_fixture.h"

namespace panel::testing {
namespace {

// Runs the real handler against the collections of db_, with an admin, a reseller and one
// subscriber owned by the reseller. Requests go out as the reseller until a test calls As again.
class GrantsTest : public SubscriberRowsTest {
 protected:
  void SetUp() override {
    SubscriberRowsTest::SetUp();
    // A fatal failure in the base's SetUp returns only from that function, so without this test
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    const auto& c = db_.collection();
    auto built = common::New<Grants>(
        {&c.subscriber_collection, &c.service_collection, &c.subscription_collection});
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    // The lambda dereferences handler_, so the handler has to be built and stored before this
    // call.
    Serve([this](app::Operations& ops) { app::BindRows(*handler_, ops); });
    admin_ = Provider("admin@example.com", ProviderType::kAdmin, 100);
    reseller_ = Provider("reseller@example.com", ProviderType::kReseller, 100);
    brivkit_models::DBPackageFields p;
    p.name = "films";
    auto package = c.service_collection.Create({}, p);
    ASSERT_TRUE(package) << package.error().message();
    package_ = package->id;
    subscriber_ = StoredSubscriber("viewer@example.com", 1, 0, &reseller_);
    As(reseller_);
  }
  // The rows were bound to *handler_, so the handler is dropped only after the base has torn down.
  void TearDown() override {
    SubscriberRowsTest::TearDown();
    handler_.reset();
  }
  Reply Toggle(std::string body, const ObjectId& package) {
    return Send("POST", "/subscriber/" + subscriber_.id.Hex() + "/subscription/" + package.Hex(),
                std::move(body));
  }
  // Asks for the subscriber anew, since subscriber_ is the copy taken in SetUp and does not follow
  // later grants.
  std::vector<ObjectId> Held() const { return Subscriber(subscriber_.id)->subscriptions; }
  // Counts the whole collection, not just this subscriber's records, so a record that no list
  // names still shows up. A failed count marks the test as failed and yields 0.
  std::size_t Records() const {
    auto n = db_.collection().subscription_collection.handle()->CountDocuments(
        {}, store::testing::Json("{}"));
    EXPECT_TRUE(n);
    return n ? static_cast<std::size_t>(*n) : 0;
  }

  std::unique_ptr<Grants> handler_;
  brivkit_models::DBProvider admin_, reseller_;
  ObjectId package_;
  brivkit_models::DBSubscriber subscriber_;
};

TEST_F(GrantsTest, GrantOnceRevokeOnceAndList) {
  auto r = Send("GET", "/subscriber/" + subscriber_.id.Hex() + "/subscriptions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":[]})");
  // The second round meets a subscription that is already there and must get the same answer as
  // the first.
  for (int i = 0; i < 2; ++i) {
    r = Toggle(R"({"grant":true})", package_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"data":null})");
  }
  ASSERT_EQ(Held().size(), 1u) << "a second grant stores nothing";
  auto record = db_.collection().subscription_collection.FindByIDs({}, Held());
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 1u);
  EXPECT_EQ((*record)[0].package, package_);
  EXPECT_EQ((*record)[0].payment, "") << "a grant by hand";
  r = Send("GET", "/subscriber/" + subscriber_.id.Hex() + "/subscriptions");
  EXPECT_EQ(r.body, R"({"data":[")" + package_.Hex() + R"("]})");

  // The second round has nothing left to revoke and must still answer 200.
  for (int i = 0; i < 2; ++i) {
    r = Toggle(R"({"grant":false})", package_);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_TRUE(Held().empty());
  EXPECT_EQ(Records(), 0u) << "the record goes with the revoke";
}

TEST_F(GrantsTest, RefusalsChangeNothing) {
  // Owned by the admin, so the reseller that sends the requests below is neither its owner nor an
  // admin.
  auto foreign = StoredSubscriber("foreign@example.com", 1, 0, &admin_);
  const std::string parse = Err(-5000, "invalid input (Failed to parse request)");
  const std::string required = Err(-5000, "invalid input (grant field is required)");
  const std::string mine = "/subscriber/" + subscriber_.id.Hex();
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // Each row expects the exact body as well as the status, which pins down the order of the
  // checks: with "zz" and "yy" both malformed, a single validation error comes back.
  const std::vector<Case> cases = {
      {"grant null", "POST", mine + "/subscription/" + package_.Hex(), R"({"grant":null})", 400,
       required},
      {"no grant", "POST", mine + "/subscription/" + package_.Hex(), "{}", 400, required},
      {"grant of wrong type", "POST", mine + "/subscription/" + package_.Hex(),
       R"({"grant":"yes"})", 400, parse},
      {"not JSON", "POST", mine + "/subscription/" + package_.Hex(), "", 400, parse},
      {"bad subscriber id first", "POST", "/subscriber/zz/subscription/yy", R"({"grant":true})",
       400, Err(-5008, "query params (Validation failed)")},
      {"unknown package", "POST", mine + "/subscription/" + ObjectId::Generate().Hex(),
       R"({"grant":true})", 404, Err(-5001, "server internal error (Database operation failed)")},
      {"another's subscriber", "POST",
       "/subscriber/" + foreign.id.Hex() + "/subscription/" + package_.Hex(), R"({"grant":true})",
       403, Err(-5003, "forbidden action (must be owner or admin)")},
      {"another's list", "GET", "/subscriber/" + foreign.id.Hex() + "/subscriptions", "", 403,
       Err(-5003, "forbidden action (must be owner or admin)")},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Read before the admin's grant below, which stores a record. Zero in the whole collection shows
  // that the refused requests for the foreign subscriber stored nothing either.
  EXPECT_EQ(Records(), 0u);
  EXPECT_TRUE(Held().empty());
  // The path that answered 403 to the reseller is sent again, with only the caller changed.
  As(admin_);
  auto r = Send("POST", "/subscriber/" + foreign.id.Hex() + "/subscription/" + package_.Hex(),
                R"({"grant":true})");
  EXPECT_EQ(r.status, 200) << "an admin passes for every subscriber: " << r.body;
}

// Grants and revokes of one subscriber at the same time: one subscription, never two.
TEST_F(GrantsTest, ConcurrentGrantsMakeOneSubscription) {
  std::vector<int> statuses(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop moves on while the thread runs. Each thread
    // writes its own element, so the vector needs no lock as long as it is not resized.
    threads.emplace_back([&, i] { statuses[i] = Toggle(R"({"grant":true})", package_).status; });
  }
  for (auto& t : threads) t.join();
  // One request creates the subscription and the other eleven find it in place, yet all twelve
  // answer 200.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 12);
  EXPECT_EQ(Held().size(), 1u);
  EXPECT_EQ(Records(), 1u);
  // Revokes racing grants leave the list and the records agreeing.
  threads.clear();
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      // Odd indexes grant and even ones revoke, six of each.
      statuses[i] = Toggle(i % 2 ? R"({"grant":true})" : R"({"grant":false})", package_).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 12);
  // The order of the threads is open: if a grant comes last one subscription remains, if a revoke
  // comes last none does.
  EXPECT_LE(Held().size(), 1u);
  // The counts must match as 0 and 0 or 1 and 1; a record left behind without a list entry would
  // make the first one larger.
  EXPECT_EQ(Records(), Held().size());
}

}  // namespace
}  // namespace panel::testing
