// Favourite, recent and resume writes against devdb through the real store, and their HTTP
// operations through a router.
#include "src/app/handler/clientui/item_state_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/common/reply.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"

namespace clientui {
namespace {

using brivkit_models::DBSubscriberFields;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
using platform::ObjectId;
namespace http = platform::http;

// Twenty-four hex characters, the length the package check demands. The route test gets its bad
// ids from this value: the first 23 characters alone, and all 24 with the last one turned into
// "z".
const std::string kPid = "65a1b2c3d4e5f60718293a4b";

// Each test opens the store for itself and calls the setters directly with `s_`, `ctx_` and a
// subscriber record it holds. That record plays the part of what the guard loaded, so a test
// chooses how stale it is by reloading or not. `s_` points into `db_` and its callback captures
// the fixture, so both are usable only while the fixture lives.
class ItemStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so nothing dereferences a null devdb. TearDown
    // still runs after a failed SetUp.
    ASSERT_NE(::store::testing::devdb, nullptr);
    auto opened = db_.InitializeMongoDataBase(::store::testing::devdb->uri());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The address of a member of `db_`, not a copy. It stays valid after the database is closed,
    // which the store failure test relies on when it calls a setter on a closed database.
    s_.subscribers = &db_.collection().subscriber_collection;
    s_.clear_watching_now = [this](std::string_view device) -> platform::Result<void> {
      std::lock_guard lock(mu_);
      // Recorded before the online check, so `cleared_` counts attempts, not successes: a device
      // without a connection still leaves one element here while the callback fails.
      cleared_.emplace_back(device);
      if (!device_online_) return platform::Fail("connection wish device not found");
      return {};
    };
  }
  // The result is dropped because this also runs after a test that has closed the database itself,
  // and after a SetUp that never opened it.
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  // A generated email and sid keep the subscribers of different tests, and of the cases within one
  // test, from colliding. The record returned is read back from the store, so it carries the id
  // and the lists as stored.
  DBSubscriber NewSubscriber(std::vector<UserStream> streams = {}) {
    DBSubscriberFields f;
    f.email = ObjectId::Generate().Hex() + "@example.com";
    f.sid = ObjectId::Generate().Hex();
    f.streams = std::move(streams);
    auto created = s_.subscribers->Create(ctx_, f);
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function returning
    // void. The failure is reported and the helper goes on to look up a default id, which is
    // reported in turn.
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return Reload(created ? created->id : ObjectId{});
  }
  // Takes a new snapshot of the subscriber. A setter picks update or append from the record it is
  // handed, so calling this between two writes sends the second down the update path, and leaving
  // it out keeps the second on the append path.
  DBSubscriber Reload(const ObjectId& id) {
    auto found = s_.subscribers->FindByID(ctx_, id);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    return found ? *found : DBSubscriber{};
  }

  store::MongoDataBase db_;
  ItemStateServices s_;
  // Made once with the fixture, so the ten seconds are shared by all store calls of a test,
  // including those with fifty or more writes.
  Ctx ctx_ = Ctx::After(std::chrono::seconds(10));
  std::mutex mu_;
  std::vector<std::string> cleared_;
  bool device_online_ = true;
};

// Compares what the client would receive, not the raw error: `AnswerFor` turns the error into a
// status, a code and the wrapped text, such as "bad request data (Validation failed)". The ASSERT
// leaves only this helper, so a setter that wrongly succeeds fails its own case and the caller's
// loop goes on.
void ExpectAnswer(const platform::Result<void>& r, int status, std::int64_t code,
                  std::string_view message) {
  ASSERT_FALSE(r.has_value());
  auto a = common::AnswerFor(r.error());
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body.code, code);
  EXPECT_EQ(a.body.message, message);
}

TEST_F(ItemStateTest, UndecodableBodiesAreRefusedAndChangeNothing) {
  DBSubscriber sub = NewSubscriber();
  struct Case {
    const char* what;
    std::string_view body;
  };
  const Case favorite[] = {{"empty body", ""},
                           {"not JSON", "favorite"},
                           {"not an object", "[true]"},
                           {"empty object", "{}"},
                           {"null", R"({"favorite":null})"},
                           {"string", R"({"favorite":"true"})"},
                           {"number", R"({"favorite":1})"}};
  // The package and item are valid in all three loops, so the route checks pass and the body alone
  // can cause the refusal.
  for (const auto& c : favorite)
    ExpectAnswer(SetFavorite(s_, ctx_, &sub, ItemKind::kStream, kPid, "ch", c.body), 400, -5005,
                 "bad request data (Failed to parse request)");
  const Case recent[] = {{"fraction", R"({"recent":1.5})"},
                         {"string", R"({"recent":"5"})"},
                         {"null", R"({"recent":null})"},
                         {"other key", R"({"favorite":true})"}};
  for (const auto& c : recent)
    ExpectAnswer(SetRecent(s_, ctx_, &sub, ItemKind::kVod, kPid, "film", c.body), 400, -5005,
                 "bad request data (Failed to parse request)");
  DBDevice device;
  device.id = ObjectId::Generate();
  const Case interrupt[] = {{"fraction", R"({"interrupt":2.5})"},
                            {"string", R"({"interrupt":"10"})"},
                            {"null", R"({"interrupt":null})"},
                            {"empty object", "{}"},
                            {"empty body", ""}};
  for (const auto& c : interrupt)
    ExpectAnswer(SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kEpisode, kPid, "ep", c.body), 400,
                 -5005, "bad request data (Failed to parse request)");
  // The setters return no data, so only a fresh read can show that no refused body left an entry.
  // `sub` itself is const to them and would look unchanged either way.
  DBSubscriber after = Reload(sub.id);
  EXPECT_TRUE(after.streams.empty());
  EXPECT_TRUE(after.vods.empty());
  EXPECT_TRUE(after.episodes.empty());
  EXPECT_TRUE(cleared_.empty()) << "a refused position leaves the watching-now mark";
}

TEST_F(ItemStateTest, RouteValuesAndMissingContextAreCheckedInOrder) {
  DBSubscriber sub = NewSubscriber();
  struct Case {
    std::string_view pid, item;
    ItemKind kind;
    int status;
    std::int64_t code;
    std::string_view message;
  };
  // The first row has both values empty and expects the pid message, which fixes the order of the
  // two checks. The last four leave out only the item and show that the name in the message
  // follows the kind, with "sid" for channels and serials alike.
  const Case cases[] = {
      {"", "", ItemKind::kStream, 400, -5008, "query params (bad query parameters pid not exists)"},
      {"65a1b2c3d4e5f60718293a4", "x", ItemKind::kStream, 400, -5005,
       "bad request data (Validation failed)"},
      {"65a1b2c3d4e5f60718293a4z", "x", ItemKind::kStream, 400, -5005,
       "bad request data (Validation failed)"},
      {kPid, "", ItemKind::kStream, 400, -5008,
       "query params (bad query parameters sid not exists)"},
      {kPid, "", ItemKind::kVod, 400, -5008, "query params (bad query parameters vid not exists)"},
      {kPid, "", ItemKind::kEpisode, 400, -5008,
       "query params (bad query parameters eid not exists)"},
      {kPid, "", ItemKind::kSerial, 400, -5008,
       "query params (bad query parameters sid not exists)"},
  };
  // The body is undecodable on purpose: were it parsed before the route values, all these rows
  // would answer "Failed to parse request" instead.
  for (const auto& c : cases)
    ExpectAnswer(SetFavorite(s_, ctx_, &sub, c.kind, c.pid, c.item, "not even JSON"), c.status,
                 c.code, c.message);

  // Everything is wrong at once, and the answer is still the missing subscriber, so that check
  // comes first. The text is the generic one; the positions below name what is missing.
  ExpectAnswer(SetFavorite(s_, ctx_, nullptr, ItemKind::kStream, "", "", ""), 500, -5001,
               "server internal error (Internal server error)");
  ExpectAnswer(SetRecent(s_, ctx_, nullptr, ItemKind::kSerial, kPid, "s", R"({"recent":1})"), 500,
               -5001, "server internal error (Internal server error)");
  DBDevice device;
  ExpectAnswer(SetInterrupt(s_, ctx_, nullptr, &device, ItemKind::kStream, kPid, "c", "{}"), 500,
               -5001, "server internal error (client not in context)");
  // The subscriber is there, so the missing device is reported, ahead of the empty package, item
  // and body.
  ExpectAnswer(SetInterrupt(s_, ctx_, &sub, nullptr, ItemKind::kStream, "", "", ""), 500, -5001,
               "server internal error (device not in context)");
}

TEST_F(ItemStateTest, WritesAddThenUpdateTheOneEntryOfItemAndPackage) {
  DBSubscriber sub = NewSubscriber();
  // False for an unknown item still adds an entry (shown in no list, holding a place).
  ASSERT_TRUE(SetFavorite(s_, ctx_, &sub, ItemKind::kStream, kPid, "ch", R"({"favorite":false})"));
  // Without this reload the next write would still see an empty list and try to append. With it,
  // the three writes that follow find the entry and go straight to the update.
  sub = Reload(sub.id);
  ASSERT_EQ(sub.streams.size(), 1u);
  EXPECT_FALSE(sub.streams[0].favorite);
  EXPECT_EQ(sub.streams[0].recent, 0);

  ASSERT_TRUE(SetFavorite(s_, ctx_, &sub, ItemKind::kStream, kPid, "ch", R"({"favorite":true})"));
  sub = Reload(sub.id);
  ASSERT_TRUE(SetRecent(s_, ctx_, &sub, ItemKind::kStream, kPid, "ch", R"({"recent":-7})"));
  sub = Reload(sub.id);
  DBDevice device;
  device.id = ObjectId::Generate();
  // The extra key "other" is ignored: only the required key matters to the decoder.
  ASSERT_TRUE(SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kStream, kPid, "ch",
                           R"({"interrupt":4200,"other":1})"));
  sub = Reload(sub.id);
  ASSERT_EQ(sub.streams.size(), 1u) << "the same item and package is one entry";
  EXPECT_TRUE(sub.streams[0].favorite);
  EXPECT_EQ(sub.streams[0].recent, -7) << "values are stored as sent";
  EXPECT_EQ(sub.streams[0].interruption_time, 4200);
  // Exactly one element, although a favourite and a recent were written before the position: those
  // setters do not touch the watching-now mark.
  EXPECT_EQ(cleared_, std::vector<std::string>{device.id.Hex()});

  // A recent of 0 takes the item out of the recent list and keeps the rest.
  ASSERT_TRUE(SetRecent(s_, ctx_, &sub, ItemKind::kStream, kPid, "ch", R"({"recent":0})"));
  sub = Reload(sub.id);
  EXPECT_EQ(sub.streams[0].recent, 0);
  EXPECT_TRUE(sub.streams[0].favorite);
  EXPECT_EQ(sub.streams[0].interruption_time, 4200);

  // A serial's new entry through the recent setter: not a favourite.
  ASSERT_TRUE(SetRecent(s_, ctx_, &sub, ItemKind::kSerial, kPid, "show", R"({"recent":99})"));
  sub = Reload(sub.id);
  ASSERT_EQ(sub.serials.size(), 1u);
  EXPECT_FALSE(sub.serials[0].favorite);
  EXPECT_EQ(sub.serials[0].recent, 99);
}

TEST_F(ItemStateTest, SameItemUnderTwoPackagesUpdatesTheEntryOfThePackageAsked) {
  // The sequence that used to reach the first entry of the item id: the update now matches the
  // package id too, so the second package's entry changes and the first stays.
  const ObjectId first = ObjectId::Generate();
  const ObjectId second = ObjectId::Generate();
  DBSubscriber sub = NewSubscriber(
      {UserStream{"ch", first, false, 1, 10}, UserStream{"ch", second, false, 2, 20}});
  // All three writes use the same `sub`, where the second entry still has favourite false, recent
  // 2 and position 20. The favourite set here survives the two later writes, so an update sets its
  // one field and does not write the whole entry back from the stale record.
  ASSERT_TRUE(
      SetFavorite(s_, ctx_, &sub, ItemKind::kStream, second.Hex(), "ch", R"({"favorite":true})"));
  DBDevice device;
  device.id = ObjectId::Generate();
  ASSERT_TRUE(SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kStream, second.Hex(), "ch",
                           R"({"interrupt":555})"));
  ASSERT_TRUE(SetRecent(s_, ctx_, &sub, ItemKind::kStream, second.Hex(), "ch", R"({"recent":3})"));
  DBSubscriber after = Reload(sub.id);
  ASSERT_EQ(after.streams.size(), 2u);
  // The entry of the other package is first in the list, so an update matching the item id alone
  // would have changed it: its 1 and 10 would have become 3 and 555.
  EXPECT_EQ(after.streams[0].pid, first);
  EXPECT_FALSE(after.streams[0].favorite);
  EXPECT_EQ(after.streams[0].recent, 1);
  EXPECT_EQ(after.streams[0].interruption_time, 10);
  EXPECT_EQ(after.streams[1].pid, second);
  EXPECT_TRUE(after.streams[1].favorite);
  EXPECT_EQ(after.streams[1].recent, 3);
  EXPECT_EQ(after.streams[1].interruption_time, 555);

  // An upper-case package id names the same package.
  std::string upper = second.Hex();
  // The cast to unsigned char is needed because `toupper` is undefined for negative values other
  // than EOF, and a plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(
      SetFavorite(s_, ctx_, &after, ItemKind::kStream, upper, "ch", R"({"favorite":false})"));
  after = Reload(sub.id);
  // Still two entries: the id is compared as a parsed value. Compared as text, the upper-case form
  // would have matched neither entry and been appended as a third.
  ASSERT_EQ(after.streams.size(), 2u);
  EXPECT_FALSE(after.streams[1].favorite);
}

TEST_F(ItemStateTest, ASecondFirstReportOfAnItemUpdatesTheEntryTheFirstAdded) {
  // Both requests' records were read before either write, so each takes its report for the
  // first: the second finds the entry there and sets its field, leaving one entry with the later
  // value. The same item under another package stays an entry of its own.
  const ObjectId other = ObjectId::Generate();
  DBDevice device;
  device.id = ObjectId::Generate();
  struct Case {
    const char* what;
    ItemKind kind;
    // `n` is the number of the report and also the value it sends, so `stored` can tell by its
    // result which report the entry holds.
    std::function<platform::Result<void>(const DBSubscriber&, std::string_view pid, int n)> set;
    std::function<std::int64_t(const DBSubscriber&, std::size_t entry)> stored;
    std::function<std::size_t(const DBSubscriber&)> size;
  };
  auto streams = [](const DBSubscriber& d) { return d.streams.size(); };
  auto vods = [](const DBSubscriber& d) { return d.vods.size(); };
  auto episodes = [](const DBSubscriber& d) { return d.episodes.size(); };
  auto serials = [](const DBSubscriber& d) { return d.serials.size(); };
  const Case cases[] = {
      {"stream favourite", ItemKind::kStream,
       [&](auto& sub, auto pid, int n) {
         // A favourite has no room for a number, so report 1 becomes false and report 2 true, and
         // the reader below maps them back to 1 and 2.
         return SetFavorite(s_, ctx_, &sub, ItemKind::kStream, pid, "x",
                            n == 2 ? R"({"favorite":true})" : R"({"favorite":false})");
       },
       // Report 1 sends false, report 2 true.
       [](auto& d, std::size_t i) { return std::int64_t{d.streams[i].favorite ? 2 : 1}; }, streams},
      {"film recent", ItemKind::kVod,
       [&](auto& sub, auto pid, int n) {
         return SetRecent(s_, ctx_, &sub, ItemKind::kVod, pid, "x",
                          R"({"recent":)" + std::to_string(n) + "}");
       },
       [](auto& d, std::size_t i) { return d.vods[i].recent; }, vods},
      {"episode position", ItemKind::kEpisode,
       [&](auto& sub, auto pid, int n) {
         return SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kEpisode, pid, "x",
                             R"({"interrupt":)" + std::to_string(n) + "}");
       },
       [](auto& d, std::size_t i) { return d.episodes[i].interruption_time; }, episodes},
      {"serial recent", ItemKind::kSerial,
       [&](auto& sub, auto pid, int n) {
         return SetRecent(s_, ctx_, &sub, ItemKind::kSerial, pid, "x",
                          R"({"recent":)" + std::to_string(n) + "}");
       },
       [](auto& d, std::size_t i) { return d.serials[i].recent; }, serials},
  };
  for (const Case& c : cases) {
    const DBSubscriber first = NewSubscriber();
    const DBSubscriber second = first;  // read at the same time, before either write
    ASSERT_TRUE(c.set(first, kPid, 1)) << c.what;
    // `second` has no entry, so this starts as an append. It must not add a duplicate of what
    // report 1 just stored, so the append finds the pair present and the update runs instead: one
    // entry, its value going from 1 to 2.
    ASSERT_TRUE(c.set(second, kPid, 2)) << c.what;
    DBSubscriber after = Reload(first.id);
    ASSERT_EQ(c.size(after), 1u) << c.what;
    EXPECT_EQ(c.stored(after, 0), 2) << c.what << ": the later value";

    // The same stale record and item, but a new package: this time the append goes through. Value
    // 1 lands in a second entry and the first keeps its 2.
    ASSERT_TRUE(c.set(second, other.Hex(), 1)) << c.what;
    after = Reload(first.id);
    ASSERT_EQ(c.size(after), 2u) << c.what;
    EXPECT_EQ(c.stored(after, 0), 2) << c.what;
    EXPECT_EQ(c.stored(after, 1), 1) << c.what;
  }
}

TEST_F(ItemStateTest, ConcurrentFirstReportsOfOneItemLeaveOneEntry) {
  const DBSubscriber sub = NewSubscriber();
  constexpr int kWriters = 8;
  // Sized before the threads start, so each writer assigns its own element and the vector never
  // grows under them. No lock is needed for that.
  std::vector<platform::Result<void>> results(kWriters);
  {
    // The inner scope is what joins the threads: the jthread destructors wait at its closing
    // brace, so `results` is complete before it is read below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        results[i] =
            SetFavorite(s_, ctx_, &sub, ItemKind::kVod, kPid, "film", R"({"favorite":true})");
      });
  }
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message();
  const DBSubscriber after = Reload(sub.id);
  // All eight writers hold a record without the film. If looking for the entry and appending it
  // were separate steps in the store, several could append and the list would hold more than one.
  ASSERT_EQ(after.vods.size(), 1u);
  EXPECT_TRUE(after.vods[0].favorite);
}

TEST_F(ItemStateTest, TheFiftyFirstNewItemDropsTheOldestEntry) {
  DBSubscriber sub = NewSubscriber();
  // `sub` is never reloaded, but each name is new, so all 51 writes append. film-0 is the one
  // favourite and the first in, and appending film-50 makes 51 entries and pushes it out, leaving
  // film-1 to film-50.
  for (int i = 0; i < 51; ++i)
    ASSERT_TRUE(SetFavorite(s_, ctx_, &sub, ItemKind::kVod, kPid, "film-" + std::to_string(i),
                            i == 0 ? R"({"favorite":true})" : R"({"favorite":false})"));
  DBSubscriber after = Reload(sub.id);
  ASSERT_EQ(after.vods.size(), 50u);
  EXPECT_EQ(after.vods.front().id, "film-1") << "the oldest goes, favourite or not";
  EXPECT_EQ(after.vods.back().id, "film-50");
}

// The request's record still holds the entry, but fifty newer items pushed it out of the
// capped list before the write: the update matches nothing and the entry is appended anew.
TEST_F(ItemStateTest, AnEntryPushedPastTheCapSinceTheReadIsAppendedAgain) {
  DBDevice device;
  device.id = ObjectId::Generate();
  struct Case {
    const char* what;
    ItemKind kind;
    // Sends 1 or true whatever the item, so the value read back at the end is 1 for all three
    // kinds.
    std::function<platform::Result<void>(const DBSubscriber&, const std::string& item)> set;
    // The ids of the kind's list and the value of the named entry's field set above.
    std::function<std::vector<std::string>(const DBSubscriber&)> ids;
    std::function<std::int64_t(const DBSubscriber&)> last_value;
  };
  auto ids_of = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  };
  const Case cases[] = {
      {"stream favourite", ItemKind::kStream,
       [&](auto& sub, auto& item) {
         return SetFavorite(s_, ctx_, &sub, ItemKind::kStream, kPid, item, R"({"favorite":true})");
       },
       [&](auto& d) { return ids_of(d.streams); },
       [](auto& d) { return std::int64_t{d.streams.back().favorite}; }},
      {"serial recent", ItemKind::kSerial,
       [&](auto& sub, auto& item) {
         return SetRecent(s_, ctx_, &sub, ItemKind::kSerial, kPid, item, R"({"recent":1})");
       },
       [&](auto& d) { return ids_of(d.serials); }, [](auto& d) { return d.serials.back().recent; }},
      {"episode position", ItemKind::kEpisode,
       [&](auto& sub, auto& item) {
         return SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kEpisode, kPid, item,
                             R"({"interrupt":1})");
       },
       [&](auto& d) { return ids_of(d.episodes); },
       [](auto& d) { return d.episodes.back().interruption_time; }},
  };
  for (const Case& c : cases) {
    const DBSubscriber fresh = NewSubscriber();
    ASSERT_TRUE(c.set(fresh, "kept")) << c.what;
    const DBSubscriber stale = Reload(fresh.id);  // holds "kept"
    ASSERT_EQ(c.ids(stale), std::vector<std::string>{"kept"}) << c.what;
    // Written through `fresh`, whose lists are empty, so these are appends. "kept" and fifty new
    // items make 51, one over the cap, and "kept" is the oldest.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.set(fresh, "new-" + std::to_string(i))) << c.what;
    ASSERT_EQ(c.ids(Reload(fresh.id)).front(), "new-0") << c.what << ": pushed out";

    // `stale` still lists "kept", so the setter begins with the update. That matches nothing, and
    // the append that follows makes 51 again, so new-0 drops out and the list runs from new-1 to
    // new-49 with "kept" last.
    auto written = c.set(stale, "kept");
    ASSERT_TRUE(written) << c.what << ": " << written.error().message();
    const DBSubscriber after = Reload(fresh.id);
    const auto ids = c.ids(after);
    ASSERT_EQ(ids.size(), 50u) << c.what;
    EXPECT_EQ(ids.front(), "new-1") << c.what << ": the cap holds";
    EXPECT_EQ(ids.back(), "kept") << c.what;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "kept"), 1) << c.what;
    // An entry appended after a failed update must carry the value sent; one created with defaults
    // would read 0 here.
    EXPECT_EQ(c.last_value(after), 1) << c.what;
  }
}

TEST_F(ItemStateTest, StoreFailuresAnswerDatabaseOperationFailed) {
  // The request's record holds an entry the store no longer has (the subscriber was deleted):
  // the update matches nothing.
  DBSubscriber sub = NewSubscriber({UserStream{"ch", *ObjectId::FromHex(kPid), true, 1, 1}});
  // Only the stored document goes; `sub` keeps its entry for "ch", which steers the next calls to
  // the update first. The append tried after it has no subscriber to match either, so the failure
  // reaches the caller.
  ASSERT_TRUE(s_.subscribers->Delete(ctx_, sub.id));
  ExpectAnswer(SetFavorite(s_, ctx_, &sub, ItemKind::kStream, kPid, "ch", R"({"favorite":false})"),
               500, -5001, "server internal error (Database operation failed)");
  DBDevice device;
  device.id = ObjectId::Generate();
  ExpectAnswer(
      SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kStream, kPid, "ch", R"({"interrupt":1})"),
      500, -5001, "server internal error (Database operation failed)");
  EXPECT_TRUE(cleared_.empty()) << "a failed write leaves the watching-now mark";
  // A record without the entry: the append matches nothing, and the update after it reports the
  // missing subscriber.
  ExpectAnswer(SetRecent(s_, ctx_, &sub, ItemKind::kVod, kPid, "new", R"({"recent":1})"), 500,
               -5001, "server internal error (Database operation failed)");

  // The database is gone altogether.
  (void)db_.DeInitializeMongoDataBase();
  ExpectAnswer(SetRecent(s_, ctx_, &sub, ItemKind::kVod, kPid, "new", R"({"recent":1})"), 500,
               -5001, "server internal error (Database operation failed)");
}

TEST_F(ItemStateTest, APositionFromADeviceWithoutAConnectionIsStillStored) {
  device_online_ = false;
  DBSubscriber sub = NewSubscriber();
  DBDevice device;
  device.id = ObjectId::Generate();
  // Zero is a real position, not a missing value: the film has no entry yet and one is created for
  // it.
  ASSERT_TRUE(
      SetInterrupt(s_, ctx_, &sub, &device, ItemKind::kVod, kPid, "film", R"({"interrupt":0})"));
  DBSubscriber after = Reload(sub.id);
  ASSERT_EQ(after.vods.size(), 1u);
  EXPECT_EQ(after.vods[0].interruption_time, 0);
  EXPECT_FALSE(after.vods[0].favorite);
  // The callback was asked once and failed, and the write above still reported success.
  EXPECT_EQ(cleared_.size(), 1u);
}

TEST_F(ItemStateTest, RouteTableRowsAnswerNullForSettersAndTrueForPositions) {
  DBSubscriber sub = NewSubscriber();
  DBDevice device;
  device.id = ObjectId::Generate();
  bool with_client = true;
  app::RouteDeps deps;
  ItemState handler(s_);
  // Fills the operations table from the handler, so it has to come before `BuildRouteTable`, which
  // reads `deps`. The handler holds its own copy of `s_` and is declared before the router, so it
  // outlives it.
  app::BindRows(handler, deps.ops);
  // The client guard's hand-over: the subscriber and device of this test, when there is one.
  deps.guards.client = app::testing::ClientStandIn(sub, device, with_client);
  deps.guards.public_base_url = app::testing::PassThrough();
  http::Router router;
  auto built = app::BuildRouteTable(deps, router);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto post = [&](std::string target, std::string body) {
    auto r = http::MakeRequest("POST", "/panel_pro/api/client" + target);
    r.body = std::move(body);
    http::RecordingWriter w;
    router.Serve(r, w);
    return w;
  };
  struct Case {
    std::string target, body, reply;
  };
  // No item occurs twice within a kind, so each request adds an entry even though the guard hands
  // over the same early record each time: three each for live, vod and episode, two for serial.
  const Case ok[] = {
      {"/content/" + kPid + "/live/ch%201/favorite", R"({"favorite":true})", R"({"data":null})"},
      {"/content/" + kPid + "/vod/f/favorite", R"({"favorite":true})", R"({"data":null})"},
      {"/content/" + kPid + "/episode/e/favorite", R"({"favorite":true})", R"({"data":null})"},
      {"/content/" + kPid + "/serial/s/favorite", R"({"favorite":true})", R"({"data":null})"},
      {"/content/" + kPid + "/live/c2/recent", R"({"recent":1})", R"({"data":null})"},
      {"/content/" + kPid + "/vod/f2/recent", R"({"recent":1})", R"({"data":null})"},
      {"/content/" + kPid + "/episode/e2/recent", R"({"recent":1})", R"({"data":null})"},
      {"/content/" + kPid + "/serial/s2/recent", R"({"recent":12})", R"({"data":null})"},
      {"/content/" + kPid + "/live/c3/interrupt", R"({"interrupt":1})", R"({"data":true})"},
      {"/content/" + kPid + "/vod/f3/interrupt", R"({"interrupt":1})", R"({"data":true})"},
      {"/content/" + kPid + "/episode/e3/interrupt", R"({"interrupt":12})", R"({"data":true})"},
  };
  for (const auto& c : ok) {
    auto w = post(c.target, c.body);
    EXPECT_EQ(w.Status(), 200) << c.target << " " << w.body;
    EXPECT_EQ(w.body, c.reply) << c.target;
  }
  auto w = post("/content/nothex/live/ch/favorite", R"({"favorite":true})");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.body,
            R"j({"error":{"code":-5005,"message":"bad request data (Validation failed)"}})j");
  // The routes are already built, so this takes effect only because the guard looks at the flag on
  // each request. The path and body are valid, leaving the missing client as the sole reason for
  // the 500.
  with_client = false;
  w = post("/content/" + kPid + "/vod/f/interrupt", R"({"interrupt":1})");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(
      w.body,
      R"j({"error":{"code":-5001,"message":"server internal error (client not in context)"}})j");

  DBSubscriber after = Reload(sub.id);
  ASSERT_EQ(after.streams.size(), 3u);
  EXPECT_EQ(after.streams[0].id, "ch 1") << "the path parameter as decoded";
  EXPECT_EQ(after.vods.size(), 3u);
  EXPECT_EQ(after.episodes.size(), 3u);
  EXPECT_EQ(after.serials.size(), 2u);
  // Entries keep the order of the requests, so index 2 is "e3", the only episode sent a position.
  EXPECT_EQ(after.episodes[2].interruption_time, 12);
}

}  // namespace
}  // namespace clientui
