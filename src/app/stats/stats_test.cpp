/*
 * Checks how a statistics record is built from the previous record, a credit usage, a cost and a
 * set of host readings. Byte rates come from the difference of two counter samples over whole
 * seconds, so the rate tests pair an earlier record with later readings. The other tests take a
 * default record through one update and look at what is replaced, what is carried over and which
 * JSON keys come out. No host is read, the readings being fixed numbers.
 */
#include "src/app/stats/stats.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace stats {
namespace {

namespace hm = platform::hostmetrics;

// The memory and disk numbers differ within each struct, so a field filled from the wrong member
// fails its comparison. Just the time and the network counters vary between tests.
Readings Sample(quenkit::UtcTimeMsec now, std::uint64_t in, std::uint64_t out) {
  Readings r;
  r.now = now;
  r.network = hm::NetworkTotals{in, out};
  r.memory = hm::Memory{8000, 3000, 5000, 1000};
  r.disk = hm::Disk{100, 40, 60};
  r.load = hm::LoadAverage{0.5, 1.25, 2};
  r.cpu_percent = 12.5;
  r.uptime = 3600;
  return r;
}

// A previous record with what a rate needs, the sample time and both totals; the rest keeps its
// defaults.
ServerStatistics At(quenkit::UtcTimeMsec t, std::uint64_t in, std::uint64_t out) {
  ServerStatistics s;
  s.runtime().machine.utc_timestamp = t;
  s.runtime().machine.total_bytes_in = in;
  s.runtime().machine.total_bytes_out = out;
  return s;
}

TEST(NetworkRates, ElapsedSecondsAndCounterEdges) {
  struct Case {
    const char* name;
    ServerStatistics previous;
    Readings now;
    std::uint64_t rate_in, rate_out;
  };
  // First case: 10,900 ms make 10 whole seconds, so in is (11000 - 1000) / 10 = 1000 and out is
  // 100 / 10 = 10. In the second, 400 ms would mean dividing by zero seconds. In the third each
  // direction is judged alone: in fell and gives 0, out still gives 1000 / 10 = 100.
  const Case cases[] = {
      {"10.9 s count as 10 s", At(1'000'000, 1000, 2000), Sample(1'010'900, 11000, 2100), 1000, 10},
      {"same second counts as 1 s", At(1'000'000, 1000, 2000), Sample(1'000'400, 1500, 2600), 500,
       600},
      {"counter went down: 0", At(1'000'000, 5000, 5000), Sample(1'010'000, 100, 6000), 0, 100},
      {"previous sample of zeros: 0", At(0, 0, 0), Sample(1'010'000, 1 << 30, 1 << 30), 0, 0},
  };
  for (const auto& c : cases) {
    auto s = GetStatsFrom(c.previous, 0, 0, c.now);
    EXPECT_EQ(s.runtime().machine.bandwidth_bytes_in, c.rate_in) << c.name;
    EXPECT_EQ(s.runtime().machine.bandwidth_bytes_out, c.rate_out) << c.name;
    // The total is the raw reading even where the rate is 0, so the next sample has a fresh base.
    EXPECT_EQ(s.runtime().machine.total_bytes_in, c.now.network->bytes_received) << c.name;
  }
}

TEST(NetworkRates, UnreadableCountersGiveZerosAndTheNextRateIsZero) {
  Readings none = Sample(1'010'000, 0, 0);
  // Absent counters are a different input from counters that read 0.
  none.network.reset();
  auto blind = GetStatsFrom(At(1'000'000, 100, 100), 0, 0, none);
  EXPECT_EQ(blind.runtime().machine.total_bytes_in, 0u);
  EXPECT_EQ(blind.runtime().machine.bandwidth_bytes_in, 0u);
  // A plain difference from the stored zeros would report 5000 / 10 = 500 bytes per second, the
  // whole total taken for ten seconds of traffic.
  auto next = GetStatsFrom(blind, 0, 0, Sample(1'020'000, 5000, 5000));
  EXPECT_EQ(next.runtime().machine.bandwidth_bytes_in, 0u);
  EXPECT_EQ(next.runtime().machine.total_bytes_in, 5000u);
}

TEST(GetStats, AssemblesTheRecord) {
  quenkit::ProjectInfo project{{"lomvirad"}, "1.28.0.68 Revision: 5138629e"};
  auto def = MakeDefStats(project);
  EXPECT_EQ(def.runtime().machine.load_average, "0 0 0");
  EXPECT_EQ(def.credits, 1000000u);
  EXPECT_EQ(def.credits_remaining, 0u);

  // The readings hold neither of these fields, so finding them in the result shows that the update
  // starts from the previous record.
  def.runtime().http = {3, 7, 11};
  def.full.vsystem = "kvm";
  auto s = GetStatsFrom(def, 250, 0.5, Sample(5000, 1, 1));
  // The usage is taken off credits, not off the previous credits_remaining, which is 0 here.
  EXPECT_EQ(s.credits_remaining, 1000000u - 250);
  EXPECT_EQ(s.runtime().machine.load_average, "0.50 1.25 2.00");
  EXPECT_EQ(s.runtime().machine.memory_free_bytes, 3000u);  // available, not free
  EXPECT_EQ(s.runtime().machine.hdd_free_bytes, 60u);
  EXPECT_EQ(s.runtime().machine.cost, 0.5);
  EXPECT_EQ(s.runtime().machine.gpu, 0);
  EXPECT_EQ(s.runtime().machine.uptime, 3600);
  EXPECT_EQ(s.runtime().http.requests_count, 11u);  // carried over
  EXPECT_EQ(s.full.vsystem, "kvm");
  EXPECT_EQ(s.full.project.version, project.version);

  // A usage above the credits stops at 0; a bare unsigned subtraction would wrap to a huge number.
  EXPECT_EQ(GetStatsFrom(def, 2'000'000, 0, Sample(5000, 1, 1)).credits_remaining, 0u);
}

TEST(GetStats, JsonKeysStandAtTheTopLevel) {
  auto s = GetStatsFrom(MakeDefStats({{"lomvirad"}, "v"}), 1, 0, Sample(5000, 1, 1));
  auto json = platform::record::ToJson(s);
  ASSERT_TRUE(json);
  // The keys are searched as text, so their order isn't checked. 999999 is 1000000 less the usage
  // of 1.
  for (auto key : {"\"runtime\":{", "\"project\":{\"project\":\"lomvirad\"", "\"os\":{",
                   "\"vsystem\":", "\"vrole\":", "\"credits\":1000000",
                   "\"credits_remaining\":999999", "\"http\":{\"online_clients\":0"}) {
    EXPECT_NE(json->find(key), std::string::npos) << key << " in " << *json;
  }
}

}  // namespace
}  // namespace stats
