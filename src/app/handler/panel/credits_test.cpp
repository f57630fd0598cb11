// The credit counts and checks over in-memory stores: the pool, budgets, change records,
// saturation and store failures.
#include "src/app/handler/panel/credits.h"

#include <gtest/gtest.h>

#include <limits>

namespace panel {
namespace {

using brivkit_models::DBProvider;
using brivkit_models::front::ProviderType;
using platform::ObjectId;

// The largest credit value a record can hold, used to drive the sums into saturation.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One in-memory object stands in for both repositories, so a test sets up providers and
// subscribers in one place. Setting `fail` makes the three list calls return an error, and `reads`
// counts those calls, failed ones included. CountExact does neither.
class FakeStore final : public interfaces::SubscriberCreditRepository,
                        public interfaces::ProviderCreditRepository {
 public:
  // References handed out by Provider stay valid.
  FakeStore() { providers.reserve(64); }
  platform::Result<std::vector<SubscriberDevices>> ListDeviceCounts(
      const platform::Deadline&) const override {
    ++reads;
    if (fail) return platform::Fail("connection refused");
    return subscribers;
  }
  platform::Result<std::vector<SubscriberDevices>> ListDeviceCountsByID(
      const platform::Deadline&, std::span<const ObjectId> ids) const override {
    ++reads;
    if (fail) return platform::Fail("connection refused");
    std::vector<SubscriberDevices> out;
    // The loop runs over the stored records, not over `ids`: an id without a record yields
    // nothing, and an id listed twice yields its record once.
    for (const auto& s : subscribers) {
      if (std::find(ids.begin(), ids.end(), s.id) != ids.end()) out.push_back(s);
    }
    return out;
  }
  platform::Result<std::vector<ProviderCredits>> ListCredits(
      const platform::Deadline&) const override {
    ++reads;
    if (fail) return platform::Fail("connection refused");
    return providers;
  }
  platform::Result<std::int64_t> CountExact(const platform::Deadline&) const override {
    return static_cast<std::int64_t>(providers.size());
  }

  ObjectId Subscriber(std::uint64_t devices) {
    subscribers.push_back({ObjectId::Generate(), devices});
    return subscribers.back().id;
  }
  // The reference points into the vector, whose reserved room is 64 entries; a test that adds more
  // while holding one would be left with a dangling reference.
  ProviderCredits& Provider(ProviderType type, std::uint64_t credits) {
    providers.push_back({ObjectId::Generate(), type, credits, {}, {}});
    return providers.back();
  }

  std::vector<SubscriberDevices> subscribers;
  std::vector<ProviderCredits> providers;
  bool fail = false;
  mutable int reads = 0;
};

// Copies the lists as they are now. Call it after the stored provider's children are filled in,
// because later changes to the store do not reach the copy.
DBProvider Record(const ProviderCredits& p) {
  DBProvider out;
  out.id = p.id;
  out.type = p.type;
  out.credits = p.credits;
  out.subscribers = p.subscribers;
  out.providers = p.providers;
  return out;
}

class CreditsTest : public ::testing::Test {
 protected:
  FakeStore store_;
  // Declared after store_, whose address it keeps for both roles.
  Credits credits_{{&store_, &store_}};
  platform::Deadline ctx_{};
};

TEST_F(CreditsTest, ThePoolHoldsAMillionAndCountsAdminsAndUnownedSubscribers) {
  // With an empty store the bound is inclusive: exactly 1,000,000 fits and one more does not.
  EXPECT_TRUE(credits_.AllowToCreateFreeSubscriber(ctx_, 1'000'000, {}));
  EXPECT_FALSE(credits_.AllowToCreateFreeSubscriber(ctx_, 1'000'001, {}));
  store_.Provider(ProviderType::kAdmin, 300'000);
  store_.Provider(ProviderType::kAdmin, 100'000);
  store_.Subscriber(100'000);
  // A reseller's credits and its subscribers count through their owners only.
  auto& reseller = store_.Provider(ProviderType::kReseller, 50);
  reseller.subscribers.push_back(store_.Subscriber(40));
  // In use are 300,000 + 100,000 of the admins and 100,000 of the unowned subscriber, which leaves
  // 500,000. Counting the reseller's 50 or its subscriber's 40 would make this request fail.
  EXPECT_TRUE(credits_.AllowToCreateFreeSubscriber(ctx_, 500'000, {}));
  EXPECT_FALSE(credits_.AllowToCreateFreeSubscriber(ctx_, 500'001, {}));
  auto used = credits_.GetTotalAllocatedDevices(ctx_);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->first, 100'000u);
  EXPECT_EQ(used->second, 400'000u);
}

TEST_F(CreditsTest, SumsSaturateAndAnOverdrawnPoolRefusesEverything) {
  store_.Subscriber(kMax);
  store_.Subscriber(5);  // wrapping would make this 4
  auto used = credits_.GetTotalAllocatedDevices(ctx_);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->first, kMax);
  // Even a request for 0 is refused, since the used amount is already above the pool size before n
  // is looked at.
  EXPECT_FALSE(credits_.AllowToCreateFreeSubscriber(ctx_, 0, {}));
  EXPECT_EQ(Remaining(kMaxCredits, used->first), 0u);
  EXPECT_EQ(SaturatingAdd(kMax, 5), kMax);
  EXPECT_FALSE(Fits(10, 11, 0));
  EXPECT_TRUE(Fits(10, 4, 6));
  // 10 - 4 leaves 6, so 7 is one too many.
  EXPECT_FALSE(Fits(10, 4, 7));
}

TEST_F(CreditsTest, ABudgetCountsDirectChildrenOnly) {
  auto& owner = store_.Provider(ProviderType::kSuper, 10);
  auto& child = store_.Provider(ProviderType::kReseller, 4);
  child.subscribers.push_back(store_.Subscriber(3));   // inside the child's 4
  owner.providers = {child.id, ObjectId::Generate()};  // an unknown id adds nothing
  owner.subscribers = {store_.Subscriber(5), ObjectId::Generate()};
  const DBProvider p = Record(owner);
  // In use are the child's 4 credits and the subscriber's 5 devices, 9 of 10, so one more fits and
  // two do not. Adding the grandchild's 3 would give 12 and refuse both.
  EXPECT_TRUE(credits_.allowToCreateSubscriber(ctx_, p, 1, {}));
  EXPECT_FALSE(credits_.allowToCreateSubscriber(ctx_, p, 2, {}));
  EXPECT_EQ(*credits_.ProviderInUseCredits(ctx_, p), 9u);
  // Only admins and super resellers create providers; only admins make admins.
  EXPECT_TRUE(credits_.allowToCreateProvider(ctx_, p, 1, {}));
  // Asking for 0 leaves the provider's type as the reason for the refusal, not its budget.
  EXPECT_FALSE(credits_.allowToCreateProvider(ctx_, Record(child), 0, {}));
  EXPECT_FALSE(credits_.allowToCreateFreeAdminProvider(ctx_, p, 1, {}));
  // A request above the pool is refused whatever the budget.
  DBProvider rich = p;
  rich.credits = kMax;
  // The budget has ample room for 1,000,001 here, so only the bound on the request itself can
  // refuse it.
  EXPECT_FALSE(credits_.allowToCreateSubscriber(ctx_, rich, kMaxCredits + 1, {}));
  EXPECT_FALSE(credits_.allowToCreateSubscriber(ctx_, rich, kMax, {}));
}

TEST_F(CreditsTest, ChangeRecordsTestOnlyTheIncrease) {
  auto& owner = store_.Provider(ProviderType::kSuper, 10);
  owner.subscribers = {store_.Subscriber(5)};
  const DBProvider p = Record(owner);
  const ChangeAllocation edit{5, 3};  // a subscriber of 5 devices with 3 registered
  // Restarts the count, so that the check below covers just the two calls before it.
  store_.reads = 0;
  EXPECT_FALSE(credits_.allowToCreateSubscriber(ctx_, p, 2, edit));  // below the registered
  EXPECT_TRUE(credits_.allowToCreateSubscriber(ctx_, p, 4, edit));   // a decrease
  EXPECT_EQ(store_.reads, 0) << "neither answer reads the store";
  // The edit from 5 to 10 asks for 5 more, and 10 credits less 5 in use leave exactly 5. Going to
  // 11 asks for 6 and fails.
  EXPECT_TRUE(credits_.allowToCreateSubscriber(ctx_, p, 10, edit));  // 5 more of 5 free
  EXPECT_FALSE(credits_.allowToCreateSubscriber(ctx_, p, 11, edit));
}

TEST_F(CreditsTest, AStoreFailureRefuses) {
  store_.fail = true;
  EXPECT_FALSE(credits_.AllowToCreateFreeSubscriber(ctx_, 1, {}));
  DBProvider p;
  p.type = ProviderType::kAdmin;
  // A budget of 100 has room for 1, so the refusal below comes from the failed read of the listed
  // subscriber.
  p.credits = 100;
  p.subscribers = {ObjectId::Generate()};
  EXPECT_FALSE(credits_.allowToCreateSubscriber(ctx_, p, 1, {}));
  // The interface overload turns a store failure into the answer false, not into an error result;
  // hence the two separate checks.
  auto checked = credits_.AllowToCreateFreeSubscriber(1, std::nullopt);
  ASSERT_TRUE(checked);
  EXPECT_FALSE(*checked);
}

}  // namespace
}  // namespace panel
