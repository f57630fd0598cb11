#include "src/app/jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <map>

#include "lib/platform/log/log.h"
#include "src/app/test_log.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using brivkit_models::DBDevice;
using brivkit_models::DBPackage;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscription;
using platform::ObjectId;
using testing::CapturedLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A steady clock the test moves.
struct FakeSteady {
  std::chrono::steady_clock::time_point now{};
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

class FakePanel final : public interfaces::PanelServerRole {
 public:
  platform::Result<interfaces::AllocatedDevices> GetTotalAllocatedDevices(
      interfaces::Deadline) override {
    if (!allocated_ok) return platform::Fail("panel store down");
    return interfaces::AllocatedDevices{200, 50};
  }
  platform::Result<std::int64_t> DumpHistory(interfaces::Deadline,
                                             const quenkit::HttpMachine& sample) override {
    std::lock_guard lock(mu);
    snapshots.push_back(sample);
    cv.notify_all();
    if (!dump_ok) return platform::Fail("snapshot store down");
    return active_devices;
  }
  void BroadcastServiceStatistic(const quenkit::HttpMachine& sample) override {
    pushed.push_back(sample);
  }
  void CloseAll() override {}

  bool allocated_ok = true;
  bool dump_ok = true;
  std::int64_t active_devices = 1000;
  std::vector<quenkit::HttpMachine> pushed;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<quenkit::HttpMachine> snapshots;
};

class FakeStats final : public interfaces::StatsServerRole {
 public:
  void BroadcastStats(const quenkit::HttpMachine& sample) override { pushed.push_back(sample); }
  void ApplyAveragedSamples(quenkit::HttpMachine& sample) override { sample.machine.cpu = 42; }
  void CloseAll() override {}
  std::vector<quenkit::HttpMachine> pushed;
};

stats::Readings NoReadings() { return {}; }

struct Fixture {
  ServerState state;
  FakeSteady steady;
  FakePanel panel;
  FakeStats stats_feed;
  PeriodicJobs::Deps Deps(double price) {
    PeriodicJobs::Deps d;
    d.state = &state;
    d.hardware_price_per_month = price;
    d.read_host = NoReadings;
    d.steady_clock = steady.Fn();
    return d;
  }
};

TEST(Cost, PerSecondFromDevicesAndHardware) {
  EXPECT_NEAR(CostPerSecond(0, 100), 3.8026e-5, 1e-9);
  EXPECT_NEAR(CostPerSecond(1000, 0), 1.9013e-5, 1e-9);
  EXPECT_DOUBLE_EQ(CostPerSecond(1, 0), kDeviceCostPerSecond);
}

TEST(Cost, BalanceGrowsByTheSecondsBetweenSamples) {
  Fixture f;
  PeriodicJobs jobs(f.Deps(100));
  for (int i = 0; i < 10; ++i) {
    f.steady.now += 10s;
    jobs.UpdateServerStats();
  }
  const double speed = 100 / kDaysInMonth / kSecondsInDay;
  EXPECT_DOUBLE_EQ(f.state.balance.speed, speed);
  EXPECT_NEAR(f.state.balance.balance, 100 * speed, 1e-12);  // 100 s elapsed in all
  f.steady.now += 2500ms;                                    // a late sample counts its time
  jobs.UpdateServerStats();
  EXPECT_NEAR(f.state.balance.balance, 102.5 * speed, 1e-12);
  EXPECT_DOUBLE_EQ(f.state.stats.runtime().machine.cost, speed);
}

TEST(Samples, AllocatedDevicesAndPushes) {
  Fixture f;
  CapturedLog log;
  auto deps = f.Deps(0);
  deps.panel = &f.panel;
  deps.stats = &f.stats_feed;
  PeriodicJobs jobs(deps);
  jobs.SampleAndPush();
  EXPECT_EQ(f.state.stats.credits_remaining, 1000000u - 250);
  EXPECT_EQ(f.panel.pushed.size(), 1u);
  EXPECT_EQ(f.stats_feed.pushed.size(), 1u);

  f.panel.allocated_ok = false;
  jobs.SampleAndPush();
  EXPECT_EQ(f.state.stats.credits_remaining, 1000000u);
  EXPECT_THAT(log.All(), HasSubstr("failed to get allocated devices: panel store down"));
}

TEST(Snapshot, AveragedSampleStoredAndActiveDevicesCounted) {
  Fixture f;
  auto deps = f.Deps(0);
  deps.panel = &f.panel;
  deps.stats = &f.stats_feed;
  PeriodicJobs jobs(deps);
  ASSERT_TRUE(jobs.DumpHistory());
  ASSERT_EQ(f.panel.snapshots.size(), 1u);
  EXPECT_EQ(f.panel.snapshots[0].machine.cpu, 42);  // averaged by the statistics handler
  EXPECT_EQ(jobs.amount_active_devices(), 1000);
  jobs.UpdateServerStats();
  EXPECT_NEAR(f.state.balance.speed, 1.9013e-5, 1e-9);

  f.panel.dump_ok = false;
  f.panel.active_devices = 7;
  auto r = jobs.DumpHistory();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "snapshot store down");
  EXPECT_EQ(jobs.amount_active_devices(), 1000);  // unchanged
}

std::chrono::system_clock::time_point LocalTime(int year, int mon, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(Snapshot, MidnightDelayAndItsText) {
  EXPECT_EQ(DelayToNextMidnight(LocalTime(2026, 12, 19, 23, 59, 30)), 30s);
  EXPECT_EQ(DelayToNextMidnight(LocalTime(2026, 12, 31, 13, 44, 30) + 500ms),
            10h + 15min + 29s + 500ms);
  struct Case {
    std::chrono::milliseconds d;
    const char* text;
  };
  const Case cases[] = {{0ms, "0s"},
                        {30s, "30s"},
                        {60s, "1m0s"},
                        {1500ms, "1.5s"},
                        {10h + 15min + 30500ms, "10h15m30.5s"},
                        {24h, "24h0m0s"},
                        {1h + 5ms, "1h0m0.005s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

TEST(Snapshot, ArmedForMidnightThenEveryDayAfterTheLastEnded) {
  Fixture f;
  CapturedLog log;
  auto clock = std::make_shared<quenkit::ManualClock>();
  quenkit::EventLoop loop(clock);
  auto deps = f.Deps(0);
  deps.panel = &f.panel;
  deps.wall_clock = [] { return LocalTime(2026, 12, 19, 23, 59, 30); };
  PeriodicJobs jobs(deps);
  jobs.Start(loop);
  std::thread runner([&] { loop.Run(); });
  EXPECT_THAT(log.All(), HasSubstr("Next snapshot at midnight in 30s"));
  auto snapshots = [&] {
    std::lock_guard lock(f.panel.mu);
    return f.panel.snapshots.size();
  };
  auto wait_for = [&](size_t n) {
    std::unique_lock lock(f.panel.mu);
    return f.panel.cv.wait_for(lock, 10s, [&] { return f.panel.snapshots.size() >= n; });
  };
  clock->Advance(29s);
  EXPECT_EQ(snapshots(), 0u);
  clock->Advance(1s);
  ASSERT_TRUE(wait_for(1));
  // The loop runs one job at a time: once this one ran, the snapshot job has re-armed itself.
  std::promise<void> idle;
  loop.ExecInLoopThread([&] { idle.set_value(); });
  ASSERT_EQ(idle.get_future().wait_for(10s), std::future_status::ready);
  // Re-armed as a one-shot 24 h after the run ended.
  clock->Advance(24h - 1s);
  EXPECT_EQ(snapshots(), 1u);
  clock->Advance(2s);
  ASSERT_TRUE(wait_for(2));
  loop.Stop();
  runner.join();
}

DBDevice Device(const char* hex, brivkit_models::front::DeviceStatus status) {
  DBDevice d;
  d.id = *ObjectId::FromHex(hex);
  d.status = status;
  return d;
}

class FakeStore final : public DeviceSyncStore {
 public:
  platform::Result<std::vector<DBPackage>> ListPackages(interfaces::Deadline) override {
    if (!packages_ok) return platform::Fail("packages down");
    return packages;
  }
  platform::Result<std::vector<DBSubscriber>> ListSubscribers(interfaces::Deadline) override {
    if (!subscribers_ok) return platform::Fail("subscribers down");
    return subscribers;
  }
  platform::Result<std::vector<DBSubscription>> FindSubscriptions(
      interfaces::Deadline, const std::vector<ObjectId>& ids) override {
    std::vector<DBSubscription> out;
    for (const auto& s : subscriptions) {
      for (const auto& id : ids) {
        if (id == s.id) out.push_back(s);
      }
    }
    return out;
  }
  bool packages_ok = true, subscribers_ok = true;
  std::vector<DBPackage> packages;
  std::vector<DBSubscriber> subscribers;
  std::vector<DBSubscription> subscriptions;
};

constexpr const char* kFree = "aaaaaaaaaaaaaaaaaaaaaaa1";
constexpr const char* kPaid = "aaaaaaaaaaaaaaaaaaaaaaa2";
constexpr const char* kHidden = "aaaaaaaaaaaaaaaaaaaaaaa3";
constexpr const char* kEmpty = "aaaaaaaaaaaaaaaaaaaaaaa4";
constexpr const char* kSub = "cccccccccccccccccccccc01";

DBPackage Package(const char* id, bool visible, bool paid) {
  DBPackage p;
  p.id = *ObjectId::FromHex(id);
  p.visible = visible;
  p.host.url = std::string("http://node-") + id + ":8080";
  if (paid) p.prices.emplace_back();
  return p;
}

DBSubscriber Subscriber(brivkit_models::front::StatusSubscriber status, std::int64_t exp_ms,
                        std::vector<const char*> servers, std::vector<DBDevice> devices,
                        std::vector<const char*> subscriptions = {}) {
  DBSubscriber s;
  s.status = status;
  s.exp_date = platform::record::DateTime::FromUnixMillis(exp_ms);
  for (auto* id : servers) s.servers.push_back(*ObjectId::FromHex(id));
  for (auto* id : subscriptions) s.subscriptions.push_back(*ObjectId::FromHex(id));
  s.devices = std::move(devices);
  return s;
}

class FakeNode final : public DeviceSyncNode {
 public:
  FakeNode(std::map<std::string, std::vector<std::string>>* calls, std::string url)
      : calls_(calls), url_(std::move(url)) {}
  platform::Result<void> SyncDevices(const std::vector<std::string>& ids) override {
    (*calls_)[url_] = ids;
    if (url_.find(kEmpty) != std::string::npos) return platform::Fail("node refused");
    return {};
  }

 private:
  std::map<std::string, std::vector<std::string>>* calls_;
  std::string url_;
};

TEST(DeviceSync, OnlyDevicesThePackageIsAvailableTo) {
  using DS = brivkit_models::front::DeviceStatus;
  using SS = brivkit_models::front::StatusSubscriber;
  const std::int64_t future = 4102444800000;  // 2100
  FakeStore store;
  store.packages = {Package(kFree, true, false), Package(kPaid, true, true),
                    Package(kHidden, false, false), Package(kEmpty, true, false)};
  // The node's credentials in its URL never reach the log.
  store.packages[3].host.url = std::string("http://admin:secret@node-") + kEmpty + ":8080";
  DBSubscription sub;
  sub.id = *ObjectId::FromHex(kSub);
  sub.package = *ObjectId::FromHex(kPaid);
  store.subscriptions = {sub};
  store.subscribers = {
      // Active, paying for kPaid, listed twice in kFree: its device once per package.
      Subscriber(SS::kActive, future, {kFree, kPaid, kHidden, kFree},
                 {Device("bbbbbbbbbbbbbbbbbbbbbb01", DS::kActive),
                  Device("bbbbbbbbbbbbbbbbbbbbbb02", DS::kBanned)},
                 {kSub}),
      // Lists the paid package without a subscription: not admitted there.
      Subscriber(SS::kActive, 0, {kPaid, kFree}, {Device("bbbbbbbbbbbbbbbbbbbbbb03", DS::kActive)}),
      // Expired, and not active: nothing.
      Subscriber(SS::kActive, 1000, {kFree}, {Device("bbbbbbbbbbbbbbbbbbbbbb04", DS::kActive)}),
      Subscriber(SS::kNotActive, future, {kFree},
                 {Device("bbbbbbbbbbbbbbbbbbbbbb05", DS::kActive)}),
      // The start marker at 10 ms counts as not expired.
      Subscriber(SS::kActive, 10, {kFree}, {Device("bbbbbbbbbbbbbbbbbbbbbb06", DS::kActive)}),
  };
  std::map<std::string, std::vector<std::string>> calls;
  ServerState state;
  PeriodicJobs::Deps deps;
  deps.state = &state;
  deps.store = &store;
  deps.node_factory = [&](const DBPackage& p) {
    return std::make_unique<FakeNode>(&calls, p.host.url);
  };
  CapturedLog log;
  PeriodicJobs jobs(deps);
  jobs.SyncAllowedDevicesToNodes();

  auto url = [](const char* id) { return std::string("http://node-") + id + ":8080"; };
  EXPECT_THAT(calls[url(kFree)], ElementsAre("bbbbbbbbbbbbbbbbbbbbbb01", "bbbbbbbbbbbbbbbbbbbbbb03",
                                             "bbbbbbbbbbbbbbbbbbbbbb06"));
  EXPECT_THAT(calls[url(kPaid)], ElementsAre("bbbbbbbbbbbbbbbbbbbbbb01"));
  EXPECT_EQ(calls.count(url(kHidden)), 0u);    // hidden packages keep their last list
  EXPECT_THAT(calls[store.packages[3].host.url], IsEmpty());  // visible, nobody: an empty list
  EXPECT_THAT(log.All(),
              HasSubstr(std::string("SyncDevices: failed to sync to http://xxxxx@node-") + kEmpty +
                        ":8080: node refused"));
  EXPECT_THAT(log.All(), Not(HasSubstr("secret")));
}

TEST(DeviceSync, StoreFailuresUpdateNoNode) {
  struct Case {
    bool packages_ok, subscribers_ok;
    const char* text;
  };
  const Case cases[] = {{false, true, "SyncDevices: failed to list packages: packages down"},
                        {true, false, "SyncDevices: failed to list subscribers: subscribers down"}};
  for (const auto& c : cases) {
    FakeStore store;
    store.packages = {Package(kFree, true, false)};
    store.packages_ok = c.packages_ok;
    store.subscribers_ok = c.subscribers_ok;
    int made = 0;
    ServerState state;
    PeriodicJobs::Deps deps;
    deps.state = &state;
    deps.store = &store;
    deps.node_factory = [&](const DBPackage&) -> std::unique_ptr<DeviceSyncNode> {
      ++made;
      return nullptr;
    };
    CapturedLog log;
    PeriodicJobs(deps).SyncAllowedDevicesToNodes();
    EXPECT_EQ(made, 0) << c.text;
    EXPECT_THAT(log.All(), HasSubstr(c.text));
  }
}

class BlockingCrm final : public interfaces::CrmServerRole {
 public:
  void SyncExpDates() override {
    std::unique_lock lock(mu);
    ++runs;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool released = false;
};

TEST(CrmSync, SkippedWhileThePreviousOneRuns) {
  BlockingCrm crm;
  ServerState state;
  PeriodicJobs::Deps deps;
  deps.state = &state;
  deps.crm = &crm;
  PeriodicJobs jobs(deps);
  EXPECT_TRUE(jobs.StartCrmSync());
  {
    std::unique_lock lock(crm.mu);
    ASSERT_TRUE(crm.cv.wait_for(lock, 10s, [&] { return crm.runs == 1; }));
  }
  EXPECT_FALSE(jobs.StartCrmSync());
  {
    std::lock_guard lock(crm.mu);
    crm.released = true;
    crm.cv.notify_all();
  }
  jobs.JoinCrmSync();
  EXPECT_TRUE(jobs.StartCrmSync());  // the previous one ended
  jobs.JoinCrmSync();
  EXPECT_EQ(crm.runs, 2);
}

}  // namespace
}  // namespace app
