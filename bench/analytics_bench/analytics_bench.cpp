// View counters: an increment of a known stream and the first view of a new one in a package
// that already holds N streams (the cost the index keeps constant), and a trend read.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "src/app/analytics/mem_viewer.h"

namespace {

platform::ObjectId Pid() {
  platform::ObjectId::Bytes b{};
  b[11] = 1;
  return platform::ObjectId(b);
}

// Stream ids of 22 characters.
std::vector<std::string> Ids(std::size_t n, const char* prefix) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(1'000'000'000 + i));
  return ids;
}

void BM_IncKnown(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  analytics::MemViewer viewer;
  const auto ids = Ids(n, "5f1e4a2b9c8d");
  for (const auto& id : ids) viewer.IncVodView(Pid(), id);
  std::size_t i = 0;
  for (auto _ : state) {
    viewer.IncVodView(Pid(), ids[i]);
    i = (i + 7919) % n;
  }
}
BENCHMARK(BM_IncKnown)->Arg(100)->Arg(10'000)->Arg(99'000);

// The first views of 1,000 new streams after N known ones (building and freeing the viewer
// are not timed).
void BM_IncNew(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto known = Ids(n, "5f1e4a2b9c8d");
  const auto fresh = Ids(1000, "6a2b3c4d5e6f");
  std::unique_ptr<analytics::MemViewer> viewer;
  for (auto _ : state) {
    state.PauseTiming();
    viewer = std::make_unique<analytics::MemViewer>();
    for (const auto& id : known) viewer->IncVodView(Pid(), id);
    state.ResumeTiming();
    for (const auto& id : fresh) viewer->IncVodView(Pid(), id);
    state.PauseTiming();
    viewer.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_IncNew)->Arg(100)->Arg(10'000)->Arg(99'000)->Unit(benchmark::kMicrosecond);

void BM_Trends(benchmark::State& state) {
  analytics::MemViewer viewer;
  for (const auto& id : Ids(static_cast<std::size_t>(state.range(0)), "5f1e4a2b9c8d"))
    viewer.IncLiveView(Pid(), id);
  for (auto _ : state) benchmark::DoNotOptimize(viewer.GetLiveTrends(Pid()));
}
BENCHMARK(BM_Trends)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
