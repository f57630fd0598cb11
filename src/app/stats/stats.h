// The server's own machine statistics: CPU, load, memory, disk, network totals and rates,
// uptime, operating system and virtualisation, packed with the connection counters, the
// running cost and the device credits into one ServerStatistics record.
//
// A sample never waits: the CPU figure compares against the previous reading, and the host
// information and operating-system record are read once per process (cached, a failed read
// as an empty record). Rates are computed against the previous record; a counter that went
// down since then (an interface removed, a counter reset), or a previous record without
// totals, gives a rate of 0 rather than an unsigned wrap-around.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/brivkit_http/public/public.h"
#include "lib/platform/hostmetrics/hostmetrics.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/machine.h"
#include "lib/quenkit/types.h"

namespace stats {

namespace rec = platform::record;

inline constexpr std::uint64_t kCredits = 1000000;

// All keys at the top level: the node API's full machine record, then the two credit counters.
struct ServerStatistics {
  brivkit_http::public_::FullServerStats full;
  std::uint64_t credits = kCredits;
  std::uint64_t credits_remaining = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Embed(&ServerStatistics::full), rec::Field(&ServerStatistics::credits, "credits"),
      rec::Field(&ServerStatistics::credits_remaining, "credits_remaining"));

  quenkit::HttpMachine& runtime() { return full.runtime; }
  const quenkit::HttpMachine& runtime() const { return full.runtime; }
  quenkit::FullMachineStat ToFullMachineStat() const { return full.ToFullMachineStat(); }
};

// One sample's raw readings; a missing reading gives the record's zero values.
struct Readings {
  std::optional<platform::hostmetrics::Memory> memory;
  std::optional<platform::hostmetrics::Disk> disk;
  std::optional<platform::hostmetrics::NetworkTotals> network;
  double cpu_percent = 0;
  std::optional<platform::hostmetrics::LoadAverage> load;
  quenkit::DurationSec uptime = 0;
  quenkit::UtcTimeMsec now = 0;
};

// The real host, now.
Readings ReadHost();

// The cached host information (host name, OS, kernel, virtualisation); read on first use.
struct HostInformation {
  std::string hostname;
  std::string os;
  std::string kernel_version;
  std::string kernel_arch;
  std::string vsystem;
  std::string vrole;
};
HostInformation GetHostInformation();
// The cached `os` record: platform name, kernel version and architecture, memory at first use.
quenkit::OperationSystem GetOperationSystem();

// Totals and per-second rates against the previous machine record. Elapsed time is whole
// seconds, at least 1. No totals: all four 0.
struct NetworkStats {
  std::uint64_t total_in = 0, total_out = 0, rate_in = 0, rate_out = 0;
};
NetworkStats GetNetworkStats(const quenkit::Machine& previous,
                             const std::optional<platform::hostmetrics::NetworkTotals>& totals,
                             quenkit::UtcTimeMsec now);
// "%.2f %.2f %.2f", or "0 0 0" without a reading.
std::string GetLoadAverage(const std::optional<platform::hostmetrics::LoadAverage>& load);

// The starting record: every number 0, "0 0 0", the cached os and host information.
ServerStatistics MakeDefStats(const quenkit::ProjectInfo& project);
// The next record from the previous one: the host as read now.
ServerStatistics GetStats(const ServerStatistics& previous, std::uint64_t allocated,
                          quenkit::CostType cost);
// The same from given readings. `credits_remaining` is clamped at 0.
ServerStatistics GetStatsFrom(const ServerStatistics& previous, std::uint64_t allocated,
                              quenkit::CostType cost, const Readings& readings);

}  // namespace stats
