// View reports and counts through the route table's rows, with the real counters and registry.
#include "src/app/handler/clientui/views.h"

#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/analytics/mem_viewer.h"
#include "src/app/common/reply.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"

namespace clientui {
namespace {

namespace http = platform::http;
using platform::ObjectId;

// A registered connection that is never written to here.
class IdleConnection : public platform::ws::Connection {
 public:
  // The callbacks are discarded, so nothing here ever signals a close; a test that registers this
  // connection keeps its entry until the registry goes.
  void Start(Callbacks) override {}
  platform::Result<void> Send(std::string) override { return {}; }
  platform::Result<void> SendBinary(std::string) override { return {}; }
  void Close(int, std::string) override {}
  void Drop() override {}
  bool IsOpen() const override { return true; }
  platform::ws::CloseStatus close_status() const override { return {}; }
  const std::string& remote_addr() const override { return addr_; }

 private:
  std::string addr_;
};

// Each request goes through the real router, guards and rows, so the tests see the same statuses
// and bodies a player would. The counters and the registry are real too, and fresh for each test.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::RouteDeps deps;
    app::BindRows(views_, deps.ops);
    deps.guards.client = app::testing::ClientStandIn(sub_, device_, with_client_);
    deps.guards.public_base_url = app::testing::PassThrough();
    ASSERT_TRUE(app::BuildRouteTable(deps, router_));
    sub_.id = ObjectId::Generate();
    // Both packages are listed, so a request for other_ passes the package check and answers its
    // own count instead of a 404.
    sub_.servers = {pack_, other_};
    device_.id = ObjectId::Generate();
  }
  http::RecordingWriter Call(std::string method, std::string path) {
    auto r = http::MakeRequest(std::move(method), "/panel_pro/api/client" + path);
    http::RecordingWriter w;
    router_.Serve(r, w);
    return w;
  }

  // views_ keeps pointers to viewer_ and registry_, so both are declared before it and destroyed
  // after it.
  analytics::MemViewer viewer_;
  UpdatesManagerClientsWs registry_;
  Views views_{{&viewer_, &registry_}};
  http::Router router_;
  brivkit_models::DBSubscriber sub_;
  brivkit_models::DBDevice device_;
  ObjectId pack_ = ObjectId::Generate();
  ObjectId other_ = ObjectId::Generate();
  bool with_client_ = true;
};

TEST_F(ViewsTest, ReportsCountPerPackageAndKindAndMarkWatchingNow) {
  const std::string p = "/content/" + pack_.Hex();
  EXPECT_EQ(Call("GET", p + "/live/ch/views").body, R"({"data":0})");
  // No connection of the device: logged, still counted.
  EXPECT_EQ(Call("POST", p + "/live/ch/views").body, R"({"data":true})");
  // The key is the lower-case hex of the device id, the form under which the reports look the
  // entry up.
  registry_.RegisterWsUpdatesClientsConnection(device_.id.Hex(), std::make_shared<IdleConnection>(),
                                               {});
  // The same package id in upper-case hex: the report must land on the counter of the lower-case
  // spelling. One report without a connection and this one make the 2 read below.
  std::string upper = pack_.Hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Call("POST", "/content/" + upper + "/live/ch/views").body, R"({"data":true})");
  EXPECT_EQ(Call("GET", p + "/live/ch/views").body, R"({"data":2})");
  EXPECT_EQ(Call("GET", "/content/" + other_.Hex() + "/live/ch/views").body, R"({"data":0})");
  EXPECT_EQ(Call("GET", p + "/vod/ch/views").body, R"({"data":0})") << "kinds are apart";
  EXPECT_EQ(Call("POST", p + "/vod/f/views").Status(), 200);
  EXPECT_EQ(Call("POST", p + "/episode/e/views").Status(), 200);
  EXPECT_EQ(Call("GET", p + "/vod/f/views").body, R"({"data":1})");
  EXPECT_EQ(Call("GET", p + "/episode/e/views").body, R"({"data":1})");
  auto users = registry_.GetOnlineUsers();
  // Four reports were made, but the first came before the device had a connection. The other three
  // each replaced watching_now, so only the episode "e" remains, with the lower-case pid of that
  // last request.
  ASSERT_EQ(users.size(), 1u);
  ASSERT_TRUE(users[0].watching_now);
  EXPECT_EQ(users[0].watching_now->pid, pack_.Hex()) << "the last report's pid as sent";
  EXPECT_EQ(users[0].watching_now->sid, "e");
}

TEST_F(ViewsTest, RefusalsInTheirOrder) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The first row shows that an item nobody has reported counts 0 and is not an error. The last
  // uses a well-formed id that is not among the subscriber's servers, so it gets past the hex
  // check and fails on the package.
  const Case cases[] = {
      {"GET", "/content/" + pack_.Hex() + "/live/x/views", 200, R"({"data":0})"},
      {"GET", "/content/nothex/vod/x/views", 400,
       R"j({"error":{"code":-5005,"message":"bad request data (Validation failed)"}})j"},
      {"POST", "/content/" + ObjectId::Generate().Hex() + "/episode/x/views", 404,
       R"j({"error":{"code":-5006,"message":"not found (package)"}})j"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.path);
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // Empty values cannot come through the router; the functions check them in order.
  ViewServices s{&viewer_, &registry_};
  // Pid and item are both empty, and the answer names pid: it is tested first.
  auto empty_pid = GetViewCount(s, &sub_, ItemKind::kVod, "", "");
  EXPECT_EQ(common::AnswerFor(empty_pid.error()).body.message,
            "query params (bad query parameters pid not exists)");
  // The pid is not hex either, yet the empty item is what gets refused, so the test for empty
  // values comes before the format check.
  auto empty_item = PostView(s, &sub_, &device_, ItemKind::kEpisode, "nothex", "");
  EXPECT_EQ(common::AnswerFor(empty_item.error()).body.message,
            "query params (bad query parameters eid not exists)");
  // With no device and both values empty, the missing device wins over the parameters.
  EXPECT_EQ(
      common::AnswerFor(PostView(s, &sub_, nullptr, ItemKind::kVod, "", "").error()).body.message,
      "server internal error (device not in context)");
  with_client_ = false;
  auto w = Call("GET", "/content/" + pack_.Hex() + "/live/x/views");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(
      w.body,
      R"j({"error":{"code":-5001,"message":"server internal error (client not in context)"}})j");
}

}  // namespace
}  // namespace clientui
