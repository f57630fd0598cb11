/*
 * Checks the measurements in three ways: parsers on short fixture strings, CPU arithmetic on
 * hand-built readings, and the system calls on the machine the tests run on. For those real
 * readings mostly ranges and relations are asserted, as the values change from run to run.
 * Virtualisation detection works on small directory trees built under a temporary root, so its
 * outcome does not depend on the machine. Bad parser inputs are matched against the exact error
 * text, so new wording there needs a change here.
 */
#include "lib/platform/hostmetrics/hostmetrics.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform::hostmetrics {
namespace {

// The first line has ten numbers; the last two, 7 and 0, are guest time and must not reach
// Total(). The cpu0 and intr lines must be passed over.
constexpr std::string_view kProcStat =
    "cpu  35975 10 9187 1474084 454 0 334 80 7 0\n"
    "cpu0 978 0 652 99517 18 0 97 11 0 0\n"
    "intr 123 4 5\n";

TEST(Cpu, ParsesTheAggregateLine) {
  auto t = ParseProcStat(kProcStat);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->user, 35975u);
  EXPECT_EQ(t->nice, 10u);
  EXPECT_EQ(t->idle, 1474084u);
  EXPECT_EQ(t->steal, 80u);
  EXPECT_EQ(t->Total(), 35975u + 10 + 9187 + 1474084 + 454 + 0 + 334 + 80);  // guest left out
  EXPECT_EQ(t->Idle(), 1474084u + 454);

  // Seven numbers are the fewest accepted; here they end with softirq at 7.
  auto old_kernel = ParseProcStat("cpu 1 2 3 4 5 6 7\n");
  ASSERT_TRUE(old_kernel.has_value());
  EXPECT_EQ(old_kernel->steal, 0u);

  // In turn: no text, only a per-core line, too few columns, and a column that is not a number.
  for (std::string_view bad :
       {"", "cpu0 1 2 3 4 5 6 7 8\n", "cpu 1 2 3\n", "cpu 1 2 x 4 5 6 7 8\n"}) {
    auto r = ParseProcStat(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "unexpected /proc/stat format: no valid cpu line");
  }
}

TEST(Cpu, PercentIsTheBusyShareBetweenReadings) {
  // Sums to 1000 ticks, of which 850 count as idle; b comes to 1100 and 910.
  CpuTimes a{.user = 100, .system = 50, .idle = 800, .iowait = 50};
  CpuTimes b = a;
  b.user += 30;
  b.system += 10;
  b.idle += 50;
  b.iowait += 10;  // 100 ticks in all, 40 busy
  // When iowait falls, the total grows from 150 to 160 while idle drops from 150 to 140, so the
  // raw result is (10 + 10) / 10, or 200 percent, and the clamp makes it 100. In the last case 3
  // of 4 ticks are idle, which leaves 25.
  struct Case {
    CpuTimes before, after;
    double want;
  } cases[] = {
      {a, b, 40.0},
      {a, a, 0.0},  // no time passed
      {b, a, 0.0},  // counters went backwards (a reset)
      {CpuTimes{.idle = 100, .iowait = 50}, CpuTimes{.user = 20, .idle = 100, .iowait = 40},
       100.0},  // iowait fell
      {CpuTimes{}, CpuTimes{.user = 1, .idle = 3}, 25.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(CpuPercentBetween(c.before, c.after), c.want);
}

TEST(Cpu, MeterComparesAgainstThePreviousReading) {
  // The calls build on each other: 10 busy of 40 ticks, then 10 busy of 20 more, then no new ticks
  // at all.
  CpuMeter meter;
  EXPECT_DOUBLE_EQ(meter.Next(CpuTimes{.user = 10, .idle = 30}), 25.0);  // since boot
  EXPECT_DOUBLE_EQ(meter.Next(CpuTimes{.user = 20, .idle = 40}), 50.0);
  EXPECT_DOUBLE_EQ(meter.Next(CpuTimes{.user = 20, .idle = 40}), 0.0);
}

TEST(LoadAvg, Parses) {
  auto l = ParseLoadAvg("1.86 0.87 0.37 4/258 15179\n");
  ASSERT_TRUE(l.has_value());
  EXPECT_DOUBLE_EQ(l->load1, 1.86);
  EXPECT_DOUBLE_EQ(l->load5, 0.87);
  EXPECT_DOUBLE_EQ(l->load15, 0.37);
  for (std::string_view bad : {"", "1.0 2.0", "a b c 1/2 3"})
    EXPECT_EQ(ParseLoadAvg(bad).error().message(), "unexpected /proc/loadavg format") << bad;
}

TEST(MemInfo, ParsesBytesAndFallsBackWithoutMemAvailable) {
  // HugePages_Total has no unit and is not a wanted key, so it must be skipped without spoiling
  // the result.
  auto m = ParseMemInfo(
      "MemTotal:       24680644 kB\n"
      "MemFree:        22664904 kB\n"
      "MemAvailable:   23128212 kB\n"
      "Buffers:            6800 kB\n"
      "Cached:           633948 kB\n"
      "HugePages_Total:       0\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->total, 24680644ull * 1024);
  EXPECT_EQ(m->free, 22664904ull * 1024);
  EXPECT_EQ(m->available, 23128212ull * 1024);
  EXPECT_EQ(m->used, (24680644ull - 23128212ull) * 1024);

  // Without MemAvailable the estimate is 100 + 50 + 250 = 400 kB, and 1000 - 400 leaves 600 used.
  auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->available, 400u * 1024);
  EXPECT_EQ(old->used, 600u * 1024);

  for (std::string_view bad : {"", "MemTotal: 1000 kB\n", "MemTotal: x kB\nMemFree: 1 kB\n"})
    EXPECT_EQ(ParseMemInfo(bad).error().message(), "unexpected /proc/meminfo format") << bad;
}

TEST(NetDev, SumsEveryInterfaceButLo) {
  constexpr std::string_view kNetDev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 176560857   36395    0    0    0     0          0         0 176560857   36395    "
      "0    0    0     0       0          0\n"
      "  eth0: 42838264     873    0    0    0     0          0         0    48354     569    0 "
      "   0    0     0       0          0\n"
      "  lo0:1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n"  // loopback under another name counts
      "  wlan0: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0\n";
  auto n = ParseNetDev(kNetDev);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // The large lo counters would show at once if they leaked into the sums. The lo0 line also has
  // its first number right against the colon.
  EXPECT_EQ(n->bytes_received, 42838264u + 1000 + 10);
  EXPECT_EQ(n->bytes_sent, 48354u + 2000 + 20);

  // No interface at all is a valid result with zero totals, not an error.
  auto headers_only = ParseNetDev("Inter-|   Receive\n face |bytes\n");
  ASSERT_TRUE(headers_only.has_value());
  EXPECT_EQ(headers_only->bytes_received, 0u);

  // Three numbers are fewer than the nine needed. The message quotes the line without its leading
  // blanks and newline.
  EXPECT_EQ(ParseNetDev("  eth0: 1 2 3\n").error().message(),
            "unexpected /proc/net/dev line: eth0: 1 2 3");
}

TEST(Uptime, TruncatesToWholeSeconds) {
  EXPECT_EQ(*ParseUptime("1014.67 14740.93\n"), 1014);
  EXPECT_EQ(*ParseUptime("0.99 1.00"), 0);
  // "-3" parses as a number and is refused only by the range check.
  for (std::string_view bad : {"", "x 1", "-3 1"})
    EXPECT_EQ(ParseUptime(bad).error().message(), "unexpected /proc/uptime format") << bad;
}

TEST(OsRelease, ReadsIdAndVersion) {
  auto r = ParseOsRelease(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "# comment\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\n"
      "ID=debian\n");
  EXPECT_EQ(r.id, "debian");
  EXPECT_EQ(r.version_id, "12");
  // Single quotes are stripped like double ones.
  EXPECT_EQ(ParseOsRelease("ID='ubuntu'\nVERSION_ID=22.04").id, "ubuntu");
  EXPECT_EQ(ParseOsRelease("").id, "");
}

// The real host: every reading works and the figures hang together.
TEST(RealHost, ReadingsSucceed) {
  auto first = CpuPercent();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_GE(*first, 0.0);
  EXPECT_LE(*first, 100.0);
  // Hardly any time passes between the two calls, perhaps not one tick, so only the range can be
  // checked. Both calls share the process-wide meter.
  auto second = CpuPercent();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*second, 0.0);
  EXPECT_LE(*second, 100.0);

  auto load = ReadLoadAverage();
  ASSERT_TRUE(load.has_value()) << load.error().message();
  EXPECT_GE(load->load1, 0.0);

  auto mem = ReadMemory();
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_GT(mem->total, 0u);
  // This and the sum below hold by construction, because ParseMemInfo caps available at total
  // before it subtracts.
  EXPECT_LE(mem->available, mem->total);
  EXPECT_EQ(mem->used + mem->available, mem->total);

  auto disk = ReadDisk();
  ASSERT_TRUE(disk.has_value()) << disk.error().message();
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->used, disk->total);
  EXPECT_LE(disk->free, disk->total);
  EXPECT_FALSE(ReadDisk("/nonexistent-path-for-test").has_value());

  EXPECT_TRUE(ReadNetworkTotals().has_value());
  auto up = ReadUptime();
  ASSERT_TRUE(up.has_value());
  EXPECT_GE(*up, 0);

  auto host = ReadHostInfo();
  ASSERT_TRUE(host.has_value());
  // The kernel reports "Linux" and ReadHostInfo lowers it, so this expectation ties the test to
  // that platform.
  EXPECT_EQ(host->os, "linux");
  EXPECT_FALSE(host->hostname.empty());
  EXPECT_FALSE(host->kernel_version.empty());
  EXPECT_FALSE(host->kernel_arch.empty());
}

// A fixture host tree: each case writes a few files under a fresh root.
class VirtualizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs from deleting each other's trees; remove_all
    // then clears what an earlier run may have left.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("virt-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Put(const std::string& rel, const std::string& text) {
    auto p = root_ / rel;
    // An ofstream does not create missing directories. The stream below is a temporary, so the
    // file is closed and its text written out before Put returns.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root_;
};

TEST_F(VirtualizationTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string system, role;
  };
  const std::string kvm_cpu = "processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n";
  const std::string bare_cpu = "processor\t: 0\nflags\t\t: fpu vme lahf_lm\n";
  // The first docker case also plants QEMU firmware to prove that the container rule comes first.
  // Others show what must not match: a plain cgroup, physical hardware with a vendor name that
  // virtual machines share, and kvm_intel alone each give empty strings.
  const Case cases[] = {
      {"nothing readable", {}, "", ""},
      {"bare metal", {{"proc/cpuinfo", bare_cpu}, {"proc/modules", "ext4 1 0\n"}}, "", ""},
      {"docker marker wins over the VM below",
       {{".dockerenv", ""}, {"sys/class/dmi/id/sys_vendor", "QEMU\n"}},
       "docker",
       "guest"},
      {"podman marker", {{"run/.containerenv", ""}}, "podman", "guest"},
      {"docker cgroup",
       {{"proc/1/cgroup", "0::/system.slice/docker-ab12.scope\n"}},
       "docker",
       "guest"},
      {"kubernetes cgroup",
       {{"proc/1/cgroup", "0::/kubepods/besteffort/pod1\n"}},
       "docker",
       "guest"},
      {"lxc cgroup", {{"proc/1/cgroup", "0::/lxc/c1\n"}}, "lxc", "guest"},
      {"plain host cgroup", {{"proc/1/cgroup", "0::/init.scope\n"}}, "", ""},
      {"xen dom0", {{"proc/xen/capabilities", "control_d\n"}}, "xen", "host"},
      {"xen domU", {{"proc/xen/capabilities", ""}}, "xen", "guest"},
      {"qemu firmware", {{"sys/class/dmi/id/sys_vendor", "QEMU\n"}}, "kvm", "guest"},
      {"vmware firmware", {{"sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}}, "vmware", "guest"},
      {"virtualbox firmware", {{"sys/class/dmi/id/sys_vendor", "innotek GmbH\n"}}, "vbox", "guest"},
      {"hyper-v firmware",
       {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
        {"sys/class/dmi/id/product_name", "Virtual Machine\n"}},
       "hyperv",
       "guest"},
      {"microsoft hardware is no VM",
       {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"},
        {"sys/class/dmi/id/product_name", "Surface Laptop\n"}},
       "",
       ""},
      {"cloud firmware",
       {{"sys/class/dmi/id/product_name", "Google Compute Engine\n"}},
       "kvm",
       "guest"},
      {"hypervisor flag only", {{"proc/cpuinfo", kvm_cpu}}, "", "guest"},
      {"kvm module loaded",
       {{"proc/cpuinfo", bare_cpu}, {"proc/modules", "kvm 1 0\n"}},
       "kvm",
       "host"},
      {"kvm_intel alone is not the kvm module", {{"proc/modules", "kvm_intel 1 0\n"}}, "", ""},
      {"virtualbox host", {{"proc/modules", "vboxdrv 1 0\n"}}, "vbox", "host"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty tree: a .dockerenv left behind would make the later cases report
    // docker.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const auto& [rel, text] : c.files) Put(rel, text);
    auto v = DetectVirtualization(root_);
    EXPECT_EQ(v.system, c.system) << c.name;
    EXPECT_EQ(v.role, c.role) << c.name;
  }
}

}  // namespace
}  // namespace platform::hostmetrics
