#include "src/app/jobs.h"

#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/brivkit_http/escape.h"
#include "lib/platform/log/log.h"
#include "src/app/common/request.h"

namespace app {

namespace log = platform::log;
using std::chrono::milliseconds;
using std::chrono::system_clock;

double CostPerSecond(std::int64_t active_devices, double hardware_price_per_month) {
  return kDeviceCostPerSecond * static_cast<double>(active_devices) +
         hardware_price_per_month / kDaysInMonth / kSecondsInDay;
}

milliseconds DelayToNextMidnight(system_clock::time_point now) {
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_mday += 1;
  local.tm_isdst = -1;  // let mktime find the offset of the new day
  auto midnight = system_clock::from_time_t(std::mktime(&local));
  return std::chrono::duration_cast<milliseconds>(midnight - now);
}

std::string FormatDuration(milliseconds d) {
  auto ms = d.count();
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  auto h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  if (frac == 0) return out + fmt::format("{}s", s);
  std::string f = fmt::format("{:03}", frac);
  while (f.back() == '0') f.pop_back();
  return out + fmt::format("{}.{}s", s, f);
}

std::vector<std::string> CollectActiveDeviceIDs(const brivkit_models::DBSubscriber& subscriber) {
  std::vector<std::string> out;
  for (const auto& d : subscriber.devices) {
    if (d.status == brivkit_models::front::DeviceStatus::kActive) out.push_back(d.id.Hex());
  }
  return out;
}

platform::Result<std::vector<std::pair<brivkit_models::DBPackage, std::vector<std::string>>>>
AllowedDevicesByPackage(DeviceSyncStore& store, interfaces::Deadline deadline,
                        system_clock::time_point now) {
  auto packages = store.ListPackages(deadline);
  if (!packages) {
    return platform::Fail(
        fmt::format("SyncDevices: failed to list packages: {}", packages.error().message()));
  }
  auto subscribers = store.ListSubscribers(deadline);
  if (!subscribers) {
    return platform::Fail(
        fmt::format("SyncDevices: failed to list subscribers: {}", subscribers.error().message()));
  }
  auto now_dt = platform::record::DateTime::FromTimePoint(now);
  std::vector<const brivkit_models::DBSubscriber*> active;
  std::vector<platform::ObjectId> subscription_ids;
  for (const auto& s : *subscribers) {
    if (s.status != brivkit_models::front::StatusSubscriber::kActive) continue;
    if (!common::NotExpired(s.exp_date, now_dt)) continue;
    active.push_back(&s);
    subscription_ids.insert(subscription_ids.end(), s.subscriptions.begin(), s.subscriptions.end());
  }
  // Subscription id -> package paid for.
  std::unordered_map<std::string, std::string> paid_package;
  if (!subscription_ids.empty()) {
    auto subs = store.FindSubscriptions(deadline, subscription_ids);
    if (!subs) {
      return platform::Fail(
          fmt::format("SyncDevices: failed to list subscriptions: {}", subs.error().message()));
    }
    for (const auto& sub : *subs) paid_package[sub.id.Hex()] = sub.package.Hex();
  }

  std::vector<std::pair<brivkit_models::DBPackage, std::vector<std::string>>> out;
  for (auto& p : *packages) {
    if (!p.visible) continue;
    const std::string pid = p.id.Hex();
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto* s : active) {
      bool listed = false;
      for (const auto& server : s->servers) listed = listed || server.Hex() == pid;
      if (!listed) continue;
      if (p.IsPaid()) {
        bool covered = false;
        for (const auto& sub : s->subscriptions) {
          auto it = paid_package.find(sub.Hex());
          covered = covered || (it != paid_package.end() && it->second == pid);
        }
        if (!covered) continue;
      }
      for (auto& id : CollectActiveDeviceIDs(*s)) {
        if (seen.insert(id).second) ids.push_back(std::move(id));
      }
    }
    out.emplace_back(std::move(p), std::move(ids));
  }
  return out;
}

PeriodicJobs::PeriodicJobs(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.read_host) deps_.read_host = stats::ReadHost;
  if (!deps_.wall_clock) deps_.wall_clock = [] { return system_clock::now(); };
  if (!deps_.steady_clock) deps_.steady_clock = [] { return std::chrono::steady_clock::now(); };
  last_sample_ = deps_.steady_clock();
}

PeriodicJobs::~PeriodicJobs() { JoinCrmSync(); }

void PeriodicJobs::Start(quenkit::EventLoop& loop) {
  loop.AddInterval([this] { SampleAndPush(); }, kStatsPeriod);
  if (deps_.crm) loop.AddInterval([this] { StartCrmSync(); }, kCrmSyncPeriod);
  if (deps_.panel) {
    auto delay = DelayToNextMidnight(deps_.wall_clock());
    log::Info("Next snapshot at midnight in {}", FormatDuration(delay));
    ArmSnapshot(loop, delay);
  }
  if (deps_.store && deps_.node_factory) {
    loop.AddInterval([this] { SyncAllowedDevicesToNodes(); }, kDeviceSyncPeriod);
  }
}

void PeriodicJobs::ArmSnapshot(quenkit::EventLoop& loop, milliseconds delay) {
  loop.AddTimeout(
      [this, &loop] {
        if (auto r = DumpHistory(); !r) {
          log::Warning("DumpHistory failed error: {}", r.error().message());
        }
        ArmSnapshot(loop, kSnapshotPeriod);
      },
      delay);
}

stats::ServerStatistics PeriodicJobs::UpdateServerStats() {
  std::uint64_t allocated = 0;
  if (deps_.panel) {
    auto counts = deps_.panel->GetTotalAllocatedDevices(std::chrono::steady_clock::now() +
                                                        kAllocatedDevicesTimeout);
    if (counts) {
      allocated = counts->first + counts->second;
    } else {
      log::Error("failed to get allocated devices: {}", counts.error().message());
    }
  }
  auto readings = deps_.read_host();
  std::lock_guard lock(deps_.state->mu);
  double cost = CostPerSecond(amount_active_devices_, deps_.hardware_price_per_month);
  deps_.state->stats = stats::GetStatsFrom(deps_.state->stats, allocated, cost, readings);
  auto now = deps_.steady_clock();
  double elapsed = std::chrono::duration<double>(now - last_sample_).count();
  last_sample_ = now;
  if (elapsed < 0) elapsed = 0;
  deps_.state->balance.balance += cost * elapsed;
  deps_.state->balance.speed = cost;
  return deps_.state->stats;
}

void PeriodicJobs::SampleAndPush() {
  auto sample = UpdateServerStats();
  const auto& runtime = sample.runtime();
  if (deps_.panel) deps_.panel->BroadcastServiceStatistic(runtime);
  if (deps_.stats) deps_.stats->BroadcastStats(runtime);
}

platform::Result<void> PeriodicJobs::DumpHistory() {
  if (!deps_.panel) return platform::Fail("the provider panel is not available");
  auto deadline = std::chrono::steady_clock::now() + kSnapshotTimeout;
  auto sample = UpdateServerStats();
  auto runtime = sample.runtime();
  if (deps_.stats) deps_.stats->ApplyAveragedSamples(runtime);
  auto count = deps_.panel->DumpHistory(deadline, runtime);
  if (!count) return platform::Fail(count.error());
  amount_active_devices_ = *count;
  return {};
}

void PeriodicJobs::SyncAllowedDevicesToNodes() {
  if (!deps_.store || !deps_.node_factory) return;
  auto table = AllowedDevicesByPackage(
      *deps_.store, std::chrono::steady_clock::now() + kDeviceSyncStoreTimeout, deps_.wall_clock());
  if (!table) {
    log::Warning("{}", table.error().message());
    return;
  }
  for (const auto& [package, ids] : *table) {
    auto node = deps_.node_factory(package);
    auto r = node ? node->SyncDevices(ids) : platform::Fail("no media-node client");
    if (!r) {
      log::Warning("SyncDevices: failed to sync to {}: {}",
                   brivkit_http::RedactUrl(package.host.url), r.error().message());
    }
  }
}

bool PeriodicJobs::StartCrmSync() {
  if (!deps_.crm) return false;
  bool expected = false;
  if (!crm_running_.compare_exchange_strong(expected, true)) return false;
  std::lock_guard lock(crm_mu_);
  if (crm_thread_.joinable()) crm_thread_.join();  // the previous one has finished
  crm_thread_ = std::thread([this] {
    deps_.crm->SyncExpDates();
    crm_running_.store(false);
  });
  return true;
}

void PeriodicJobs::JoinCrmSync() {
  std::lock_guard lock(crm_mu_);
  if (crm_thread_.joinable()) crm_thread_.join();
}

}  // namespace app
