// SnapshotCollection against devdb through the driver: summaries in "snapshots", bodies in
// the GridFS bucket "fs".
#include "src/app/store/snapshot_collection.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <memory>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/gridfs.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using brivkit_models::DBDeviceLoginInfo;
using platform::ErrorKind;
using platform::ObjectId;
using rec::DateTime;
using testing::ConnectPool;
using testing::ErrorOf;

// Every field of the line is set, so a round trip or a key listing built on it covers the whole
// type. Both ids are fresh on each call, so two calls never give equal lines; a test that compares
// must keep the one it stored.
DBSubDeviceLink LineWithPlace() {
  DBSubDeviceLink l;
  l.sid = ObjectId::Generate();
  l.did = ObjectId::Generate();
  l.device_name = "Living room";
  l.device_os = "android";
  l.active_duration = 3600000;
  l.logins_count = 3;
  // The time ends in 123 ms on purpose: a format that dropped the fraction would show up in the
  // file's text and in the front-end value.
  l.last_place = DBDeviceLoginInfo{"203.0.113.7", DateTime::FromUnixMillis(1700000000123),
                                   "52.5,13.4", "Berlin", "DE"};
  return l;
}

// The counterpart of LineWithPlace: active_duration and last_place stay unset, which must read as
// null in the snapshot file and be left out of the front-end JSON.
DBSubDeviceLink LineWithoutPlace() {
  DBSubDeviceLink l;
  l.sid = ObjectId::Generate();
  l.did = ObjectId::Generate();
  l.device_name = "Phone";
  l.device_os = "ios";
  l.logins_count = 1;
  return l;
}

// Apart from the random line ids, everything follows from created_ms, so tests place snapshots in
// time by that one argument. The counters all differ, so two swapped fields cannot compare equal.
SnapshotDB Snapshot(std::int64_t created_ms) {
  SnapshotDB s;
  s.allocated_users = 10;
  s.active_users = 7;
  s.allocated_devices = 30;
  s.devices_count = 12;
  s.paid_devices = {LineWithPlace()};
  s.free_devices = {LineWithoutPlace()};
  s.created_date = DateTime::FromUnixMillis(created_ms);
  s.machine.cpu = 12.5;
  s.machine.load_average = "0.50 0.40 0.30";
  // Larger than 4294967295, so the value survives only if it is carried in 64 bits all the way.
  s.machine.memory_total = 16000000000;
  s.machine.uptime = 86400;
  // Five milliseconds before the snapshot's own date: for 1700000000000 the sample says
  // 1699999999995, so mixing up the two dates is noticed.
  s.machine.timestamp = DateTime::FromUnixMillis(created_ms - 5);
  s.machine.cost = 0.25;
  s.machine.http.online_clients = 4;
  s.machine.http.requests_count = 99;
  return s;
}

void ExpectSameSnapshot(const SnapshotDB& got, const SnapshotDB& want) {
  EXPECT_EQ(got.allocated_users, want.allocated_users);
  EXPECT_EQ(got.active_users, want.active_users);
  EXPECT_EQ(got.allocated_devices, want.allocated_devices);
  EXPECT_EQ(got.devices_count, want.devices_count);
  // Compared as plain vectors, which looks at the lines only. Whether a list is null or merely
  // empty is not checked here; the null-list test asks IsNull for that.
  EXPECT_EQ(static_cast<const std::vector<DBSubDeviceLink>&>(got.paid_devices),
            static_cast<const std::vector<DBSubDeviceLink>&>(want.paid_devices));
  EXPECT_EQ(static_cast<const std::vector<DBSubDeviceLink>&>(got.free_devices),
            static_cast<const std::vector<DBSubDeviceLink>&>(want.free_devices));
  EXPECT_EQ(got.created_date, want.created_date);
  // The machine sample as a whole, through its stored form.
  EXPECT_EQ(rec::ToBson(got.machine)->ToRelaxedJson(), rec::ToBson(want.machine)->ToRelaxedJson());
}

// Boost.JSON iterates an object in insertion order, so comparing this list with an expected one
// checks the order of the fields in the text as well as their names.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // ConnectPool reports trouble through a fatal assertion, which only leaves that helper. The
  // wrapper stops SetUp as well, before pool_ is dereferenced.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    // A new database name for each test keeps counts, "last" lookups and the unique index of the
    // failed-upload test from reaching into another test's data.
    db_.emplace(pool_->database("snapshots_test_" + ObjectId::Generate().Hex()));
    repo_ = SnapshotCollection(*db_);
  }

  // A failed assertion here ends only this helper. The calling test is marked failed but runs on,
  // so it still has to check its own reads before dereferencing them.
  void MustStore(const SnapshotDB& s) {
    auto stored = repo_.CreateWithGridFS({}, s);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }

  // Reads the raw documents past the repository, so tests see what was stored and not what the
  // repository makes of it. A function with a return value cannot use ASSERT, hence EXPECT and an
  // empty list on failure.
  std::vector<mongo::Document> Summaries() {
    auto docs = db_->collection("snapshots").Find({}, mongo::View()).All();
    EXPECT_TRUE(docs.has_value()) << docs.error().message();
    return docs ? *docs : std::vector<mongo::Document>{};
  }

  std::vector<std::int64_t> CreatedMillis(const std::vector<SnapshotDB>& list) {
    std::vector<std::int64_t> out;
    for (const auto& s : list) out.push_back(s.created_date.UnixMillis());
    return out;
  }

  // Declared before the database and the repository, which are made from it, so it is destroyed
  // after them.
  std::shared_ptr<mongo::ClientPool> pool_;
  std::optional<mongo::Database> db_;
  // Has no collection handle until SetUp assigns one built on db_.
  SnapshotCollection repo_;
};

TEST_F(SnapshotTest, StoredSnapshotReadsBackEqualFromItsFile) {
  const SnapshotDB s = Snapshot(1700000000000);
  MustStore(s);
  // The range has zero width, so the snapshot is found only because both bounds are inclusive.
  auto read = repo_.InRange({}, s.created_date, s.created_date);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  ExpectSameSnapshot((*read)[0], s);
}

TEST_F(SnapshotTest, SummaryHoldsTheCountersAndNamesTheFileByItsId) {
  MustStore(Snapshot(1700000000000));
  const auto docs = Summaries();
  ASSERT_EQ(docs.size(), 1u);
  const mongo::View summary = docs[0].view();
  std::vector<std::string> keys;
  for (const auto& e : summary) keys.emplace_back(e.key());
  // The device lists are absent: they live only in the GridFS file, and the summary carries the
  // counters and the machine sample.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "created_date", "machine", "gridfs_file",
                                            "allocated_users", "active_users", "devices_count",
                                            "allocated_devices"}));
  // The reference is the hex text of the summary's own _id, not an ObjectId value, and readers
  // look the file up by that name.
  EXPECT_EQ(*summary.Find("gridfs_file")->AsString(), summary.Find("_id")->AsObjectId()->Hex());
  EXPECT_EQ(summary.Find("created_date")->type(), mongo::Type::kDateTime);
  EXPECT_EQ(summary.Find("allocated_users")->type(), mongo::Type::kInt64);
  EXPECT_EQ(*summary.FindPath("machine.http.requests_count")->AsInt64(), 99);
}

TEST_F(SnapshotTest, FileKeepsFieldNamesForDatesLinesAndMachine) {
  MustStore(Snapshot(1700000000000));
  const auto docs = Summaries();
  ASSERT_EQ(docs.size(), 1u);
  auto text = db_->bucket().DownloadByName({}, *docs[0].view().Find("gridfs_file")->AsString());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const boost::json::object file = boost::json::parse(*text).as_object();

  EXPECT_EQ(Keys(file), (std::vector<std::string>{
                            "allocated_users", "active_users", "allocated_devices", "devices_count",
                            "paid_devices", "free_devices", "CreatedDate", "Machine"}));
  // The date is 1700000000 whole seconds, and the text then has no fractional part. The login time
  // below, 123 ms later, is written with ".123".
  EXPECT_EQ(file.at("CreatedDate").as_string(), "2023-11-14T22:13:20Z");
  const std::vector<std::string> line_keys{
      "SID", "DID", "DeviceName", "DeviceOS", "ActiveDuration", "LoginsCount", "LastPlace"};
  const auto& paid = file.at("paid_devices").as_array().at(0).as_object();
  // Both lines must list the same seven keys: an unset field is written as null and its key is
  // kept.
  EXPECT_EQ(Keys(paid), line_keys);
  EXPECT_EQ(Keys(paid.at("LastPlace").as_object()),
            (std::vector<std::string>{"IP", "Timestamp", "Location", "City", "Country"}));
  EXPECT_EQ(paid.at("LastPlace").at("Timestamp").as_string(), "2023-11-14T22:13:20.123Z");
  const auto& free = file.at("free_devices").as_array().at(0).as_object();
  EXPECT_EQ(Keys(free), line_keys);
  EXPECT_TRUE(free.at("ActiveDuration").is_null());
  EXPECT_TRUE(free.at("LastPlace").is_null());

  const auto& machine = file.at("Machine").as_object();
  // These names are the file's format. A renamed or reordered member fails here even if writing
  // and reading still agree with each other.
  EXPECT_EQ(Keys(machine),
            (std::vector<std::string>{
                "Cpu", "Gpu", "LoadAverage", "MemoryTotalBytes", "MemoryFreeBytes", "HddTotalBytes",
                "HddFreeBytes", "BandwidthBytesIn", "BandwidthBytesOut", "Uptime", "UtcTimestamp",
                "TotalBytesIn", "TotalBytesOut", "Cost", "Http"}));
  EXPECT_EQ(Keys(machine.at("Http").as_object()),
            (std::vector<std::string>{"OnlineClients", "ConnectionsCount", "RequestsCount"}));
}

TEST_F(SnapshotTest, NeverSetListsAreNullInTheFileAndReadBackNull) {
  SnapshotDB s = Snapshot(1700000000000);
  // The two lists take the two states that have to stay apart: paid_devices is null, while
  // free_devices is present with no members. The file must show null and [], and reading back must
  // restore the same difference.
  s.paid_devices.Reset();
  s.free_devices.clear();
  s.free_devices.SetEmpty();
  MustStore(s);
  auto text =
      db_->bucket().DownloadByName({}, *Summaries()[0].view().Find("gridfs_file")->AsString());
  ASSERT_TRUE(text.has_value());
  const boost::json::object file = boost::json::parse(*text).as_object();
  EXPECT_TRUE(file.at("paid_devices").is_null());
  EXPECT_TRUE(file.at("free_devices").as_array().empty());

  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_TRUE((*all)[0].paid_devices.IsNull());
  EXPECT_FALSE((*all)[0].free_devices.IsNull());
}

TEST_F(SnapshotTest, InRangeIncludesBothBoundsAndSortsOldestFirst) {
  // Stored out of order, so an ascending result cannot come from insertion order. The range from
  // 2000 to 3000 then picks exactly the two snapshots sitting on its bounds.
  for (std::int64_t ms : {3000, 1000, 4000, 2000}) MustStore(Snapshot(1700000000000 + ms));
  const DateTime from = DateTime::FromUnixMillis(1700000002000);
  const DateTime to = DateTime::FromUnixMillis(1700000003000);
  auto range = repo_.InRange({}, from, to);
  ASSERT_TRUE(range.has_value()) << range.error().message();
  EXPECT_EQ(CreatedMillis(*range), (std::vector<std::int64_t>{1700000002000, 1700000003000}));

  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(CreatedMillis(*all), (std::vector<std::int64_t>{1700000001000, 1700000002000,
                                                            1700000003000, 1700000004000}));
  EXPECT_EQ(*repo_.Count({}), 4);
  auto last = repo_.GetLastSnapshotTime({});
  ASSERT_TRUE(last.has_value()) << last.error().message();
  // The snapshot stored last is the one at 2000, so 4000 shows that the latest date counts and not
  // the latest insert.
  EXPECT_EQ(*last, DateTime::FromUnixMillis(1700000004000));
}

// Goes through Create, which builds the snapshot from loose values, where the other tests hand
// over a finished SnapshotDB.
TEST_F(SnapshotTest, CreateStampsNowAndConvertsTheMachineSample) {
  quenkit::HttpMachine m;
  m.machine.cpu = 50;
  m.machine.memory_total_bytes = 1024;
  m.machine.utc_timestamp = 1700000000321;
  m.http.connections_count = 8;
  // The repository here uses the real clock, so the stamp can only be bracketed between two
  // readings taken around the call.
  const DateTime before = DateTime::Now();
  // The four counters are 1, 2, 3 and 4 so that each can be traced: the third becomes
  // devices_count, and the 4 after the two lists becomes allocated_devices.
  ASSERT_TRUE(repo_.Create({}, 1, 2, 3, {LineWithPlace()}, {}, 4, m).has_value());
  const DateTime after = DateTime::Now();

  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  const SnapshotDB& s = (*all)[0];
  EXPECT_EQ(s.allocated_users, 1);
  EXPECT_EQ(s.active_users, 2);
  EXPECT_EQ(s.devices_count, 3);
  EXPECT_EQ(s.allocated_devices, 4);
  EXPECT_EQ(s.paid_devices.size(), 1u);
  EXPECT_GE(s.created_date, before);
  EXPECT_LE(s.created_date, after);
  EXPECT_EQ(s.machine.cpu, 50);
  EXPECT_EQ(s.machine.memory_total, 1024u);
  // The sample arrives with its time as a plain millisecond count and must come back as a DateTime
  // of the same instant.
  EXPECT_EQ(s.machine.timestamp, DateTime::FromUnixMillis(1700000000321));
  EXPECT_EQ(s.machine.http.connections_count, 8u);
}

TEST_F(SnapshotTest, CreateTakesItsTimeFromTheRepositorysClock) {
  const DateTime at = DateTime::FromUnixMillis(1700000000000);
  // With a fixed clock the stamp can be compared exactly, which the bracketing test above cannot
  // do.
  const SnapshotCollection repo(*db_, [at] { return at; });
  ASSERT_TRUE(repo.Create({}, 1, 1, 1, {}, {}, 1, quenkit::HttpMachine{}).has_value());
  auto last = repo.GetLastSnapshotTime({});
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(*last, at);
}

TEST_F(SnapshotTest, FailedUploadLeavesNoSummary) {
  // Every file entry has the default chunk size, so a unique index on it with one entry already
  // there refuses the upload's closing write, while the summary insert would succeed.
  auto files = db_->collection("fs.files");
  auto keys = mongo::Builder().AppendInt32("chunkSize", 1).Build();
  const mongo::IndexModel index{.keys = *keys, .unique = true};
  ASSERT_TRUE(files.CreateIndexes({}, std::span(&index, 1)).has_value());
  // 261120 is 255 * 1024, the GridFS default chunk size. The upload's own entry carries the same
  // number and so collides with this one in the unique index.
  auto entry = mongo::Builder()
                   .AppendInt64("length", 0)
                   .AppendInt32("chunkSize", 261120)
                   .AppendString("filename", "other")
                   .Build();
  ASSERT_TRUE(files.InsertOne({}, *entry).has_value());

  auto stored = repo_.CreateWithGridFS({}, Snapshot(1700000000000));
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().Is(ErrorKind::kDuplicateKey)) << stored.error().message();
  // The error alone is not enough: a summary left behind would name a file that was never
  // completed, and List would then fail on it.
  EXPECT_TRUE(Summaries().empty());
  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_TRUE(all->empty());
}

TEST_F(SnapshotTest, SummaryWithoutUsableFileFailsTheWholeList) {
  // A good snapshot sits beside each broken summary, so the errors below show that one bad entry
  // fails the call and the good one is not returned alone.
  MustStore(Snapshot(1700000001000));
  struct Case {
    const char* name;
    // Appends the gridfs_file field in the case's own form, or nothing at all for the missing one.
    // The rest of the summary is the same in every case.
    std::function<void(mongo::Builder&)> gridfs_file;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [](mongo::Builder&) {}, "snapshot missing GridFS file reference"},
      {"null", [](mongo::Builder& b) { b.AppendNull("gridfs_file"); },
       "snapshot missing GridFS file reference"},
      {"not text", [](mongo::Builder& b) { b.AppendInt32("gridfs_file", 7); },
       "snapshot missing GridFS file reference"},
      {"no such file", [](mongo::Builder& b) { b.AppendString("gridfs_file", "nothing"); },
       "mongo: file not found"},
  };
  for (const Case& c : cases) {
    auto summaries = db_->collection("snapshots");
    mongo::Builder b;
    b.AppendObjectId("_id", ObjectId::Generate())
        .AppendDateTime("created_date", DateTime::FromUnixMillis(1700000002000).TimePoint());
    c.gridfs_file(b);
    auto doc = b.Build();
    auto inserted = summaries.InsertOne({}, *doc);
    ASSERT_TRUE(inserted.has_value()) << c.name;

    // List and InRange must report the same error; the range runs to 9000 and so covers the good
    // snapshot at 1000 and the broken one at 2000.
    for (const auto& e : {ErrorOf(repo_.List({})),
                          ErrorOf(repo_.InRange({}, DateTime::FromUnixMillis(0),
                                                DateTime::FromUnixMillis(1700000009000)))}) {
      ASSERT_TRUE(e.has_value()) << c.name;
      EXPECT_EQ(e->message(), c.error) << c.name;
    }
    // Removed before the next round, so each case meets only its own broken summary and its
    // message cannot come from an earlier one.
    auto id = mongo::Builder().AppendElement("_id", inserted->inserted_id.element()).Build();
    ASSERT_TRUE(summaries.DeleteOne({}, *id).has_value());
  }
  // A range that leaves the broken summaries out is unaffected.
  auto before =
      repo_.InRange({}, DateTime::FromUnixMillis(0), DateTime::FromUnixMillis(1700000001000));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->size(), 1u);
}

TEST_F(SnapshotTest, GetLastSnapshotTime) {
  auto none = repo_.GetLastSnapshotTime({});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  // An empty collection is a success holding no time, not a no-documents error.
  EXPECT_EQ(*none, std::nullopt);

  struct Case {
    const char* name;
    const char* doc;
  };
  for (const Case& c : {Case{"text date", R"({"created_date": "2023-11-14"})"},
                        Case{"no date", R"({"other": 1})"}}) {
    // Each case has a database of its own, so its single document is bound to be the one looked
    // up.
    auto db = pool_->database("snapshots_test_" + ObjectId::Generate().Hex());
    ASSERT_TRUE(db.collection("snapshots").InsertOne({}, *mongo::Document::FromJson(c.doc)));
    auto last = SnapshotCollection(db).GetLastSnapshotTime({});
    ASSERT_FALSE(last.has_value()) << c.name;
    EXPECT_EQ(last.error().message(), "invalid created_date type") << c.name;
  }
}

TEST(SnapshotLine, ToDeviceStatFront) {
  const DBSubDeviceLink with = LineWithPlace();
  const auto f = with.ToDeviceStatFront();
  EXPECT_EQ(f.sid, with.sid.Hex());
  EXPECT_EQ(f.device_id, with.did.Hex());
  EXPECT_EQ(f.device_name, "Living room");
  EXPECT_EQ(f.device_os, "android");
  EXPECT_EQ(f.active_duration, 3600000);
  EXPECT_EQ(f.logins_count, 3);
  ASSERT_TRUE(f.last_place.has_value());
  EXPECT_EQ(f.last_place->timestamp, 1700000000123);
  EXPECT_EQ(f.last_place->ip, "203.0.113.7");
  EXPECT_EQ(f.last_place->loc, "52.5,13.4");

  // The unset fields come out empty, and the JSON below omits their keys altogether, unlike the
  // snapshot file, which writes them as null.
  const auto without = LineWithoutPlace().ToDeviceStatFront();
  EXPECT_FALSE(without.last_place.has_value());
  EXPECT_FALSE(without.active_duration.has_value());
  EXPECT_EQ(*rec::ToJson(without),
            R"({"sid":")" + without.sid + R"(","device_id":")" + without.device_id +
                R"(","device_name":"Phone","device_os":"ios","logins_count":1})");
}

// Needs no database: a default-constructed repository has no collection handle, and each operation
// must answer with the error value and not touch the missing handle.
TEST(SnapshotNoHandle, OperationsAnswerInvalidInput) {
  const SnapshotCollection repo;
  const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> calls =
      {
          {"Create", [&] { return ErrorOf(repo.Create({}, 0, 0, 0, {}, {}, 0, {})); }},
          {"CreateWithGridFS", [&] { return ErrorOf(repo.CreateWithGridFS({}, {})); }},
          {"InRange", [&] { return ErrorOf(repo.InRange({}, {}, {})); }},
          {"List", [&] { return ErrorOf(repo.List({})); }},
          {"Count", [&] { return ErrorOf(repo.Count({})); }},
          {"GetLastSnapshotTime", [&] { return ErrorOf(repo.GetLastSnapshotTime({})); }},
      };
  for (const auto& [name, call] : calls) {
    const auto error = call();
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->message(), "invalid input") << name;
  }
}

}  // namespace
}  // namespace store
