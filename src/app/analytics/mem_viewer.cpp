#include "src/app/analytics/mem_viewer.h"

#include <algorithm>
#include <mutex>

namespace analytics {

std::int64_t MemViewer::Count(const Views& views, const platform::ObjectId& pid,
                              const StreamId& sid) const {
  std::shared_lock lock(mutex_);
  auto it = views.find(pid);
  if (it == views.end()) return 0;
  for (const View& v : it->second) {
    if (v.Sid == sid) return v.Count;
  }
  return 0;
}

std::vector<View> MemViewer::Trends(const Views& views, const platform::ObjectId& pid) const {
  std::vector<View> copy;
  {
    std::shared_lock lock(mutex_);
    auto it = views.find(pid);
    if (it == views.end()) return copy;
    copy = it->second;
  }
  // Equal counts come out in no fixed order; callers must not rely on it.
  std::sort(copy.begin(), copy.end(),
            [](const View& a, const View& b) { return a.Count > b.Count; });
  return copy;
}

void MemViewer::Inc(Views& views, const platform::ObjectId& pid, const StreamId& sid) {
  std::unique_lock lock(mutex_);
  std::vector<View>& list = views[pid];
  for (View& v : list) {
    if (v.Sid == sid) {
      ++v.Count;
      return;
    }
  }
  list.push_back(View{sid, 1});
}

void MemViewer::Clear() {
  std::unique_lock lock(mutex_);
  lives_ = Views();
  vods_ = Views();
  episodes_ = Views();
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
