// The fixture of the catalogue route tests (lists, shelves, series view counts): the store on the
// test binary's devdb, one fake media node, and the route table with a stand-in for the client
// guard that puts sub_ and device_ into the request context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/content_test_devdb.h"
#include "src/app/handler/clientui/lists.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui::testing {

class CatalogueRouteTest : public ::testing::Test {
 protected:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Got {
    int status;
    boost::json::value body;
  };

  // The derived SetUp: StartStoreAndNode(), fill deps.ops.client from Services(), BuildRoutes.
  void StartStoreAndNode() {
    auto* devdb = ContentDevdb();
    ASSERT_NE(devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(devdb->uri()).has_value());
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node.has_value());
    node_ = std::move(*node);
  }
  std::shared_ptr<ContentServices> Services() {
    return std::make_shared<ContentServices>(ContentServices{
        &db_.collection().service_collection, &db_.collection().subscription_collection,
        &db_.collection().subscriber_collection, &nodes_});
  }
  // The shelves' handler over Services() and viewer_, its rows bound as the daemon binds them.
  void BindLists(app::RouteDeps& deps) {
    lists_ = std::make_unique<Lists>(Lists::Deps{*Services(), &viewer_});
    app::BindRows(*lists_, deps.ops);
  }
  void BuildRoutes(app::RouteDeps& deps) {
    namespace http = platform::http;
    deps.guards.client = app::testing::ClientStandIn(sub_, device_, with_client_);
    deps.guards.public_base_url = app::testing::PassThrough();
    auto built = app::BuildRouteTable(deps, router_);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    device_.id = platform::ObjectId::Generate();
  }
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  // A package on the fake node (or at `url`); `paid` gives it a price.
  brivkit_models::DBPackage AddPackage(std::string name, bool visible, std::string url = "",
                                       bool paid = false) {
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

  Got Get(std::string target) {
    platform::http::Request r;
    r.method = "GET";
    r.target = "/panel_pro/api" + target;
    r.path = r.target;
    r.remote_addr = "127.0.0.1:40000";
    platform::http::RecordingWriter w;
    router_.Serve(r, w);
    boost::json::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    return {w.Status(), ec ? boost::json::value(w.body) : v};
  }

  // The (id, pid) pairs of a list reply, in order.
  static Pairs Items(const Got& got, std::string_view key) {
    Pairs out;
    const auto& arr = got.body.at("data").at(key);
    EXPECT_TRUE(arr.is_array()) << "an empty list is [] and never null";
    if (!arr.is_array()) return out;
    for (const auto& v : arr.as_array())
      out.emplace_back(std::string(v.at("id").as_string()), std::string(v.at("pid").as_string()));
    return out;
  }

  store::MongoDataBase db_;
  common::BrivaneFactory nodes_;
  analytics::MemViewer viewer_;
  std::unique_ptr<Lists> lists_;
  std::unique_ptr<fake_node::FakeNode> node_;
  platform::http::Router router_;
  brivkit_models::DBSubscriber sub_;
  brivkit_models::DBDevice device_;
  bool with_client_ = true;
};

// The route tests of the Lists handler: its rows over the store and the fake node.
class ListsRouteTest : public CatalogueRouteTest {
 protected:
  void SetUp() override {
    StartStoreAndNode();
    if (HasFatalFailure()) return;
    app::RouteDeps deps;
    BindLists(deps);
    BuildRoutes(deps);
  }
};

}  // namespace clientui::testing
