// The server's periodic jobs for one cycle, armed on its event loop by Start:
//   - every 10 s a machine-statistics sample with the running cost, pushed to the panel and to
//     the statistics clients;
//   - every hour the CRM expiry sync, on a thread of its own; skipped while the previous one
//     still runs;
//   - the daily usage snapshot, first at the next local midnight, then 24 h after the previous
//     one ended;
//   - every 5 min the allowed devices sent to each media node.
// A job whose handler is not there is not armed. The loop runs the jobs one at a time, so the
// active-device count needs no lock; the statistics and balance live in ServerState under its
// mutex, shared with the connection counters and the accessors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/brivkit_models/package.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/quenkit/event_loop.h"
#include "lib/quenkit/types.h"
#include "src/app/handler/interfaces/server.h"
#include "src/app/stats/stats.h"

namespace app {

inline constexpr std::chrono::seconds kStatsPeriod{10};
inline constexpr std::chrono::seconds kCrmSyncPeriod{3600};
inline constexpr std::chrono::seconds kDeviceSyncPeriod{300};
inline constexpr std::chrono::hours kSnapshotPeriod{24};
inline constexpr std::chrono::seconds kAllocatedDevicesTimeout{30};
inline constexpr std::chrono::seconds kSnapshotTimeout{60};
inline constexpr std::chrono::seconds kDeviceSyncStoreTimeout{30};

// 0.05 a month per active device, over a month of 30.436875 days.
inline constexpr double kDeviceCostPerSecond = 1.9013243104086857e-8;
inline constexpr double kDaysInMonth = 30.436875;
inline constexpr double kSecondsInDay = 86400;

double CostPerSecond(std::int64_t active_devices, double hardware_price_per_month);

// The time from `now` to the next local midnight (a whole day at midnight itself).
std::chrono::milliseconds DelayToNextMidnight(std::chrono::system_clock::time_point now);
// A duration as hours, minutes and seconds: "10h15m30.5s", "30s", "1m0s", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

// The statistics, balance and connection counters, guarded by `mu` (serverStatsMutex).
struct ServerState {
  mutable std::mutex mu;
  stats::ServerStatistics stats;
  quenkit::BalanceInfo balance;
};

// Ids (24 lower-case hex characters) of the subscriber's devices with status 1, in order.
std::vector<std::string> CollectActiveDeviceIDs(const brivkit_models::DBSubscriber& subscriber);

// What the device sync reads from the store.
class DeviceSyncStore {
 public:
  virtual ~DeviceSyncStore() = default;
  virtual platform::Result<std::vector<brivkit_models::DBPackage>> ListPackages(
      interfaces::Deadline deadline) = 0;
  virtual platform::Result<std::vector<brivkit_models::DBSubscriber>> ListSubscribers(
      interfaces::Deadline deadline) = 0;
  virtual platform::Result<std::vector<brivkit_models::DBSubscription>> FindSubscriptions(
      interfaces::Deadline deadline, const std::vector<platform::ObjectId>& ids) = 0;
};

// A package's media node as far as the device sync needs it. The client sets its own deadline.
class DeviceSyncNode {
 public:
  virtual ~DeviceSyncNode() = default;
  virtual platform::Result<void> SyncDevices(const std::vector<std::string>& device_ids) = 0;
};
using NodeFactory =
    std::function<std::unique_ptr<DeviceSyncNode>(const brivkit_models::DBPackage& package)>;

// For each visible package, the devices of the subscribers it is available to: status 1 and
// not expired at `now`, the package in `servers`, and the package free or covered by one of
// the subscriber's subscriptions (a node must not admit devices that have not paid). Each id
// once per package, in subscriber order. Package order is the store's.
platform::Result<std::vector<std::pair<brivkit_models::DBPackage, std::vector<std::string>>>>
AllowedDevicesByPackage(DeviceSyncStore& store, interfaces::Deadline deadline,
                        std::chrono::system_clock::time_point now);

class PeriodicJobs {
 public:
  struct Deps {
    ServerState* state = nullptr;
    double hardware_price_per_month = 0;
    // Absent handlers leave their jobs (or steps) out.
    interfaces::PanelServerRole* panel = nullptr;
    interfaces::StatsServerRole* stats = nullptr;
    interfaces::CrmServerRole* crm = nullptr;
    DeviceSyncStore* store = nullptr;
    NodeFactory node_factory;
    // Injected for tests; defaults: the real host, the system clock, the steady clock.
    std::function<stats::Readings()> read_host;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    std::function<std::chrono::steady_clock::time_point()> steady_clock;
  };

  explicit PeriodicJobs(Deps deps);
  ~PeriodicJobs();  // waits for a running CRM sync
  PeriodicJobs(const PeriodicJobs&) = delete;
  PeriodicJobs& operator=(const PeriodicJobs&) = delete;

  // startTimers: arms the jobs on `loop`, which must outlive them (the loop's Stop ends them).
  void Start(quenkit::EventLoop& loop);

  // One sample and one balance step: the balance grows by the cost per second times the
  // seconds since the previous sample (since construction for the first).
  stats::ServerStatistics UpdateServerStats();
  // The 10 s job: UpdateServerStats, then the push to the panel and the statistics clients.
  void SampleAndPush();
  // The daily snapshot body.
  platform::Result<void> DumpHistory();
  // The 5 min job body.
  void SyncAllowedDevicesToNodes();
  // The hourly job: starts the CRM sync on its own thread unless one still runs. True when
  // one was started.
  bool StartCrmSync();
  // Waits for a running CRM sync to end.
  void JoinCrmSync();

  std::int64_t amount_active_devices() const { return amount_active_devices_; }

 private:
  void ArmSnapshot(quenkit::EventLoop& loop, std::chrono::milliseconds delay);

  Deps deps_;
  std::int64_t amount_active_devices_ = 0;  // loop thread only
  std::chrono::steady_clock::time_point last_sample_;
  std::atomic<bool> crm_running_{false};
  std::mutex crm_mu_;
  std::thread crm_thread_;
};

}  // namespace app
