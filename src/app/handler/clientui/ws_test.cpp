// The client WebSocket registry and sessions over a recording connection, the accounting
// against devdb through the real store.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/ws_connection/recording_connection.h"

namespace clientui {
namespace {

using brivkit_models::DBDevice;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscriberFields;
using platform::ObjectId;
namespace ws = platform::ws;

using testsupport::RecordingConnection;

// Every user gets the same sid, "sub", and the fields not set here keep their defaults, which is
// why the JSON expected further down has empty strings and a zero exp_date.
OnlineUser User(std::string device) {
  OnlineUser u;
  u.device_id = std::move(device);
  u.sid = "sub";
  return u;
}

// Two connections register under one device id. The later one takes over the entry, so each
// command must show up in its frames and none in the first one's.
TEST(ClientRegistryTest, CommandsReachTheNewestConnectionOfADeviceOnly) {
  UpdatesManagerClientsWs reg([] { return quenkit::UtcTimeMsec{777}; });
  EXPECT_TRUE(reg.GetOnlineUsers().empty());
  reg.SendShutDownClient("nobody");  // no entry: nothing, no error

  auto first = std::make_shared<RecordingConnection>();
  auto second = std::make_shared<RecordingConnection>();
  reg.RegisterWsUpdatesClientsConnection("d1", first, User("d1"));
  reg.RegisterWsUpdatesClientsConnection("d1", second, User("d1"));
  reg.RegisterWsUpdatesClientsConnection("d2", nullptr, User("d2"));  // ignored
  // The second "d1" replaced the first and the null connection of "d2" added nothing, so three
  // calls leave one user.
  EXPECT_EQ(reg.GetOnlineUsers().size(), 1u);

  // The uneven spacing in the payload matters: the expected frame has it compact, so the text is
  // parsed and written again rather than pasted into the envelope.
  reg.SendMessageForClient("d1", R"( { "text" : "hi", "n": [1, 2] } )");
  reg.SendShutDownClient("d1");
  reg.SendResetClient("d1");
  reg.SendCleanClient("d1");
  reg.SendMessageForClient("d1", "not json");  // logged, nothing sent
  EXPECT_TRUE(first->Frames().empty());
  EXPECT_EQ(second->Frames(),
            (std::vector<std::string>{
                "{\"type\":\"client_message\",\"data\":{\"text\":\"hi\",\"n\":[1,2]}}\n",
                "{\"type\":\"client_shutdown\",\"data\":null}\n",
                "{\"type\":\"client_reset\",\"data\":null}\n",
                "{\"type\":\"client_clean\",\"data\":null}\n"}));

  // The first closing leaves the second's entry.
  reg.UnRegisterWsUpdatesClientConnection("d1", first.get());
  EXPECT_EQ(reg.GetOnlineUsers().size(), 1u);
  // Unregistering takes the connection's address as well as the device id. Only the address that
  // is registered now removes the entry, so this call empties the registry and the one before it
  // could not.
  reg.UnRegisterWsUpdatesClientConnection("d1", second.get());
  EXPECT_TRUE(reg.GetOnlineUsers().empty());
}

// Both setters fail for a device that is not registered, and return the changed record for one
// that is.
TEST(ClientRegistryTest, ActiveTimeAndWatchingNowChangeTheRecordUnderTheLock) {
  UpdatesManagerClientsWs reg([] { return quenkit::UtcTimeMsec{4242}; });
  EXPECT_EQ(reg.SetActiveTimeForOnlineUser("d1").error().message(),
            "connection wish device not found");
  EXPECT_EQ(reg.SetWatchingNowForOnlineUser("d1", std::nullopt).error().message(),
            "connection wish device not found");
  auto c = std::make_shared<RecordingConnection>();
  reg.RegisterWsUpdatesClientsConnection("d1", c, User("d1"));
  auto active = reg.SetActiveTimeForOnlineUser("d1");
  ASSERT_TRUE(active);
  // The value comes from the clock passed to the constructor, so the test can compare it exactly.
  EXPECT_EQ(active->action_date, 4242);
  auto watching = reg.SetWatchingNowForOnlineUser("d1", ChannelPidSid{"p", "s"});
  ASSERT_TRUE(watching);
  // The comparison is on the whole text, so it also fixes the order of the fields and shows that
  // empty ones such as login are still written.
  EXPECT_EQ(*platform::record::ToJson(*watching),
            R"({"sid":"sub","device_id":"d1","device_name":"","device_os":"","login":"",)"
            R"("exp_date":0,"action_date":4242,"watching_now":{"pid":"p","sid":"s"}})");
  auto cleared = reg.SetWatchingNowForOnlineUser("d1", std::nullopt);
  ASSERT_TRUE(cleared);
  // Clearing drops the key altogether. A "watching_now":null would fail here, because the search
  // is for the name.
  EXPECT_EQ(platform::record::ToJson(*cleared)->find("watching_now"), std::string::npos);
}

TEST(ClientRegistryTest, ASlowReaderNeverBlocksOthers) {
  UpdatesManagerClientsWs reg;
  auto slow = std::make_shared<RecordingConnection>();
  auto fine = std::make_shared<RecordingConnection>();
  slow->RefuseSends();  // its queue passed the bounds
  reg.RegisterWsUpdatesClientsConnection("slow", slow, User("slow"));
  reg.RegisterWsUpdatesClientsConnection("fine", fine, User("fine"));
  // The refused send goes first, so the frame that "fine" receives next shows that a failure on
  // one device does not stop the next send.
  reg.SendCleanClient("slow");
  reg.SendCleanClient("fine");
  EXPECT_EQ(fine->Frames().size(), 1u);
  EXPECT_TRUE(reg.SetActiveTimeForOnlineUser("slow")) << "the failed send keeps the entry";
}

// Gives each test a stored subscriber with one active device, a registry, and a log sink it can
// search. The devdb global must be set before a test starts, otherwise SetUp stops at its first
// assertion.
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::store::testing::devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(::store::testing::devdb->uri()).has_value());
    deps_.registry = &registry_;
    deps_.subscribers = &db_.collection().subscriber_collection;
    DBSubscriberFields f;
    // Generated values for the email and the sid keep the subscriber of one test apart from that
    // of another.
    f.email = ObjectId::Generate().Hex() + "@example.com";
    f.sid = ObjectId::Generate().Hex();
    DBDevice d;
    d.id = ObjectId::Generate();
    d.name = "tv";
    d.status = brivkit_models::front::DeviceStatus::kActive;
    // The starting balance matters: the accounting test expects 1.0 plus the hours spent online.
    d.balance = 1.0;
    f.devices = {d};
    auto created = deps_.subscribers->Create({}, f);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // Read back from the store rather than built from the fields, so who_ carries the subscriber
    // and device as they are stored.
    who_.subscriber = *deps_.subscribers->FindByID({}, created->id);
    who_.device = who_.subscriber.devices.at(0);
    logs_ = std::make_shared<platform::log::MemorySink>();
    // The default logger is shared by the whole process, so the former sink is kept and TearDown
    // puts it back.
    old_sink_ = platform::log::Default().SetOutput(logs_);
  }
  void TearDown() override {
    platform::log::Default().SetOutput(old_sink_);
    (void)db_.DeInitializeMongoDataBase();
  }
  // Loads the device again on each call. The copy in who_ stays as it was at SetUp and never shows
  // what a session has added.
  DBDevice StoredDevice() {
    auto s = deps_.subscribers->FindByID({}, who_.subscriber.id);
    EXPECT_TRUE(s.has_value());
    return s->devices.at(0);
  }
  // Counts the lines that contain the text. A line with two matches still counts once, since the
  // comparison adds 0 or 1.
  std::size_t Lines(std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  store::MongoDataBase db_;
  UpdatesManagerClientsWs registry_;
  // Holds plain pointers into db_ and registry_. It is declared after both, so it is destroyed
  // before them.
  ClientWsDeps deps_;
  ClientIdentity who_;
  std::shared_ptr<platform::log::MemorySink> logs_;
  std::shared_ptr<platform::log::Sink> old_sink_;
};

// Runs two sessions on the same device, one closed with 1000 and one with 1001, and compares what
// each leaves in the store and in the log.
TEST_F(ClientSessionTest, ANormalCloseCountsTheTimeAndLogsOnceAGoingAwayNever) {
  auto now = std::chrono::steady_clock::time_point{};
  // The lambda refers to the local variable, so moving `now` forward below ages the session by 90
  // minutes without waiting.
  deps_.monotonic = [&] { return now; };
  auto c = std::make_shared<RecordingConnection>();
  StartClientSession(deps_, c, who_);
  auto users = registry_.GetOnlineUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].device_id, who_.device.id.Hex());
  EXPECT_EQ(users[0].device_name, "tv");
  EXPECT_EQ(users[0].device_os, "unknown");
  EXPECT_EQ(users[0].login, who_.subscriber.email);
  EXPECT_FALSE(users[0].location) << "a device without logins";
  EXPECT_FALSE(users[0].project);

  c->PeerMessage("not json");  // ignored, still open
  c->PeerMessage(R"({"type":"hello","data":{"x":1}})");
  c->PeerMessage("\x01\x02", ws::MessageType::kBinary);
  EXPECT_TRUE(c->IsOpen());
  now += std::chrono::minutes(90);
  c->PeerClose(ws::kCloseNormal);
  EXPECT_TRUE(registry_.GetOnlineUsers().empty());
  EXPECT_EQ(Lines("ws clients read error: websocket: close 1000"), 1u);
  DBDevice d = StoredDevice();
  // 90 * 60 * 1000 = 5400000. The same time is 1.5 hours, which takes the balance from 1.0 to 2.5.
  EXPECT_EQ(d.active_duration, 5400000) << "90 minutes in milliseconds";
  EXPECT_DOUBLE_EQ(d.balance, 2.5) << "1.0 before, plus 1.5 hours";
  EXPECT_TRUE(d.last_active.has_value());

  auto away = std::make_shared<RecordingConnection>();
  StartClientSession(deps_, away, who_);
  away->PeerClose(ws::kCloseGoingAway);
  // The one line is still that of the first session. The search text leaves out the close code, so
  // a line for 1001 would have raised the count to 2.
  EXPECT_EQ(Lines("ws clients read error"), 1u) << "1001 is not logged";
}

// What the panel feed hears: "added" when a session registers, "updated" with the refreshed
// action_date at each check point of the online device (none for a device that is not), and
// "removed" with the record as it was built at the start.
class RecordingPanel final : public PanelBroadcaster {
 public:
  void BroadcastSendOnlineUserAdded(const OnlineUser& u) override { Add("added", u); }
  void BroadcastSendOnlineUserUpdated(const OnlineUser& u) override { Add("updated", u); }
  void BroadcastSendOnlineUserRemoved(const OnlineUser& u) override { Add("removed", u); }
  std::vector<std::pair<std::string, OnlineUser>> events;

 private:
  // Stores a copy of the user, so an event keeps the values of its moment whatever the registry
  // changes later.
  void Add(std::string what, const OnlineUser& u) { events.emplace_back(std::move(what), u); }
};

TEST_F(ClientSessionTest, ThePanelHearsOfConnectCheckPointsAndLeave) {
  // The check point's clock: a time no session start can have.
  UpdatesManagerClientsWs registry([] { return quenkit::UtcTimeMsec{4'102'444'800'000}; });
  // The sessions of this test must register here and not in the fixture's registry, because only
  // this one has the fixed clock and the panel.
  deps_.registry = &registry;
  auto panel = std::make_shared<RecordingPanel>();
  registry.SetPanelBroadcaster(panel);
  const std::string device = who_.device.id.Hex();
  registry.DeviceCheckPoint(device);  // not online yet: nothing
  EXPECT_TRUE(panel->events.empty());

  auto c = std::make_shared<RecordingConnection>();
  StartClientSession(deps_, c, who_);
  ASSERT_EQ(panel->events.size(), 1u);
  // Taken by value: events grows below, and a reference into the vector could be left dangling.
  const OnlineUser opened = panel->events[0].second;
  EXPECT_EQ(panel->events[0].first, "added");
  // The sid the panel sees is the subscriber's document id in hex, not the sid field that SetUp
  // filled in.
  EXPECT_EQ(opened.sid, who_.subscriber.id.Hex());
  EXPECT_EQ(opened.device_id, device);

  registry.DeviceCheckPoint(device);
  ASSERT_EQ(panel->events.size(), 2u);
  EXPECT_EQ(panel->events[1].first, "updated");
  EXPECT_EQ(panel->events[1].second.action_date, 4'102'444'800'000);
  EXPECT_EQ(panel->events[1].second.device_id, device);

  c->PeerClose(ws::kCloseGoingAway);
  ASSERT_EQ(panel->events.size(), 3u);
  EXPECT_EQ(panel->events[2].first, "removed");
  // Compared as JSON, so every written field counts. The check point's action_date of
  // 4102444800000 must therefore not appear in the removed record.
  EXPECT_EQ(*platform::record::ToJson(panel->events[2].second), *platform::record::ToJson(opened));

  registry.SetPanelBroadcaster(nullptr);  // unhooked: told nothing more
  auto again = std::make_shared<RecordingConnection>();
  StartClientSession(deps_, again, who_);
  again->PeerClose(ws::kCloseGoingAway);
  // A whole session has opened and closed since the panel was unhooked, and the count is still the
  // three events from before.
  EXPECT_EQ(panel->events.size(), 3u);
  EXPECT_TRUE(registry.CloseAll());
}

// Both sessions belong to one device. The late close of the older must not take the newer one's
// entry away, or commands would no longer reach the device.
TEST_F(ClientSessionTest, TheOlderConnectionClosingLeavesTheNewerRegistered) {
  auto older = std::make_shared<RecordingConnection>();
  auto newer = std::make_shared<RecordingConnection>();
  StartClientSession(deps_, older, who_);
  StartClientSession(deps_, newer, who_);
  older->PeerClose(ws::kCloseGoingAway);
  ASSERT_EQ(registry_.GetOnlineUsers().size(), 1u);
  registry_.SendResetClient(who_.device.id.Hex());
  EXPECT_EQ(newer->Frames().size(), 1u);
  newer->PeerClose(ws::kCloseGoingAway);
  EXPECT_TRUE(registry_.GetOnlineUsers().empty());
}

// Opens 100 sessions at once, of which only the first uses the stored device. CloseAll must close
// each connection exactly once and return true only when their accounting has ended, so the checks
// below need no waiting.
TEST_F(ClientSessionTest, CloseAllDropsEveryConnectionOnceAndWaitsForTheAccounting) {
  std::vector<std::shared_ptr<RecordingConnection>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_shared<RecordingConnection>());
    ClientIdentity w = who_;
    // The registry keeps one entry for each device id, so the ids must differ for 100 connections
    // to be registered together.
    if (i > 0) w.device.id = ObjectId::Generate();  // devices not stored: accounting fails, logged
    StartClientSession(deps_, conns.back(), w);
  }
  EXPECT_TRUE(registry_.CloseAll(std::chrono::seconds(5)));
  EXPECT_TRUE(registry_.GetOnlineUsers().empty());
  for (const auto& c : conns) {
    EXPECT_EQ(c->Closes(), 1);
    c->Close(ws::kCloseNormal, "");  // the endpoint's later close: nothing
    EXPECT_EQ(c->Closes(), 1);
  }
  EXPECT_EQ(Lines("All client WebSocket connections closed"), 1u);
  EXPECT_TRUE(StoredDevice().active_duration.has_value()) << "the last session is counted";
  // 100 sessions less the one whose device is stored leaves 99 failures.
  EXPECT_EQ(Lines("failed to add online duration for device"), 99u);
}

TEST_F(ClientSessionTest, CloseAllGivesUpWhenAnAccountingHangs) {
  // A session whose accounting never finished (its close callback is still running).
  registry_.SessionStarted();
  // With one session started and not ended, the wait runs out after 20 milliseconds and the result
  // is false.
  EXPECT_FALSE(registry_.CloseAll(std::chrono::milliseconds(20)));
  // Balances the SessionStarted above, so the registry is not left with an open session when the
  // fixture goes.
  registry_.SessionEnded();
}

}  // namespace
}  // namespace clientui
