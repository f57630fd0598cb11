// The panel feed's registry over recording connections: who receives which event, a failing
// panel never stopping the others, the token expiry and the tear-down.
#include "src/app/handler/panel/feed/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "lib/platform/log/log.h"
#include "src/app/test_log.h"
#include "tests/support/ws_connection/recording_connection.h"

namespace panel {
namespace {

namespace ws = platform::ws;
using brivkit_models::front::ProviderType;
using testsupport::RecordingConnection;
using Clock = std::chrono::system_clock;

// Waits for a condition with a deadline (the expiry runs on the registry's own thread).
bool Eventually(const std::function<bool()>& pred) {
  // The deadline is taken from the steady clock, so a change of the wall clock cannot stretch or
  // cut the wait. On a timeout the result is false, which lets the caller's assertion fail instead
  // of hanging the run.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Only the sid and the device id vary. The fixed members are spelled out again in the expected
// frame of the first test, so a value changed here must be changed there too.
clientui::OnlineUser User(std::string sid, std::string device) {
  clientui::OnlineUser u;
  u.sid = std::move(sid);
  u.device_id = std::move(device);
  u.device_name = "tv";
  u.device_os = "unknown";
  u.login = "viewer@example.com";
  u.exp_date = 1;
  u.action_date = 2;
  return u;
}

// The default expiry is evaluated at each call, one hour ahead, which keeps the expiry thread out
// of the tests that do not ask for it.
PanelViewer Viewer(ProviderType type, std::vector<std::string> subscribers = {},
                   Clock::time_point expires = Clock::now() + std::chrono::hours(1)) {
  return PanelViewer{type, std::move(subscribers), expires};
}

// The type of every frame a connection received, in order.
std::vector<std::string> Types(const RecordingConnection& c) {
  std::vector<std::string> out;
  for (const auto& f : c.Frames()) {
    // The 8 is the length of the searched text, so `start` is the first character of the value.
    // For {"type":"server_added","data":..} the result is server_added. The first match is the
    // envelope's own type, because it comes before the data.
    const auto start = f.find("\"type\":\"") + 8;
    out.push_back(f.substr(start, f.find('"', start) - start));
  }
  return out;
}

// The log's lines at debug level while it lives (the registry's send failures are debug lines).
class DebugLog : public app::testing::CapturedLog {
 public:
  // The level belongs to the process-wide default log, so it outlives this object unless it is put
  // back. The destructor sets info outright and does not remember an earlier level.
  DebugLog() { platform::log::Default().SetLevel(platform::log::Level::kDebug); }
  ~DebugLog() { platform::log::Default().SetLevel(platform::log::Level::kInfo); }
};

TEST(PanelRegistryTest, EachEventReachesTheProvidersThatMayReadItsData) {
  auto reg = UpdatesManagerPanelWs::Create();
  // Broadcasting with no panel open does nothing.
  reg->BroadcastServiceStatistic({});
  reg->BroadcastSendOnlineUserAdded(User("s1", "d1"));
  reg->BroadcastSendServerAdded("{}");

  std::map<std::string, std::shared_ptr<RecordingConnection>> panels;
  const std::pair<std::string, PanelViewer> viewers[] = {
      {"admin", Viewer(ProviderType::kAdmin)},
      {"channel admin", Viewer(ProviderType::kChannelAdmin, {"s1"})},
      {"super reseller of s1", Viewer(ProviderType::kSuper, {"s1"})},
      {"reseller of s1 and s2", Viewer(ProviderType::kReseller, {"s1", "s2"})},
      {"reseller of nobody", Viewer(ProviderType::kReseller)},
      {"analytics", Viewer(ProviderType::kAnalytics)},
  };
  // The map keeps a handle on each connection under the viewer's name, so its frames can be read
  // after the registry has sent them.
  for (const auto& [name, viewer] : viewers) {
    panels[name] = std::make_shared<RecordingConnection>();
    reg->registerWsUpdatesClientConnection(panels[name], viewer);
  }
  ASSERT_EQ(reg->size(), 6u);

  // The order of these calls fixes the indexes used below: admin[0] is the statistic, admin[1] the
  // added user, admin[4] the added server. The sids differ on purpose: s1 is listed by three
  // viewers, s2 by one and s3 by none, so the removal of s3 reaches the admin alone.
  reg->BroadcastServiceStatistic({});
  reg->BroadcastSendOnlineUserAdded(User("s1", "d1"));
  reg->BroadcastSendOnlineUserUpdated(User("s2", "d2"));
  reg->BroadcastSendOnlineUserRemoved(User("s3", "d3"));
  reg->BroadcastSendServerAdded(R"({"id":"p"})");
  reg->BroadcastSendServerUpdated(R"({"id":"p"})");
  reg->BroadcastSendServerRemoved(R"({"id":"p"})");

  const std::map<std::string, std::vector<std::string>> want = {
      {"admin",
       {"statistic_service", "online_user_added", "online_user_updated", "online_user_removed",
        "server_added", "server_updated", "server_removed"}},
      // A channel admin reads the servers; of the online users, like a reseller, only those of
      // its own subscribers.
      {"channel admin", {"online_user_added", "server_added", "server_updated", "server_removed"}},
      {"super reseller of s1", {"online_user_added"}},
      {"reseller of s1 and s2", {"online_user_added", "online_user_updated"}},
      {"reseller of nobody", {}},
      {"analytics", {}},
  };
  // Whole lists are compared, so an extra, missing or reordered frame fails. The names must match
  // those of the viewers, since panels[name] would insert a null pointer for an unknown one.
  for (const auto& [name, types] : want) EXPECT_EQ(Types(*panels[name]), types) << name;

  // The frame: {"type":..,"data":..} and a line feed, data inserted as it was produced.
  const auto admin = panels["admin"]->Frames();
  EXPECT_EQ(admin[4], "{\"type\":\"server_added\",\"data\":{\"id\":\"p\"}}\n");
  EXPECT_EQ(admin[1],
            "{\"type\":\"online_user_added\",\"data\":{\"sid\":\"s1\",\"device_id\":\"d1\","
            "\"device_name\":\"tv\",\"device_os\":\"unknown\",\"login\":\"viewer@example.com\","
            "\"exp_date\":1,\"action_date\":2}}\n");
  // A reverse search from position 0 can match only at the very start, which makes this a prefix
  // test. The measured numbers vary from run to run and are not compared.
  EXPECT_EQ(admin[0].rfind("{\"type\":\"statistic_service\",\"data\":{\"cpu\":", 0), 0u)
      << admin[0];
  EXPECT_NE(admin[0].find("\"http\":{"), std::string::npos) << admin[0];
  reg->CloseAll();
}

TEST(PanelRegistryTest, AFailingPanelIsLoggedAndNeverStopsTheOthers) {
  DebugLog log;
  auto reg = UpdatesManagerPanelWs::Create();
  auto full = std::make_shared<RecordingConnection>();
  auto fine = std::make_shared<RecordingConnection>();
  reg->registerWsUpdatesClientConnection(full, Viewer(ProviderType::kAdmin));
  reg->registerWsUpdatesClientConnection(fine, Viewer(ProviderType::kAdmin));
  full->RefuseSends();
  // 1000 updates and the one removal below make the 1001 frames expected of the healthy panel.
  for (int i = 0; i < 1000; ++i) reg->BroadcastSendOnlineUserUpdated(User("s", "d"));
  reg->BroadcastSendServerRemoved("{}");
  EXPECT_EQ(fine->Frames().size(), 1001u);
  EXPECT_TRUE(full->Frames().empty());
  EXPECT_EQ(reg->size(), 2u) << "a failed write leaves the connection registered";
  // This line is written at debug level, so the test needs DebugLog in place of the plain captured
  // log.
  EXPECT_NE(log.All().find("Failed to send online user updated: websocket: write queue full"),
            std::string::npos);
  EXPECT_NE(log.All().find("Failed to send server removed: "), std::string::npos);
  reg->CloseAll();
}

TEST(PanelRegistryTest, FramesFromThePanelAreLoggedAndItsEndUnregistersIt) {
  DebugLog log;
  auto reg = UpdatesManagerPanelWs::Create();
  auto normal = std::make_shared<RecordingConnection>();
  auto away = std::make_shared<RecordingConnection>();
  reg->registerWsUpdatesClientConnection(normal, Viewer(ProviderType::kAdmin));
  reg->registerWsUpdatesClientConnection(away, Viewer(ProviderType::kReseller, {"s1"}));
  normal->PeerMessage(R"({"type":"hello"})");
  normal->PeerMessage("\x01", ws::MessageType::kBinary);  // ignored
  normal->PeerClose(ws::kCloseNormal);
  away->PeerClose(ws::kCloseGoingAway);
  EXPECT_EQ(reg->size(), 0u);
  // The closed reseller had s1 in its list, so this event would have reached it had its entry
  // survived.
  reg->BroadcastSendOnlineUserAdded(User("s1", "d1"));
  EXPECT_TRUE(away->Frames().empty()) << "its subscribers left with it";
  const std::string all = log.All();
  EXPECT_NE(all.find(R"(MessageUpdatesProcess panel: {"type":"hello"})"), std::string::npos);
  EXPECT_NE(all.find("ws panel read error: websocket: close 1000 (normal)"), std::string::npos);
  EXPECT_EQ(all.find("close 1001"), std::string::npos) << "going away is not logged";
}

// The connections are registered with the latest expiry first. A thread that slept through to the
// first expiry it saw would wait an hour, so the test passes only if a nearer expiry wakes it.
TEST(PanelRegistryTest, TheTokensExpiryClosesTheConnectionWith1008) {
  auto reg = UpdatesManagerPanelWs::Create();
  auto soon = std::make_shared<RecordingConnection>();
  auto gone = std::make_shared<RecordingConnection>();
  auto later = std::make_shared<RecordingConnection>();
  reg->registerWsUpdatesClientConnection(
      later, Viewer(ProviderType::kAdmin, {}, Clock::now() + std::chrono::hours(1)));
  reg->registerWsUpdatesClientConnection(
      soon, Viewer(ProviderType::kAdmin, {}, Clock::now() + std::chrono::milliseconds(200)));
  // An expiry already in the past is accepted at registration and then ends the connection with
  // the same code and reason.
  reg->registerWsUpdatesClientConnection(
      gone, Viewer(ProviderType::kReseller, {"s1"}, Clock::now() - std::chrono::seconds(1)));
  ASSERT_TRUE(Eventually([&] { return gone->Closes() == 1; }));
  ASSERT_TRUE(Eventually([&] { return soon->Closes() == 1; }));
  for (const auto* c : {soon.get(), gone.get()}) {
    EXPECT_EQ(c->close_status().code, ws::kClosePolicyViolation);
    EXPECT_EQ(c->close_status().reason, "token is expired");
  }
  // The size is read without waiting, so an expired entry must be out of the registry by the time
  // its close can be seen.
  EXPECT_EQ(reg->size(), 1u);
  reg->BroadcastSendOnlineUserAdded(User("s1", "d1"));
  EXPECT_EQ(later->Frames().size(), 1u);
  EXPECT_TRUE(later->IsOpen());
  reg->CloseAll();
}

TEST(PanelRegistryTest, CloseAllDropsEachOnceAndALaterEndTouchesNothing) {
  app::testing::CapturedLog log;
  auto reg = UpdatesManagerPanelWs::Create();
  std::vector<std::shared_ptr<RecordingConnection>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_shared<RecordingConnection>());
    reg->registerWsUpdatesClientConnection(conns.back(), Viewer(ProviderType::kAdmin));
  }
  reg->CloseAll();
  EXPECT_EQ(reg->size(), 0u);
  for (const auto& c : conns) {
    // Exactly one close is expected, so a close callback that led to a second close would show
    // here.
    EXPECT_EQ(c->Closes(), 1);
    EXPECT_EQ(c->close_status().code, ws::kCloseAbnormal);
  }
  EXPECT_NE(log.All().find("All panel WebSocket connections closed"), std::string::npos);
  // A connection that ends after its registry is gone.
  auto late = std::make_shared<RecordingConnection>();
  // CloseAll does not retire the registry: a connection registered after it is still taken in.
  reg->registerWsUpdatesClientConnection(late, Viewer(ProviderType::kAdmin));
  reg.reset();  // drops it: its close callback finds no registry
  EXPECT_EQ(late->Closes(), 1);
}

}  // namespace
}  // namespace panel
