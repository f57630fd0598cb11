// For the analytics' route tests: this binary's devdb (store/test_devdb.h), a database opened on
// it per test, and one handler's rows served over loopback HTTP through the route table behind
// the stand-in provider guard (the caller is whatever `caller_` holds when a request arrives).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/router_server/router_server.h"

namespace panel::testing {

class RouteTest : public ::testing::Test {
 protected:
  using Handle = std::optional<platform::mongo::Collection>;

  // Opens the database and empties the given collections.
  void OpenStore(std::initializer_list<const Handle*> emptied) {
    ASSERT_NE(store::testing::devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    for (const Handle* h : emptied) {
      ASSERT_TRUE((*h)->DeleteMany({}, store::testing::Json("{}")));
    }
  }
  // Serves the rows of `handler` (app::BindRows) until the test ends or Serve is called again.
  template <class H>
  void Serve(const H& handler) {
    server_.reset();
    app::RouteDeps deps;
    app::BindRows(handler, deps.ops);
    deps.guards.provider = app::testing::ProviderStandIn(caller_);
    auto router = std::make_shared<platform::http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router));
    auto served = testsupport::ServeRouter(router);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }
  void TearDown() override {
    server_.reset();
    (void)db_.DeInitializeMongoDataBase();
  }

  // A request to "/panel_pro/api/provider" + path.
  platform::httpclient::Response Send(std::string method, std::string path, std::string body = "",
                                      std::string host = "") {
    platform::httpclient::Request q;
    q.method = std::move(method);
    q.url =
        "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" + path;
    if (!host.empty()) q.headers.Add("Host", host);
    q.body = std::move(body);
    auto r = client_.Do(q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::httpclient::Response{};
  }
  platform::httpclient::Response Get(std::string path) { return Send("GET", std::move(path)); }
  static boost::json::value Data(const platform::httpclient::Response& r) {
    return boost::json::parse(r.body).at("data");
  }
  // The number of documents in a collection.
  static std::size_t Count(const Handle& c) {
    auto n = c->CountDocuments({}, store::testing::Json("{}"));
    return n ? static_cast<std::size_t>(*n) : 0;
  }
  static brivkit_models::DBProvider Provider(brivkit_models::front::ProviderType type) {
    brivkit_models::DBProvider p;
    p.id = platform::ObjectId::Generate();
    p.email = "p" + p.id.Hex() + "@example.com";
    p.type = type;
    return p;
  }

  store::MongoDataBase db_;
  std::unique_ptr<platform::http::Server> server_;
  std::optional<brivkit_models::DBProvider> caller_;
  platform::httpclient::Client client_;
};

}  // namespace panel::testing
