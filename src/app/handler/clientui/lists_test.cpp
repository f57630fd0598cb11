// The favourite and recent lists through the route table's rows, behind a stand-in for the
// client guard, against devdb and a fake media node.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/handler/clientui/catalogue_route_test.h"
#include "src/app/handler/clientui/lists.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui {
namespace {

namespace http = platform::http;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
using platform::ObjectId;

// The empty subclass only gives these tests their own suite name; sub_, db_, node_, with_client_
// and the helpers are inherited from the route fixture.
class ListsTest : public testing::ListsRouteTest {};

TEST_F(ListsTest, EachListTakesItsEntriesInStoredOrderWithTheirPackage) {
  DBPackage a = AddPackage("a", true);
  DBPackage b = AddPackage("b", true);
  // Both packages are listed for the subscriber; an entry from a package that is not listed would
  // be left out, as the next test shows.
  sub_.servers = {a.id, b.id};
  // Recent times out of order: the list keeps the stored order, not the time order.
  sub_.streams = {UserStream{"live-sport", a.id, false, 500, 0},
                  UserStream{"live-news", a.id, true, 0, 0},
                  UserStream{"live-news", b.id, true, 100, 0},
                  UserStream{"live-sport", b.id, false, 0, 0}};  // in neither list
  // film-comedy has recent 0 and so appears among the favourites only, while film-drama is in both
  // lists.
  sub_.vods = {UserStream{"film-comedy", b.id, true, 0, 0},
               UserStream{"film-drama", a.id, true, 7, 1234}};
  // Not a favourite but with a recent time, so the favourite serials come back empty while the
  // recent ones hold this entry.
  sub_.serials = {UserSerial{"serial-1", a.id, false, 9}};
  // Each expected pair is an item id and its package id, since live-news is saved for both
  // packages and the id alone would not show which one was read.
  struct Case {
    std::string path, key;
    Pairs want;
  } cases[] = {
      {"/client/favorite/streams", "streams", {{"live-news", a.id.Hex()}, {"live-news", b.id.Hex()}}},
      {"/client/recent/streams", "streams", {{"live-sport", a.id.Hex()}, {"live-news", b.id.Hex()}}},
      {"/client/favorite/vods", "vods", {{"film-comedy", b.id.Hex()}, {"film-drama", a.id.Hex()}}},
      {"/client/recent/vods", "vods", {{"film-drama", a.id.Hex()}}},
      {"/client/favorite/serials", "serials", {}},
      {"/client/recent/serials", "serials", {{"serial-1", a.id.Hex()}}},
  };
  for (const auto& c : cases) {
    auto got = Get(c.path);
    ASSERT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(Items(got, c.key), c.want) << c.path;
  }
  // The saved state of the entry's own package is merged in.
  auto vods = Get("/client/recent/vods");
  // film-drama is the only vod with a recent time, so it is at index 0.
  const auto& drama = vods.body.at("data").at("vods").as_array()[0];
  EXPECT_TRUE(drama.at("favorite").as_bool());
  EXPECT_EQ(drama.at("recent").as_int64(), 7);
  auto streams = Get("/client/favorite/streams");
  // Index 1 is live-news of package b with recent 100. The entry of package a has 0, so state
  // merged from the wrong package would be noticed.
  EXPECT_EQ(streams.body.at("data").at("streams").as_array()[1].at("recent").as_int64(), 100);
}

// Each entry but the last fails for a different reason, so the single film left in the answer
// shows that every one of those reasons drops just its own entry.
TEST_F(ListsTest, UnavailablePackagesAndFailingNodesLeaveEntriesOut) {
  DBPackage ok = AddPackage("ok", true);
  DBPackage hidden = AddPackage("hidden", false);
  DBPackage paid = AddPackage("paid", true, "", true);  // no subscription
  DBPackage outside = AddPackage("outside", true);
  // The fixture's fake node does not serve this address, so the package itself is available and
  // only the read from its node fails.
  DBPackage down = AddPackage("down", true, "http://127.0.0.1:1");
  // The id is in the subscriber's servers and in an entry, but no package is stored under it.
  ObjectId deleted = ObjectId::Generate();
  // outside.id is missing here on purpose: the package exists and is visible, but it is not among
  // the subscriber's servers.
  sub_.servers = {ok.id, hidden.id, paid.id, down.id, deleted};
  sub_.vods = {UserStream{"film-drama", hidden.id, true, 0, 0},
               UserStream{"film-drama", paid.id, true, 0, 0},
               UserStream{"film-drama", outside.id, true, 0, 0},
               UserStream{"film-drama", down.id, true, 0, 0},
               UserStream{"film-drama", deleted, true, 0, 0},
               UserStream{"film-gone", ok.id, true, 0, 0},  // the node has no such film
               UserStream{"film-comedy", ok.id, true, 0, 0}};
  auto got = Get("/client/favorite/vods");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Items(got, "vods"), (Pairs{{"film-comedy", ok.id.Hex()}}));

  // The package made visible again brings its entry back; the entry itself was never touched.
  brivkit_models::DBPackageFields f;
  f.name = "hidden";
  f.host.url = node_->base_url();
  f.visible = true;
  ASSERT_TRUE(db_.collection().service_collection.Update({}, hidden.id, f).has_value());
  // film-drama returns ahead of film-comedy, because its entry comes earlier in sub_.vods.
  got = Get("/client/favorite/vods");
  EXPECT_EQ(Items(got, "vods"),
            (Pairs{{"film-drama", hidden.id.Hex()}, {"film-comedy", ok.id.Hex()}}));
}

TEST_F(ListsTest, NoEntriesGiveEmptyListsAndNoClientIsRefused) {
  DBPackage a = AddPackage("a", true);
  sub_.servers = {a.id};
  // The entry exists but has neither the favourite flag nor a recent time, so both lists must
  // treat it as not taken.
  sub_.streams = {UserStream{"live-news", a.id, false, 0, 0}};
  for (const char* path : {"/client/favorite/streams", "/client/recent/streams"}) {
    auto got = Get(path);
    ASSERT_EQ(got.status, 200) << path;
    EXPECT_TRUE(Items(got, "streams").empty()) << path;
  }
  // Shows that the empty answer comes from the early return and not from node reads that found
  // nothing.
  EXPECT_TRUE(node_->Requests().empty()) << "nothing taken, nothing read";
  with_client_ = false;
  auto got = Get("/client/favorite/serials");
  EXPECT_EQ(got.status, 500);
  EXPECT_EQ(got.body.at("error").at("code").as_int64(), -5001);
  EXPECT_EQ(got.body.at("error").at("message").as_string(),
            "server internal error (client not in context)");
}

}  // namespace
}  // namespace clientui
