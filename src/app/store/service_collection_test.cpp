// ServiceCollection (packages) against devdb through the driver.
#include "src/app/store/service_collection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using brivkit_models::DBLocation;
using brivkit_models::DBPriceEntry;
using brivkit_models::PaymentProvider;
using brivkit_models::PriceType;
using platform::ErrorKind;
using platform::ObjectId;
using platform::record::DateTime;
using testing::ConnectPool;
using testing::ErrorOf;
using testing::LogCapture;
using testing::StoredByID;
using testing::UnreachablePool;

// Only the pid and the provider vary, as the tests tell price entries apart by these two.
DBPriceEntry Price(std::string pid, PaymentProvider provider) {
  DBPriceEntry p;
  p.amount = 9.99;
  p.currency = "EUR";
  p.type = PriceType::kMonth;
  p.provider = provider;
  p.pid = std::move(pid);
  return p;
}

// Prices and location stay unset, so a test that needs them adds them itself. The creation date is
// a fixed past moment, which lets the update test tell the stored date from the caller's.
DBPackageFields Package(std::string name) {
  DBPackageFields f;
  f.name = std::move(name);
  f.host.url = "http://node.example.com:8080";
  f.host.login = "user";
  f.visible = true;
  f.description = "news and sport";
  f.tags = {"news"};
  f.created_date = DateTime::FromUnixMillis(1700000000000);
  return f;
}

// Gives each test its own database, named with a fresh ObjectId, so lists and counts see only the
// documents that the test itself created. The repository starts without a handle and gets one in
// SetUp.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it stands in. Without this wrapper SetUp would go
    // on after a failed connect and use the pool.
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    coll_.emplace(
        pool_->database("packages_test_" + ObjectId::Generate().Hex()).collection("packages"));
    repo_ = ServiceCollection(*coll_);
  }

  // A function that returns a value can't use a fatal assertion, so a failed create is recorded
  // and a default package returned; the test then goes on with a zero id. The error text is
  // evaluated only on failure, so error() is not called on a success.
  DBPackage MustCreate(const DBPackageFields& f) {
    auto created = repo_.Create({}, f);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : DBPackage{};
  }

  // Reads the raw document past the repository. A missing key and a null both decode to an empty
  // value, so only this view shows which of the two was stored.
  mongo::Document Stored(const ObjectId& id) { return StoredByID(*coll_, id); }

  std::shared_ptr<mongo::ClientPool> pool_;
  std::optional<mongo::Collection> coll_;
  ServiceCollection repo_;
};

TEST_F(ServiceTest, CreateLeavesOutEmptyPricesAndAbsentLocationAndReadsBack) {
  const DBPackage created = MustCreate(Package("Basic"));
  EXPECT_FALSE(created.id.IsZero());
  EXPECT_EQ(created.name, "Basic");

  const mongo::Document doc = Stored(created.id);
  EXPECT_FALSE(doc.view().Find("prices").has_value()) << doc.ToRelaxedJson();
  EXPECT_FALSE(doc.view().Find("location").has_value()) << doc.ToRelaxedJson();
  EXPECT_EQ(doc.view().Find("tags")->type(), mongo::Type::kArray);

  auto read = repo_.FindByID({}, created.id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->name, "Basic");
  EXPECT_EQ(read->host.login, "user");
  // The helper sets a login but no password, so this shows that an unset optional inside the
  // nested host comes back unset.
  EXPECT_EQ(read->host.password, std::nullopt);
  EXPECT_EQ(read->tags, std::vector<std::string>{"news"});
}

// Starts with a price and a location and edits to a package with neither, so values that Update
// failed to clear would show up. The eleven keys are the ten that go through AppendFields plus the
// prices.
TEST_F(ServiceTest, UpdateWritesElevenKeysAsWholesAndKeepsCreationDate) {
  DBPackageFields first = Package("Basic");
  first.prices = {Price("price_1", PaymentProvider::kStripe)};
  first.location = DBLocation{52.5, 13.4};
  const DBPackage created = MustCreate(first);

  DBPackageFields edit = Package("Premium");
  edit.host.url = "http://other.example.com:9090";
  edit.host.login.reset();
  edit.visible = false;
  edit.local = true;
  edit.available_on_signup = true;
  edit.public_sso = true;
  edit.background_url = "http://img.example.com/bg.png";
  edit.tags = {};
  // Differs from the helper's 1700000000000, so the last check can tell whether Update wrote the
  // caller's date.
  edit.created_date = DateTime::FromUnixMillis(1);
  auto updated = repo_.Update({}, created.id, edit);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->id, created.id);
  EXPECT_EQ(updated->created_date, DateTime::FromUnixMillis(1));  // the caller's, not read back

  const mongo::Document doc = Stored(created.id);
  EXPECT_EQ(doc.view().Find("prices")->type(), mongo::Type::kNull) << doc.ToRelaxedJson();
  EXPECT_EQ(doc.view().Find("location")->type(), mongo::Type::kNull);
  // Empty tags stay an array, unlike the empty prices and the absent location, which are stored as
  // null.
  EXPECT_EQ(doc.view().Find("tags")->type(), mongo::Type::kArray);
  // The host is replaced as a whole: the old login is gone.
  EXPECT_FALSE(doc.view().FindPath("host.login").has_value()) << doc.ToRelaxedJson();

  auto read = repo_.FindByID({}, created.id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->name, "Premium");
  EXPECT_EQ(read->host.url, "http://other.example.com:9090");
  EXPECT_FALSE(read->visible);
  EXPECT_TRUE(read->local);
  EXPECT_TRUE(read->available_on_signup);
  EXPECT_TRUE(read->public_sso);
  EXPECT_EQ(read->background_url, "http://img.example.com/bg.png");
  EXPECT_TRUE(read->prices.empty());
  EXPECT_EQ(read->location, std::nullopt);
  EXPECT_EQ(read->created_date, DateTime::FromUnixMillis(1700000000000));
}

// The package under another id is there to show that a miss touches nothing else: it must still be
// readable after both failed calls.
TEST_F(ServiceTest, UpdateAndDeleteOfAnAbsentIdGiveTheBusinessError) {
  const DBPackage kept = MustCreate(Package("Basic"));
  const ObjectId absent = ObjectId::Generate();
  // Update and Delete return different result types; reducing each to its optional error lets one
  // loop check both.
  const std::optional<platform::Error> errors[] = {ErrorOf(repo_.Update({}, absent, Package("X"))),
                                                   ErrorOf(repo_.Delete({}, absent))};
  for (const auto& e : errors) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "service with ID can't find");
    EXPECT_TRUE(e->IsBusiness());
  }
  EXPECT_EQ(repo_.FindByID({}, kept.id)->name, "Basic");
  ASSERT_TRUE(repo_.Delete({}, kept.id).has_value());
  // A lookup after the delete gives the driver's error, not the business error that Update and
  // Delete give for the same absent id.
  EXPECT_TRUE(repo_.FindByID({}, kept.id).error().Is(ErrorKind::kNoDocuments));
}

TEST_F(ServiceTest, FindByPaymentPackageIDMatchesAnyPriceEntry) {
  DBPackageFields f = Package("Paid");
  // The lookup below uses the pid of the second entry, so a filter that looked only at the first
  // one would fail here.
  f.prices = {Price("prod_1", PaymentProvider::kStripe), Price("P-2", PaymentProvider::kPaypal)};
  const DBPackage paid = MustCreate(f);
  // A package without prices shares the collection and must not be returned by either lookup.
  MustCreate(Package("Free"));

  auto second = repo_.FindByPaymentPackageID({}, "P-2");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->id, paid.id);
  ASSERT_EQ(second->prices.size(), 2u);
  EXPECT_EQ(second->prices[1].provider, PaymentProvider::kPaypal);
  EXPECT_EQ(second->prices[1].currency.code, "EUR");

  auto none = repo_.FindByPaymentPackageID({}, "unregistered");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kNoDocuments));
  EXPECT_EQ(none.error().message(), "mongo: no documents in result");
}

// List passes an empty filter and no sort, so the checks by position rely on the documents coming
// back in the order they were inserted.
TEST_F(ServiceTest, ListAndCount) {
  MustCreate(Package("A"));
  MustCreate(Package("B"));
  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "A");
  EXPECT_EQ((*all)[1].name, "B");
  EXPECT_EQ(*repo_.Count({}), 2);
}

TEST_F(ServiceTest, FindByIDsSkipsUndecodableDocumentsWithAWarning) {
  const DBPackage a = MustCreate(Package("A"));
  const DBPackage b = MustCreate(Package("B"));
  const ObjectId broken = ObjectId::Generate();
  // The number 5 in place of a text name makes the document undecodable, while its valid _id still
  // lets the query find it. It goes in through the bare collection, as the repository takes only
  // typed fields.
  auto doc = mongo::Builder().AppendObjectId("_id", broken).AppendInt32("name", 5).Build();
  ASSERT_TRUE(coll_->InsertOne({}, *doc).has_value());

  // Starts after the setup, so the single line expected below can only come from FindByIDs.
  LogCapture log;
  // Four ids give two entries and one warning: the broken document is logged and skipped, while
  // the id that was never stored is left out without a log line.
  const std::vector<ObjectId> ids{a.id, broken, ObjectId::Generate(), b.id};
  auto found = repo_.FindByIDs({}, ids);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ(found->at(a.id).name, "A");
  EXPECT_EQ(found->at(b.id).name, "B");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning] failed to decode package document: "), std::string::npos)
      << lines[0];

  // List does not skip: the broken document is its error.
  EXPECT_FALSE(repo_.List({}).has_value());
}

TEST(ServiceNoServer, FindByIDsWithoutIdsOrHandleAsksNothing) {
  // Nothing listens on port 1: a query would fail.
  auto pool = UnreachablePool();
  ASSERT_TRUE(pool.has_value());
  const ServiceCollection repo((*pool)->database("ott").collection("packages"));
  // With an unreachable server, a success here proves that the empty id list returned before any
  // query.
  auto empty = repo.FindByIDs({}, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::vector<ObjectId> ids{ObjectId::Generate()};
  auto no_handle = ServiceCollection().FindByIDs({}, ids);
  ASSERT_TRUE(no_handle.has_value()) << no_handle.error().message();
  EXPECT_TRUE(no_handle->empty());
  // With ids and a handle the query is made, and its failure is the result.
  EXPECT_FALSE(repo.FindByIDs({}, ids).has_value());
}

// FindByIDs is not in the table because without a handle it answers with an empty map, which the
// test above covers.
TEST(ServiceNoHandle, OperationsAnswerInvalidInput) {
  const ServiceCollection repo;
  const ObjectId id = ObjectId::Generate();
  // Wrapping each call in a function that yields an optional error puts operations with different
  // result types in one table. The lambdas capture by reference, which holds because they run
  // while the repository and the id are still in scope.
  const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> calls =
      {
          {"List", [&] { return ErrorOf(repo.List({})); }},
          {"Count", [&] { return ErrorOf(repo.Count({})); }},
          {"FindByID", [&] { return ErrorOf(repo.FindByID({}, id)); }},
          {"FindByPaymentPackageID", [&] { return ErrorOf(repo.FindByPaymentPackageID({}, "p")); }},
          {"Create", [&] { return ErrorOf(repo.Create({}, {})); }},
          {"Update", [&] { return ErrorOf(repo.Update({}, id, {})); }},
          {"Delete", [&] { return ErrorOf(repo.Delete({}, id)); }},
      };
  // The name is added to each message, since the same error text is expected from every row and
  // would not show which operation failed.
  for (const auto& [name, call] : calls) {
    const auto error = call();
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->message(), "invalid input") << name;
    EXPECT_FALSE(error->IsBusiness()) << name;
  }
}

}  // namespace
}  // namespace store
