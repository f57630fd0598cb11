// The season and series view counts through the route table's rows, behind a stand-in for the
// client guard, against devdb, a fake media node and the in-memory counters.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/handler/clientui/content_test_devdb.h"
#include "src/app/handler/clientui/series_views.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui {
namespace {

namespace http = platform::http;
using platform::ObjectId;

class SeriesViewsTest : public ::testing::Test {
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
    FillSeriesViewOps(deps.ops.client, MakeSeriesViewHandlers(shared, &viewer_));
    deps.guards.client = [this](http::Request& r, http::ResponseWriter& w,
                                const http::Handler& next) {
      r.context.Set(interfaces::ClientAndDevice{sub_, device_});
      next(r, w);
    };
    deps.guards.public_base_url = [](http::Request& r, http::ResponseWriter& w,
                                     const http::Handler& next) { next(r, w); };
    auto built = app::BuildRouteTable(deps, router_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    device_.id = ObjectId::Generate();
  }
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  DBPackage AddPackage(std::string name, bool visible, std::string url = "") {
    brivkit_models::DBPackageFields f;
    f.name = std::move(name);
    f.host.url = url.empty() ? node_->base_url() : url;
    f.visible = visible;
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

  store::MongoDataBase db_;
  common::BrivaneFactory nodes_;
  analytics::MemViewer viewer_;
  std::unique_ptr<fake_node::FakeNode> node_;
  http::Router router_;
  DBSubscriber sub_;
  brivkit_models::DBDevice device_;
};

TEST_F(SeriesViewsTest, SumsTheEpisodeCountsOfThisPackageOnly) {
  DBPackage a = AddPackage("a", true);
  DBPackage other = AddPackage("other", true);
  sub_.servers = {a.id, other.id};
  auto views = [&](const ObjectId& pid, const char* id, int n) {
    for (int i = 0; i < n; ++i) viewer_.IncEpisodeView(pid, id);
  };
  views(a.id, "episode-1", 2);
  views(a.id, "episode-2", 1);
  views(a.id, "episode-3", 5);
  views(other.id, "episode-1", 7);
  views(a.id, "episode-9", 4);  // in no season of the node
  struct Case {
    std::string path;
    std::int64_t want;
  } cases[] = {
      {"/client/content/" + a.id.Hex() + "/season/season-1/views", 3},
      {"/client/content/" + a.id.Hex() + "/season/season-2/views", 5},
      {"/client/content/" + a.id.Hex() + "/serial/serial-1/views", 8},
      {"/client/content/" + other.id.Hex() + "/serial/serial-1/views", 7},
      {"/client/content/" + a.id.Hex() + "/serial/serial-hidden/views", 0},
  };
  for (const auto& c : cases) {
    auto got = Get(c.path);
    ASSERT_EQ(got.status, 200) << c.path << " " << boost::json::serialize(got.body);
    EXPECT_EQ(got.body.at("data").as_int64(), c.want) << c.path;
  }
}

TEST_F(SeriesViewsTest, PackageChecksAndNodeFailuresAnswerTheirErrors) {
  DBPackage hidden = AddPackage("hidden", false);
  DBPackage down = AddPackage("down", true, "http://127.0.0.1:1");
  sub_.servers = {hidden.id, down.id};
  struct Case {
    std::string path;
    int status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"/client/content/nothex/season/season-1/views", 400, -5005, ""},
      {"/client/content/" + ObjectId::Generate().Hex() + "/serial/serial-1/views", 404, -5006, ""},
      {"/client/content/" + hidden.id.Hex() + "/season/season-1/views", 403, -5003, ""},
      {"/client/content/" + down.id.Hex() + "/season/season-1/views", 500, -5001,
       "server internal error (External service unavailable)"},
      {"/client/content/" + down.id.Hex() + "/serial/serial-1/views", 500, -5001,
       "server internal error (External service unavailable)"},
  };
  for (const auto& c : cases) {
    auto got = Get(c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    const auto& err = got.body.at("error");
    EXPECT_EQ(err.at("code").as_int64(), c.code) << c.path;
    if (!c.message.empty()) EXPECT_EQ(err.at("message").as_string(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace clientui
