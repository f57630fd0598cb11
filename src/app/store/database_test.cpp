// Opening and closing the database against devdb through the driver. Each test gets a fresh
// server, because the open's outcome depends on what is already stored.
#include "src/app/store/database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "tests/support/devdb/devdb_process.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using platform::ErrorKind;

// Text that does not parse is recorded as a test failure and yields an empty document, so the
// helper can be used inside expressions, where a fatal assertion could not return.
mongo::Document Json(std::string_view json) {
  auto d = mongo::Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json << ": " << d.error().message();
  return d ? std::move(*d) : mongo::Document();
}

// A port on which nothing listens: bound once to get a free number, then closed.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0 from the initialisation, which makes the kernel choose a free one;
  // getsockname then reads the choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Works with two clients of one server: the MongoDataBase under test, which each test opens
// itself, and raw_, a separate pool that prepares collections beforehand and reads back what the
// open left in them.
class DatabaseTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can use devdb_ and
  // raw_ without checking them.
  void SetUp() override {
    auto started = testsupport::DevdbProcess::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    devdb_ = std::move(*started);
    auto pool = mongo::ClientPool::Create(devdb_->uri());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    raw_ = *pool;
  }

  // Names database "ott" by hand instead of through kDatabaseName, so a changed constant would
  // show up as a failure.
  mongo::Collection Raw(std::string name) const {
    return raw_->database("ott").collection(std::move(name));
  }
  // The assertion leaves only this helper, not the calling test, which goes on with the failure
  // recorded.
  void Seed(std::string collection, std::vector<std::string_view> docs) {
    std::vector<mongo::Document> parsed;
    for (auto d : docs) parsed.push_back(Json(d));
    auto r = Raw(std::move(collection)).InsertMany({}, parsed);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // "name" or "name unique", per index of the collection, in the server's order.
  std::vector<std::string> Indexes(std::string collection) {
    // Only the first batch of the cursor is read, which is enough for the longest list expected
    // here, the nine indexes of subscribers.
    auto reply =
        raw_->database("ott").RunCommand({}, Json(R"({"listIndexes": ")" + collection + R"("})"));
    EXPECT_TRUE(reply.has_value()) << reply.error().message();
    std::vector<std::string> out;
    if (!reply) return out;
    auto batch = reply->view().GetPath("cursor.firstBatch");
    EXPECT_TRUE(batch.has_value());
    for (auto index : *batch->AsArray()) {
      auto spec = *index.AsDocument();
      std::string line(*spec.Get("name")->AsString());
      // The field is looked up with Find because a plain index may lack it. The expected lists
      // show "_id_" without the mark, although that index is unique by nature.
      if (auto unique = spec.Find("unique"); unique && *unique->AsBool()) line += " unique";
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so raw_ gives up its pool before the server process is
  // ended.
  std::unique_ptr<testsupport::DevdbProcess> devdb_;
  std::shared_ptr<mongo::ClientPool> raw_;
};

// Follows one object through a full cycle: open, write through the repositories, close, open again
// and find the earlier record. The second open runs against indexes and data that the first one
// left.
TEST_F(DatabaseTest, OpenReportsTheVersionCreatesEveryIndexAndBuildsTheRepositories) {
  MongoDataBase db;
  EXPECT_EQ(db.client(), nullptr);
  auto version = db.InitializeMongoDataBase(devdb_->uri());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(*version, "5.0.0");
  EXPECT_NE(db.client(), nullptr);

  // The lists follow the creation order of IndexPlan() after the server's own "_id_", and the
  // names are the default ones, so a change of key, direction, order or uniqueness in the plan has
  // to be repeated here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"subscribers",
       {"_id_", "email_1 unique", "sid_1 unique", "playlists.id_1", "devices.id_1", "streams.id_1",
        "vods.id_1", "serials.id_1", "ilinks.iid_1"}},
      {"providers", {"_id_", "email_1 unique", "subscribers_1", "providers_1"}},
      {"packages", {"_id_", "prices.pid_1"}},
      {"snapshots", {"_id_", "created_date_1"}},
      {"subscriptions", {"_id_", "payment_1 unique"}},
      {"segments", {"_id_", "provider_id_1_created_at_-1"}},
      {"broadcast_history", {"_id_", "provider_id_1_sent_at_-1", "type_1_sent_at_-1"}},
      {"broadcast_tracking", {"_id_", "broadcast_id_1"}},
      {"broadcast_links", {"_id_", "tracking_id_1_link_index_1"}},
  };
  for (const auto& [collection, indexes] : expected)
    EXPECT_EQ(Indexes(collection), indexes) << collection;

  // The repositories are bound to database "ott".
  const auto& subscribers = db.collection().subscriber_collection;
  brivkit_models::DBSubscriberFields fields;
  fields.email = "a@example.com";
  fields.sid = "s1";
  auto created = subscribers.Create({}, fields);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // Written through the repository and counted through the other pool, so both must mean the same
  // database. The -1 turns a failed count into a plain mismatch with 1.
  EXPECT_EQ(Raw("subscribers").CountDocuments({}, Json("{}")).value_or(-1), 1);
  const Collection& all = db.collection();
  EXPECT_TRUE(all.providers_collection.handle() && all.service_collection.handle() &&
              all.subscription_collection.handle() && all.snapshot_collection.handle() &&
              all.broadcast_collection.history() && all.broadcast_collection.tracking() &&
              all.broadcast_collection.links() && all.segment_collection.handle());
  // Packages live in "packages", whatever their repository is called.
  brivkit_models::DBPackageFields package;
  package.name = "Basic";
  ASSERT_TRUE(all.service_collection.Create({}, package).has_value());
  EXPECT_EQ(Raw("packages").CountDocuments({}, Json("{}")).value_or(-1), 1);

  // A reload closes and opens again; the indexes that exist are accepted as they are.
  ASSERT_TRUE(db.DeInitializeMongoDataBase().has_value());
  version = db.InitializeMongoDataBase(devdb_->uri());
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_EQ(Indexes("subscribers"), expected.front().second);
  // The id comes from before the close, so finding it shows that the reopened repositories reach
  // the stored data.
  auto found = db.collection().subscriber_collection.FindByID({}, created->id);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->email, "a@example.com");
}

// An index failure comes late in the open, after the client is recorded but before any repository
// is built; each case checks that half-open state and that it can be closed.
TEST_F(DatabaseTest, StoredDuplicatesOfAUniqueKeyFailTheOpen) {
  struct Case {
    const char* name;
    const char* collection;
    std::vector<std::string_view> docs;
    std::string prefix;
  };
  // The two-sids case uses different emails, so only the empty sid can collide. In the payment
  // case the shared value is not empty and so falls under the partial index; two empty payments
  // would pass.
  const std::vector<Case> cases = {
      {"two subscribers, one email",
       "subscribers",
       {R"({"email": "a@x.y", "sid": "1"})", R"({"email": "a@x.y", "sid": "2"})"},
       "failed to create subscribers indexes: E11000 duplicate key error"},
      {"two empty sids",
       "subscribers",
       {R"({"email": "a@x.y", "sid": ""})", R"({"email": "b@x.y", "sid": ""})"},
       "failed to create subscribers indexes: E11000 duplicate key error"},
      {"two providers, one email",
       "providers",
       {R"({"email": "p@x.y"})", R"({"email": "p@x.y"})"},
       "failed to create providers indexes: E11000 duplicate key error"},
      {"two records of one payment",
       "subscriptions",
       {R"({"payment": "sub_1"})", R"({"payment": "sub_1"})"},
       "failed to create subscriptions indexes: E11000 duplicate key error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the server of this test, so the database is dropped first; otherwise the
    // documents and indexes of one case would decide the outcome of the next.
    ASSERT_TRUE(raw_->database("ott").RunCommand({}, Json(R"({"dropDatabase": 1})")).has_value());
    Seed(c.collection, c.docs);
    MongoDataBase db;
    auto opened = db.InitializeMongoDataBase(devdb_->uri());
    ASSERT_FALSE(opened.has_value());
    // Only the start is compared, since the server appends the index and the offending key.
    EXPECT_TRUE(opened.error().message().starts_with(c.prefix)) << opened.error().message();
    // The group's text is put in front of the message while the error kind survives, so callers
    // can still tell a duplicate key from other failures.
    EXPECT_TRUE(opened.error().Is(ErrorKind::kDuplicateKey));
    // The repositories exist only after the last index; the client stays for the close.
    EXPECT_FALSE(db.collection().subscriber_collection.handle().has_value());
    EXPECT_NE(db.client(), nullptr);
    EXPECT_TRUE(db.DeInitializeMongoDataBase().has_value());
    EXPECT_EQ(db.client(), nullptr);
  }
}

// Counterpart of the payment replacement below: the subscribers group lists no replaced names, so
// the conflict is reported and the existing index is left alone.
TEST_F(DatabaseTest, AnIndexOnTheSameKeysWithOtherOptionsFailsTheOpen) {
  // It has the key and the default name of the planned email_1 and differs only in uniqueness.
  mongo::IndexModel plain{.keys = Json(R"({"email": 1})"), .unique = false, .name = {}};
  ASSERT_TRUE(Raw("subscribers").CreateIndexes({}, std::span(&plain, 1)).has_value());
  MongoDataBase db;
  auto opened = db.InitializeMongoDataBase(devdb_->uri());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("failed to create subscribers indexes: "))
      << opened.error().message();
  EXPECT_EQ(opened.error().code(), 85) << opened.error().message();
}

// The payment index was plain before; the open replaces it. Panel grants (empty payment) may
// repeat, provider payments may not.
TEST_F(DatabaseTest, ThePlainPaymentIndexOfAnOlderReleaseBecomesUniqueOverProviderPayments) {
  // Without a given name it becomes payment_1, the one name the subscriptions group may drop.
  mongo::IndexModel plain{.keys = Json(R"({"payment": 1})"), .unique = false, .name = {}};
  ASSERT_TRUE(Raw("subscriptions").CreateIndexes({}, std::span(&plain, 1)).has_value());
  // The two empty payments would break a unique index over the whole collection, so the open
  // succeeds only if the filter leaves them out.
  Seed("subscriptions", {R"({"payment": ""})", R"({"payment": ""})", R"({"payment": "sub_1"})"});
  MongoDataBase db;
  auto opened = db.InitializeMongoDataBase(devdb_->uri());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // One payment index, now unique, shows that the old one was dropped and not kept beside the new
  // one.
  EXPECT_EQ(Indexes("subscriptions"), (std::vector<std::string>{"_id_", "payment_1 unique"}));

  const auto& subscriptions = db.collection().subscription_collection;
  brivkit_models::DBSubscriptionFields grant;
  grant.package = platform::ObjectId::Generate();
  // The payment is still empty here, which makes this the third such record, and it is accepted.
  EXPECT_TRUE(subscriptions.Create({}, grant).has_value());
  grant.payment = "sub_1";
  // "sub_1" was stored before the open, so the new index must also cover the records that were
  // there when it was built.
  auto again = subscriptions.Create({}, grant);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::kDuplicateKey)) << again.error().message();
}

// Both cases fail before the client is recorded, so unlike after an index failure there is nothing
// to close.
TEST_F(DatabaseTest, AnUnusableConnectionStringOrServerFailsTheOpen) {
  struct Case {
    const char* name;
    std::string uri;
  };
  const Case cases[] = {
      {"not a connection string", "no-such-scheme://x"},
      // Fails at server selection (5 s), well inside the open's 10 s.
      {"nothing listening", "mongodb://127.0.0.1:" + std::to_string(UnusedPort()) + "/"},
  };
  for (const Case& c : cases) {
    MongoDataBase db;
    auto opened = db.InitializeMongoDataBase(c.uri);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_FALSE(opened.error().message().empty()) << c.name;
    EXPECT_EQ(db.client(), nullptr) << c.name;
    EXPECT_FALSE(db.collection().subscriber_collection.handle().has_value()) << c.name;
  }
}

TEST_F(DatabaseTest, ClosingTwiceIsQuietAndLeavesRepositoriesWithoutHandle) {
  MongoDataBase db;
  EXPECT_TRUE(db.DeInitializeMongoDataBase().has_value());  // never opened
  ASSERT_TRUE(db.InitializeMongoDataBase(devdb_->uri()).has_value());
  EXPECT_TRUE(db.DeInitializeMongoDataBase().has_value());
  // The first close emptied the client pointer, so this one returns at once.
  EXPECT_TRUE(db.DeInitializeMongoDataBase().has_value());
  EXPECT_EQ(db.client(), nullptr);
  auto found = db.collection().subscriber_collection.FindByID({}, platform::ObjectId::Generate());
  ASSERT_FALSE(found.has_value());
  // An unknown id on a bound repository would give a different error; this message shows that the
  // call ended at the missing handle.
  EXPECT_EQ(found.error().message(), "invalid input");
}

}  // namespace
}  // namespace store
