// The analytics against devdb: the daily snapshot's batched reading compared with the reading
// of one subscription query per package, and the snapshot and views rows over loopback HTTP
// through the route table with a fake media node.
#include "src/app/handler/panel/analytics/analytics.h"

#include "src/app/analytics/mem_viewer.h"
#include "src/app/common/request.h"
#include "src/app/handler/panel/analytics/test_routes.h"
#include "tests/support/fake_node/fake_node.h"

namespace panel {
namespace {

namespace http = platform::http;
namespace json = boost::json;
namespace rec = platform::record;
using brivkit_models::DBDevice;
using brivkit_models::DBSubDeviceLink;
using brivkit_models::DBSubscriberFields;
using brivkit_models::front::DeviceStatus;
using brivkit_models::front::ProviderType;
using brivkit_models::front::StatusSubscriber;
using platform::ObjectId;

// Fixture in which the route table, a devdb store and a fake media node stand behind one Analytics
// handler. Tests change the store, `views_` or `caller_` directly, then call `analytics_` or go
// through Get, so a change shows in the next call without a rebuild.
class AnalyticsTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    const auto& c = db_.collection();
    // A fatal assertion inside a helper leaves only the helper, so the wrapper is what stops SetUp
    // when the store does not open.
    ASSERT_NO_FATAL_FAILURE(
        OpenStore({&c.subscriber_collection.handle(), &c.subscription_collection.handle(),
                   &c.snapshot_collection.handle(), &c.service_collection.handle()}));
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    common::NodeClientSettings ns;
    ns.total_timeout = std::chrono::seconds(2);
    // The factory has to exist before Build runs, because Build hands its raw pointer to the
    // handler.
    nodes_ = std::make_unique<common::BrivaneFactory>(ns);
    caller_ = Provider(ProviderType::kAdmin);
    Build(2);
  }

  // Replaces the handler by one that reads `page_size` subscribers per page. The move assignment
  // destroys the previous handler, so Serve must follow with the new one before the next request
  // is made.
  void Build(std::int64_t page_size) {
    const auto& c = db_.collection();
    Analytics::Deps d;
    d.subscribers = &c.subscriber_collection;
    d.subscriptions = &c.subscription_collection;
    d.snapshots = &c.snapshot_collection;
    d.packages = &c.service_collection;
    d.views = &views_;
    d.nodes = nodes_.get();
    d.page_size = page_size;
    // Expiry is judged at the fixed kNow, so the expired and unexpired subscribers of a test do
    // not depend on the day it runs.
    d.now = [] { return rec::DateTime::FromUnixMillis(kNow); };
    // Keeps the target of each recorded request, which lets a test check both how many check
    // points were made and for which query.
    d.checkpoint = [this](const http::Request& r, const brivkit_models::DBProvider&) {
      checkpoints_.push_back(std::string(r.target));
    };
    auto built = common::New<Analytics>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    analytics_ = std::move(*built);
    Serve(*analytics_);
  }

  // Stores one subscriber with one device per entry of `devices` and returns its id. An `exp_ms`
  // of 0 stands for a subscription that has not been activated yet, which the snapshot counts as
  // active.
  ObjectId AddSubscriber(StatusSubscriber status, std::int64_t exp_ms,
                         std::vector<ObjectId> servers, std::vector<ObjectId> subscriptions,
                         std::vector<DeviceStatus> devices, std::uint64_t max_devices = 3) {
    DBSubscriberFields f;
    // The increment happens here, once per subscriber, and the sid, the device names and the even
    // or odd choice below all use the new number. The first subscriber is 1.
    f.email = "s" + std::to_string(++made_) + "@example.com";
    f.sid = std::to_string(made_);
    f.status = status;
    f.exp_date = rec::DateTime::FromUnixMillis(exp_ms);
    f.servers = std::move(servers);
    f.subscriptions = std::move(subscriptions);
    f.max_devices_count = max_devices;
    for (auto s : devices) {
      DBDevice d;
      d.id = ObjectId::Generate();
      d.name = "dev" + std::to_string(made_);
      d.status = s;
      // Devices of even-numbered subscribers have duration, login and system filled in, those of
      // odd ones keep the defaults. Comparing device lines therefore covers both shapes: in the
      // page test subscriber 2 is paid and 4 is free, and both are filled.
      if (made_ % 2 == 0) {
        d.active_duration = quenkit::DurationMsec(1234);
        d.logins.push_back(
            {"10.0.0.1", rec::DateTime::FromUnixMillis(kNow - 5), "1.0,2.0", "Town", "DE"});
        d.os = brivkit_models::DeviceOS{"android", "14", "arm64", 0, 0};
      }
      f.devices.push_back(std::move(d));
    }
    auto made = db_.collection().subscriber_collection.Create({}, std::move(f));
    EXPECT_TRUE(made) << made.error().message();
    return made->id;
  }
  // Stores a subscription for one package and returns its id, to be listed in a subscriber's
  // `subscriptions`. The hex of the package keeps the second field different between packages.
  ObjectId AddSubscription(const ObjectId& package) {
    auto made =
        db_.collection().subscription_collection.Create({}, {package, "pay-" + package.Hex()});
    EXPECT_TRUE(made) << made.error().message();
    return made->id;
  }

  // The snapshot as the store answers it asked once per package of each active subscriber:
  // every subscriber read at once, then FindSubscription per package in `servers` order.
  SnapshotCounts PerPackageReading() {
    const auto& c = db_.collection();
    auto all = c.subscriber_collection.List({});
    EXPECT_TRUE(all);
    SnapshotCounts out;
    for (const auto& s : *all) {
      // The three totals are added before the status check, so expired and inactive subscribers
      // count in them as well.
      out.allocated_users += 1;
      out.allocated_devices += static_cast<std::int64_t>(s.max_devices_count);
      out.devices_count += static_cast<std::int64_t>(s.devices.size());
      if (s.status != StatusSubscriber::kActive ||
          !common::NotExpired(s.exp_date, rec::DateTime::FromUnixMillis(kNow)))
        continue;
      out.active_users += 1;
      bool paid = false;
      for (const auto& p : s.servers) {
        // A lookup without a result only means that this package is not paid, and the search goes
        // on with the next one. One hit is enough to make all of the subscriber's active devices
        // paid.
        if (c.subscription_collection.FindSubscription({}, s.subscriptions, p)) {
          paid = true;
          break;
        }
      }
      for (const auto& d : s.devices) {
        // Only active devices become lines, though `devices_count` has counted all of them. A
        // subscriber with one active, one banned and one inactive device adds 3 to the count and 1
        // line.
        if (d.status != DeviceStatus::kActive) continue;
        (paid ? out.paid_devices : out.free_devices).push_back(MakeDeviceLink(s.id, d));
      }
    }
    return out;
  }

  // In Unix milliseconds. The handler's clock and the reference reading must use the same instant,
  // or they would disagree about who has expired.
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  std::unique_ptr<fake_node::FakeNode> node_;
  std::unique_ptr<common::BrivaneFactory> nodes_;
  analytics::MemViewer views_;
  // Declared after `nodes_` and `views_`, whose addresses the handler holds, so that it is
  // destroyed before them.
  std::unique_ptr<Analytics> analytics_;
  std::vector<std::string> checkpoints_;
  int made_ = 0;
};

// The batched reading stores what one query per package would have found, over several pages:
// paid, free, expired, inactive, banned and not-yet-activated subscribers, a subscription to a
// package outside `servers`, a second package paid, a dangling subscription id.
TEST_F(AnalyticsTest, DumpHistoryEqualsThePerPackageReading) {
  const ObjectId a = ObjectId::Generate(), b = ObjectId::Generate(), other = ObjectId::Generate();
  const ObjectId sub_a = AddSubscription(a), sub_b = AddSubscription(b);
  const ObjectId sub_other = AddSubscription(other);
  const auto active = StatusSubscriber::kActive;
  // One day of 86,400,000 ms to either side of the fixed clock.
  const std::int64_t later = kNow + 86'400'000, earlier = kNow - 86'400'000;
  using enum DeviceStatus;
  AddSubscriber(active, later, {a}, {sub_a}, {kActive, kBanned, kNotActive});  // paid
  AddSubscriber(active, later, {a, b}, {sub_other, sub_b}, {kActive});         // paid by b
  AddSubscriber(active, later, {a}, {sub_other}, {kActive, kActive});  // other package: free
  AddSubscriber(active, later, {}, {sub_a}, {kActive});                // no packages: free
  AddSubscriber(active, earlier, {a}, {sub_a}, {kActive});             // expired
  AddSubscriber(StatusSubscriber::kNotActive, later, {a}, {sub_a}, {kActive});  // inactive
  AddSubscriber(active, 0, {b}, {sub_b}, {kActive, kBanned});            // not yet activated: paid
  AddSubscriber(active, later, {a}, {ObjectId::Generate()}, {kActive});  // dangling id: free
  AddSubscriber(active, later, {a}, {}, {}, 0);                          // nothing at all

  const SnapshotCounts want = PerPackageReading();
  // The paid lines come from subscribers 1, 2 and 7 with one active device each. The free ones are
  // two from subscriber 3 and one each from 4 and 8, which makes 4.
  EXPECT_EQ(want.paid_devices.size(), 3u);
  EXPECT_EQ(want.free_devices.size(), 4u);
  // Nine subscribers make nine pages of 1, five pages of 2 with the last one short, three pages of
  // 4 (4, 4 and 1), and a single page at 1000. A total or line lost at a page boundary would show
  // in one of them.
  for (std::int64_t page : {1, 2, 4, 1000}) {
    Build(page);
    auto got = analytics_->CountSnapshot({});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->allocated_users, want.allocated_users) << page;
    EXPECT_EQ(got->active_users, want.active_users) << page;
    EXPECT_EQ(got->allocated_devices, want.allocated_devices) << page;
    EXPECT_EQ(got->devices_count, want.devices_count) << page;
    // Vector equality also compares order, so the paged reading has to deliver the lines in the
    // same order as the reading done at once.
    EXPECT_EQ(got->paid_devices, want.paid_devices) << page;
    EXPECT_EQ(got->free_devices, want.free_devices) << page;
  }
  // Of the nine, the expired subscriber and the inactive one are left out of the active count,
  // which gives 7.
  EXPECT_EQ(want.allocated_users, 9);
  EXPECT_EQ(want.active_users, 7);

  quenkit::HttpMachine sample;
  // 12.5 has an exact binary form, so the stored value can be compared with plain equality further
  // down.
  sample.machine.cpu = 12.5;
  auto count = analytics_->DumpHistory({}, sample);
  ASSERT_TRUE(count) << count.error().message();
  // This 7 is the number of device lines, 3 paid plus 4 free. That seven subscribers are active as
  // well is a coincidence of the data.
  EXPECT_EQ(*count, 7);
  auto stored = db_.collection().snapshot_collection.List({});
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& s = stored->front();
  EXPECT_EQ(s.active_users, 7);
  EXPECT_EQ(std::vector<DBSubDeviceLink>(s.paid_devices), want.paid_devices);
  EXPECT_EQ(std::vector<DBSubDeviceLink>(s.free_devices), want.free_devices);
  EXPECT_EQ(s.machine.cpu, 12.5);
}

// The store failing under the snapshot stores nothing and says why.
// A failing subscriber or subscription read stores nothing and says why (a subscription read
// that failed would otherwise count a paid subscriber free for the day).
TEST_F(AnalyticsTest, DumpHistoryStoresNothingWhenAReadFails) {
  const ObjectId package = ObjectId::Generate();
  // Expiry 0 keeps the subscriber active under any clock. The handlers below leave `now` unset and
  // run on the system clock, and the subscription read only concerns active subscribers.
  AddSubscriber(StatusSubscriber::kActive, 0, {package}, {AddSubscription(package)},
                {DeviceStatus::kActive});
  // Collections that were default-constructed and never opened serve as the failing stores; a read
  // on them answers "invalid input".
  store::SubscriberCollection no_subscribers;
  store::SubscriptionCollection no_subscriptions;
  for (bool subscribers_fail : {true, false}) {
    Analytics::Deps d;
    // Each pass breaks one of the two readers and leaves the other working. The cast gives both
    // arms of the conditional a common type, the interface pointer.
    d.subscribers = subscribers_fail
                        ? static_cast<const interfaces::SnapshotSubscriberReader*>(&no_subscribers)
                        : &db_.collection().subscriber_collection;
    d.subscriptions = subscribers_fail ? static_cast<const interfaces::SubscriptionRepository*>(
                                             &db_.collection().subscription_collection)
                                       : &no_subscriptions;
    // The snapshot store is the working one in both passes, so a row written despite the failed
    // read would be found by the List at the end.
    d.snapshots = &db_.collection().snapshot_collection;
    d.packages = &db_.collection().service_collection;
    d.views = &views_;
    d.nodes = nodes_.get();
    Analytics broken(std::move(d));
    auto r = broken.DumpHistory({}, {});
    ASSERT_FALSE(r) << subscribers_fail;
    EXPECT_EQ(r.error().message(), "invalid input");
  }
  auto stored = db_.collection().snapshot_collection.List({});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(AnalyticsTest, SnapshotRangesAndRoles) {
  AddSubscriber(StatusSubscriber::kActive, 0, {}, {}, {DeviceStatus::kActive});
  ASSERT_TRUE(analytics_->DumpHistory({}, {}));
  // The range is matched against the time the snapshot was really stored, not against kNow. Taking
  // the time just after the dump and moving 60 seconds away from it leaves room for the delay
  // between the two.
  const std::int64_t made = rec::DateTime::Now().UnixMillis();
  // Text that is no number leaves its end of the range without effect: with `to=x` the snapshot is
  // still listed. A negative number is used as given, so `to=-1` ends the range before the
  // snapshot and finds nothing.
  struct Case {
    std::string query;
    std::size_t snapshots;
  } cases[] = {
      {"", 1},
      {"?from=" + std::to_string(made - 60'000), 1},
      {"?from=" + std::to_string(made + 60'000), 0},
      {"?from=" + std::to_string(made + 60'000) + "&to=" + std::to_string(made - 60'000), 0},
      {"?from=-5&to=x", 1},
      {"?to=-1", 0},
      {"?from=abc&to=9007199254740993", 1},
      {"?from=99999999999999999999", 1},  // out of range: 0
  };
  for (const auto& c : cases) {
    auto r = Get("/snapshots" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto list = json::parse(r.body).at("data").at("snapshots").as_array();
    EXPECT_EQ(list.size(), c.snapshots) << c.query;
    if (!list.empty()) {
      EXPECT_EQ(list[0].at("free_devices").as_array().size(), 1u);
      EXPECT_TRUE(list[0].at("paid_devices").as_array().empty());
    }
  }
  // DumpHistory records no check point, so the count is exactly one per query of the loop. It is
  // taken before the role checks below send further requests.
  EXPECT_EQ(checkpoints_.size(), std::size(cases));
  EXPECT_EQ(checkpoints_.back(), "/panel_pro/api/provider/snapshots?from=99999999999999999999");

  // An analytics provider passes like the admin did; the three other types tried next are refused.
  caller_->type = ProviderType::kAnalytics;
  EXPECT_EQ(Get("/snapshots").status, 200);
  for (auto t : {ProviderType::kSuper, ProviderType::kReseller, ProviderType::kChannelAdmin}) {
    caller_->type = t;
    auto r = Get("/snapshots");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(
        r.body,
        R"j({"error":{"code":-5003,"message":"forbidden action (must be admin or analytics)"}})j");
  }
  // With no provider at all the answer is a 500 server error and not the 403 of a wrong role.
  caller_.reset();
  auto r = Get("/snapshots");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j");
}

TEST_F(AnalyticsTest, ViewsOfAPackage) {
  brivkit_models::DBPackageFields f;
  f.name = "p";
  // The node is reached through the address stored in the package, so pointing it at the fake node
  // is enough to route the view reads there.
  f.host.url = node_->base_url();
  auto pack = db_.collection().service_collection.Create({}, f);
  ASSERT_TRUE(pack) << pack.error().message();
  const std::string pid = pack->id.Hex();

  // No recorded views: an empty list, and the node is not asked.
  for (std::string kind : {"lives", "vods"}) {
    auto r = Get("/package/" + pid + "/" + kind + "/views");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"j({"data":[]})j") << kind;
  }
  EXPECT_TRUE(node_->Requests().empty());

  views_.IncLiveView(pack->id, "live-news");
  views_.IncLiveView(pack->id, "live-sport");
  views_.IncLiveView(pack->id, "live-sport");
  views_.IncLiveView(pack->id, "live-gone");  // the node no longer has it: skipped
  views_.IncVodView(pack->id, "film-drama");
  // Episode views are recorded per episode but reported per series: 1 view of episode-1 and 2 of
  // episode-3 appear as a single line for serial-1 with count 3.
  views_.IncEpisodeView(pack->id, "episode-1");
  views_.IncEpisodeView(pack->id, "episode-3");
  views_.IncEpisodeView(pack->id, "episode-3");
  auto lives = Get("/package/" + pid + "/lives/views");
  ASSERT_EQ(lives.status, 200) << lives.body;
  auto list = json::parse(lives.body).at("data").as_array();
  ASSERT_EQ(list.size(), 2u) << lives.body;
  // The list is ordered by falling count, so live-sport with 2 views precedes live-news with 1,
  // although live-news was recorded first.
  EXPECT_EQ(list[0].at("id"), "live-sport");
  EXPECT_EQ(list[0].at("count"), 2);
  EXPECT_EQ(list[1].at("id"), "live-news");
  EXPECT_FALSE(list[1].at("name").as_string().empty()) << lives.body;
  auto vods = Get("/package/" + pid + "/vods/views");
  EXPECT_EQ(json::parse(vods.body).at("data").as_array().size(), 1u) << vods.body;
  auto serials = Get("/package/" + pid + "/serials/views");
  ASSERT_EQ(serials.status, 200) << serials.body;
  list = json::parse(serials.body).at("data").as_array();
  ASSERT_EQ(list.size(), 1u) << serials.body;
  EXPECT_EQ(list[0].at("id"), "serial-1");
  EXPECT_EQ(list[0].at("count"), 3);
  EXPECT_EQ(list[0].at("name"), "Harbour Lights");

  // Node down: the channel views skip every item, the series views fail.
  node_->Script("", fake_node::Reply{.status = 500, .body = "{}"});
  EXPECT_EQ(Get("/package/" + pid + "/lives/views").body, R"j({"data":[]})j");
  auto down = Get("/package/" + pid + "/serials/views");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(
      down.body,
      R"j({"error":{"code":-5001,"message":"server internal error (External service unavailable)"}})j");

  // A malformed id is refused as bad input with 400, while a well-formed id that no package has
  // ends as a 500 from the store. The node still answers 500 here, yet neither body carries its
  // "External service unavailable" text, so both refusals come before the node matters.
  struct Refusal {
    std::string path;
    int status;
    std::string body;
  } refusals[] = {
      {"/package/zz/lives/views", 400,
       R"j({"error":{"code":-5005,"message":"bad request data (Validation failed)"}})j"},
      {"/package/" + ObjectId::Generate().Hex() + "/vods/views", 500,
       R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j"},
  };
  for (const auto& c : refusals) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  caller_->type = ProviderType::kChannelAdmin;
  EXPECT_EQ(Get("/package/" + pid + "/serials/views").status, 403);
}

}  // namespace
}  // namespace panel
