/*
 * Counts views in memory by kind, package and stream. The public getters and increments just pick
 * a kind and hand it to Count, Trends or Inc, which take the lock themselves, so they must not be
 * called with it held. Readers share the lock; Inc and Clear hold it alone.
 */
#include "src/app/analytics/mem_viewer.h"

#include <algorithm>
#include <mutex>

#include "lib/platform/log/log.h"

namespace analytics {

namespace {

constexpr std::chrono::minutes kWarningPeriod{1};

}  // namespace

MemViewer::MemViewer(std::size_t max_items, Clock clock)
    : max_items_(max_items),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::int64_t MemViewer::Count(const Kind& kind, const platform::ObjectId& pid,
                              const StreamId& sid) const {
  std::shared_lock lock(mutex_);
  // find and not operator[], which would insert a package for each unknown id while other readers
  // use the map.
  auto it = kind.packages.find(pid);
  if (it == kind.packages.end()) return 0;
  auto at = it->second.index.find(sid);
  return at == it->second.index.end() ? 0 : it->second.views[at->second].Count;
}

std::vector<View> MemViewer::Trends(const Kind& kind, const platform::ObjectId& pid) const {
  std::vector<View> copy;
  {
    std::shared_lock lock(mutex_);
    auto it = kind.packages.find(pid);
    if (it == kind.packages.end()) return copy;
    copy.assign(it->second.views.begin(), it->second.views.end());
  }
  // Equal counts come out in no fixed order; callers must not rely on it.
  std::sort(copy.begin(), copy.end(),
            [](const View& a, const View& b) { return a.Count > b.Count; });
  return copy;
}

void MemViewer::Inc(Kind& kind, const platform::ObjectId& pid, const StreamId& sid) {
  // Exclusive from the search on: if it were taken only for the insert, two threads could both
  // miss a new stream and add it twice.
  std::unique_lock lock(mutex_);
  auto it = kind.packages.find(pid);
  if (it != kind.packages.end()) {
    if (auto at = it->second.index.find(sid); at != it->second.index.end()) {
      ++it->second.views[at->second].Count;
      return;
    }
  }
  // Known streams have returned by now, so the bound stops new ones only. Leaving before
  // try_emplace also keeps refused packages from filling the map.
  if (kind.items >= max_items_) {
    const auto now = clock_();
    // The time is set only when a warning is logged, so refused views in between do not postpone
    // the next one: after a warning at 0 s, a call at 59 s is silent and one at 60 s logs.
    if (!kind.warned || now - *kind.warned >= kWarningPeriod) {
      kind.warned = now;
      platform::log::Warning("analytics: {} view counters hold {} items, new ones are not counted",
                             kind.name, kind.items);
    }
    return;
  }
  if (it == kind.packages.end()) it = kind.packages.try_emplace(pid).first;
  // The index key must view the id stored in the deque, not the caller's `sid`, which may be gone
  // after the call. So the view is pushed first and its position is then size() - 1: 0 for the
  // first stream, 1 for the second.
  Package& package = it->second;
  package.views.push_back(View{sid, 1});
  package.index.emplace(package.views.back().Sid, package.views.size() - 1);
  // Counts across all packages of the kind, as the bound does.
  ++kind.items;
}

void MemViewer::Clear() {
  std::unique_lock lock(mutex_);
  for (Kind* kind : {&lives_, &vods_, &episodes_}) {
    kind->packages = {};
    kind->items = 0;
    // Without this reset, a kind that fills up again within a minute would do so silently.
    kind->warned.reset();
  }
}

std::vector<View> MemViewer::GetEpisodeTrends(const platform::ObjectId& pid) const {
  return Trends(episodes_, pid);
}
std::int64_t MemViewer::GetEpisodeViewCount(const platform::ObjectId& pid,
                                            const StreamId& sid) const {
  return Count(episodes_, pid, sid);
}
std::vector<View> MemViewer::GetLiveTrends(const platform::ObjectId& pid) const {
  return Trends(lives_, pid);
}
std::int64_t MemViewer::GetLiveViewCount(const platform::ObjectId& pid, const StreamId& sid) const {
  return Count(lives_, pid, sid);
}
std::vector<View> MemViewer::GetVodTrends(const platform::ObjectId& pid) const {
  return Trends(vods_, pid);
}
std::int64_t MemViewer::GetVodViewCount(const platform::ObjectId& pid, const StreamId& sid) const {
  return Count(vods_, pid, sid);
}

void MemViewer::IncEpisodeView(const platform::ObjectId& pid, const StreamId& sid) {
  Inc(episodes_, pid, sid);
}
void MemViewer::IncLiveView(const platform::ObjectId& pid, const StreamId& sid) {
  Inc(lives_, pid, sid);
}
void MemViewer::IncVodView(const platform::ObjectId& pid, const StreamId& sid) {
  Inc(vods_, pid, sid);
}

}  // namespace analytics
