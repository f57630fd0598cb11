// The client WebSocket route over a real server and client: the token entry's refusals, the
// origin and handshake refusals, commands, ignored frames, the message-size limit and the
// accounting of a normal close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/platform/http/server.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/ws/client.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/ws.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"

namespace clientui {
namespace {

namespace http = platform::http;
namespace ws = platform::ws;
using brivkit_models::DBSubscriberFields;
using platform::ObjectId;

// Waits for a condition with a deadline (the server side has no hook to notify from).
bool Eventually(const std::function<bool()>& pred) {
  // Ten seconds is only the limit for a failing test; a condition that holds returns at once, and
  // the thread yields between looks.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs the route on a loopback server against a development database, with one stored subscriber
// who owns one device. Only the authentication is replaced, by a lambda that accepts the token
// "good".
class ClientWsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    DBSubscriberFields f;
    // Generated values give each test its own subscriber, so records left by other tests do not
    // clash with it.
    f.email = ObjectId::Generate().Hex() + "@example.com";
    f.sid = ObjectId::Generate().Hex();
    brivkit_models::DBDevice d;
    d.id = ObjectId::Generate();
    d.status = brivkit_models::front::DeviceStatus::kActive;
    f.devices = {d};
    auto created = db_.collection().subscriber_collection.Create({}, f);
    ASSERT_TRUE(created.has_value());
    // The record is read back so that who_ carries the stored id, which the accounting needs to
    // find the subscriber and device again.
    who_.subscriber = *db_.collection().subscriber_collection.FindByID({}, created->id);
    who_.device = who_.subscriber.devices.at(0);

    ClientWsDeps deps;
    deps.registry = &registry_;
    deps.subscribers = &db_.collection().subscriber_collection;
    deps.authenticate = [this](http::Request& r) -> platform::Result<ClientIdentity> {
      if (r.QueryParam("token") != "good")
        return platform::Fail(
            common::Answer(401, common::MakeErrorJsonAuth(std::string("invalid token"))));
      return who_;
    };
    http::ServerOptions o;
    // Port 0 lets the system pick a free port; Url reads the chosen one from the server.
    o.address = "127.0.0.1:0";
    ws_ = std::make_unique<ClientWs>(std::move(deps));
    // The handler is bound to *ws_, so ws_ has to outlive the server; it is declared before
    // server_ and thus destroyed after it.
    auto s = http::Server::Create(o, common::Bind(*ws_, &ClientWs::ServeUpdatesWsClients));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The order matters: CloseAll waits for the close callbacks, which still write to the
    // database, so the database is released last.
    registry_.CloseAll();
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    (void)db_.DeInitializeMongoDataBase();
  }
  std::string Url(std::string token) {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) +
           "/panel_pro/api/clients/updates?token=" + token;
  }

  store::MongoDataBase db_;
  UpdatesManagerClientsWs registry_;
  ClientIdentity who_;
  std::unique_ptr<ClientWs> ws_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ClientWsEndpointTest, RefusalsBeforeAndAtTheUpgrade) {
  auto no_token = ws::ClientConnection::Dial(Url(""));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().code(), 401);
  auto bad = ws::ClientConnection::Dial(Url("bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 401);

  ws::DialOptions d;
  // The token is good, so the 403 can only come from the origin check, which runs after
  // authentication.
  d.headers.Set("Origin", "http://evil.example");
  auto refused = ws::ClientConnection::Dial(Url("good"), d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 403);

  platform::httpclient::Client c;
  platform::httpclient::Request plain;
  // A plain GET without upgrade headers: with a good token it gets as far as the handshake and
  // answers 400, while without one it stops earlier at 401.
  plain.url = "http://127.0.0.1:" + std::to_string(server_->port()) +
              "/panel_pro/api/clients/updates?token=good";
  auto answered = c.Do(plain);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 400);
  auto unauthorised = c.Do({.url = "http://127.0.0.1:" + std::to_string(server_->port()) +
                                   "/panel_pro/api/clients/updates"});
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  EXPECT_EQ(unauthorised->body,
            R"j({"error":{"code":-5004,"message":"authentificate failed (invalid token)"}})j");
  // Registration follows a successful upgrade, so none of the refused requests may leave an entry.
  EXPECT_TRUE(registry_.GetOnlineUsers().empty());
}

TEST_F(ClientWsEndpointTest, CommandsArriveOddFramesAreIgnoredANormalCloseIsCounted) {
  auto c = ws::ClientConnection::Dial(Url("good"));
  ASSERT_TRUE(c) << c.error().message();
  // Dial can return before the server has registered the connection, and a command sent too early
  // would be silently lost.
  ASSERT_TRUE(Eventually([&] { return registry_.GetOnlineUsers().size() == 1; }));
  // Neither this text nor the next frame may end the session; the command read afterwards shows it
  // is still running.
  ASSERT_TRUE((*c)->WriteText("not json"));
  ASSERT_TRUE((*c)->WriteText(R"({"type":"ping","data":null})"));
  registry_.SendMessageForClient(who_.device.id.Hex(), R"({"a":1})");
  auto got = (*c)->Read();
  ASSERT_TRUE(got) << got.error().message();
  // The payload sits in the frame as a JSON object, not as a quoted string, and the line feed
  // belongs to the message.
  EXPECT_EQ(got->data, "{\"type\":\"client_message\",\"data\":{\"a\":1}}\n");
  ASSERT_TRUE((*c)->WriteClose(ws::kCloseNormal));
  // After the client's close frame the next read yields no message but an error carrying the close
  // code.
  auto end = (*c)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), ws::kCloseNormal);
  // The close handshake can finish before the server's callback has written to the database;
  // waiting here makes the read below dependable.
  ASSERT_TRUE(registry_.CloseAll()) << "the session's accounting finished";
  auto stored = db_.collection().subscriber_collection.FindByID({}, who_.subscriber.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->devices.at(0).active_duration.has_value());
  EXPECT_TRUE(stored->devices.at(0).last_active.has_value());
}

TEST_F(ClientWsEndpointTest, AMessageOver64KiBClosesWith1009) {
  auto c = ws::ClientConnection::Dial(Url("good"));
  ASSERT_TRUE(c) << c.error().message();
  // 65,537 bytes, one more than the default limit of 65,536.
  ASSERT_TRUE((*c)->WriteText(std::string(64 * 1024 + 1, 'x')));
  auto end = (*c)->Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), ws::kCloseTooBig);
  // A close forced by the server must also run the close callback, which removes the entry.
  ASSERT_TRUE(Eventually([&] { return registry_.GetOnlineUsers().empty(); }));
}

}  // namespace
}  // namespace clientui
