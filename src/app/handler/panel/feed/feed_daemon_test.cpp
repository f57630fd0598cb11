// The panel WebSocket, its live feed, the online-user list and the device commands through the
// daemon's own wiring (APIserver over loopback, devdb behind the store), with real WebSocket
// clients on both sockets: the player's and the panel's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/jwt/jwt.h"
#include "lib/platform/ws/client.h"
#include "lib/quenkit/event_loop.h"
#include "src/app/api_server.h"
#include "src/app/handler/panel/auth.h"
#include "src/app/store/test_devdb.h"

namespace panel {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace ws = platform::ws;
using brivkit_models::front::ProviderType;
using platform::ObjectId;

// The server is configured with this key and the tests sign with it, so tokens made here pass the
// server's signature check.
constexpr std::string_view kPanelKey = "provider";

// The next message, or an error when none came within `within` (the connection is dropped
// then, so the read ends).
platform::Result<ws::Message> ReadWithin(ws::ClientConnection& c,
                                         std::chrono::milliseconds within = 10s) {
  // Read blocks without a limit of its own, so it runs on another thread while this one watches
  // the time.
  auto read = std::async(std::launch::async, [&] { return c.Read(); });
  if (read.wait_for(within) != std::future_status::ready) {
    // Dropping the connection makes the pending Read return. The result is then collected before
    // leaving, because the other thread still uses `c` by reference. After a timeout the
    // connection cannot be used again.
    c.Drop();
    (void)read.get();
    return platform::Fail("no message within the deadline");
  }
  return read.get();
}

// A frame of the feed: {"type":..,"data":..} and a line feed.
struct Frame {
  std::string type;
  json::value data;
  std::string raw;
};

// A JSON text's characters, any other value as JSON.
std::string S(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// Takes exactly one frame, in the order sent, so a test must read every frame it expects on a
// socket, or the next call returns an older one. A read failure is recorded as a test failure and
// gives an empty frame, whose `data` is null.
Frame NextFrame(ws::ClientConnection& c) {
  auto m = ReadWithin(c);
  EXPECT_TRUE(m) << m.error().message();
  if (!m) return {};
  EXPECT_EQ(m->data.back(), '\n') << m->data;
  auto v = json::parse(m->data);
  return {std::string(v.at("type").as_string()), v.at("data"), m->data};
}

// `subscriber` is the id given by the store, which events carry as "sid"; `device` is the id that
// the access token and the device routes name.
struct Player {
  ObjectId subscriber;
  ObjectId device;
  std::string token;
};

// Each test gets its own server on a loopback port, running on its own thread with a fresh folder,
// while the database is shared between tests. The helpers store a provider or a subscriber, make a
// token for it and connect with that token, in this order, because the server looks the record up
// when the socket opens.
class FeedDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the folders of parallel runs and of different tests
    // apart.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("feed-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    app::APIserver::Options o;
    o.runtime_folder = (root_ / "runtime_folder").string();
    // With a single I/O thread, a wait on one slow socket in it would hold up the other
    // connections too, which is what the slow-reader test would then show.
    o.http.io_threads = 1;
    o.http.worker_threads = 4;
    o.read_host = [] { return stats::Readings{}; };
    // The loop runs on a clock that the test moves by hand, so a statistics frame does not turn up
    // between the frames a test expects unless the clock is advanced.
    o.loop_clock = clock_;
    // Nothing creates this file in the fresh folder, so the server finds no Docker to talk to.
    o.docker_socket = (root_ / "no-docker.sock").string();
    config::Config c;
    // Port 0 lets the system choose a free port; the real one is read from the server once it is
    // serving.
    c.settings.host = "127.0.0.1:0";
    c.settings.log_path = (root_ / "lomvirad.log").string();
    c.settings.log_level = "info";
    c.settings.share_folder = (root_ / "share").string();
    // The first key is for panel tokens, the second for player tokens.
    c.settings.jwt = {std::string(kPanelKey), "subscriber"};
    c.db_path = store::testing::devdb->uri();
    server_ = std::make_unique<app::APIserver>("conf", o);
    ASSERT_TRUE(server_->Initialize(c));
    ASSERT_TRUE(providers().handle()->DeleteMany({}, store::testing::Json("{}")));
    // Run occupies its thread until Stop, so the test goes on from here and waits for the server
    // to accept connections before it asks for the port.
    run_ = std::thread([this] { server_->Run(); });
    ASSERT_TRUE(server_->WaitServing(10s));
    port_ = server_->port();
  }
  void TearDown() override {
    // When SetUp gave up early there is no thread to stop. When there is one, it must be joined
    // here, since destroying a joinable std::thread ends the process.
    if (run_.joinable()) {
      server_->Stop();
      run_.join();
    }
    // Only after Run has returned, so nothing is torn down under a thread still serving.
    if (server_) {
      EXPECT_TRUE(server_->DeInitialize());
    }
    // Last, because the log and the runtime folder of the server lie under it.
    std::filesystem::remove_all(root_);
  }

  const store::ProvidersCollection& providers() {
    return server_->database().collection().providers_collection;
  }
  std::string Url(std::string_view path) {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/panel_pro/api" + std::string(path);
  }

  // A stored provider and a panel token for it ("Bearer " + Token(...) for the routes).
  std::string Provider(ProviderType type, std::vector<ObjectId> subscribers = {}) {
    brivkit_models::DBProviderFields f;
    f.email = "p-" + ObjectId::Generate().Hex() + "@example.com";
    f.type = type;
    f.status = 1;
    f.subscribers = std::move(subscribers);
    EXPECT_TRUE(providers().Create(store::Ctx::After(10s), f));
    // The token names the provider by e-mail only, and the server finds the record through it; a
    // random address ties each token to one record.
    return Token(f.email);
  }
  // Signs without touching the store, so it can also make a valid token for a provider that does
  // not exist, or one with a short life.
  static std::string Token(std::string_view email, std::chrono::seconds lifetime = 1h) {
    auto t = ProvAuthManager(std::string(kPanelKey), lifetime).NewJWT(email);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }

  // A stored active subscriber with one active device, and the device's access token.
  Player NewPlayer(std::string device_name = "tv") {
    Player p;
    p.device = ObjectId::Generate();
    brivkit_models::DBSubscriberFields f;
    f.email = "v-" + p.device.Hex() + "@example.com";
    // The same value goes into the access token below, next to the e-mail.
    f.sid = p.device.Hex();
    f.status = brivkit_models::front::StatusSubscriber::kActive;
    // One hour ahead in milliseconds, the same span as the token's 3600 seconds, so neither runs
    // out during a test.
    f.exp_date = platform::record::DateTime::FromUnixMillis(
        platform::record::DateTime::Now().UnixMillis() + 3'600'000);
    brivkit_models::DBDevice d;
    d.id = p.device;
    d.name = std::move(device_name);
    d.status = brivkit_models::front::DeviceStatus::kActive;
    f.devices = {d};
    auto created = server_->database().collection().subscriber_collection.Create(
        store::Ctx::After(10s), f);
    EXPECT_TRUE(created);
    // The store assigns the subscriber's id, so it is known only after the record is created;
    // owners' lists and event checks use it.
    if (created) p.subscriber = created->id;
    auto token = server_->client_auth()->NewClientAccessJWT(f.email, p.device.Hex(), 3600);
    EXPECT_TRUE(token);
    if (token) p.token = *token;
    return p;
  }

  // A failed dial is recorded and gives a null pointer, so callers assert on the pointer before
  // using it.
  std::unique_ptr<ws::ClientConnection> Panel(const std::string& token) {
    auto c = ws::ClientConnection::Dial(Url("/server/updates?token=" + token));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<ws::ClientConnection> PlayerSocket(const Player& p) {
    auto c = ws::ClientConnection::Dial(Url("/clients/updates?token=" + p.token));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  // Pass at most one of the two tokens: both go into the same Authorization header. With neither,
  // the request is sent unauthenticated.
  platform::httpclient::Response Http(std::string method, std::string path, std::string body = "",
                                      std::string panel_token = "",
                                      std::string player_token = "") {
    platform::httpclient::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/panel_pro/api" + path;
    r.body = std::move(body);
    if (!panel_token.empty()) r.headers.Set("Authorization", "Bearer " + panel_token);
    if (!player_token.empty()) r.headers.Set("Authorization", "Bearer " + player_token);
    // A server that does not answer fails the test after 10 s instead of hanging it.
    r.total_timeout = 10s;
    auto got = client_.Do(r);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : platform::httpclient::Response{};
  }

  std::filesystem::path root_;
  // Shared with the server, which reads the time that the test sets.
  std::shared_ptr<quenkit::ManualClock> clock_ = std::make_shared<quenkit::ManualClock>();
  std::unique_ptr<app::APIserver> server_;
  std::thread run_;
  std::uint16_t port_ = 0;
  platform::httpclient::Client client_;
};

TEST_F(FeedDaemonTest, APanelSocketNeedsAPanelTokenOfAStoredProvider) {
  const std::string good = Provider(ProviderType::kAdmin);
  // An expiry in the future leaves the claims as the only reason to refuse the token made from it
  // below.
  const auto in_an_hour = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() + 1h).time_since_epoch())
                              .count();
  // The manager is given a clock two hours behind, so its one-hour token ran out an hour ago
  // although its signature is right.
  const auto expired = ProvAuthManager(std::string(kPanelKey), 1h, [] {
                         return std::chrono::system_clock::now() - 2h;
                       }).NewJWT("admin@example.com");
  ASSERT_TRUE(expired);
  // Signed with the panel key, with a claim of the player tokens.
  const auto other_kind = platform::jwt::Sign(
      {{"email", "admin@example.com"}, {"exp", in_an_hour}, {"device", "d"}}, kPanelKey);
  ASSERT_TRUE(other_kind);
  // Garbage, an expired token, a player's token and one with a foreign claim share this body, so
  // the reply does not tell which check failed.
  const std::string invalid =
      R"j({"error":{"code":-5004,"message":"authentificate failed (Validation failed)"}})j";
  struct Case {
    std::string what, query;
    int status;
    std::string body;
  } cases[] = {
      {"no token", "", 401,
       R"j({"error":{"code":-5004,"message":"authentificate failed (missing token in query params)"}})j"},
      {"garbage", "?token=garbage", 401, invalid},
      {"expired", "?token=" + *expired, 401, invalid},
      {"a player's token", "?token=" + NewPlayer().token, 401, invalid},
      {"another kind under the panel key", "?token=" + *other_kind, 401, invalid},
      {"a provider that is not stored", "?token=" + Token("deleted@example.com"), 401,
       R"j({"error":{"code":-5006,"message":"not found (provider not found)"}})j"},
      // A good token on a request that is not a WebSocket handshake: the upgrader's answer.
      {"not a handshake", "?token=" + good, 400, ""},
  };
  // The cases use plain HTTP requests, which shows that the token is checked before the handshake:
  // a bad token gets 401 here, and only a good one gets as far as the upgrader's 400.
  for (const auto& c : cases) {
    auto r = Http("GET", "/server/updates" + c.query);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // An empty expected body means that the text is left unchecked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
  auto refused = ws::ClientConnection::Dial(Url("/server/updates?token=garbage"));
  ASSERT_FALSE(refused);
  // For a refused upgrade the dial error carries the HTTP status as its code.
  EXPECT_EQ(refused.error().code(), 401);
  ws::DialOptions other_origin;
  // The token is good, so the 403 below can come only from the origin.
  other_origin.headers.Set("Origin", "http://evil.example");
  auto foreign = ws::ClientConnection::Dial(Url("/server/updates?token=" + good), other_origin);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), 403);
}

// Online-user events go to admins and to the owner of the subscriber; statistics to admins
// only. Each reseller's first frame shows what it was not sent before it.
TEST_F(FeedDaemonTest, OnlineUsersReachAdminsAndOwnersStatisticsOnlyAdmins) {
  // Two players with different owners: each reseller should hear of its own subscriber and of no
  // other.
  const Player a = NewPlayer();
  const Player c = NewPlayer();
  auto admin = Panel(Provider(ProviderType::kAdmin));
  auto owner_of_a = Panel(Provider(ProviderType::kReseller, {a.subscriber}));
  auto owner_of_c = Panel(Provider(ProviderType::kSuper, {c.subscriber}));
  ASSERT_TRUE(admin && owner_of_a && owner_of_c);

  // One step of the manual clock produces the sample. All three panels are connected by now, so a
  // reseller who was sent statistics would find them as its first frame.
  clock_->Advance(10s);  // the statistics sample
  // Read at once to keep the admin's queue in step; otherwise the next read would return this
  // frame in place of the player's.
  Frame stat = NextFrame(*admin);
  EXPECT_EQ(stat.type, "statistic_service");
  for (const char* key : {"online_clients", "connections_count", "requests_count"})
    EXPECT_TRUE(stat.data.at("http").as_object().contains(key)) << key;

  auto player_a = PlayerSocket(a);
  ASSERT_TRUE(player_a);
  // This is the first frame of owner_of_a, so the statistics sent before it did not reach that
  // panel.
  for (auto* panel : {admin.get(), owner_of_a.get()}) {
    Frame added = NextFrame(*panel);
    EXPECT_EQ(added.type, "online_user_added");
    EXPECT_EQ(S(added.data.at("sid")), a.subscriber.Hex());
    EXPECT_EQ(S(added.data.at("device_id")), a.device.Hex());
    EXPECT_EQ(S(added.data.at("device_name")), "tv");
    EXPECT_EQ(S(added.data.at("device_os")), "unknown");
  }
  // An authenticated request of the connected device: its check point.
  EXPECT_EQ(Http("GET", "/client/profile", "", "", a.token).status, 200);
  for (auto* panel : {admin.get(), owner_of_a.get()}) {
    Frame updated = NextFrame(*panel);
    EXPECT_EQ(updated.type, "online_user_updated");
    EXPECT_EQ(S(updated.data.at("device_id")), a.device.Hex());
  }
  auto player_c = PlayerSocket(c);
  ASSERT_TRUE(player_c);
  // The admin sees both players, so this frame has to be taken off its socket before the removal
  // of the first one is looked for.
  EXPECT_EQ(S(NextFrame(*admin).data.at("device_id")), c.device.Hex());
  Frame first_of_c = NextFrame(*owner_of_c);
  EXPECT_EQ(first_of_c.type, "online_user_added") << "no statistics, nothing of a";
  EXPECT_EQ(S(first_of_c.data.at("device_id")), c.device.Hex());

  // A close from the player's side is enough to take the device offline. For owner_of_a the
  // removal must directly follow the update, which shows that the connection of the other player
  // was not reported to it.
  ASSERT_TRUE(player_a->WriteClose(ws::kCloseGoingAway));
  for (auto* panel : {admin.get(), owner_of_a.get()}) {
    Frame removed = NextFrame(*panel);
    EXPECT_EQ(removed.type, "online_user_removed") << "no statistics for a reseller, no c";
    EXPECT_EQ(S(removed.data.at("sid")), a.subscriber.Hex());
    EXPECT_EQ(S(removed.data.at("device_id")), a.device.Hex());
  }
}

// A panel that never reads while 1,000 events go out: the other panel gets every one, the
// player's requests all answer, and a new player connects as usual. The events are 8 KiB each
// (a long device name), far past what the sockets' buffers and the panel's queue hold, so the
// silent panel is dropped as a slow reader.
TEST_F(FeedDaemonTest, APanelThatNeverReadsDelaysNobody) {
  // Both panels use one token, and yet they are separate connections: one being dropped must not
  // end the other.
  const std::string admin_token = Provider(ProviderType::kAdmin);
  auto stalled = Panel(admin_token);  // not read until the end
  auto reading = Panel(admin_token);
  ASSERT_TRUE(stalled && reading);
  // The name makes every event larger than 8 KiB, so the default 1 MiB queue holds fewer than 128
  // of them, while the 1,000 events come to about 8 MB.
  const Player a = NewPlayer(std::string(8 * 1024, 'n'));
  auto player_a = PlayerSocket(a);
  ASSERT_TRUE(player_a);
  // Taken before the counting starts, so the reader below begins with the updates.
  ASSERT_EQ(NextFrame(*reading).type, "online_user_added");

  constexpr int kEvents = 1000;
  std::atomic<int> updated{0};
  // The reader has to run while the requests are sent; if it started afterwards, this panel would
  // fall behind as well and be dropped. A failed or late read ends it early, and the count then
  // falls short of kEvents.
  auto reader = std::async(std::launch::async, [&] {
    while (updated < kEvents) {
      auto m = ReadWithin(*reading, 30s);
      if (!m) return;
      if (m->data.find("\"online_user_updated\"") != std::string::npos) ++updated;
    }
  });
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  // Four senders of 250 requests make the 1,000 events. The number of senders must divide kEvents,
  // or the reader would wait for events that nobody causes.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kEvents / 4; ++i) {
        // One authenticated request of a connected device gives one "online_user_updated" event,
        // so answers and events can be compared with the same number.
        if (Http("GET", "/client/profile", "", "", a.token).status == 200) ++answered;
      }
    });
  }
  // Senders are joined first; the reader then finishes with the last events still on their way to
  // it.
  for (auto& t : senders) t.join();
  reader.get();
  EXPECT_EQ(answered, kEvents);
  EXPECT_EQ(updated, kEvents);

  const Player b = NewPlayer();
  auto player_b = PlayerSocket(b);
  ASSERT_TRUE(player_b);
  // The reader stopped at exactly 1,000 updates, so an event sent twice would show up here instead
  // of the new player's.
  Frame added = NextFrame(*reading);
  EXPECT_EQ(added.type, "online_user_added");
  EXPECT_EQ(S(added.data.at("device_id")), b.device.Hex());
  EXPECT_EQ(Http("GET", "/client/profile", "", "", b.token).status, 200);

  // The silent panel got what its buffers held, then its end.
  int held = 0;
  // The loop drains what had reached the silent panel before it was dropped, and ends at the first
  // failed read.
  platform::Result<ws::Message> m;
  while ((m = ReadWithin(*stalled))) ++held;
  // This code stands for a connection that ended without a close frame, as a dropped panel's does.
  // A mere timeout in ReadWithin would also end the loop, but with another error.
  EXPECT_EQ(m.error().code(), ws::kCloseAbnormal) << m.error().message();
  EXPECT_LT(held, kEvents);
}

// Expiry closes a socket that is already open, not just new ones. The 2 s pass in real time, as
// the manual clock is not moved, and the upgrade has to finish within them.
TEST_F(FeedDaemonTest, ThePanelSocketClosesWhenItsTokenExpires) {
  brivkit_models::DBProviderFields f;
  f.email = "brief@example.com";
  f.type = ProviderType::kAdmin;
  ASSERT_TRUE(providers().Create(store::Ctx::After(10s), f));
  auto panel = Panel(Token(f.email, 2s));
  // The second panel has a token of one hour and shows that the expiry of one connection leaves
  // the rest alone.
  auto lasting = Panel(Provider(ProviderType::kAdmin));
  ASSERT_TRUE(panel && lasting);
  // Waits well past the 2 s; the read must end with the server's close and not with the time
  // limit, which the code and text below tell apart.
  auto end = ReadWithin(*panel, 20s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), ws::kClosePolicyViolation) << end.error().message();
  EXPECT_EQ(end.error().message(), "websocket: close 1008 (policy violation): token is expired");
  // The other panel is still served.
  const Player a = NewPlayer();
  auto player = PlayerSocket(a);
  ASSERT_TRUE(player);
  EXPECT_EQ(NextFrame(*lasting).type, "online_user_added");
}

// A handshaken panel socket without a client library, for frames a client would not send. -1
// when the upgrade failed.
int RawPanel(std::uint16_t port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // The request carries no Origin header, as a client outside a browser may send it, and the
  // origin check lets it pass.
  const std::string hello = "GET /panel_pro/api/server/updates?token=" + token +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return -1;
  // The reply is read byte by byte up to the blank line, so that no byte of a WebSocket frame
  // following the headers is swallowed here and lost to ServerCloseCode.
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) reply += c;
  // Status 101 means that the protocol was switched; any other answer counts as a failed upgrade.
  return reply.rfind("HTTP/1.1 101", 0) == 0 ? fd : -1;
}

// The code of the close frame the server sends on `fd` (frames before it skipped), -1 when none
// came within 10 s.
int ServerCloseCode(int fd) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    while (in.size() >= 2) {
      // The low seven bits of the second byte are the payload length for short frames, which have
      // a header of two bytes. The value 126 means that the length is in the next two bytes, high
      // byte first, which makes the header four bytes long.
      std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f, hdr = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
        hdr = 4;
      }
      // The frame is not complete yet: leave the inner loop and read more, keeping what has
      // arrived.
      if (in.size() < hdr + len) break;
      // Opcode 8 is a close frame, and its payload begins with the code, high byte first: the
      // bytes 3 and 241 give 3 * 256 + 241 = 1009. A close without a payload has no code and is
      // skipped.
      if ((in[0] & 0x0f) == 0x8 && len >= 2)
        return (static_cast<unsigned char>(in[hdr]) << 8) | static_cast<unsigned char>(in[hdr + 1]);
      in.erase(0, hdr + len);
    }
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 100 ms brings the loop back to its deadline check even when the server
    // sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The server ended the connection without a close frame that carries a code.
    if (n <= 0) return -1;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return -1;
}

// Bad frames from a panel close that panel with their codes; the others are not disturbed.
TEST_F(FeedDaemonTest, BadFramesFromAPanelCloseOnlyThatPanel) {
  // Two ordinary panels stay connected while the bad ones come and go, all under the same token,
  // so the token itself must not be what gets closed.
  const std::string token = Provider(ProviderType::kAdmin);
  auto chatty = Panel(token);
  auto fine = Panel(token);
  ASSERT_TRUE(chatty && fine);
  // Client frames, masked with the key 0 (the payload as it stands).
  const std::string mask(4, '\0');
  const struct Case {
    std::string what, bytes;
    int code;
  } cases[] = {
      // The header announces 16 MiB: refused before any of it is read.
      {"a 16 MiB message", std::string("\x81\xff\0\0\0\0\x01\0\0\0", 10) + mask, ws::kCloseTooBig},
      {"64 KiB and one byte", std::string("\x81\xff\0\0\0\0\0\x01\0\x01", 10) + mask +
                                  std::string(64 * 1024 + 1, 'x'),
       ws::kCloseTooBig},
      {"invalid UTF-8", "\x81\x82" + mask + "\xff\xfe", ws::kCloseInvalidPayload},
      {"a fragmented ping", "\x09\x80" + mask, ws::kCloseProtocolError},
      {"an unmasked frame", "\x81\x02hi", ws::kCloseProtocolError},
  };
  // Every case opens a connection of its own, as the server closes it after the bad frame. The
  // 65,537 byte message is just one byte over the 65,536 allowed.
  for (const auto& c : cases) {
    const int fd = RawPanel(port_, token);
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_EQ(ServerCloseCode(fd), c.code) << c.what;
    ::close(fd);
  }
  // A panel that only sends is read and ignored.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(chatty->WriteText(R"({"type":"hello"})"));
  // The player's event must be the first frame on both panels: this shows that they survived, that
  // the bad connections caused no event, and that the hundred messages got no reply.
  const Player a = NewPlayer();
  auto player = PlayerSocket(a);
  ASSERT_TRUE(player);
  EXPECT_EQ(NextFrame(*fine).type, "online_user_added");
  EXPECT_EQ(NextFrame(*chatty).type, "online_user_added");
}

TEST_F(FeedDaemonTest, ServerEventsShowTheNodePasswordMasked) {
  const std::string admin_token = Provider(ProviderType::kAdmin);
  auto admin = Panel(admin_token);
  // Server events go to this provider type as well, not to plain admins alone.
  auto channel_admin = Panel(Provider(ProviderType::kChannelAdmin));
  ASSERT_TRUE(admin && channel_admin);
  // The event is caused through the real route, so the test covers the data that the route hands
  // to the feed and not a text made up here.
  auto r = Http("POST", "/provider/package/add",
                R"({"name":"Main","description":"d","background_url":"","public_sso":false,)"
                R"("tags":[],"local":false,"host":{"url":"http://127.0.0.1:9/","login":"node",)"
                R"("password":"node-secret"}})",
                admin_token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The id is taken from the route's answer and ties the event below to this very package.
  const std::string id(json::parse(r.body).at("data").at("id").as_string());
  for (auto* panel : {admin.get(), channel_admin.get()}) {
    Frame added = NextFrame(*panel);
    EXPECT_EQ(added.type, "server_added");
    EXPECT_EQ(S(added.data.at("id")), id);
    EXPECT_EQ(S(added.data.at("host").at("password")), "********");
    // Searching the raw text finds the password in any field, not only in the one checked above.
    EXPECT_EQ(added.raw.find("node-secret"), std::string::npos) << added.raw;
  }
  r = Http("DELETE", "/provider/package/" + id + "/remove", "", admin_token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The removal event is checked in the same way, because it carries data of its own.
  Frame removed = NextFrame(*admin);
  EXPECT_EQ(removed.type, "server_removed");
  EXPECT_EQ(removed.raw.find("node-secret"), std::string::npos) << removed.raw;
}

// Covers the list of online devices, then who may send commands to them, and last what the devices
// really received.
TEST_F(FeedDaemonTest, OnlineUserListAndDeviceCommands) {
  const Player a = NewPlayer();
  const Player c = NewPlayer();
  const std::string admin = Provider(ProviderType::kAdmin);
  const std::string owner_of_a = Provider(ProviderType::kReseller, {a.subscriber});
  const std::string nobody = Provider(ProviderType::kReseller);

  // Returns the device ids in sorted order, so that comparisons do not depend on the order in
  // which the server lists them.
  auto listed = [&](const std::string& token) {
    auto r = Http("GET", "/provider/online_users", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> devices;
    const json::value body = json::parse(r.body);
    for (const auto& u : body.at("data").at("online_users").as_array())
      devices.emplace_back(u.at("device_id").as_string());
    std::sort(devices.begin(), devices.end());
    return devices;
  };
  EXPECT_EQ(Http("GET", "/provider/online_users", "", admin).body,
            R"({"data":{"online_users":[]}})");
  auto player_a = PlayerSocket(a);
  auto player_c = PlayerSocket(c);
  ASSERT_TRUE(player_a && player_c);
  std::vector<std::string> both = {a.device.Hex(), c.device.Hex()};
  std::sort(both.begin(), both.end());
  // A finished handshake does not mean that the player is listed already, so the list is polled
  // for up to 10 s until both devices are in it. The commands below need both of them online.
  ASSERT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (listed(admin) != both && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return listed(admin) == both;
  }());
  EXPECT_EQ(listed(owner_of_a), std::vector<std::string>{a.device.Hex()});
  EXPECT_EQ(Http("GET", "/provider/online_users", "", nobody).body,
            R"({"data":{"online_users":[]}})");

  const std::string null_data = R"({"data":null})";
  const std::string forbidden =
      R"j({"error":{"code":-5003,"message":"forbidden action (must be owner or admin)"}})j";
  const std::string too_big =
      R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j";
  // Device ids are matched as exact text, so this spelling names no connected device, although it
  // stands for the same id. The route still answers 200, as for a device that is not online.
  auto upper = a.device.Hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string what, token, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"the owner's shutdown", owner_of_a, "/device/" + a.device.Hex() + "/shutdown", "", 200,
       null_data},
      {"another provider's device", owner_of_a, "/device/" + c.device.Hex() + "/reset", "", 403,
       forbidden},
      {"a device nobody has online", owner_of_a, "/device/" + ObjectId::Generate().Hex() + "/reset",
       "", 200, null_data},
      {"upper-case id: no device", admin, "/device/" + upper + "/cleanup", "", 200, null_data},
      {"a message over 64 KiB", admin, "/device/" + c.device.Hex() + "/message",
       "\"" + std::string(64 * 1024, 'x') + "\"", 400, too_big},
      {"a message that is not JSON", admin, "/device/" + c.device.Hex() + "/message", "{oops", 200,
       null_data},
      {"the admin's clean", admin, "/device/" + c.device.Hex() + "/cleanup", "", 200, null_data},
      {"the admin's message", admin, "/device/" + c.device.Hex() + "/message",
       R"( {"text": "hi"} )", 200, null_data},
      {"the owner's message", owner_of_a, "/device/" + a.device.Hex() + "/message", R"({"n":1})",
       200, null_data},
  };
  // The order of the cases matters: each player's last accepted command comes after the commands
  // that must not reach it, so a stray frame would appear within the two that are read below.
  for (const auto& k : cases) {
    auto r = Http("POST", "/provider" + k.path, k.body, k.token);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    EXPECT_EQ(r.body, k.reply) << k.what;
  }
  // Without a token the command is refused before any question of ownership.
  EXPECT_EQ(Http("POST", "/provider/device/" + a.device.Hex() + "/reset").status, 401);

  // What reached each device, in order: nothing refused, nothing for the upper-case id, no
  // frame for the message that was not JSON.
  auto frames = [](ws::ClientConnection& p, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto m = ReadWithin(p);
      EXPECT_TRUE(m) << m.error().message();
      out.push_back(m ? m->data : "");
    }
    return out;
  };
  // A clean command between these two would mean that the upper-case id had reached the device.
  // Commands without a body arrive with null as their data.
  EXPECT_EQ(frames(*player_a, 2),
            (std::vector<std::string>{"{\"type\":\"client_shutdown\",\"data\":null}\n",
                                      "{\"type\":\"client_message\",\"data\":{\"n\":1}}\n"}));
  // The message was posted with spaces around and inside its JSON and arrives in compact form, so
  // the server sends it parsed and written anew, not as the raw body.
  EXPECT_EQ(frames(*player_c, 2),
            (std::vector<std::string>{"{\"type\":\"client_clean\",\"data\":null}\n",
                                      "{\"type\":\"client_message\",\"data\":{\"text\":\"hi\"}}\n"}));
}

}  // namespace
}  // namespace panel
