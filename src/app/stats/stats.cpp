/*
 * Builds each statistics record from fresh host readings and the record before it. MakeDefStats
 * gives the first record; GetStats then reads the host and hands the readings to GetStatsFrom,
 * which does the arithmetic and can also be called with readings made by hand. The timestamp and
 * byte totals stored in one record are the base for the next one's rates, so the caller must pass
 * the latest record each time. Host and operating-system details sit in two process-wide caches,
 * each filled once.
 */
#include "src/app/stats/stats.h"

#include <mutex>

#include <fmt/format.h>

namespace stats {

namespace hm = platform::hostmetrics;

// The readings are independent: one that fails leaves its field at the default and the others are
// still taken.
Readings ReadHost() {
  Readings r;
  if (auto m = hm::ReadMemory()) r.memory = *m;
  if (auto d = hm::ReadDisk("/")) r.disk = *d;
  if (auto n = hm::ReadNetworkTotals()) r.network = *n;
  if (auto c = hm::CpuPercent()) r.cpu_percent = *c;
  if (auto l = hm::ReadLoadAverage()) r.load = *l;
  if (auto u = hm::ReadUptime()) r.uptime = *u;
  r.now = quenkit::NewUTCTimestamp();
  return r;
}

HostInformation GetHostInformation() {
  static std::once_flag once;
  static HostInformation info;
  // Concurrent first callers wait here until the read is done. Nothing writes info afterwards, so
  // it is copied out without a lock.
  std::call_once(once, [] {
    auto host = hm::ReadHostInfo();
    if (!host) return;  // cached as empty
    info.hostname = host->hostname;
    info.os = host->os;
    info.kernel_version = host->kernel_version;
    info.kernel_arch = host->kernel_arch;
    auto virt = hm::DetectVirtualization("/");
    info.vsystem = virt.system;
    info.vrole = virt.role;
  });
  return info;
}

quenkit::OperationSystem GetOperationSystem() {
  static std::once_flag once;
  static quenkit::OperationSystem os;
  std::call_once(once, [] {
    // This runs inside another call_once, which works because the two functions have separate
    // flags.
    auto host = GetHostInformation();
    os.name = quenkit::NewPlatformTypeFromString(host.os);
    os.version = host.kernel_version;
    os.arch = host.kernel_arch;
    if (auto m = hm::ReadMemory()) {
      os.ram_total = m->total;
      // Fixed at first use; the current figure is memory_free_bytes in the machine record.
      os.ram_free = m->available;
    }
  });
  return os;
}

NetworkStats GetNetworkStats(const quenkit::Machine& previous,
                             const std::optional<hm::NetworkTotals>& totals,
                             quenkit::UtcTimeMsec now) {
  NetworkStats s;
  if (!totals) return s;
  s.total_in = totals->bytes_received;
  s.total_out = totals->bytes_sent;
  // Milliseconds to whole seconds, rounded down: 2500 ms counts as 2.
  std::int64_t elapsed = (now - previous.utc_timestamp) / 1000;
  // Covers two samples within one second and a clock set back; it avoids a division by zero and a
  // negative value turning huge in the unsigned cast.
  if (elapsed <= 0) elapsed = 1;
  auto rate = [&](std::uint64_t now_total, std::uint64_t before) -> std::uint64_t {
    // A previous record without totals (the starting one, or an unreadable sample) has no base
    // to compare with; a counter that went down has been reset.
    if (before == 0 || now_total < before) return 0;
    // From 5000 to 9000 bytes in 2 seconds gives 2000 per second.
    return (now_total - before) / static_cast<std::uint64_t>(elapsed);
  };
  s.rate_in = rate(s.total_in, previous.total_bytes_in);
  s.rate_out = rate(s.total_out, previous.total_bytes_out);
  return s;
}

std::string GetLoadAverage(const std::optional<hm::LoadAverage>& load) {
  if (!load) return "0 0 0";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load->load1, load->load5, load->load15);
}

ServerStatistics MakeDefStats(const quenkit::ProjectInfo& project) {
  ServerStatistics s;
  s.full.runtime.machine.load_average = "0 0 0";
  s.full.project = project;
  s.full.os = GetOperationSystem();
  auto host = GetHostInformation();
  s.full.vsystem = host.vsystem;
  s.full.vrole = host.vrole;
  s.credits = kCredits;
  // Stays 0 until the first GetStatsFrom, which knows the allocated count.
  s.credits_remaining = 0;
  return s;
}

ServerStatistics GetStats(const ServerStatistics& previous, std::uint64_t allocated,
                          quenkit::CostType cost) {
  return GetStatsFrom(previous, allocated, cost, ReadHost());
}

ServerStatistics GetStatsFrom(const ServerStatistics& previous, std::uint64_t allocated,
                              quenkit::CostType cost, const Readings& r) {
  ServerStatistics s;
  auto& m = s.full.runtime.machine;
  if (r.memory) {
    m.memory_total_bytes = r.memory->total;
    m.memory_free_bytes = r.memory->available;
  }
  if (r.disk) {
    m.hdd_total_bytes = r.disk->total;
    m.hdd_free_bytes = r.disk->free;
  }
  auto net = GetNetworkStats(previous.runtime().machine, r.network, r.now);
  m.total_bytes_in = net.total_in;
  m.total_bytes_out = net.total_out;
  m.bandwidth_bytes_in = net.rate_in;
  m.bandwidth_bytes_out = net.rate_out;
  m.cpu = r.cpu_percent;
  m.gpu = 0;
  m.load_average = GetLoadAverage(r.load);
  m.utc_timestamp = r.now;
  m.uptime = r.uptime;
  m.cost = cost;
  // The readings hold no connection counters, so these are carried over, as are the project and
  // host details below.
  s.full.runtime.http = previous.runtime().http;
  s.full.project = previous.full.project;
  s.full.os = previous.full.os;
  s.full.vsystem = previous.full.vsystem;
  s.full.vrole = previous.full.vrole;
  s.credits = kCredits;
  // Compared before subtracting because the values are unsigned: 250 allocated leaves 999750,
  // while 1000001 gives 0 instead of wrapping.
  s.credits_remaining = allocated >= kCredits ? 0 : kCredits - allocated;
  return s;
}

}  // namespace stats
