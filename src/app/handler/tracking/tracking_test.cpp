// The tracking routes over HTTP against devdb.
#include "src/app/handler/tracking/tracking.h"

#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"
#include "src/app/common/handler.h"
#include "src/app/store/broadcast_collection.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/router_server/router_server.h"

namespace tracking {
namespace {

namespace http = platform::http;
using platform::ObjectId;

// Runs a real server and store for each test, with one tracking record and two saved links to act
// on.
class TrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool_));
    // A fresh id in the database name keeps each test's counts apart from those of other tests and
    // runs.
    db_.emplace(pool_->database("tracking_test_" + ObjectId::Generate().Hex()));
    repo_ = store::BroadcastCollection(db_->collection("broadcast_history"),
                                       db_->collection("broadcast_tracking"),
                                       db_->collection("broadcast_links"));
    // The handler keeps a reference to repo_, so repo_ is assigned before any request can arrive
    // and must outlive the handler.
    handler_.emplace(Handler::Deps{&repo_});
    router_ = std::make_shared<http::Router>();
    ASSERT_TRUE(router_->Get("/panel_pro/api/track/open/{trackingId}",
                             common::Bind(*handler_, &Handler::HandleTrackOpen)));
    ASSERT_TRUE(router_->Get("/panel_pro/api/track/click/{trackingId}/{linkIndex}",
                             common::Bind(*handler_, &Handler::HandleTrackClick)));
    auto s = testsupport::ServeRouter(router_);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);

    // Seeds one recipient of broadcast_. The links take their index from their position: 0 is
    // ".../a" and 1 is ".../b?x=1".
    brivkit_models::BroadcastTracking t;
    t.broadcast_id = broadcast_;
    t.recipient_email = "a@example.com";
    auto created = repo_.CreateTracking({}, t);
    ASSERT_TRUE(created) << created.error().message();
    tracking_ = created->id;
    std::vector<std::string> urls = {"https://example.com/a", "https://example.com/b?x=1"};
    ASSERT_TRUE(repo_.SaveLinks({}, tracking_, urls));
  }
  void TearDown() override {
    // TearDown also runs when an assertion stops SetUp early, and server_ is still null then.
    if (server_) server_->Shutdown(std::chrono::seconds(1));
  }
  http::test::Reply Get(const std::string& path) {
    return http::test::Get("http://127.0.0.1:" + std::to_string(server_->port()) +
                           "/panel_pro/api/track/" + path);
  }
  // Reads the seeded record back from the store. The expectation doesn't stop the test, so an
  // empty or failed listing returns a default record instead of touching a missing element.
  brivkit_models::BroadcastTracking Stored() {
    auto all = repo_.ListTrackingByBroadcast({}, broadcast_);
    EXPECT_TRUE(all && all->size() == 1);
    return all && !all->empty() ? all->front() : brivkit_models::BroadcastTracking{};
  }

  std::shared_ptr<platform::mongo::ClientPool> pool_;
  std::optional<platform::mongo::Database> db_;
  store::BroadcastCollection repo_;
  std::optional<Handler> handler_;
  std::shared_ptr<http::Router> router_;
  // Declared after the repository, handler and router, so it is destroyed before them.
  std::unique_ptr<http::Server> server_;
  ObjectId broadcast_ = ObjectId::Generate();
  ObjectId tracking_;
};

TEST_F(TrackingTest, OpenServesThePixelAndCountsOnce) {
  auto r = Get("open/" + tracking_.Hex());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(Pixel()));
  EXPECT_EQ(r.body.size(), 42u);
  EXPECT_EQ(r.Header("Content-Type"), "image/gif");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(r.Header("Pragma"), "no-cache");
  EXPECT_EQ(r.Header("Expires"), "0");
  // The handler records the open before it writes the pixel, so the count is already stored once
  // the reply is here.
  auto t = Stored();
  EXPECT_EQ(t.open_count, 1);
  EXPECT_EQ(t.click_count, 0);
  EXPECT_TRUE(t.opened_at.has_value());
}

// The id is well formed but matches no record. The sender of the request sees the same pixel as
// for a known id, and the seeded record stays untouched.
TEST_F(TrackingTest, OpenOfAnUnknownIdStillServesThePixel) {
  auto r = Get("open/" + ObjectId::Generate().Hex());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(Pixel()));
  EXPECT_EQ(Stored().open_count, 0);
}

TEST_F(TrackingTest, OpenWithAMalformedIdIs404WithNothing) {
  // An ObjectId is 24 hex digits. These are too short, one digit too long (25), and the right
  // length but ending in the non-hex "z".
  for (std::string id :
       std::vector<std::string>{"abc", tracking_.Hex() + "0", tracking_.Hex().substr(1) + "z"}) {
    auto r = Get("open/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "") << id;
    // Empty headers show that the id is checked before any of the pixel's headers are set.
    EXPECT_EQ(r.Header("Content-Type"), "") << id;
    EXPECT_EQ(r.Header("Cache-Control"), "") << id;
  }
  EXPECT_EQ(Stored().open_count, 0);
}

// Index 1 picks the second link and "+0" the first, which covers the optional plus sign. Each
// click adds one to both counters, so two clicks leave 2 and 2.
TEST_F(TrackingTest, ClickRedirectsAndCountsAClickAndAnOpen) {
  auto r = Get("click/" + tracking_.Hex() + "/1");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "https://example.com/b?x=1");
  r = Get("click/" + tracking_.Hex() + "/+0");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "https://example.com/a");
  auto t = Stored();
  EXPECT_EQ(t.click_count, 2);
  EXPECT_EQ(t.open_count, 2);
}

// Covers each way a click can fail: "-1" and "2" parse but have no saved link, "x", "1x", "++1"
// and the empty index are not usable numbers, "zz" is no ObjectId, and a fresh id has no links.
TEST_F(TrackingTest, UnusableClicksAre404AndCountNothing) {
  const std::string id = tracking_.Hex();
  for (std::string path :
       std::vector<std::string>{"click/" + id + "/-1", "click/" + id + "/2", "click/" + id + "/x",
                                "click/" + id + "/1x", "click/" + id + "/", "click/" + id + "/++1",
                                "click/zz/0", "click/" + ObjectId::Generate().Hex() + "/0"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    // For the path with an empty index only the status is checked, not the body.
    if (path.back() != '/') {
      EXPECT_EQ(r.body, "404 page not found") << path;
    }
  }
  // Both counters stay at 0 because the handler returns before recording when the id, index or
  // link is unusable.
  auto t = Stored();
  EXPECT_EQ(t.click_count, 0);
  EXPECT_EQ(t.open_count, 0);
}

}  // namespace
}  // namespace tracking
