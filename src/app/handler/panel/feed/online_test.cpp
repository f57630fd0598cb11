// The online-user rows through the route table over loopback HTTP, with a stand-in guard and a
// recording player registry: the answers the daemon test cannot reach (a store that fails, a
// request without the guard's record).
#include "src/app/handler/panel/feed/online.h"

#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/routes.h"
#include "src/app/store/subscriber_collection.h"
#include "src/app/test_log.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/router_server/router_server.h"

namespace panel {
namespace {

using brivkit_models::front::ProviderType;

// Reports exactly one online user and counts commands of every kind in one counter, so a test can
// tell that a command got through but not which one.
class FakeClients final : public clientui::ClientController {
 public:
  std::vector<clientui::OnlineUser> GetOnlineUsers() const override { return {user}; }
  std::optional<clientui::OnlineUser> FindOnlineUser(std::string_view device) const override {
    if (device != user.device_id) return std::nullopt;
    return user;
  }
  void SendMessageForClient(std::string_view, std::string_view) override { ++sent; }
  void SendShutDownClient(std::string_view) override { ++sent; }
  void SendResetClient(std::string_view) override { ++sent; }
  void SendCleanClient(std::string_view) override { ++sent; }
  clientui::OnlineUser user;
  int sent = 0;
};

class OnlineUsersRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clients_.user.sid = platform::ObjectId::Generate().Hex();
    clients_.user.device_id = platform::ObjectId::Generate().Hex();
    OnlineUsers::Deps d;
    d.clients = &clients_;
    d.subscribers = &failing_;  // no handle: every call fails
    auto built = common::New<OnlineUsers>(d);
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    app::RouteDeps deps;
    app::BindRows(*handler_, deps.ops);
    deps.guards.provider = app::testing::ProviderStandIn(caller_);
    auto router = std::make_shared<platform::http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router));
    auto served = testsupport::ServeRouter(router);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }
  platform::httpclient::Response Send(std::string method, std::string path) {
    platform::httpclient::Request q;
    q.method = std::move(method);
    q.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" +
            path;
    auto r = client_.Do(q);
    // EXPECT rather than ASSERT, as gtest's fatal assertions need a function returning void. A
    // failed request yields a default Response, and the caller's own checks then run on that.
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::httpclient::Response{};
  }
  static brivkit_models::DBProvider Provider(ProviderType type) {
    brivkit_models::DBProvider p;
    p.id = platform::ObjectId::Generate();
    p.type = type;
    // One freshly generated subscriber, unrelated to the fake user. The list must not be empty:
    // HandleOnlineUserList would answer a reseller 200 before it reached the failing store.
    p.subscribers = {platform::ObjectId::Generate()};
    return p;
  }

  // Members are destroyed in reverse order, so the server goes before the handler, the caller
  // record and the fakes that its requests use.
  FakeClients clients_;
  store::SubscriberCollection failing_;
  std::optional<brivkit_models::DBProvider> caller_;
  std::unique_ptr<OnlineUsers> handler_;
  std::unique_ptr<platform::http::Server> server_;
  platform::httpclient::Client client_;
};

TEST_F(OnlineUsersRouteTest, AFailingStoreAndAMissingGuardRecordAnswer500) {
  app::testing::CapturedLog log;
  caller_ = Provider(ProviderType::kAdmin);
  auto r = Send("GET", "/online_users");
  EXPECT_EQ(r.status, 200) << "an admin's list needs no store";
  EXPECT_NE(r.body.find(clients_.user.device_id), std::string::npos) << r.body;

  caller_ = Provider(ProviderType::kReseller);
  r = Send("GET", "/online_users");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
  EXPECT_NE(log.All().find("database error: "), std::string::npos);

  caller_.reset();
  for (const char* path : {"/online_users", "/device/d/shutdown"}) {
    // The second character picks the method: 'o' in /online_users gives GET, 'd' in
    // /device/d/shutdown gives POST.
    r = Send(path[1] == 'o' ? "GET" : "POST", path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body,
              R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j")
        << path;
  }
  // The shutdown request above would have raised the counter had it reached the registry, so zero
  // shows that it was stopped earlier.
  EXPECT_EQ(clients_.sent, 0);
}

}  // namespace
}  // namespace panel
