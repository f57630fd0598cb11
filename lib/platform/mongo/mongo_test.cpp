// The wrappers against a real server process (devdb) through libmongoc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/mongo/gridfs.h"
#include "tests/support/devdb/devdb_process.h"

namespace platform::mongo {
namespace {

// Borrowed from DevdbEnvironment, which owns the process. Null until the environment has started
// it and again after the teardown, so it may be used only while tests run.
testsupport::DevdbProcess* server = nullptr;

// Starts one devdb process before the first test and stops it after the last. The tests share that
// server and stay apart by using their own collections or databases.
class DevdbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = testsupport::DevdbProcess::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    process_ = std::move(*started);
    server = process_.get();
  }
  void TearDown() override {
    // Cleared before the process is destroyed, so the global never points at a dead object.
    server = nullptr;
    process_.reset();
  }

 private:
  std::unique_ptr<testsupport::DevdbProcess> process_;
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so the plain `new` needs no matching delete.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new DevdbEnvironment);

// Parses a JSON literal for a test. A text that does not parse records a failure naming it and
// yields an empty document, so the caller carries on instead of dereferencing an error. As a
// filter that empty document matches everything, so later failures in the same test may only be
// consequences.
Document Json(std::string_view json) {
  auto d = Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json << ": " << d.error().message();
  return d ? std::move(*d) : Document();
}

// A port on which nothing listens: bound once to get a free number, then closed.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `sin_port` is still 0 from the initialization, which asks the kernel to choose a free port.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Writes the chosen port back into `addr`, in network byte order, hence the ntohs on return.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Gives each test its own pool and a collection that does not exist on the server yet, so document
// counts and index definitions start from nothing.
class MongoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use `pool_`
    // and `coll_` without checking them.
    ASSERT_NE(server, nullptr) << "devdb did not start";
    auto p = ClientPool::Create(server->uri(), PoolOptions{.app_name = "mongo_test"});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = *p;
    // A fresh collection per test (and per repetition), so no test sees another's documents.
    coll_.emplace(
        pool_->database("mongo_test")
            .collection(
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                ObjectId::Generate().Hex()));
  }

  Collection& coll() { return *coll_; }

  // Reads a whole result as relaxed JSON, in which ordinary 32-bit and 64-bit integers print as
  // plain numbers, so expectations stay short but do not tell the integer widths apart. A failed
  // find records a test failure and returns an empty list.
  std::vector<std::string> FindJson(const View& filter, const FindOptions& options = {}) {
    std::vector<std::string> out;
    auto docs = coll().Find({}, filter, options).All();
    EXPECT_TRUE(docs.has_value()) << docs.error().message();
    if (docs)
      for (const Document& d : *docs) out.push_back(d.ToRelaxedJson());
    return out;
  }

  std::shared_ptr<ClientPool> pool_;
  // Optional because Collection has no default constructor and its name is known only in SetUp.
  std::optional<Collection> coll_;
};

TEST_F(MongoTest, PingAndBuildInfo) {
  ASSERT_TRUE(pool_->Ping().has_value());
  auto reply = pool_->database("ott").RunCommand({}, Json(R"({"buildInfo": 1})"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  auto version = reply->view().Get("version");
  ASSERT_TRUE(version.has_value());
  // Only the type is checked, so the test does not depend on which version the server reports.
  EXPECT_TRUE(version->AsString().has_value());
}

TEST_F(MongoTest, InsertAssignsOrKeepsIdsAndFindOneReadsThemBack) {
  // `$numberLong` stores 5 as a 64-bit integer, which the canonical JSON below must still show.
  auto fresh = coll().InsertOne({}, Json(R"({"email": "a@x", "n": {"$numberLong": "5"}})"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  ASSERT_EQ(fresh->inserted_id.type(), Type::kObjectId);
  ObjectId id = *fresh->inserted_id.element().AsObjectId();

  // An `_id` given by the caller is kept and returned as it is, even when it is a string and not
  // an ObjectId.
  auto own = coll().InsertOne({}, Json(R"({"_id": "mine", "email": "b@x"})"));
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(*own->inserted_id.element().AsString(), "mine");

  auto filter = Builder().AppendObjectId("_id", id).Build();
  auto found = coll().FindOne({}, *filter);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Canonical JSON spells out the types, so this also proves that `n` did not shrink to 32 bits.
  // The generated `_id` comes first although the inserted document did not have one.
  EXPECT_EQ(found->ToCanonicalJson(), "{ \"_id\" : { \"$oid\" : \"" + id.Hex() +
                                          "\" }, \"email\" : \"a@x\", \"n\" : { \"$numberLong\" : "
                                          "\"5\" } }");

  auto projected =
      coll().FindOne({}, Json(R"({"email": "b@x"})"), {.projection = Json(R"({"_id": 0})")});
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(projected->ToRelaxedJson(), R"({ "email" : "b@x" })");
}

// FindOne and FindOneAndUpdate must report an empty match in the same way, by kind and by exact
// text, so that callers can treat both alike.
TEST_F(MongoTest, MissingDocumentIsTheNoDocumentsError) {
  auto none = coll().FindOne({}, Json(R"({"email": "nobody"})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::kNoDocuments));
  EXPECT_EQ(none.error().message(), "mongo: no documents in result");

  auto modified =
      coll().FindOneAndUpdate({}, Json(R"({"email": "nobody"})"), Json(R"({"$set": {"x": 1}})"));
  ASSERT_FALSE(modified.has_value());
  EXPECT_TRUE(modified.error().Is(ErrorKind::kNoDocuments));
  EXPECT_EQ(modified.error().message(), "mongo: no documents in result");
}

// The in-place read gives FindOne's document and FindOne's errors, and passes the reader's own
// failure through unchanged.
TEST_F(MongoTest, FindOneInPlaceReadsTheFirstDocumentWhereTheCursorHoldsIt) {
  ASSERT_TRUE(coll().InsertOne({}, Json(R"({"_id": 1, "n": 2})")).has_value());
  ASSERT_TRUE(coll().InsertOne({}, Json(R"({"_id": 2, "n": 1})")).has_value());
  // The return type is spelled out because FindOneInPlace returns whatever type its reader
  // returns, and its own failures must convert to that type too.
  auto as_json = [](const View& doc) -> Result<std::string> { return doc.ToRelaxedJson(); };

  // Ascending `n` puts the second inserted document first, so a sort that was ignored would show
  // up as `_id` 1.
  auto first = coll().FindOneInPlace({}, {}, as_json, {.sort = Json(R"({"n": 1})")});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, R"({ "_id" : 2, "n" : 1 })");
  EXPECT_EQ(*coll().FindOne({}, {}, {.sort = Json(R"({"n": 1})")}), Json(*first));

  // The filter matches a document, so the error can come only from the reader.
  auto refused = coll().FindOneInPlace({}, Json(R"({"_id": 1})"), [](const View&) -> Result<int> {
    return Fail("decode: refused", ErrorKind::kInvalidInput);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "decode: refused");

  struct Case {
    const char* name;
    Deadline deadline;
    const char* filter;
    ErrorKind kind;
  };
  // Three different reasons for getting no document: an empty match, a refusal by the server and a
  // deadline that passed a second ago. The unknown operator ends as kOther because its code is
  // neither the duplicate key nor a time-out.
  const Case cases[] = {
      {"nothing matches", {}, R"({"_id": 3})", ErrorKind::kNoDocuments},
      {"server refuses the filter", {}, R"({"n": {"$noSuchOperator": 1}})", ErrorKind::kOther},
      {"deadline passed", Deadline::Clock::now() - std::chrono::seconds(1), "{}",
       ErrorKind::kTimeout},
  };
  // Runs both reads on the same input and compares their messages, so the two cannot drift apart.
  for (const Case& c : cases) {
    auto in_place = coll().FindOneInPlace(c.deadline, Json(c.filter), as_json);
    auto copied = coll().FindOne(c.deadline, Json(c.filter));
    ASSERT_FALSE(in_place.has_value()) << c.name;
    ASSERT_FALSE(copied.has_value()) << c.name;
    EXPECT_TRUE(in_place.error().Is(c.kind)) << c.name << ": " << in_place.error().message();
    EXPECT_EQ(in_place.error().message(), copied.error().message()) << c.name;
  }
}

TEST_F(MongoTest, FindAppliesSortSkipLimitAndFetchesInBatches) {
  std::vector<Document> docs;
  // `k` runs 0, 1, 2, 0, 1, 2, 0 over the ids 0 to 6; the expected results below follow from this.
  for (int i = 0; i < 7; ++i) {
    Builder b;
    b.AppendInt32("_id", i).AppendInt32("k", i % 3);
    docs.push_back(*b.Build());
  }
  auto inserted = coll().InsertMany({}, docs);
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  ASSERT_EQ(inserted->inserted_ids.size(), 7u);
  // The ids come back in input order, so index 6 belongs to the last document.
  EXPECT_EQ(*inserted->inserted_ids[6].element().AsInt32(), 6);

  // Natural order, fetched two at a time (getMore after the first batch).
  std::vector<std::string> all = FindJson({}, {.batch_size = 2});
  // Seven documents at two per batch arrive as 2, 2, 2 and 1; a cursor that stopped after its
  // first batch would give 2.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.front(), R"({ "_id" : 0, "k" : 0 })");
  EXPECT_EQ(all.back(), R"({ "_id" : 6, "k" : 0 })");

  // The filter leaves the ids 1, 2, 4 and 5. Sorted by `k` descending and then `_id` they run 2,
  // 5, 1, 4; skipping one and taking two gives 5 and 1.
  EXPECT_EQ(FindJson(Json(R"({"k": {"$gte": 1}})"),
                     {.sort = Json(R"({"k": -1, "_id": 1})"), .skip = 1, .limit = 2}),
            (std::vector<std::string>{R"({ "_id" : 5, "k" : 2 })", R"({ "_id" : 1, "k" : 1 })"}));

  // The ids 0, 3 and 6 have `k` 0.
  auto exact = coll().CountDocuments({}, Json(R"({"k": 0})"));
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  EXPECT_EQ(*exact, 3);
  // The empty filter matches seven; skipping 2 leaves 5, and the limit caps the count at 3.
  auto paged = coll().CountDocuments({}, {}, {.skip = 2, .limit = 3});
  ASSERT_TRUE(paged.has_value()) << paged.error().message();
  EXPECT_EQ(*paged, 3);
  // The metadata count can be compared exactly here because nothing else writes to this
  // collection.
  auto estimated = coll().EstimatedDocumentCount({});
  ASSERT_TRUE(estimated.has_value()) << estimated.error().message();
  EXPECT_EQ(*estimated, 7);
}

TEST_F(MongoTest, UpdatesKeepMatchedAndModifiedApart) {
  ASSERT_TRUE(coll()
                  .InsertMany({}, std::vector<Document>{Json(R"({"_id": 1, "s": 0, "v": 1})"),
                                                        Json(R"({"_id": 2, "s": 0, "v": 2})")})
                  .has_value());
  struct Case {
    const char* name;
    bool many;
    const char* filter;
    const char* update;
    std::int64_t matched, modified;
  };
  // The cases run in order on the same two documents, and each one starts from what the previous
  // ones left. "same value" matches without modifying only because "changes one" has already set
  // `v` to 10, so reordering the rows changes the expected numbers.
  const Case cases[] = {
      {"changes one", false, R"({"_id": 1})", R"({"$set": {"v": 10}})", 1, 1},
      {"same value", false, R"({"_id": 1})", R"({"$set": {"v": 10}})", 1, 0},
      {"no match", false, R"({"_id": 9})", R"({"$set": {"v": 1}})", 0, 0},
      {"many", true, R"({"s": 0})", R"({"$inc": {"v": 1}})", 2, 2},
      {"one of many", false, R"({"s": 0})", R"({"$inc": {"v": 1}})", 1, 1},
      {"pipeline", true, R"({})", R"([{"$set": {"w": {"$add": ["$v", 1]}}}])", 2, 2},
  };
  for (const Case& c : cases) {
    Document filter = Json(c.filter), update = Json(c.update);
    auto r = c.many ? coll().UpdateMany({}, filter, update) : coll().UpdateOne({}, filter, update);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->matched, c.matched) << c.name;
    EXPECT_EQ(r->modified, c.modified) << c.name;
  }
  // Document 1 goes from 1 to 10, stays at 10, then takes both increments to reach 12; document 2
  // takes only the "many" increment, from 2 to 3. The pipeline then sets `w` to `v` + 1, giving 13
  // and 4.
  EXPECT_EQ(FindJson({}),
            (std::vector<std::string>{R"({ "_id" : 1, "s" : 0, "v" : 12, "w" : 13 })",
                                      R"({ "_id" : 2, "s" : 0, "v" : 3, "w" : 4 })"}));
}

TEST_F(MongoTest, UpdatesRefuseReplacementDocuments) {
  ASSERT_TRUE(coll().InsertOne({}, Json(R"({"_id": 1, "v": 1})")).has_value());
  // Four shapes that are neither operators nor a pipeline: an empty document, plain fields, an
  // operator mixed with a plain field, and an array whose element is not a stage.
  for (const char* update : {R"({})", R"({"v": 2})", R"({"$set": {"v": 2}, "w": 1})", R"([1])"}) {
    Document u = Json(update);
    for (bool many : {false, true}) {
      auto r = many ? coll().UpdateMany({}, {}, u) : coll().UpdateOne({}, {}, u);
      ASSERT_FALSE(r.has_value()) << update;
      EXPECT_EQ(r.error().message(),
                "mongo: an update must be operators ($set, ...) or a pipeline");
      EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput));
    }
    // The third way to update has to apply the same rule.
    auto f = coll().FindOneAndUpdate({}, {}, u);
    ASSERT_FALSE(f.has_value()) << update;
    EXPECT_TRUE(f.error().Is(ErrorKind::kInvalidInput));
  }
  // The document is unchanged after twelve refused calls, three for each of the four shapes.
  EXPECT_EQ(FindJson({}), (std::vector<std::string>{R"({ "_id" : 1, "v" : 1 })"}));
}

TEST_F(MongoTest, FindOneAndUpdateReturnsTheProjectedDocumentAfter) {
  ASSERT_TRUE(coll()
                  .InsertOne({}, Json(R"({"_id": 1, "devices": [{"id": "a", "name": "old"},
                                                                 {"id": "b", "name": "x"}],
                                          "email": "e"})"))
                  .has_value());
  // The positional `$` stands for the array element that the filter's `devices.id` matched, here
  // the second one. Only "b" is renamed, and "a" shows that its neighbour was left alone.
  auto after = coll().FindOneAndUpdate({}, Json(R"({"_id": 1, "devices.id": "b"})"),
                                       Json(R"({"$set": {"devices.$.name": "new"}})"),
                                       {.projection = Json(R"({"devices": 1, "_id": 0})"),
                                        .return_document = ReturnDocument::kAfter});
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(
      after->ToRelaxedJson(),
      R"({ "devices" : [ { "id" : "a", "name" : "old" }, { "id" : "b", "name" : "new" } ] })");

  // Without `return_document` the default kBefore applies, so the old email "e" comes back
  // although the update has stored "f". `_id` appears because this projection does not exclude it.
  auto before =
      coll().FindOneAndUpdate({}, Json(R"({"_id": 1})"), Json(R"({"$set": {"email": "f"}})"),
                              {.projection = Json(R"({"email": 1})")});
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->ToRelaxedJson(), R"({ "_id" : 1, "email" : "e" })");
}

TEST_F(MongoTest, DeletesCountWhatTheyRemoved) {
  ASSERT_TRUE(coll()
                  .InsertMany({}, std::vector<Document>{Json(R"({"k": 1})"), Json(R"({"k": 1})"),
                                                        Json(R"({"k": 2})")})
                  .has_value());
  // Two documents have `k` 1, and DeleteOne must take only one of them.
  auto one = coll().DeleteOne({}, Json(R"({"k": 1})"));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->deleted, 1);
  // Deleting nothing is a success with a count of 0, unlike FindOne, where an empty match is an
  // error.
  auto none = coll().DeleteOne({}, Json(R"({"k": 9})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->deleted, 0);
  // The empty filter removes what is left: the other `k` 1 and the `k` 2.
  auto many = coll().DeleteMany({}, Json(R"({})"));
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ(many->deleted, 2);
}

TEST_F(MongoTest, UniqueIndexRefusesDuplicatesWithTheServersError) {
  const IndexModel indexes[] = {
      {.keys = Json(R"({"email": 1})"), .unique = true},
      {.keys = Json(R"({"provider_id": 1, "created_at": -1})")},
  };
  auto names = coll().CreateIndexes({}, indexes);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // With no name given, the fields and their directions are joined with underscores, and the names
  // come back in the order of the models.
  EXPECT_EQ(*names, (std::vector<std::string>{"email_1", "provider_id_1_created_at_-1"}));
  // Creating the same indexes again changes nothing.
  ASSERT_TRUE(coll().CreateIndexes({}, indexes).has_value());

  ASSERT_TRUE(coll().InsertOne({}, Json(R"({"email": "a@x"})")).has_value());
  auto dup = coll().InsertOne({}, Json(R"({"email": "a@x"})"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrorKind::kDuplicateKey));
  EXPECT_EQ(dup.error().code(), 11000);
  // `rfind` with position 0 can match only at the start, so this tests the prefix without
  // searching the rest of the text.
  EXPECT_EQ(dup.error().message().rfind("E11000 duplicate key error", 0), 0u)
      << dup.error().message();
  EXPECT_NE(dup.error().message().find("email_1"), std::string::npos) << dup.error().message();

  // The server's text arrives whole, even beyond the driver's 503-byte error buffer.
  std::string long_email(700, 'x');
  auto long_doc = Builder().AppendString("email", long_email).Build();
  ASSERT_TRUE(coll().InsertOne({}, *long_doc).has_value());
  // The duplicate-key text quotes the 700-character value. Finding all of it shows that the
  // message came from the server's reply, since bson_error_t would have cut it.
  auto long_dup = coll().InsertOne({}, *long_doc);
  ASSERT_FALSE(long_dup.has_value());
  EXPECT_TRUE(long_dup.error().Is(ErrorKind::kDuplicateKey));
  EXPECT_NE(long_dup.error().message().find(long_email), std::string::npos)
      << long_dup.error().message();
  // Removed so that the count after the batch below includes only the short emails.
  ASSERT_TRUE(coll().DeleteOne({}, *long_doc).has_value());

  // Ordered: the documents before the duplicate stay, the ones after it are not tried.
  auto batch = coll().InsertMany(
      {}, std::vector<Document>{Json(R"({"email": "b@x"})"), Json(R"({"email": "a@x"})"),
                                Json(R"({"email": "c@x"})")});
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(batch.error().Is(ErrorKind::kDuplicateKey)) << batch.error().message();
  // "a@x" from the start of the test and "b@x" from the batch; "c@x" comes after the duplicate and
  // was not tried.
  EXPECT_EQ(*coll().CountDocuments({}, {}), 2);

  // Moving "b@x" onto the taken "a@x" breaks the unique index through an update, which must be
  // classified like an insert.
  auto update =
      coll().UpdateOne({}, Json(R"({"email": "b@x"})"), Json(R"({"$set": {"email": "a@x"}})"));
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().Is(ErrorKind::kDuplicateKey)) << update.error().message();
  EXPECT_EQ(update.error().code(), 11000);
  // A refused findAndModify fails as a whole command with a top-level `errmsg`, not with a
  // `writeErrors` list. FromDriverReply reads both shapes, and both must end as kDuplicateKey.
  auto modify = coll().FindOneAndUpdate({}, Json(R"({"email": "b@x"})"),
                                        Json(R"({"$set": {"email": "a@x"}})"));
  ASSERT_FALSE(modify.has_value());
  EXPECT_TRUE(modify.error().Is(ErrorKind::kDuplicateKey)) << modify.error().message();
  EXPECT_EQ(modify.error().message().rfind("E11000 duplicate key error", 0), 0u);
}

TEST_F(MongoTest, IndexConflictsAreServerErrors) {
  // Two equal emails are no obstacle to the plain index created next; they would be to a unique
  // one.
  ASSERT_TRUE(coll()
                  .InsertMany({}, std::vector<Document>{Json(R"({"email": "a"})"),
                                                        Json(R"({"email": "a"})")})
                  .has_value());
  const IndexModel plain[] = {{.keys = Json(R"({"email": 1})")}};
  ASSERT_TRUE(coll().CreateIndexes({}, plain).has_value());

  // The same keys with other options.
  const IndexModel unique[] = {{.keys = Json(R"({"email": 1})"), .unique = true}};
  // The keys match the existing index but the options differ, so the call fails instead of
  // replacing the index. Either of two server codes is accepted.
  auto conflict = coll().CreateIndexes({}, unique);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(conflict.error().code() == 85 || conflict.error().code() == 86)
      << conflict.error().code() << " " << conflict.error().message();

  // A unique index over data that already holds duplicates.
  const IndexModel unique_sid[] = {{.keys = Json(R"({"sid": 1})"), .unique = true}};
  // Neither document has a `sid`. A unique index treats a missing field as null, so the two
  // already collide and the build fails with the duplicate-key code.
  auto dup = coll().CreateIndexes({}, unique_sid);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrorKind::kDuplicateKey)) << dup.error().message();
  EXPECT_EQ(dup.error().code(), 11000);
}

TEST_F(MongoTest, NegativeSkipOrLimitGiveAnOrderlyResult) {
  ASSERT_TRUE(
      coll()
          .InsertMany({}, std::vector<Document>{Json(R"({"_id": 1})"), Json(R"({"_id": 2})"),
                                                Json(R"({"_id": 3})")})
          .has_value());
  auto skipped = coll().Find({}, {}, {.skip = -1}).All();
  ASSERT_FALSE(skipped.has_value());  // refused, by the driver or the server
  EXPECT_FALSE(skipped.error().message().empty());

  auto limited = coll().Find({}, {}, {.limit = -2}).All();  // one batch of at most two
  ASSERT_TRUE(limited.has_value()) << limited.error().message();
  // Three documents are stored, so a limit that was silently dropped would return 3 and fail here.
  EXPECT_LE(limited->size(), 2u);
}

TEST_F(MongoTest, AggregateRunsThePipeline) {
  // Three rows with `b` 1 and one with `b` 2. The last has large counts, so it would change each
  // total if `$match` let it through.
  ASSERT_TRUE(
      coll()
          .InsertMany({},
                      std::vector<Document>{Json(R"({"b": 1, "open_count": 2, "click_count": 0})"),
                                            Json(R"({"b": 1, "open_count": 0, "click_count": 1})"),
                                            Json(R"({"b": 1, "open_count": 0, "click_count": 0})"),
                                            Json(R"({"b": 2, "open_count": 5, "click_count": 5})")})
          .has_value());
  // Grouping by null folds the matching rows into a single one. The `$cond` adds 1 for each row
  // whose count is above 0, not the count itself, so the row with `open_count` 2 adds only 1 to
  // `total_opened`.
  Document pipeline = Json(R"([
      {"$match": {"b": 1}},
      {"$group": {"_id": null, "total_sent": {"$sum": 1},
                  "total_opened": {"$sum": {"$cond": [{"$gt": ["$open_count", 0]}, 1, 0]}},
                  "total_clicked": {"$sum": {"$cond": [{"$gt": ["$click_count", 0]}, 1, 0]}}}}])");
  auto rows = coll().Aggregate({}, pipeline).All();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  View row = (*rows)[0];
  // ToInt64 is used because the server picks the integer width of a `$sum`.
  EXPECT_EQ(*row.Get("total_sent")->ToInt64(), 3);
  EXPECT_EQ(*row.Get("total_opened")->ToInt64(), 1);
  EXPECT_EQ(*row.Get("total_clicked")->ToInt64(), 1);
}

TEST_F(MongoTest, CursorReportsServerFailuresAtTheEnd) {
  ASSERT_TRUE(coll().InsertOne({}, Json(R"({"a": 1})")).has_value());
  // Find itself returns a cursor and no error; the refusal of the unknown operator shows up only
  // through Next() and status().
  Cursor c = coll().Find({}, Json(R"({"a": {"$noSuchOperator": 1}})"));
  EXPECT_FALSE(c.Next());
  ASSERT_FALSE(c.status().has_value());
  EXPECT_TRUE(c.status().error().Is(ErrorKind::kOther));
  // A non-zero code shows that the failure kept the server's own code.
  EXPECT_NE(c.status().error().code(), 0);

  // Incrementing by a string has the form of an operator update, so the wrapper lets it pass and
  // the server is the one to refuse it.
  auto bad_update = coll().UpdateOne({}, Json(R"({"a": 1})"), Json(R"({"$inc": {"a": "x"}})"));
  ASSERT_FALSE(bad_update.has_value());
  EXPECT_TRUE(bad_update.error().Is(ErrorKind::kOther));
}

TEST_F(MongoTest, PassedDeadlineFailsBeforeTouchingTheServer) {
  Deadline passed = Deadline::Clock::now() - std::chrono::seconds(1);
  auto insert = coll().InsertOne(passed, Json(R"({"a": 1})"));
  ASSERT_FALSE(insert.has_value());
  EXPECT_TRUE(insert.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(insert.error().message(), "context deadline exceeded");

  // Find cannot return an error directly, so the passed deadline travels inside the cursor: Next()
  // is false at once and status() tells why.
  Cursor c = coll().Find(passed, {});
  EXPECT_FALSE(c.Next());
  EXPECT_TRUE(c.status().error().Is(ErrorKind::kTimeout));
  EXPECT_TRUE(pool_->Ping(passed).error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(*coll().CountDocuments({}, {}), 0);  // the insert never reached the server
}

TEST(MongoUnreachable, FailsAsUnavailableOrTimeout) {
  // Both time-outs are far shorter than the 5-second deadline of the ping, so the driver's own
  // failure should come first.
  PoolOptions options;
  options.server_selection_timeout = std::chrono::milliseconds(300);
  options.connect_timeout = std::chrono::milliseconds(300);
  auto pool =
      ClientPool::Create("mongodb://127.0.0.1:" + std::to_string(UnusedPort()) + "/", options);
  // Creating the pool must succeed with nobody listening; the missing server shows only when the
  // ping needs a connection.
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto ping = (*pool)->Ping(Deadline::After(std::chrono::seconds(5)));
  ASSERT_FALSE(ping.has_value());
  // Whether the driver reports the failure as no server found or as a time-out is left open, so
  // both kinds pass.
  EXPECT_TRUE(ping.error().Is(ErrorKind::kUnavailable) || ping.error().Is(ErrorKind::kTimeout))
      << ping.error().message();
}

TEST(MongoPool, RefusesBadConnectionStringsAndOptions) {
  // Only a non-empty message is required, while the pool size below is refused with an exact text.
  auto bad_uri = ClientPool::Create("http://127.0.0.1/");
  ASSERT_FALSE(bad_uri.has_value());
  EXPECT_FALSE(bad_uri.error().message().empty());
  // A pool of size 0 could never hand out a client, so it is refused at creation.
  auto bad_size = ClientPool::Create("mongodb://127.0.0.1/", PoolOptions{.max_pool_size = 0});
  ASSERT_FALSE(bad_size.has_value());
  EXPECT_EQ(bad_size.error().message(), "mongo: the maximum pool size must be at least 1");
}

TEST_F(MongoTest, FullPoolTimesOutInsteadOfWaitingForEver) {
  auto small = ClientPool::Create(
      server->uri(),
      PoolOptions{.max_pool_size = 1, .operation_timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(small.has_value());
  // `held` must stay alive until the second Acquire returns, because it occupies the only
  // connection.
  auto held = (*small)->Acquire();
  ASSERT_TRUE(held.has_value());
  // No deadline is passed, so the pool's 200 ms operation time-out is what ends this wait.
  auto second = (*small)->Acquire();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrorKind::kTimeout));
}

TEST_F(MongoTest, ConcurrentOperationsShareOnePool) {
  // Twelve threads share at most three connections, so threads have to wait for one another and
  // connections are reused throughout.
  auto small = ClientPool::Create(server->uri(), PoolOptions{.max_pool_size = 3});
  ASSERT_TRUE(small.has_value());
  Collection shared = (*small)->database("mongo_test").collection(coll().name());
  constexpr int kThreads = 12, kEach = 20;
  ASSERT_TRUE(shared.InsertOne({}, Json(R"({"_id": "counter", "n": 0})")).has_value());
  // The threads only count failures; the main thread checks the total once they have finished.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread captures its own `t` by value, since the loop variable keeps changing. The
      // pair (`t`, `i`) is unique, so FindOne can succeed only by reading back the document this
      // very step inserted.
      for (int i = 0; i < kEach; ++i) {
        Builder b;
        b.AppendInt32("t", t).AppendInt32("i", i);
        auto doc = b.Build();
        auto ins = shared.InsertOne({}, *doc);
        if (!ins || !shared.FindOne({}, *doc)) ++failures;
        auto inc =
            shared.UpdateOne({}, Json(R"({"_id": "counter"})"), Json(R"({"$inc": {"n": 1}})"));
        // `$inc` always changes the value, so a count other than 1 means that the counter was not
        // found or not updated.
        if (!inc || inc->modified != 1) ++failures;
      }
    });
  // Joined before the checks, so the final count and the counter include the work of every thread.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Twelve threads with 20 rounds each make 240; a lost increment would leave the counter lower.
  EXPECT_EQ(*shared.FindOne({}, Json(R"({"_id": "counter"})"))->view().Get("n")->ToInt64(),
            kThreads * kEach);
  // The counter document has no `t`, so the filter leaves it out and only the inserted documents
  // are counted.
  EXPECT_EQ(*shared.CountDocuments({}, Json(R"({"t": {"$exists": true}})")), kThreads * kEach);
}

TEST_F(MongoTest, GridFsRoundTripTakesTheNewestFileOfAName) {
  // A database of its own keeps the files of this run apart from those of other tests, since the
  // bucket keeps its default name.
  Bucket bucket = pool_->database("gridfs_" + ObjectId::Generate().Hex()).bucket();
  std::string big(600 * 1024 + 17, '\0');  // three chunks, with NUL bytes inside
  // 31 is odd, so each run of 256 positions takes every byte value once, zero included. Code that
  // treated the content as a C string would cut it at the very first byte.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 256);

  // The older file under the same name must not be returned below. If both uploads get the same
  // date, the later id decides.
  auto first = bucket.Upload({}, "snap", "old contents");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = bucket.Upload({}, "snap", big);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(*first, *second);

  auto newest = bucket.DownloadByName({}, "snap");
  ASSERT_TRUE(newest.has_value()) << newest.error().message();
  EXPECT_EQ(newest->size(), big.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print 600 KiB of binary data.
  EXPECT_TRUE(*newest == big);

  // An empty file has no chunks, so the check in Upload expects 0 of them, and the first read of
  // the download already reports the end.
  auto empty = bucket.Upload({}, "empty", "");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  auto empty_back = bucket.DownloadByName({}, "empty");
  ASSERT_TRUE(empty_back.has_value()) << empty_back.error().message();
  EXPECT_EQ(*empty_back, "");

  auto missing = bucket.DownloadByName({}, "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().message(), "mongo: file not found");
}

TEST_F(MongoTest, GridFsUploadThatLosesAChunkFailsAndLeavesNoFile) {
  Database db = pool_->database("gridfs_" + ObjectId::Generate().Hex());
  Collection chunks = db.collection("fs.chunks");
  // A unique index on the chunk number alone makes the first chunk of any file collide; a file
  // smaller than one chunk has its only chunk written by the close.
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel{.keys = Json(R"({"n": 1})"), .unique = true, .name = "n_only"});
  ASSERT_TRUE(chunks.CreateIndexes({}, indexes).has_value());
  // This chunk occupies number 0 and has no `files_id`, so the check in Upload does not count it
  // as part of the new file.
  ASSERT_TRUE(chunks.InsertOne({}, Json(R"({"n": 0})")).has_value());

  Bucket bucket = db.bucket();
  // The 15 bytes need one chunk, numbered 0, which the index refuses. The count by `files_id` then
  // finds 0, which gives the "0 of 1" text below.
  auto up = bucket.Upload({}, "snap", "one small chunk");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "gridfs: upload stored 0 of 1 chunks");
  // The files entry must be gone, which shows that Upload cleaned up after the short count.
  EXPECT_EQ(*db.collection("fs.files").CountDocuments({}, Json("{}")), 0);
  EXPECT_EQ(*chunks.CountDocuments({}, Json("{}")), 1);  // only the colliding one stays
  // With its files entry gone, the name cannot be found either, so no reader gets a truncated
  // file.
  EXPECT_FALSE(bucket.DownloadByName({}, "snap").has_value());
}

}  // namespace
}  // namespace platform::mongo
