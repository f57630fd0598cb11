// BroadcastCollection against devdb through the driver.
#include "src/app/store/broadcast_collection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using platform::ErrorKind;
using platform::ObjectId;
using rec::DateTime;
using testing::ConnectPool;
using testing::ErrorOf;

// Each test gets a database of its own under a generated name, so exact document counts and
// queries with an empty filter see nothing that another test stored.
class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside ConnectPool leaves just that function. The wrapper makes SetUp return as
    // well, before pool_ is dereferenced.
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    db_.emplace(pool_->database("broadcast_test_" + ObjectId::Generate().Hex()));
    repo_ = BroadcastCollection(db_->collection("broadcast_history"),
                                db_->collection("broadcast_tracking"),
                                db_->collection("broadcast_links"));
  }

  BroadcastHistory MustCreateHistory(const ObjectId& provider, std::string type,
                                     std::string subject) {
    BroadcastHistory h;
    h.provider_id = provider;
    h.type = std::move(type);
    h.subject = std::move(subject);
    h.recipient_count = 1;
    auto created = repo_.CreateHistory({}, h);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : BroadcastHistory{};
  }

  // Returns the created record because the id is needed for later opens and clicks, and the local
  // t doesn't receive it.
  BroadcastTracking MustCreateTracking(const ObjectId& broadcast, std::string email) {
    BroadcastTracking t;
    t.broadcast_id = broadcast;
    t.recipient_email = std::move(email);
    // ASSERT can't be used in a function that returns a value, so a failure is noted with EXPECT
    // and an empty record goes back. The text after << is evaluated on failure alone, so error()
    // isn't called on a success.
    auto created = repo_.CreateTracking({}, t);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return created ? *created : BroadcastTracking{};
  }

  // The repository has no read by tracking id, so the record is picked out of its broadcast's
  // list. A wrong broadcast therefore fails the test even when the id exists.
  BroadcastTracking ReadTracking(const ObjectId& broadcast, const ObjectId& id) {
    auto all = repo_.ListTrackingByBroadcast({}, broadcast);
    EXPECT_TRUE(all.has_value()) << all.error().message();
    if (all) {
      for (auto& t : *all) {
        if (t.id == id) return t;
      }
    }
    ADD_FAILURE() << "no tracking " << id.Hex();
    return {};
  }

  // Members are destroyed in reverse order, so the pool outlives the database and the collections
  // made from it.
  std::shared_ptr<mongo::ClientPool> pool_;
  std::optional<mongo::Database> db_;
  BroadcastCollection repo_;
};

TEST_F(BroadcastTest, CreateHistoryStampsSentAtAndLeavesOutAZeroSegment) {
  BroadcastHistory h;
  h.provider_id = ObjectId::Generate();
  h.type = std::string(kBroadcastTypeEmail);
  h.subject = "News";
  h.body = "<p>hi</p>";
  h.sent_at = DateTime::FromUnixMillis(1);  // replaced
  // This repository runs on the system clock, so the stamp can't be predicted, just held between
  // two readings taken around the call.
  const DateTime before = DateTime::Now();
  auto created = repo_.CreateHistory({}, h);
  const DateTime after = DateTime::Now();
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE(created->id.IsZero());
  EXPECT_GE(created->sent_at, before);
  EXPECT_LE(created->sent_at, after);

  // The empty filter finds the one record of this fresh database. The raw document is read because
  // a decoded record couldn't tell a segment_id that was left out from one stored as zero.
  auto doc = db_->collection("broadcast_history").FindOne({}, mongo::View());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->view().Find("_id")->AsObjectId(), created->id);
  EXPECT_FALSE(doc->view().Find("segment_id").has_value()) << doc->ToRelaxedJson();
  EXPECT_FALSE(doc->view().Find("segment_name").has_value()) << doc->ToRelaxedJson();
  // The history lists sort on this field, so it has to be stored as a BSON date and not as text or
  // a plain number.
  EXPECT_EQ(doc->view().Find("sent_at")->type(), mongo::Type::kDateTime);

  // JSON writes the zero segment id, and the id under "id".
  auto json = rec::ToJson(*created);
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("id":")" + created->id.Hex() + "\""), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("segment_id":"000000000000000000000000")"), std::string::npos) << *json;
}

TEST_F(BroadcastTest, EveryTimeComesFromTheRepositorysClock) {
  // Each reading of the clock is one second later than the one before.
  auto tick = std::make_shared<std::int64_t>(1700000000000);
  // The lambda captures the shared pointer by value, so however often the clock is copied, each
  // copy advances the same counter. It adds before it returns, which makes the first reading one
  // second after the start value.
  const BroadcastCollection repo(db_->collection("broadcast_history"),
                                 db_->collection("broadcast_tracking"),
                                 db_->collection("broadcast_links"), [tick] {
                                   *tick += 1000;
                                   return DateTime::FromUnixMillis(*tick);
                                 });
  // The time of the n-th clock reading: at(1) is 1700000001000.
  const auto at = [](int second) {
    return DateTime::FromUnixMillis(1700000000000 + second * 1000);
  };
  auto history = repo.CreateHistory({}, BroadcastHistory{});
  ASSERT_TRUE(history.has_value()) << history.error().message();
  EXPECT_EQ(history->sent_at, at(1));
  BroadcastTracking one;
  one.broadcast_id = history->id;
  auto tracking = repo.CreateTracking({}, one);
  ASSERT_TRUE(tracking.has_value()) << tracking.error().message();
  EXPECT_EQ(tracking->sent_at, at(2));
  // Both records must show the third reading. A clock read once per record would give the second
  // one at(4) and push the open below to at(5).
  std::vector<BroadcastTracking> bulk(2, one);
  ASSERT_TRUE(repo.CreateTrackingBulk({}, bulk).has_value());
  EXPECT_EQ(bulk[0].sent_at, at(3));
  EXPECT_EQ(bulk[1].sent_at, at(3));
  // ReadTracking goes through repo_, which has another clock, and listing stamps nothing, so the
  // counter stands at the fourth reading.
  ASSERT_TRUE(repo.RecordOpen({}, tracking->id).has_value());
  EXPECT_EQ(ReadTracking(history->id, tracking->id).opened_at, at(4));
}

TEST_F(BroadcastTest, HistoryListsAreNewestFirstWithSkipAndLimit) {
  const ObjectId mine = ObjectId::Generate(), other = ObjectId::Generate();
  // Stored sent_at values are set here directly: the repository would stamp them all "now".
  auto history = db_->collection("broadcast_history");
  struct Row {
    ObjectId provider;
    const char* type;
    const char* subject;
    std::int64_t sent_ms;
  };
  // The rows aren't in time order, m2 with 2500 coming last, so a list in insertion order can't
  // pass for a sorted one. Providers and types are mixed so that each filter has something to
  // leave out.
  const Row rows[] = {{mine, "email", "m1", 1000},         {other, "verification", "o1", 2000},
                      {mine, "email", "m3", 3000},         {mine, "verification", "v4", 4000},
                      {other, "verification", "o5", 5000}, {mine, "email", "m2", 2500}};
  for (const Row& r : rows) {
    BroadcastHistory h;
    h.provider_id = r.provider;
    h.type = r.type;
    h.subject = r.subject;
    h.sent_at = DateTime::FromUnixMillis(r.sent_ms);
    auto doc = rec::ToBson(h);
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(history.InsertOne({}, mongo::View(doc->bson())).has_value());
  }
  // Reduces a list to its subjects in order, so one comparison covers the filter, the sort and the
  // page. A failed result is reported here and gives an empty list.
  const auto subjects = [](const platform::Result<std::vector<BroadcastHistory>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r) {
      for (const auto& h : *r) out.push_back(h.subject);
    }
    return out;
  };
  // A limit of 0 returns all four records of this provider, sent at 4000, 3000, 2500 and 1000.
  EXPECT_EQ(subjects(repo_.ListHistory({}, mine, 0, 0)),
            (std::vector<std::string>{"v4", "m3", "m2", "m1"}));
  // Skipping v4 and taking two leaves m3 and m2, which shows that the sort is applied before the
  // page is cut.
  EXPECT_EQ(subjects(repo_.ListHistory({}, mine, 1, 2)), (std::vector<std::string>{"m3", "m2"}));
  // The provider plays no part in this list: v4 belongs to one, o5 and o1 to the other.
  EXPECT_EQ(subjects(repo_.ListHistoryByType({}, kBroadcastTypeVerification, 0, 10)),
            (std::vector<std::string>{"o5", "v4", "o1"}));
}

TEST_F(BroadcastTest, CreateTrackingBulkGivesIdsAndOneSentAt) {
  // MongoDB refuses an insert without documents, so the empty batch has to be answered before the
  // driver is called.
  EXPECT_TRUE(repo_.CreateTrackingBulk({}, {}).has_value());
  EXPECT_EQ(*db_->collection("broadcast_tracking").EstimatedDocumentCount({}), 0);

  const ObjectId broadcast = ObjectId::Generate();
  const ObjectId own = ObjectId::Generate();
  std::vector<BroadcastTracking> rows(3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].broadcast_id = broadcast;
    rows[i].recipient_email = "r" + std::to_string(i) + "@example.com";
  }
  // Just the middle record brings an id, so the call has to fill in the ones around it and keep
  // this one.
  rows[1].id = own;
  ASSERT_TRUE(repo_.CreateTrackingBulk({}, rows).has_value());
  // The ids are read from the caller's own vector, which the call must have filled in. A set of
  // three means that no two are equal.
  const std::set<ObjectId> ids{rows[0].id, rows[1].id, rows[2].id};
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(ObjectId()));
  EXPECT_EQ(rows[1].id, own);
  EXPECT_EQ(rows[0].sent_at, rows[2].sent_at);

  auto stored = repo_.ListTrackingByBroadcast({}, broadcast);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  ASSERT_EQ(stored->size(), 3u);
  for (const auto& t : *stored) {
    EXPECT_TRUE(ids.contains(t.id));
    EXPECT_EQ(t.sent_at, rows[0].sent_at);
    EXPECT_EQ(t.opened_at, std::nullopt);
  }
  // Ordered: a duplicate id stops the batch at that record, the ones before stay.
  std::vector<BroadcastTracking> again(2);
  again[0].broadcast_id = broadcast;
  // This id is already stored from the first batch, so the insert fails at the second record,
  // after again[0] has gone in.
  again[1].id = own;
  auto dup = repo_.CreateTrackingBulk({}, again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrorKind::kDuplicateKey)) << dup.error().message();
  // Three records from the first batch and again[0] make 4.
  EXPECT_EQ(repo_.ListTrackingByBroadcast({}, broadcast)->size(), 4u);
}

TEST_F(BroadcastTest, OpensKeepTheFirstTimeAndClicksCount) {
  const ObjectId broadcast = ObjectId::Generate();
  const BroadcastTracking t = MustCreateTracking(broadcast, "a@example.com");
  EXPECT_FALSE(t.id.IsZero());

  ASSERT_TRUE(repo_.RecordOpen({}, t.id).has_value());
  // The time comes from the system clock, so it is kept here and compared after the second open.
  const auto first = ReadTracking(broadcast, t.id).opened_at;
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(repo_.RecordOpen({}, t.id).has_value());
  ASSERT_TRUE(repo_.RecordClick({}, t.id).has_value());
  // Read again after all three updates: two opens and one click, each counter moved by its own
  // operation alone.
  const BroadcastTracking read = ReadTracking(broadcast, t.id);
  EXPECT_EQ(read.open_count, 2);
  EXPECT_EQ(read.click_count, 1);
  EXPECT_EQ(read.opened_at, first);

  // Unknown ids: success, nothing created.
  const ObjectId unknown = ObjectId::Generate();
  EXPECT_TRUE(repo_.RecordOpen({}, unknown).has_value());
  EXPECT_TRUE(repo_.RecordClick({}, unknown).has_value());
  // An upsert would have created a record under the unknown id and made this 2.
  EXPECT_EQ(*db_->collection("broadcast_tracking").EstimatedDocumentCount({}), 1);
}

TEST_F(BroadcastTest, GetStatsCountsRecipientsAndKeepsFullPrecisionRates) {
  const ObjectId broadcast = ObjectId::Generate();
  // No recipients means no row from the aggregation. The rates must come out as 0 and not as the
  // NaN of 0 / 0.
  auto empty = repo_.GetStats({}, broadcast);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->total_sent, 0);
  EXPECT_EQ(empty->open_rate, 0);
  EXPECT_EQ(empty->click_rate, 0);

  const BroadcastTracking opened = MustCreateTracking(broadcast, "a@example.com");
  const BroadcastTracking clicked = MustCreateTracking(broadcast, "b@example.com");
  MustCreateTracking(broadcast, "c@example.com");
  // A recipient of another broadcast, who would raise total_sent to 4 if the records weren't
  // matched by broadcast first.
  MustCreateTracking(ObjectId::Generate(), "other@example.com");
  // Two opens by one recipient must count once. The click comes from a recipient who never opened,
  // so total_opened stays at 1 only if clicks aren't taken for opens.
  ASSERT_TRUE(repo_.RecordOpen({}, opened.id).has_value());
  ASSERT_TRUE(repo_.RecordOpen({}, opened.id).has_value());
  ASSERT_TRUE(repo_.RecordClick({}, clicked.id).has_value());

  auto stats = repo_.GetStats({}, broadcast);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->total_sent, 3);
  EXPECT_EQ(stats->total_opened, 1);
  EXPECT_EQ(stats->total_clicked, 1);
  // Dividing first: 1/3*100, not 100/3 (33.333333333333336).
  EXPECT_EQ(*rec::ToJson(*stats),
            R"({"total_sent":3,"total_opened":1,"total_clicked":1,)"
            R"("open_rate":33.33333333333333,"click_rate":33.33333333333333})");
}

TEST_F(BroadcastTest, SavedLinksAreFoundByTrackingAndIndex) {
  const ObjectId t = ObjectId::Generate();
  // An empty list succeeds and stores nothing, which the count at the end of the test relies on.
  EXPECT_TRUE(repo_.SaveLinks({}, t, {}).has_value());
  const std::vector<std::string> urls{"https://a.example/", "https://b.example/",
                                      "https://c.example/"};
  ASSERT_TRUE(repo_.SaveLinks({}, t, urls).has_value());
  // The index is the position in urls, so 0, 1 and 2 must give the three addresses in the order
  // they were saved.
  for (std::int64_t i = 0; i < 3; ++i) {
    auto url = repo_.GetLinkURL({}, t, i);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(*url, urls[static_cast<std::size_t>(i)]);
  }
  // Two ways to miss: an index one past the last link, and a tracking id under which nothing was
  // saved. Both must give the same error, so the caller needn't tell them apart.
  for (const auto& [tracking, index] :
       {std::pair{t, std::int64_t{3}}, std::pair{ObjectId::Generate(), std::int64_t{0}}}) {
    auto missing = repo_.GetLinkURL({}, tracking, index);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "link not found");
    EXPECT_TRUE(IsLinkNotFound(missing.error()));
  }

  const ObjectId t2 = ObjectId::Generate();
  EXPECT_TRUE(repo_.SaveLinksBulk({}, {}).has_value());
  // Unlike SaveLinks, the bulk call takes the index from each record. Both records carry the zero
  // id and both must be stored, so the insert has to give each its own.
  const std::vector<BroadcastLink> bulk{{ObjectId(), t2, 0, "https://x.example/"},
                                        {ObjectId(), t2, 1, "https://y.example/"}};
  ASSERT_TRUE(repo_.SaveLinksBulk({}, bulk).has_value());
  EXPECT_EQ(*repo_.GetLinkURL({}, t2, 1), "https://y.example/");
  // Three links from SaveLinks and two from SaveLinksBulk; the empty calls and the failed lookups
  // added none.
  EXPECT_EQ(*db_->collection("broadcast_links").EstimatedDocumentCount({}), 5);
}

// A default-constructed repository has no handles, so each operation must fail before it reaches a
// driver. No database is needed, hence a plain TEST without the fixture.
TEST(BroadcastNoHandle, OperationsAnswerInvalidInput) {
  const BroadcastCollection repo;
  const ObjectId id = ObjectId::Generate();
  std::vector<BroadcastTracking> rows(1);
  const std::vector<std::string> urls{"u"};
  // The operations return different Result types, so each is wrapped in a callable that hands back
  // just its error, and one loop can check them all. SaveLinksBulk gets an empty batch, which must
  // still fail because the handle is checked before the size.
  const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> calls =
      {
          {"CreateHistory", [&] { return ErrorOf(repo.CreateHistory({}, {})); }},
          {"ListHistory", [&] { return ErrorOf(repo.ListHistory({}, id, 0, 10)); }},
          {"ListHistoryByType",
           [&] { return ErrorOf(repo.ListHistoryByType({}, "email", 0, 10)); }},
          {"CreateTracking", [&] { return ErrorOf(repo.CreateTracking({}, {})); }},
          {"CreateTrackingBulk", [&] { return ErrorOf(repo.CreateTrackingBulk({}, rows)); }},
          {"ListTrackingByBroadcast",
           [&] { return ErrorOf(repo.ListTrackingByBroadcast({}, id)); }},
          {"RecordOpen", [&] { return ErrorOf(repo.RecordOpen({}, id)); }},
          {"RecordClick", [&] { return ErrorOf(repo.RecordClick({}, id)); }},
          {"GetStats", [&] { return ErrorOf(repo.GetStats({}, id)); }},
          {"SaveLinks", [&] { return ErrorOf(repo.SaveLinks({}, id, urls)); }},
          {"SaveLinksBulk", [&] { return ErrorOf(repo.SaveLinksBulk({}, {})); }},
          {"GetLinkURL", [&] { return ErrorOf(repo.GetLinkURL({}, id, 0)); }},
      };
  for (const auto& [name, call] : calls) {
    const auto error = call();
    // Stops the test here when an operation succeeded, since error would then be empty and the
    // next line dereferences it. The name tells which operation it was.
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->message(), "invalid input") << name;
  }
}

}  // namespace
}  // namespace store
