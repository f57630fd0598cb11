// Measurements of the host the server runs on, from /proc, statvfs and uname.
//
// Each reading is quick and never waits: CPU use is the difference against the previous
// reading rather than a sampled interval. Every Read* function has a Parse* partner that
// takes the file's text, so the parsing is testable on fixture strings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace platform::hostmetrics {

// --- CPU -------------------------------------------------------------------------------------

// The aggregate "cpu" line of /proc/stat, in clock ticks. Guest time is already counted in
// user and nice by the kernel, so it is left out.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0;
  std::uint64_t Total() const {
    return user + nice + system + idle + iowait + irq + softirq + steal;
  }
  std::uint64_t Idle() const { return idle + iowait; }
};

Result<CpuTimes> ParseProcStat(std::string_view text);
Result<CpuTimes> ReadCpuTimes();  // /proc/stat

// Busy share of the time between two readings, in percent over all cores together (0 to 100).
// No elapsed time gives 0; counters that went backwards are clamped into the range.
double CpuPercentBetween(const CpuTimes& before, const CpuTimes& after);

// Remembers the previous reading. The first call measures since boot.
class CpuMeter {
 public:
  double Next(const CpuTimes& now);

 private:
  std::mutex mu_;
  CpuTimes previous_;
};

// Percent since the previous call of this function anywhere in the process (since boot on the
// first call): one process-wide CpuMeter over /proc/stat.
Result<double> CpuPercent();

// --- load, memory, disk, network, uptime -----------------------------------------------------

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
Result<LoadAverage> ParseLoadAvg(std::string_view text);
Result<LoadAverage> ReadLoadAverage();  // /proc/loadavg

// Bytes. `available` counts reclaimable caches as free (MemAvailable); used = total - available.
struct Memory {
  std::uint64_t total = 0, available = 0, used = 0, free = 0;
};
Result<Memory> ParseMemInfo(std::string_view text);
Result<Memory> ReadMemory();  // /proc/meminfo

// Bytes of the file system holding `path`. `free` is what unprivileged users may still use.
struct Disk {
  std::uint64_t total = 0, used = 0, free = 0;
};
Result<Disk> ReadDisk(const std::filesystem::path& path = "/");

// Byte counters summed over every interface except the one named exactly "lo".
struct NetworkTotals {
  std::uint64_t bytes_received = 0, bytes_sent = 0;
};
Result<NetworkTotals> ParseNetDev(std::string_view text);
Result<NetworkTotals> ReadNetworkTotals();  // /proc/net/dev

// Whole seconds since boot.
Result<std::int64_t> ParseUptime(std::string_view text);
Result<std::int64_t> ReadUptime();  // /proc/uptime

// --- host information ------------------------------------------------------------------------

struct HostInfo {
  std::string hostname;
  std::string os;                // kernel name in lower case: "linux"
  std::string platform;          // distribution id from os-release: "debian"; empty if unknown
  std::string platform_version;  // os-release VERSION_ID: "12"
  std::string kernel_version;    // uname release: "6.1.0-18-amd64"
  std::string kernel_arch;       // uname machine: "x86_64"
};

struct OsRelease {
  std::string id, version_id;
};
// KEY=value lines, values optionally quoted; unknown keys and comments are skipped.
OsRelease ParseOsRelease(std::string_view text);

// uname plus /etc/os-release (or /usr/lib/os-release). Fails only when uname fails.
Result<HostInfo> ReadHostInfo();

// --- virtualisation --------------------------------------------------------------------------
//
// What the host shows of the virtualisation it runs in (or hosts), read from files under
// `root` ("/" on a real host; tests point it at a fixture tree). The first rule that matches
// decides:
//   1. container markers (role "guest"): /.dockerenv -> "docker"; /run/.containerenv ->
//      "podman"; otherwise a /proc/1/cgroup line naming "docker", "kubepods" ("docker": the
//      pods' runtime is not told apart), "libpod" ("podman") or "lxc" ("lxc");
//   2. Xen: /proc/xen/capabilities naming "control_d" -> "xen" "host"; /proc/xen present
//      otherwise -> "xen" "guest";
//   3. the firmware's identity, /sys/class/dmi/id/{sys_vendor,product_name,bios_vendor}
//      (role "guest"): "QEMU" or "KVM" -> "kvm"; "VMware" -> "vmware"; "innotek",
//      "VirtualBox" -> "vbox"; "Xen" -> "xen"; "Microsoft Corporation" with a product
//      "Virtual Machine" -> "hyperv"; "Google Compute Engine", "Amazon EC2" -> "kvm";
//   4. the "hypervisor" flag in /proc/cpuinfo: a guest of an unknown system ("" "guest");
//   5. a loaded hypervisor module in /proc/modules (role "host"): "kvm" -> "kvm",
//      "vboxdrv" -> "vbox";
//   6. nothing: both empty (bare metal, or nothing readable).
// Files that cannot be read count as absent; nothing here fails.
struct Virtualization {
  std::string system;  // "docker", "kvm", ... or empty
  std::string role;    // "guest", "host" or empty
};
Virtualization DetectVirtualization(const std::filesystem::path& root = "/");

}  // namespace platform::hostmetrics
