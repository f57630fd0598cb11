// The favourite and recent lists through the route table's rows, behind a stand-in for the
// client guard, against devdb and a fake media node.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/handler/clientui/content_test_devdb.h"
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

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* devdb = testing::ContentDevdb();
    ASSERT_NE(devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(devdb->uri()).has_value());
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node.has_value());
    node_ = std::move(*node);
    auto shared = std::make_shared<ContentServices>(ContentServices{
        &db_.collection().service_collection, &db_.collection().subscription_collection,
        &db_.collection().subscriber_collection, &nodes_});
    app::RouteDeps deps;
    FillListOps(deps.ops.client, MakeListHandlers(shared));
    deps.guards.client = [this](http::Request& r, http::ResponseWriter& w,
                                const http::Handler& next) {
      if (with_client_) r.context.Set(interfaces::ClientAndDevice{sub_, device_});
      next(r, w);
    };
    deps.guards.public_base_url = [](http::Request& r, http::ResponseWriter& w,
                                     const http::Handler& next) { next(r, w); };
    auto built = app::BuildRouteTable(deps, router_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    device_.id = ObjectId::Generate();
  }
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  DBPackage AddPackage(std::string name, bool visible, bool paid, std::string url = "") {
    brivkit_models::DBPackageFields f;
    f.name = std::move(name);
    f.host.url = url.empty() ? node_->base_url() : url;
    f.visible = visible;
    if (paid) {
      brivkit_models::DBPriceEntry price;
      price.amount = 3;
      f.prices.push_back(price);
    }
    auto p = db_.collection().service_collection.Create({}, f);
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  struct Got {
    int status;
    boost::json::value body;
  };
  Got Get(std::string target) {
    http::Request r;
    r.method = "GET";
    r.target = "/panel_pro/api" + target;
    r.path = r.target;
    r.remote_addr = "127.0.0.1:40000";
    http::RecordingWriter w;
    router_.Serve(r, w);
    boost::json::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    return {w.Status(), ec ? boost::json::value(w.body) : v};
  }
  // The (id, pid) pairs of a list reply, in order.
  std::vector<std::pair<std::string, std::string>> Items(const Got& got, std::string_view key) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto& arr = got.body.at("data").at(key);
    EXPECT_TRUE(arr.is_array()) << "an empty list is [] and never null";
    if (!arr.is_array()) return out;
    for (const auto& v : arr.as_array())
      out.emplace_back(std::string(v.at("id").as_string()), std::string(v.at("pid").as_string()));
    return out;
  }

  store::MongoDataBase db_;
  common::BrivaneFactory nodes_;
  std::unique_ptr<fake_node::FakeNode> node_;
  http::Router router_;
  DBSubscriber sub_;
  brivkit_models::DBDevice device_;
  bool with_client_ = true;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(ListsTest, EachListTakesItsEntriesInStoredOrderWithTheirPackage) {
  DBPackage a = AddPackage("a", true, false);
  DBPackage b = AddPackage("b", true, false);
  sub_.servers = {a.id, b.id};
  // Recent times out of order: the list keeps the stored order, not the time order.
  sub_.streams = {UserStream{"live-sport", a.id, false, 500, 0},
                  UserStream{"live-news", a.id, true, 0, 0},
                  UserStream{"live-news", b.id, true, 100, 0},
                  UserStream{"live-sport", b.id, false, 0, 0}};  // in neither list
  sub_.vods = {UserStream{"film-comedy", b.id, true, 0, 0},
               UserStream{"film-drama", a.id, true, 7, 1234}};
  sub_.serials = {UserSerial{"serial-1", a.id, false, 9}};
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
  const auto& drama = vods.body.at("data").at("vods").as_array()[0];
  EXPECT_TRUE(drama.at("favorite").as_bool());
  EXPECT_EQ(drama.at("recent").as_int64(), 7);
  auto streams = Get("/client/favorite/streams");
  EXPECT_EQ(streams.body.at("data").at("streams").as_array()[1].at("recent").as_int64(), 100);
}

TEST_F(ListsTest, UnavailablePackagesAndFailingNodesLeaveEntriesOut) {
  DBPackage ok = AddPackage("ok", true, false);
  DBPackage hidden = AddPackage("hidden", false, false);
  DBPackage paid = AddPackage("paid", true, true);  // no subscription
  DBPackage outside = AddPackage("outside", true, false);
  DBPackage down = AddPackage("down", true, false, "http://127.0.0.1:1");
  ObjectId deleted = ObjectId::Generate();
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
  got = Get("/client/favorite/vods");
  EXPECT_EQ(Items(got, "vods"),
            (Pairs{{"film-drama", hidden.id.Hex()}, {"film-comedy", ok.id.Hex()}}));
}

TEST_F(ListsTest, NoEntriesGiveEmptyListsAndNoClientIsRefused) {
  DBPackage a = AddPackage("a", true, false);
  sub_.servers = {a.id};
  sub_.streams = {UserStream{"live-news", a.id, false, 0, 0}};
  for (const char* path : {"/client/favorite/streams", "/client/recent/streams"}) {
    auto got = Get(path);
    ASSERT_EQ(got.status, 200) << path;
    EXPECT_TRUE(Items(got, "streams").empty()) << path;
  }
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
