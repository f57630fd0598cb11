// SubscriptionCollection against devdb through the driver.
#include "src/app/store/subscription_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using platform::ErrorKind;
using platform::ObjectId;
using testing::ConnectPool;
using testing::ErrorOf;
using testing::LogCapture;
using testing::UnreachablePool;

// Every test works in a database with a freshly generated name, so documents left by one test
// can't change the counts or matches of another.
class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside ConnectPool only leaves that function; the macro also ends SetUp, so
    // the null pool_ is never dereferenced below.
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    repo_ =
        SubscriptionCollection(pool_->database("subscriptions_test_" + ObjectId::Generate().Hex())
                                   .collection("subscriptions"));
  }

  // Stores one subscription for a test. ASSERT macros need a void function, so a failed insert is
  // recorded by EXPECT and a default subscription is returned; the test then runs on.
  DBSubscription MustCreate(const ObjectId& package, std::string payment) {
    auto created = repo_.Create({}, DBSubscriptionFields{package, std::move(payment)});
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : DBSubscription{};
  }

  std::shared_ptr<mongo::ClientPool> pool_;
  SubscriptionCollection repo_;
};

TEST_F(SubscriptionTest, CreateAndFindByPaymentID) {
  const ObjectId package = ObjectId::Generate();
  const DBSubscription created = MustCreate(package, "sub_123");
  EXPECT_FALSE(created.id.IsZero());
  EXPECT_EQ(created.package, package);
  EXPECT_EQ(created.payment, "sub_123");

  auto found = repo_.FindByPaymentID({}, "sub_123");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->id, created.id);
  EXPECT_EQ(found->package, package);

  // A miss must arrive as the driver's own no-document error, with kind and text both unchanged.
  auto none = repo_.FindByPaymentID({}, "sub_unknown");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kNoDocuments));
  EXPECT_EQ(none.error().message(), "mongo: no documents in result");
}

TEST_F(SubscriptionTest, DeleteOnceThenTheBusinessError) {
  const DBSubscription s = MustCreate(ObjectId::Generate(), "p");
  ASSERT_TRUE(repo_.Delete({}, s.id).has_value());
  // The same id again: nothing is left to remove, so Delete must answer kErrSubscriptionNotFound,
  // which is a business error, instead of succeeding silently.
  auto again = repo_.Delete({}, s.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "subscription with ID can't find");
  EXPECT_TRUE(again.error().IsBusiness());
}

TEST_F(SubscriptionTest, FindByIDsGivesTheStoredOnesAmongTheIds) {
  const DBSubscription a = MustCreate(ObjectId::Generate(), "a");
  const DBSubscription b = MustCreate(ObjectId::Generate(), "b");
  // A third document that must stay out of the result; a query that lost its id filter would
  // return it too.
  MustCreate(ObjectId::Generate(), "not asked");
  // Reverse order of creation, with an id that was never stored in the middle: the unknown id must
  // be skipped without failing the call.
  const std::vector<ObjectId> ids{b.id, ObjectId::Generate(), a.id};
  auto found = repo_.FindByIDs({}, ids);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  std::vector<std::string> payments;
  for (const auto& s : *found) payments.push_back(s.payment);
  // The query asks for no order, so the payments are sorted before the comparison.
  std::sort(payments.begin(), payments.end());
  EXPECT_EQ(payments, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SubscriptionTest, FindSubscriptionCoversThePackageOrGivesNothing) {
  const ObjectId wanted = ObjectId::Generate(), other = ObjectId::Generate();
  // Each document tests one part of the filter: for_other is listed but has the wrong package,
  // for_wanted meets both conditions, and not_listed has the right package but is missing from
  // `ids`.
  const DBSubscription for_other = MustCreate(other, "x");
  const DBSubscription for_wanted = MustCreate(wanted, "y");
  const DBSubscription not_listed = MustCreate(wanted, "z");

  const std::vector<ObjectId> ids{for_other.id, for_wanted.id};
  LogCapture log;
  auto covered = repo_.FindSubscription({}, ids, wanted);
  ASSERT_TRUE(covered.has_value());
  EXPECT_EQ(covered->id, for_wanted.id);
  EXPECT_EQ(repo_.FindByIDsWithPackage({}, ids, wanted)->id, for_wanted.id);

  const std::vector<ObjectId> only_other{for_other.id};
  EXPECT_EQ(repo_.FindSubscription({}, only_other, wanted), std::nullopt);
  EXPECT_EQ(repo_.FindSubscription({}, {}, wanted), std::nullopt);
  // No match and no ids are answers, not failures.
  EXPECT_TRUE(log.Lines().empty());

  auto miss = repo_.FindByIDsWithPackage({}, only_other, wanted);
  ASSERT_FALSE(miss.has_value());
  EXPECT_TRUE(miss.error().Is(ErrorKind::kNoDocuments));

  // This lookup takes a single id and no list, so not_listed is found by its own id, and asking
  // for it with the other package is a miss.
  EXPECT_EQ(repo_.GetSubscriptionByIDWithPackage({}, not_listed.id, wanted)->payment, "z");
  auto wrong_package = repo_.GetSubscriptionByIDWithPackage({}, not_listed.id, other);
  ASSERT_FALSE(wrong_package.has_value());
  EXPECT_TRUE(wrong_package.error().Is(ErrorKind::kNoDocuments));
}

TEST(SubscriptionNoServer, EmptyListsAskNothingAndFailuresAreLogged) {
  // Nothing listens on port 1: a query would fail.
  auto pool = UnreachablePool();
  ASSERT_TRUE(pool.has_value());
  const SubscriptionCollection repo((*pool)->database("ott").collection("subscriptions"));
  const ObjectId package = ObjectId::Generate();
  // With an unreachable server, the exact text "invalid input" shows that the empty list was
  // refused before a connection was tried.
  for (const auto& e :
       {ErrorOf(repo.FindByIDs({}, {})), ErrorOf(repo.FindByIDsWithPackage({}, {}, package))}) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "invalid input");
  }

  // Here the list is not empty, so the query is really sent and fails with something other than a
  // no-document error. The caller still sees nullopt, and exactly one line must be logged.
  LogCapture log;
  const std::vector<ObjectId> ids{ObjectId::Generate()};
  EXPECT_EQ(repo.FindSubscription({}, ids, package), std::nullopt);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] failed to find subscription of package " + package.Hex()),
            std::string::npos)
      << lines[0];
}

TEST(SubscriptionNoHandle, OperationsAnswerInvalidInput) {
  const SubscriptionCollection repo;
  const ObjectId id = ObjectId::Generate();
  const std::vector<ObjectId> ids{id};
  // ErrorOf reduces results of different value types to one optional error, so all these calls fit
  // one table. The lambdas capture by reference, so repo, id and ids must outlive it.
  const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> calls =
      {
          {"Create", [&] { return ErrorOf(repo.Create({}, {})); }},
          {"Delete", [&] { return ErrorOf(repo.Delete({}, id)); }},
          {"FindByIDs", [&] { return ErrorOf(repo.FindByIDs({}, ids)); }},
          {"FindByIDsWithPackage", [&] { return ErrorOf(repo.FindByIDsWithPackage({}, ids, id)); }},
          {"FindByPaymentID", [&] { return ErrorOf(repo.FindByPaymentID({}, "p")); }},
          {"GetSubscriptionByIDWithPackage",
           [&] { return ErrorOf(repo.GetSubscriptionByIDWithPackage({}, id, id)); }},
      };
  for (const auto& [name, call] : calls) {
    const auto error = call();
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->message(), "invalid input") << name;
    // Unlike the error for deleting an unknown id, "invalid input" is not a business error.
    EXPECT_FALSE(error->IsBusiness()) << name;
  }
  // Kept out of the table because it returns a plain optional with no error to inspect.
  EXPECT_EQ(repo.FindSubscription({}, ids, id), std::nullopt);
}

}  // namespace
}  // namespace store
