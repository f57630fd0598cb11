// The trend and recommendation shelves through the route table's rows, behind a stand-in for the
// client guard, against devdb, a fake media node and the in-memory counters.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/handler/clientui/catalogue_route_test.h"
#include "src/app/handler/clientui/trends.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui {
namespace {

namespace http = platform::http;
using platform::ObjectId;

class TrendsTest : public testing::ListsRouteTest {};

// Covers the cut per package, the ranking across packages, the replacement of a film the node no
// longer has, and the saved state.
TEST_F(TrendsTest, FilmsTakeEachPackagesTenMostViewedRankedAcrossPackages) {
  fake_node::Options opts;
  opts.catalogue.vods = fake_node::MakeFilms(25);
  auto many = fake_node::FakeNode::Start(opts);
  ASSERT_TRUE(many.has_value());
  DBPackage a = AddPackage("a", true, (*many)->base_url());
  DBPackage b = AddPackage("b", true, (*many)->base_url());
  DBPackage paid = AddPackage("paid", true, (*many)->base_url(), true);  // no subscription
  sub_.servers = {a.id, b.id, paid.id};
  // Film n gets n views in a, 2n in b and 3n in paid. The last of b's ten, film-16 with 32 views,
  // still beats a's best, film-25 with 25. The paid package would lead with 75 if it were let in.
  for (int n = 1; n <= 25; ++n) {
    const std::string id = "film-" + std::to_string(n);
    for (int i = 0; i < n; ++i) viewer_.IncVodView(a.id, id);
    for (int i = 0; i < 2 * n; ++i) viewer_.IncVodView(b.id, id);
    for (int i = 0; i < 3 * n; ++i) viewer_.IncVodView(paid.id, id);
  }
  // The most viewed film of a is gone from the node: the next one moves into a's first 10.
  for (int i = 0; i < 1000; ++i) viewer_.IncVodView(a.id, "film-gone");
  // Both packages hold film-20, so this entry also shows that saved state is matched by package
  // and not by film id alone.
  sub_.vods = {brivkit_models::UserStream{"film-20", a.id, true, 0, 0}};
  Pairs want;
  // All ten of b come first and then all ten of a, each from film-25 down to film-16.
  for (int n = 25; n > 15; --n) want.emplace_back("film-" + std::to_string(n), b.id.Hex());
  for (int n = 25; n > 15; --n) want.emplace_back("film-" + std::to_string(n), a.id.Hex());
  auto got = Get("/client/content/trends/vods");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(Items(got, "vods"), want);
  for (const auto& v : got.body.at("data").at("vods").as_array()) {
    const bool saved = v.at("id").as_string() == "film-20" && v.at("pid").as_string() == a.id.Hex();
    EXPECT_EQ(v.at("favorite").as_bool(), saved) << boost::json::serialize(v);
  }
}

TEST_F(TrendsTest, NoViewsAskNoNodeForChannelsAndFilms) {
  DBPackage a = AddPackage("a", true);
  sub_.servers = {a.id};
  for (const auto& [path, key] : std::vector<std::pair<std::string, std::string>>{
           {"/client/content/trends/lives", "streams"}, {"/client/content/trends/vods", "vods"}}) {
    auto got = Get(path);
    ASSERT_EQ(got.status, 200) << path;
    EXPECT_TRUE(Items(got, key).empty()) << path;
  }
  // This has to be checked before the serials request below, which does reach the node. Empty
  // counters make the channel and film lists return before a node is contacted.
  EXPECT_TRUE(node_->Requests().empty());
  // The series still read their seasons, and none without views is listed.
  auto got = Get("/client/content/trends/serials");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(Items(got, "serials").empty());
  EXPECT_FALSE(node_->Requests().empty());
}

TEST_F(TrendsTest, SeriesCountEveryViewedSeasonAndChannelsRankByCount) {
  DBPackage a = AddPackage("a", true);
  // Reads from this package are expected to fail. It has views of its own and stands first in
  // `servers`, so the test shows that its failure neither stops the next package nor leaves
  // entries behind.
  DBPackage down = AddPackage("down", true, "http://127.0.0.1:1");
  sub_.servers = {down.id, a.id};
  viewer_.IncEpisodeView(a.id, "episode-1");
  for (int i = 0; i < 3; ++i) viewer_.IncEpisodeView(a.id, "episode-3");
  viewer_.IncEpisodeView(down.id, "episode-1");
  viewer_.IncLiveView(a.id, "live-news");
  for (int i = 0; i < 4; ++i) viewer_.IncLiveView(a.id, "live-sport");
  viewer_.IncLiveView(down.id, "live-sport");
  auto serials = Get("/client/content/trends/serials");
  ASSERT_EQ(serials.status, 200);
  // Items compares ids and packages, not counts, so this shows that the viewed series is listed
  // once and that the view recorded for the failing package adds no entry.
  EXPECT_EQ(Items(serials, "serials"), (Pairs{{"serial-1", a.id.Hex()}}));
  auto lives = Get("/client/content/trends/lives");
  ASSERT_EQ(lives.status, 200);
  // With 4 views against 1, live-sport comes before live-news, although live-news was viewed
  // first.
  EXPECT_EQ(Items(lives, "streams"), (Pairs{{"live-sport", a.id.Hex()}, {"live-news", a.id.Hex()}}));
}

TEST_F(TrendsTest, RecommendationsTakeTenPerPackageShuffled) {
  fake_node::Options opts;
  opts.catalogue.vods = fake_node::MakeFilms(25);
  auto many = fake_node::FakeNode::Start(opts);
  ASSERT_TRUE(many.has_value());
  DBPackage a = AddPackage("a", true, (*many)->base_url());
  DBPackage b = AddPackage("b", true, (*many)->base_url());
  DBPackage c = AddPackage("c", true, (*many)->base_url());
  DBPackage down = AddPackage("down", true, "http://127.0.0.1:1");
  // The failing package sits between two working ones, so c's items are expected even though the
  // package before it gives nothing.
  sub_.servers = {a.id, b.id, down.id, c.id};
  Pairs in_order;
  // The order the list would have without a shuffle: film-1 to film-10 of a, then of b, then of c,
  // 30 in all.
  for (const auto* p : {&a, &b, &c})
    for (int n = 1; n <= 10; ++n) in_order.emplace_back("film-" + std::to_string(n), p->id.Hex());
  Pairs sorted_want = in_order;
  std::sort(sorted_want.begin(), sorted_want.end());
  bool shuffled = false;
  // Each round must return the same 30 items, which is why sorted copies are compared. One round
  // in a different order is enough to show the shuffle.
  for (int round = 0; round < 3; ++round) {
    auto got = Get("/client/content/recommends/vods");
    ASSERT_EQ(got.status, 200);
    auto items = Items(got, "vods");
    if (items != in_order) shuffled = true;
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, sorted_want);
  }
  // 30 items keep the node's order by chance once in 30! requests.
  EXPECT_TRUE(shuffled);
  auto lives = Get("/client/content/recommends/lives");
  ASSERT_EQ(lives.status, 200);
  // Three working packages with two channels each give 6, so a package with fewer items than the
  // page size simply gives what it has.
  EXPECT_EQ(Items(lives, "streams").size(), 6u) << "two visible channels in each package";
}

TEST_F(TrendsTest, NoClientIsRefused) {
  // The handler then finds no client in the request context. One trend route and one
  // recommendation route are enough, because both kinds are built by the same Route template.
  with_client_ = false;
  for (const char* path : {"/client/content/trends/lives", "/client/content/recommends/serials"}) {
    auto got = Get(path);
    EXPECT_EQ(got.status, 500) << path;
    EXPECT_EQ(got.body.at("error").at("code").as_int64(), -5001) << path;
    EXPECT_EQ(got.body.at("error").at("message").as_string(),
              "server internal error (client not in context)")
        << path;
  }
}

}  // namespace
}  // namespace clientui
