/*
 * Turns the text of a few /proc files, and the results of statvfs and uname, into plain structs. A
 * typical reading goes from ReadText through ReadAndParse into a parser that touches no file, and
 * either step can end it with a failed Result. The parsers share helpers that cut text into lines
 * and fields without copying it. Host detection takes another path, where a file that can't be
 * read is one more answer and not an error. The only state kept between calls is the previous CPU
 * reading.
 */
#include "lib/platform/hostmetrics/hostmetrics.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/base/text.h"

namespace platform::hostmetrics {
namespace {

constexpr std::string_view kSpaces = " \t\r\n";

// The views point into s, so its text must outlive the result. Runs of blanks count as one
// separator: "cpu  35975 10" gives "cpu", "35975" and "10", and a blank string gives no fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpaces, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(kSpaces, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole of s must be one number. from_chars skips no blanks and accepts no plus sign, so
// "12x", " 12", "+5" and "" give nullopt, as does a value too large for T.
template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls f(line) for each line; stops early when f returns false.
template <class F>
void ForEachLine(std::string_view text, F f) {
  // A final newline does not start another, empty line, but empty lines in between are passed on:
  // "a\n\nb\n" calls f with "a", "" and "b".
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

Result<std::string> ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("failed to read {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("failed to read {}: read error", path));
  return ss.str();
}

// T appears only in the return type, so callers have to name it. The text lives only until this
// function returns, so a parser must copy what it keeps and return no view into it.
template <class T, class Parser>
Result<T> ReadAndParse(const char* path, Parser parse) {
  auto text = ReadText(path);
  if (!text) return platform::Fail(std::move(text.error()));
  return parse(*text);
}

}  // namespace

Result<CpuTimes> ParseProcStat(std::string_view text) {
  std::optional<CpuTimes> found;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty() || f[0] != "cpu") return true;
    // Kernels before 2.6.11 stop after softirq; steal is then 0.
    if (f.size() < 8) return false;
    CpuTimes t;
    // Same order as the columns of the line. f[0] is the label, so slots[i] takes f[i + 1]. The
    // loop stops at the shorter of the two: with seven numbers steal keeps its 0, with ten the two
    // guest columns are left over.
    std::uint64_t* slots[] = {&t.user,   &t.nice, &t.system,  &t.idle,
                              &t.iowait, &t.irq,  &t.softirq, &t.steal};
    for (size_t i = 0; i < std::size(slots) && i + 1 < f.size(); ++i) {
      auto v = Number<std::uint64_t>(f[i + 1]);
      if (!v) return false;
      *slots[i] = *v;
    }
    found = t;
    return false;
  });
  if (!found) return Fail("unexpected /proc/stat format: no valid cpu line");
  return *found;
}

Result<CpuTimes> ReadCpuTimes() { return ReadAndParse<CpuTimes>("/proc/stat", ParseProcStat); }

// Busy time is what remains of the total after idle. With totals of 1000 and 1100 and idle at 850
// and 910, 100 ticks passed, 60 of them idle, which gives 40.
double CpuPercentBetween(const CpuTimes& before, const CpuTimes& after) {
  // Converted before subtracting, since the unsigned difference would wrap to a huge value when a
  // counter fell.
  const double total = static_cast<double>(after.Total()) - static_cast<double>(before.Total());
  if (total <= 0) return 0;
  // iowait may go down between readings on Linux, so the busy part can come out negative.
  const double idle = static_cast<double>(after.Idle()) - static_cast<double>(before.Idle());
  return std::clamp((total - idle) / total * 100.0, 0.0, 100.0);
}

// One lock covers both comparing and replacing, so concurrent callers can't measure from the same
// previous reading.
double CpuMeter::Next(const CpuTimes& now) {
  std::lock_guard lock(mu_);
  double p = CpuPercentBetween(previous_, now);
  previous_ = now;
  return p;
}

Result<double> CpuPercent() {
  static CpuMeter meter;
  auto now = ReadCpuTimes();
  // A failed read returns before the meter is touched, so the next good call measures across the
  // gap.
  if (!now) return platform::Fail(std::move(now.error()));
  return meter.Next(*now);
}

Result<LoadAverage> ParseLoadAvg(std::string_view text) {
  auto f = Fields(text);
  if (f.size() >= 3) {
    auto a = Number<double>(f[0]), b = Number<double>(f[1]), c = Number<double>(f[2]);
    if (a && b && c) return LoadAverage{*a, *b, *c};
  }
  return Fail("unexpected /proc/loadavg format");
}

Result<LoadAverage> ReadLoadAverage() {
  return ReadAndParse<LoadAverage>("/proc/loadavg", ParseLoadAvg);
}

Result<Memory> ParseMemInfo(std::string_view text) {
  // The optionals tell a missing line from a value of 0. Only MemTotal and MemFree are required.
  std::optional<std::uint64_t> total, free, available, buffers, cached;
  bool bad = false;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = key == "MemTotal"       ? &total
                                         : key == "MemFree"      ? &free
                                         : key == "MemAvailable" ? &available
                                         : key == "Buffers"      ? &buffers
                                         : key == "Cached"       ? &cached
                                                                 : nullptr;
    // Keys match exactly, so "SwapCached" is not taken for "Cached", and the value of an unwanted
    // key is never parsed.
    if (!slot) return true;
    auto f = Fields(line.substr(colon + 1));
    auto v = f.empty() ? std::nullopt : Number<std::uint64_t>(f[0]);
    if (!v) {
      bad = true;
      return false;
    }
    const std::uint64_t unit = f.size() > 1 && f[1] == "kB" ? 1024 : 1;
    *slot = *v * unit;
    return true;
  });
  if (bad || !total || !free) return Fail("unexpected /proc/meminfo format");
  Memory m;
  m.total = *total;
  m.free = *free;
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the old estimate.
  m.available = available ? *available : *free + buffers.value_or(0) + cached.value_or(0);
  // Without this cap, an available figure above the total would make the unsigned subtraction
  // below wrap.
  m.available = std::min(m.available, m.total);
  m.used = m.total - m.available;
  return m;
}

Result<Memory> ReadMemory() { return ReadAndParse<Memory>("/proc/meminfo", ParseMemInfo); }

Result<Disk> ReadDisk(const std::filesystem::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0)
    return Fail(
        fmt::format("failed to stat file system of '{}': {}", path.string(), std::strerror(errno)));
  const std::uint64_t unit = s.f_frsize ? s.f_frsize : s.f_bsize;
  Disk d;
  d.total = static_cast<std::uint64_t>(s.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for privileged users while f_bfree includes them, so used
  // plus free can be less than total. Of 1000 blocks with 300 free and 250 available, 700 count as
  // used, 250 as free and 50 as neither.
  d.free = static_cast<std::uint64_t>(s.f_bavail) * unit;
  d.used = static_cast<std::uint64_t>(s.f_blocks - std::min(s.f_bfree, s.f_blocks)) * unit;
  return d;
}

Result<NetworkTotals> ParseNetDev(std::string_view text) {
  NetworkTotals totals;
  std::string bad_line;
  ForEachLine(text, [&](std::string_view line) {
    // The two header lines have no colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // Split at the colon and not by blanks, because a counter may follow the name directly, as in
    // "lo0:1000".
    std::string_view name = Trim(line.substr(0, colon), kSpaces);
    auto f = Fields(line.substr(colon + 1));
    std::optional<std::uint64_t> rx, tx;
    // Eight receive columns come first, so the bytes sent are the ninth number, at index 8.
    if (f.size() >= 9) {
      rx = Number<std::uint64_t>(f[0]);
      tx = Number<std::uint64_t>(f[8]);
    }
    // bad_line doubles as the failure flag. It can't end up empty here, since the line holds at
    // least its colon. "lo" is checked like the rest before it is left out of the sums.
    if (name.empty() || !rx || !tx) {
      bad_line = std::string(Trim(line, kSpaces));
      return false;
    }
    if (name != "lo") {
      totals.bytes_received += *rx;
      totals.bytes_sent += *tx;
    }
    return true;
  });
  if (!bad_line.empty()) return Fail("unexpected /proc/net/dev line: " + bad_line);
  return totals;
}

Result<NetworkTotals> ReadNetworkTotals() {
  return ReadAndParse<NetworkTotals>("/proc/net/dev", ParseNetDev);
}

Result<std::int64_t> ParseUptime(std::string_view text) {
  auto f = Fields(text);
  auto v = f.empty() ? std::nullopt : Number<double>(f[0]);
  // The upper bound lies just under the int64 maximum of about 9.22e18, beyond which the cast is
  // undefined. The cast drops the fraction, so 1014.67 becomes 1014.
  if (!v || *v < 0 || *v > 9.2e18) return Fail("unexpected /proc/uptime format");
  return static_cast<std::int64_t>(*v);
}

Result<std::int64_t> ReadUptime() {
  return ReadAndParse<std::int64_t>("/proc/uptime", ParseUptime);
}

OsRelease ParseOsRelease(std::string_view text) {
  OsRelease r;
  ForEachLine(text, [&](std::string_view line) {
    line = Trim(line, kSpaces);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) return true;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // Quotes are removed only as a matching pair; the size check keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (key == "ID") r.id = std::string(value);
    if (key == "VERSION_ID") r.version_id = std::string(value);
    return true;
  });
  return r;
}

Result<HostInfo> ReadHostInfo() {
  struct utsname u {};
  if (::uname(&u) != 0) return Fail(fmt::format("uname failed: {}", std::strerror(errno)));
  HostInfo h;
  h.hostname = u.nodename;
  h.os = Lower(u.sysname);
  h.kernel_version = u.release;
  h.kernel_arch = u.machine;
  auto text = ReadText("/etc/os-release");
  if (!text) text = ReadText("/usr/lib/os-release");
  if (text) {
    OsRelease r = ParseOsRelease(*text);
    h.platform = std::move(r.id);
    h.platform_version = std::move(r.version_id);
  }
  return h;
}

namespace {

// The whole file, or nullopt when it cannot be read. Bounded: these are small kernel files.
std::optional<std::string> ReadSmall(const std::filesystem::path& path) {
  // The limit is 1 MiB. A longer file is cut there without an error, and a read error likewise
  // keeps what was read so far.
  constexpr size_t kMax = 1 << 20;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMax) out.append(buf, n);
  std::fclose(f);
  return out;
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// /proc/cpuinfo "flags" lines hold the flag as a whole word.
bool HasCpuFlag(std::string_view cpuinfo, std::string_view flag) {
  bool found = false;
  ForEachLine(cpuinfo, [&](std::string_view line) {
    if (line.substr(0, 5) != "flags") return true;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    for (auto f : Fields(line.substr(colon + 1))) {
      if (f == flag) found = true;
    }
    return !found;
  });
  return found;
}

// Each line of /proc/modules starts with the module's name. It is compared whole, so "kvm_intel"
// does not count as "kvm".
bool HasModule(std::string_view modules, std::string_view name) {
  bool found = false;
  ForEachLine(modules, [&](std::string_view line) {
    auto f = Fields(line);
    if (!f.empty() && f[0] == name) found = true;
    return !found;
  });
  return found;
}

}  // namespace

// The order matters. A container inside a virtual machine can see the machine's firmware strings
// too, so the container checks come first. The module check comes last because a guest may load
// kvm itself to run nested machines.
Virtualization DetectVirtualization(const std::filesystem::path& root) {
  // rel must not begin with a slash: joining an absolute path would discard root and look at the
  // real host.
  auto at = [&](std::string_view rel) { return root / rel; };

  if (Exists(at(".dockerenv"))) return {"docker", "guest"};
  if (Exists(at("run/.containerenv"))) return {"podman", "guest"};
  if (auto cgroup = ReadSmall(at("proc/1/cgroup"))) {
    if (Contains(*cgroup, "docker") || Contains(*cgroup, "kubepods")) return {"docker", "guest"};
    if (Contains(*cgroup, "libpod")) return {"podman", "guest"};
    if (Contains(*cgroup, "lxc")) return {"lxc", "guest"};
  }

  if (Exists(at("proc/xen"))) {
    auto caps = ReadSmall(at("proc/xen/capabilities"));
    if (caps && Contains(*caps, "control_d")) return {"xen", "host"};
    return {"xen", "guest"};
  }

  std::string dmi;
  for (auto name : {"sys_vendor", "product_name", "bios_vendor"}) {
    if (auto v = ReadSmall(root / "sys/class/dmi/id" / name)) {
      dmi.append(Trim(*v, kSpaces));
      // The newline keeps a word from matching across the end of one value and the start of the
      // next.
      dmi.push_back('\n');
    }
  }
  if (Contains(dmi, "QEMU") || Contains(dmi, "KVM")) return {"kvm", "guest"};
  if (Contains(dmi, "VMware")) return {"vmware", "guest"};
  if (Contains(dmi, "innotek") || Contains(dmi, "VirtualBox")) return {"vbox", "guest"};
  if (Contains(dmi, "Xen")) return {"xen", "guest"};
  if (Contains(dmi, "Microsoft Corporation") && Contains(dmi, "Virtual Machine")) {
    return {"hyperv", "guest"};
  }
  if (Contains(dmi, "Google Compute Engine") || Contains(dmi, "Amazon EC2")) {
    return {"kvm", "guest"};
  }

  if (auto cpuinfo = ReadSmall(at("proc/cpuinfo")); cpuinfo && HasCpuFlag(*cpuinfo, "hypervisor")) {
    return {"", "guest"};
  }

  if (auto modules = ReadSmall(at("proc/modules"))) {
    if (HasModule(*modules, "kvm")) return {"kvm", "host"};
    if (HasModule(*modules, "vboxdrv")) return {"vbox", "host"};
  }
  return {};
}

}  // namespace platform::hostmetrics
