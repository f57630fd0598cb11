// SegmentCollection against devdb through the driver, the member pipelines included.
#include "src/app/store/segment_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using platform::ObjectId;
using rec::DateTime;
using testing::ConnectPool;
using testing::ErrorOf;
using testing::StoredByID;

// Takes the error as an optional, so a call that wrongly succeeded fails at the first assertion,
// before the dereferences. That assertion leaves only this helper; the calling test goes on, and
// the label tells which call failed.
void ExpectSegmentNotFound(const std::optional<platform::Error>& e, const char* what) {
  ASSERT_TRUE(e.has_value()) << what;
  EXPECT_EQ(e->message(), "segment not found") << what;
  EXPECT_TRUE(IsSegmentNotFound(*e)) << what;
  EXPECT_FALSE(e->IsBusiness()) << what;
}

// The set operators promise no order for their result, so lists of several ids are sorted on both
// sides before they are compared.
std::vector<ObjectId> Sorted(std::vector<ObjectId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Gives each test its own repository, provider id and database.
class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside ConnectPool returns only from that function; this wrapper ends SetUp
    // too, before the pool is dereferenced.
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    // The generated id in the database name keeps the documents of one test out of the lists and
    // counts of another.
    coll_.emplace(
        pool_->database("segments_test_" + ObjectId::Generate().Hex()).collection("segments"));
    repo_ = SegmentCollection(*coll_);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed create
  // the caller gets an empty segment with a zero id and carries on.
  Segment MustCreate(std::string name, std::vector<ObjectId> members = {}) {
    Segment s;
    s.provider_id = provider_;
    s.name = std::move(name);
    s.subscriber_ids = std::move(members);
    auto created = repo_.Create({}, s);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : Segment{};
  }

  // Reads the raw document, since key presence and BSON types can no longer be told from a decoded
  // record.
  mongo::Document Stored(const ObjectId& id) { return StoredByID(*coll_, id); }

  std::shared_ptr<mongo::ClientPool> pool_;
  std::optional<mongo::Collection> coll_;
  SegmentCollection repo_;
  const ObjectId provider_ = ObjectId::Generate();
};

TEST_F(SegmentTest, CreateCountsTheGivenListAndStoresAnArray) {
  // Taken before the create, so that it is a lower bound for the stamped time.
  const DateTime before = DateTime::Now();
  const Segment empty = MustCreate("empty");
  EXPECT_FALSE(empty.id.IsZero());
  EXPECT_EQ(empty.subscriber_count, 0);
  EXPECT_GE(empty.created_at, before);
  EXPECT_EQ(empty.updated_at, std::nullopt);
  const mongo::Document doc = Stored(empty.id);
  // An empty member list is stored as an empty array; it is not left out.
  EXPECT_EQ(doc.view().Find("subscriber_ids")->type(), mongo::Type::kArray);
  // Values that were not set leave no key behind, not even one holding null.
  EXPECT_FALSE(doc.view().Find("updated_at").has_value());
  EXPECT_FALSE(doc.view().Find("description").has_value());

  const ObjectId a = ObjectId::Generate();
  // Create does not remove duplicates: the list [a, a] is stored as given and counted as 2.
  const Segment twice = MustCreate("twice", {a, a});
  EXPECT_EQ(twice.subscriber_count, 2);
  auto read = repo_.FindByID({}, provider_, twice.id);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->subscriber_ids, (std::vector<ObjectId>{a, a}));
  // The first membership change makes the list a set.
  auto reduced = repo_.RemoveMembers({}, provider_, twice.id, std::vector{ObjectId::Generate()});
  ASSERT_TRUE(reduced.has_value()) << reduced.error().message();
  // Removing an id that is not in the list still runs the pipeline, and $setDifference returns
  // distinct values: [a, a] becomes [a] and the count falls from 2 to 1.
  EXPECT_EQ(reduced->subscriber_ids, std::vector<ObjectId>{a});
  EXPECT_EQ(reduced->subscriber_count, 1);
}

TEST_F(SegmentTest, EveryTimeComesFromTheRepositorysClock) {
  // Each reading of the clock is one second later than the one before.
  auto tick = std::make_shared<std::int64_t>(1700000000000);
  // The lambda holds the counter through a shared pointer, so copies of the clock advance the same
  // value.
  const SegmentCollection repo(*coll_, [tick] {
    *tick += 1000;
    return DateTime::FromUnixMillis(*tick);
  });
  Segment s;
  s.provider_id = provider_;
  s.name = "clocked";
  auto created = repo.Create({}, s);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The first reading is 1700000000000 + 1000. The exact values here and below also show that each
  // operation reads the clock just once: a second reading would shift every later time by a
  // second.
  EXPECT_EQ(created->created_at, DateTime::FromUnixMillis(1700000001000));
  auto renamed = repo.Update({}, provider_, created->id, "renamed", std::nullopt);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->updated_at, DateTime::FromUnixMillis(1700000002000));
  auto added = repo.AddMembers({}, provider_, created->id, std::vector{ObjectId::Generate()});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->updated_at, DateTime::FromUnixMillis(1700000003000));
  // A membership change must leave the creation time alone.
  EXPECT_EQ(added->created_at, DateTime::FromUnixMillis(1700000001000));
}

TEST_F(SegmentTest, AddAndRemoveMembersAsSetsWithTheCountInStep) {
  const ObjectId a = ObjectId::Generate(), b = ObjectId::Generate(), c = ObjectId::Generate();
  const Segment s = MustCreate("s", {a});

  // The argument repeats b and includes a, which is already stored: [a] united with [b, a, c, b]
  // has three distinct ids, so the count must be 3, not 5.
  auto added = repo_.AddMembers({}, provider_, s.id, std::vector{b, a, c, b});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(Sorted(added->subscriber_ids), Sorted({a, b, c}));
  EXPECT_EQ(added->subscriber_count, 3);
  ASSERT_TRUE(added->updated_at.has_value());

  // One of the three ids was never a member. It is ignored without an error, and {a, b, c} without
  // a and c leaves b.
  auto removed = repo_.RemoveMembers({}, provider_, s.id, std::vector{a, c, ObjectId::Generate()});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(removed->subscriber_ids, std::vector<ObjectId>{b});
  EXPECT_EQ(removed->subscriber_count, 1);
  // $size yields a 32-bit integer, which is visible only in the raw document. The decoded count
  // above shows that the reader accepts this type.
  EXPECT_EQ(Stored(s.id).view().Find("subscriber_count")->type(), mongo::Type::kInt32);
}

TEST_F(SegmentTest, ChangesThatAddNothingStillSetUpdatedAt) {
  const ObjectId a = ObjectId::Generate();
  const Segment s = MustCreate("s", {a});
  // The calls are wrapped in functions so that each runs inside the loop, after the time has been
  // cleared. All share one segment, which works because none of them changes its members or name.
  const struct {
    const char* name;
    std::function<platform::Result<Segment>()> call;
  } cases[] = {
      {"add present", [&] { return repo_.AddMembers({}, provider_, s.id, std::vector{a}); }},
      {"remove absent",
       [&] { return repo_.RemoveMembers({}, provider_, s.id, std::vector{ObjectId::Generate()}); }},
      {"update nothing",
       [&] { return repo_.Update({}, provider_, s.id, std::nullopt, std::nullopt); }},
  };
  for (const auto& c : cases) {
    // Removes updated_at directly in the collection before each case; otherwise a value left by
    // the previous case could pass for one set by this call.
    ASSERT_TRUE(coll_
                    ->UpdateOne({}, *mongo::Builder().AppendObjectId("_id", s.id).Build(),
                                *mongo::Document::FromJson(R"({"$unset": {"updated_at": ""}})"))
                    .has_value());
    const DateTime before = DateTime::Now();
    auto r = c.call();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->subscriber_ids, std::vector<ObjectId>{a}) << c.name;
    EXPECT_EQ(r->subscriber_count, 1) << c.name;
    EXPECT_EQ(r->name, "s") << c.name;
    ASSERT_TRUE(r->updated_at.has_value()) << c.name;
    EXPECT_GE(*r->updated_at, before) << c.name;
  }
}

// Covers the $ifNull part of the member pipeline with both shapes it has to handle, a key that is
// absent and a key that holds null.
TEST_F(SegmentTest, MissingOrNullMemberListCountsAsEmpty) {
  for (const char* stored :
       {R"({"$unset": {"subscriber_ids": ""}})", R"({"$set": {"subscriber_ids": null}})"}) {
    // A new segment for each shape, created with one member, so that the change below really takes
    // a list away.
    const Segment s = MustCreate("s", {ObjectId::Generate()});
    ASSERT_TRUE(coll_
                    ->UpdateOne({}, *mongo::Builder().AppendObjectId("_id", s.id).Build(),
                                *mongo::Document::FromJson(stored))
                    .has_value());
    const ObjectId b = ObjectId::Generate();
    auto added = repo_.AddMembers({}, provider_, s.id, std::vector{b});
    ASSERT_TRUE(added.has_value()) << stored << ": " << added.error().message();
    // The union starts from an empty list, so only b is stored and the count is 1. The member
    // given at creation must not come back.
    EXPECT_EQ(added->subscriber_ids, std::vector<ObjectId>{b}) << stored;
    EXPECT_EQ(added->subscriber_count, 1) << stored;
  }
}

TEST_F(SegmentTest, UpdateSetsTheGivenFields) {
  Segment first;
  first.provider_id = provider_;
  first.name = "old";
  first.description = "keep";
  auto s = repo_.Create({}, first);
  ASSERT_TRUE(s.has_value());

  // No description is passed, so "keep" has to survive the rename.
  auto renamed = repo_.Update({}, provider_, s->id, std::string("new"), std::nullopt);
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_EQ(renamed->name, "new");
  EXPECT_EQ(renamed->description, "keep");

  // The reverse case: the name is absent, and the description is present but empty, which must
  // clear the stored text.
  auto cleared = repo_.Update({}, provider_, s->id, std::nullopt, std::string());
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_EQ(cleared->description, "");
  // The raw document shows that the key is still there with an empty string; the decoded value
  // alone might not tell that from a removed key.
  EXPECT_EQ(*Stored(s->id).view().Find("description")->AsString(), "");
  EXPECT_EQ(cleared->created_at, s->created_at);
}

TEST_F(SegmentTest, AnotherProvidersSegmentBehavesAsMissing) {
  const Segment s = MustCreate("s");
  const ObjectId other = ObjectId::Generate();
  // Both lists are needed because they fail at different points: the empty one skips the update
  // and gets its error from the read that follows, the other gets it from an update that matched
  // nothing.
  const std::vector<ObjectId> none, some{ObjectId::Generate()};
  ExpectSegmentNotFound(ErrorOf(repo_.FindByID({}, other, s.id)), "FindByID");
  ExpectSegmentNotFound(ErrorOf(repo_.Update({}, other, s.id, std::string("x"), std::nullopt)),
                        "Update");
  ExpectSegmentNotFound(ErrorOf(repo_.AddMembers({}, other, s.id, none)), "AddMembers empty");
  ExpectSegmentNotFound(ErrorOf(repo_.AddMembers({}, other, s.id, some)), "AddMembers");
  ExpectSegmentNotFound(ErrorOf(repo_.RemoveMembers({}, other, s.id, some)), "RemoveMembers");
  ExpectSegmentNotFound(ErrorOf(repo_.Delete({}, other, s.id)), "Delete");
  // Untouched by all of that.
  auto mine = repo_.FindByID({}, provider_, s.id);
  // Shows that the calls above did not just report an error but also left the owner's segment in
  // place, with its name and its empty member list.
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(mine->name, "s");
  EXPECT_TRUE(mine->subscriber_ids.empty());

  ASSERT_TRUE(repo_.Delete({}, provider_, s.id).has_value());
  // The second delete matches no document, so the deleted count is 0 and the answer is the same
  // error as for a foreign segment.
  ExpectSegmentNotFound(ErrorOf(repo_.Delete({}, provider_, s.id)), "Delete again");
  ExpectSegmentNotFound(ErrorOf(repo_.FindByID({}, provider_, s.id)), "FindByID deleted");
}

TEST_F(SegmentTest, ListIsTheProvidersNewestFirst) {
  // created_at values set directly: Create would stamp them all within a millisecond or two.
  for (const auto& [name, ms] :
       {std::pair{"b", 2000}, std::pair{"a", 1000}, std::pair{"c", 3000}}) {
    Segment s;
    s.provider_id = provider_;
    s.name = name;
    // The times make the insertion order b, a, c differ from both ascending and descending time,
    // so a list in natural order cannot pass.
    s.created_at = DateTime::FromUnixMillis(ms);
    auto doc = rec::ToBson(s);
    // Written through the collection because Create would replace created_at with the clock's
    // time.
    ASSERT_TRUE(coll_->InsertOne({}, mongo::View(doc->bson())).has_value());
  }
  Segment foreign;
  foreign.provider_id = ObjectId::Generate();
  foreign.name = "foreign";
  // Create stamps this one with the current time, far later than the three above, so it would come
  // first if the provider filter were missing.
  ASSERT_TRUE(repo_.Create({}, foreign).has_value());

  // Reduces a result to its names; a failed read is reported here and then compared as an empty
  // list.
  const auto names = [](const platform::Result<std::vector<Segment>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r) {
      for (const auto& s : *r) out.push_back(s.name);
    }
    return out;
  };
  EXPECT_EQ(names(repo_.List({}, provider_, 0, 100)), (std::vector<std::string>{"c", "b", "a"}));
  // Skipping one of c, b, a and taking one gives b, which also shows that the skip applies after
  // the sort.
  EXPECT_EQ(names(repo_.List({}, provider_, 1, 1)), std::vector<std::string>{"b"});
}

TEST_F(SegmentTest, JsonUsesTheSameKeys) {
  const Segment s = MustCreate("s", {ObjectId::Generate()});
  auto read = repo_.FindByID({}, provider_, s.id);
  ASSERT_TRUE(read.has_value());
  auto json = rec::ToJson(*read);
  ASSERT_TRUE(json.has_value());
  // Compares only the beginning, which fixes the names and order of the first keys up to the first
  // member id; what follows is not pinned here.
  EXPECT_TRUE(json->starts_with(R"({"id":")" + s.id.Hex() + R"(","provider_id":")" +
                                provider_.Hex() + R"(","name":"s","subscriber_ids":[")"))
      << *json;
  // A time that was not set is left out of the JSON, just as it is in the stored document.
  EXPECT_EQ(json->find("updated_at"), std::string::npos) << *json;
}

// Needs no database, so it is a plain test without the fixture.
TEST(SegmentNoHandle, OperationsAnswerInvalidInput) {
  const SegmentCollection repo;
  const ObjectId id = ObjectId::Generate();
  const std::vector<ObjectId> ids{id};
  // RemoveMembers is deliberately given an empty list: even a call that has nothing to write must
  // report the absent handle.
  const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> calls =
      {
          {"List", [&] { return ErrorOf(repo.List({}, id, 0, 10)); }},
          {"FindByID", [&] { return ErrorOf(repo.FindByID({}, id, id)); }},
          {"Create", [&] { return ErrorOf(repo.Create({}, {})); }},
          {"Update", [&] { return ErrorOf(repo.Update({}, id, id, std::nullopt, std::nullopt)); }},
          {"Delete", [&] { return ErrorOf(repo.Delete({}, id, id)); }},
          {"AddMembers", [&] { return ErrorOf(repo.AddMembers({}, id, id, ids)); }},
          {"RemoveMembers", [&] { return ErrorOf(repo.RemoveMembers({}, id, id, {})); }},
      };
  for (const auto& [name, call] : calls) {
    const auto error = call();
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->message(), "invalid input") << name;
  }
}

}  // namespace
}  // namespace store
