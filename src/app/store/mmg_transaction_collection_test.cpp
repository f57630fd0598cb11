// MMGTransactionCollection against devdb through the driver.
#include "src/app/store/mmg_transaction_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lib/platform/mongo/client.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using platform::ErrorKind;
using platform::ObjectId;
using platform::record::DateTime;
using testing::ConnectPool;

// In milliseconds, the unit of UnixMillis().
constexpr std::int64_t kHour = 3'600'000;

// Each test works in a database with a generated name, so fixed ids such as "fresh" do not meet
// records of another test.
class MMGTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    repo_ = MMGTransactionCollection(
        pool_->database("mmg_test_" + ObjectId::Generate().Hex()).collection("mmg_transactions"));
  }
  MMGTransaction Issue(std::string id, DateTime created) {
    // The last two fields keep their defaults, so the record starts unused and without a time of
    // use.
    MMGTransaction t{std::move(id), subscriber_, package_, 9.5, "GYD", created};
    auto stored = repo_.Create({}, t);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    return t;
  }
  // A null package means the one the id was issued for; a call that fails is recorded and counts
  // as not redeemed.
  bool Redeem(std::string_view id, DateTime issued_after, const ObjectId* package = nullptr) {
    auto r = repo_.Redeem({}, id, subscriber_, package ? *package : package_, issued_after, now_);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  }

  std::shared_ptr<mongo::ClientPool> pool_;
  MMGTransactionCollection repo_;
  ObjectId subscriber_ = ObjectId::Generate();
  ObjectId package_ = ObjectId::Generate();
  // A fixed time instead of the clock, so ages and the stored time of use compare exactly.
  DateTime now_ = DateTime::FromUnixMillis(1'800'000'000'000);
};

TEST_F(MMGTransactionTest, AnIssuedIdRedeemsOnceWhileYoungEnoughAndForWhatItWasIssuedFor) {
  // With a limit of 24 hours, "fresh" at 1 hour is inside and "old" at 25 hours is outside.
  const DateTime day_ago = DateTime::FromUnixMillis(now_.UnixMillis() - 24 * kHour);
  Issue("fresh", DateTime::FromUnixMillis(now_.UnixMillis() - kHour));
  Issue("old", DateTime::FromUnixMillis(now_.UnixMillis() - 25 * kHour));
  const ObjectId other = ObjectId::Generate();

  // Each of these three breaks one condition: the id, the age, the package. The last must leave
  // "fresh" unmarked, or the redeem after it would fail.
  EXPECT_FALSE(Redeem("unknown", day_ago));
  EXPECT_FALSE(Redeem("old", day_ago));
  EXPECT_FALSE(Redeem("fresh", day_ago, &other));
  EXPECT_TRUE(Redeem("fresh", day_ago));
  EXPECT_FALSE(Redeem("fresh", day_ago));  // used
  auto stored = repo_.FindByID({}, "fresh");
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_TRUE(stored->used);
  EXPECT_EQ(stored->used_at, now_);
  EXPECT_EQ(stored->amount, 9.5);
  EXPECT_EQ(stored->currency, "GYD");

  // A grant that failed gives the id back.
  ASSERT_TRUE(repo_.Release({}, "fresh").has_value());
  // The same call was refused above, so only the release can have made it succeed.
  EXPECT_TRUE(Redeem("fresh", day_ago));

  // A different amount and time do not help: the id alone decides, even when it has been used.
  MMGTransaction again{"fresh", subscriber_, package_, 1, "GYD", now_};
  auto duplicate = repo_.Create({}, again);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_TRUE(duplicate.error().Is(ErrorKind::kDuplicateKey)) << duplicate.error().message();
}

TEST_F(MMGTransactionTest, ConcurrentRedeemsOfOneIdSucceedOnce) {
  const DateTime day_ago = DateTime::FromUnixMillis(now_.UnixMillis() - 24 * kHour);
  Issue("raced", now_);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = repo_.Redeem({}, "raced", subscriber_, package_, day_ago, now_);
      // A call that fails with an error counts as no win, so the total is the number of grants
      // that would follow.
      if (r && *r) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

// Needs no server, since a default-constructed repository has no collection to call.
TEST(MMGTransactionNoHandle, EveryOperationIsInvalidInput) {
  MMGTransactionCollection repo;
  EXPECT_TRUE(repo.Create({}, {}).error().Is(ErrorKind::kInvalidInput));
  EXPECT_TRUE(repo.Redeem({}, "x", {}, {}, {}, {}).error().Is(ErrorKind::kInvalidInput));
}

}  // namespace
}  // namespace store
