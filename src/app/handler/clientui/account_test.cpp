// The account reads through the route table's rows, the owner read from devdb.
#include "src/app/handler/clientui/account.h"
#include "src/app/handler/clientui/playlists.h"

#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"

namespace clientui {
namespace {

namespace http = platform::http;
using brivkit_models::DBDevice;
using brivkit_models::front::DeviceStatus;
using platform::ObjectId;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.InitializeMongoDataBase(store::testing::devdb->uri()).has_value());
    Account::Deps s;
    s.owners = &db_.collection().providers_collection;
    // Captures the fixture and not a value, so a test can switch between a filled unit, an empty
    // one and a failure from one request to the next. The failure flag is tested first and wins
    // over whatever ad_ holds.
    s.ad_unit = [this]() -> platform::Result<ad_service::AdUnit> {
      if (ad_fails_) return platform::Fail("encoding failed");
      return ad_;
    };
    s.subscribers = &db_.collection().subscriber_collection;
    // The handler has to exist before its rows are bound below, since BindRows takes the object
    // itself; account_ then keeps it alive for as long as router_ may call it.
    account_ = std::make_unique<Account>(std::move(s));
    app::RouteDeps deps;
    app::BindRows(*account_, deps.ops);
    deps.guards.client = app::testing::ClientStandIn(sub_, device_, with_client_);
    deps.guards.public_base_url = app::testing::PassThrough();
    ASSERT_TRUE(app::BuildRouteTable(deps, router_));
    sub_.id = ObjectId::Generate();
    sub_.email = "viewer@example.com";
    // A recognisable value that the profile test expects to stay out of the reply.
    sub_.password = "9f5ba20053f3e4cffb35eb4710a66388";
    sub_.sid = "S1";
  }
  // The result is dropped because the playlists test has already closed the database by the time
  // this runs.
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  // Takes the path below the client prefix, so "/profile" is routed as
  // "/panel_pro/api/client/profile". The returned writer holds the status and body.
  http::RecordingWriter Get(std::string path) {
    auto r = http::MakeRequest("GET", "/panel_pro/api/client" + path);
    http::RecordingWriter w;
    router_.Serve(r, w);
    return w;
  }
  DBDevice Device(DeviceStatus status, double balance) {
    DBDevice d;
    d.id = ObjectId::Generate();
    d.status = status;
    d.balance = balance;
    return d;
  }

  store::MongoDataBase db_;
  std::unique_ptr<Account> account_;
  http::Router router_;
  brivkit_models::DBSubscriber sub_;
  brivkit_models::DBDevice device_;  // the guard hands over no device here
  bool with_client_ = true;
  ad_service::AdUnit ad_;
  bool ad_fails_ = false;
};

TEST_F(AccountTest, ProfileShowsTheOwnerWhenThereIsOneAndNeverThePassword) {
  // A banned device with no balance is still listed in the profile; the filter on status applies
  // to the balance and not to this list.
  DBDevice banned = Device(DeviceStatus::kBanned, 0);
  sub_.devices = {banned};
  auto w = Get("/profile");
  ASSERT_EQ(w.Status(), 200) << w.body;
  EXPECT_EQ(w.body.find("password"), std::string::npos);
  EXPECT_EQ(w.body.find("owner"), std::string::npos) << "nobody owns it";
  EXPECT_NE(w.body.find("\"devices\":[\"" + banned.id.Hex() + "\"]"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\"servers\":[]"), std::string::npos) << w.body;

  brivkit_models::DBProviderFields p;
  p.email = "owner@example.com";
  // Ownership is recorded on the provider's side: sub_ itself is unchanged, and the second request
  // finds an owner just because this new provider lists its id.
  p.subscribers = {sub_.id};
  ASSERT_TRUE(db_.collection().providers_collection.Create({}, p));
  w = Get("/profile");
  EXPECT_NE(w.body.find("\"owner\":\"owner@example.com\""), std::string::npos) << w.body;
}

TEST_F(AccountTest, BalanceSumsActiveDevicesOnly) {
  struct Case {
    std::vector<DBDevice> devices;
    std::string reply;
  };
  // In the last case 2.5 + (-1) gives 1.5: negative balances count, while the banned device's 1000
  // is left out. With no active device the sum is a plain 0.
  const Case cases[] = {
      {{}, R"({"data":{"balance":0,"speed":0}})"},
      {{Device(DeviceStatus::kNotActive, 4), Device(DeviceStatus::kBanned, 1000)},
       R"({"data":{"balance":0,"speed":0}})"},
      {{Device(DeviceStatus::kActive, 2.5), Device(DeviceStatus::kActive, -1),
        Device(DeviceStatus::kBanned, 1000)},
       R"({"data":{"balance":1.5,"speed":0}})"},
  };
  for (const auto& c : cases) {
    sub_.devices = c.devices;
    auto w = Get("/balance");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body, c.reply);
  }
}

TEST_F(AccountTest, AdUnitAnswersTheUnitUnderItsTypeOr404OrTheOutage) {
  // The unit is a type plus ready-made JSON. The type appears twice in the reply, as the value of
  // "type" and as the key under which the JSON is nested as an object, not as a quoted string.
  ad_ = {"vast", R"({"url":"https://ads.example/tag"})"};
  auto w = Get("/content/ads");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, R"({"data":{"type":"vast","vast":{"url":"https://ads.example/tag"}}})");
  // A default unit with no error means there is nothing to show, which is a 404; the failure below
  // is a 500. Both carry code -5001, so the status and the message are what tell them apart.
  ad_ = {};
  w = Get("/content/ads");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.body,
            R"j({"error":{"code":-5001,"message":"server internal error (dummy ad service)"}})j");
  ad_fails_ = true;
  w = Get("/content/ads");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(
      w.body,
      R"j({"error":{"code":-5001,"message":"server internal error (External service unavailable)"}})j");
}

TEST_F(AccountTest, PlaylistsAreReadAfreshInStoredOrderAndEmptyOnFailure) {
  // Not in the store yet: none.
  EXPECT_EQ(Get("/playlists").body, R"({"data":{"playlists":[]}})");
  brivkit_models::DBSubscriberFields f;
  f.email = "lists@example.com";
  f.sid = "S-lists";
  const ObjectId a = ObjectId::Generate(), b = ObjectId::Generate();
  f.playlists = {{a, "first", "http://a.example/1.m3u", true},
                 {b, "second", "http://a.example/2.m3u", false}};
  auto created = db_.collection().subscriber_collection.Create({}, f);
  ASSERT_TRUE(created);
  // Points the request's subscriber at the stored record. Until here its id was unknown to the
  // store, which gave the empty list above.
  sub_.id = created->id;
  sub_.playlists.clear();  // the request's copy is not what is answered
  EXPECT_EQ(Get("/playlists").body,
            R"({"data":{"playlists":[{"id":")" + a.Hex() +
                R"(","name":"first","url":"http://a.example/1.m3u","select":true},{"id":")" +
                b.Hex() + R"(","name":"second","url":"http://a.example/2.m3u","select":false}]}})");
  (void)db_.DeInitializeMongoDataBase();
  // With the database closed the read fails, yet the player still gets a 200 and the same empty
  // list as a subscriber without playlists.
  auto w = Get("/playlists");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, R"({"data":{"playlists":[]}})");
}

TEST_F(AccountTest, NoClientInTheContextIsAnInternalError) {
  with_client_ = false;
  // Covers handlers that otherwise need no store, such as the balance and the ad unit, to show
  // that the missing client is refused there too.
  for (const char* path : {"/profile", "/balance", "/content/ads", "/playlists"}) {
    auto w = Get(path);
    EXPECT_EQ(w.Status(), 500) << path;
    EXPECT_EQ(
        w.body,
        R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j")
        << path;
  }
}

}  // namespace
}  // namespace clientui
