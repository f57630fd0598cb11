// The view counters: three maps (live channels, films, episodes) from package id to that
// package's counters, in the order of each stream's first view, under one reader/writer lock.
// Lookups walk a package's list; trends copy it under the read lock and sort the copy outside.
#pragma once

#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "src/app/analytics/viewer.h"

namespace analytics {

class MemViewer final : public Viewer {
 public:
  MemViewer() = default;

  void Clear() override;

  std::vector<View> GetEpisodeTrends(const platform::ObjectId& pid) const override;
  std::int64_t GetEpisodeViewCount(const platform::ObjectId& pid,
                                   const StreamId& sid) const override;
  std::vector<View> GetLiveTrends(const platform::ObjectId& pid) const override;
  std::int64_t GetLiveViewCount(const platform::ObjectId& pid, const StreamId& sid) const override;
  std::vector<View> GetVodTrends(const platform::ObjectId& pid) const override;
  std::int64_t GetVodViewCount(const platform::ObjectId& pid, const StreamId& sid) const override;

  void IncEpisodeView(const platform::ObjectId& pid, const StreamId& sid) override;
  void IncLiveView(const platform::ObjectId& pid, const StreamId& sid) override;
  void IncVodView(const platform::ObjectId& pid, const StreamId& sid) override;

 private:
  using Views = std::unordered_map<platform::ObjectId, std::vector<View>>;

  std::int64_t Count(const Views& views, const platform::ObjectId& pid, const StreamId& sid) const;
  std::vector<View> Trends(const Views& views, const platform::ObjectId& pid) const;
  void Inc(Views& views, const platform::ObjectId& pid, const StreamId& sid);

  mutable std::shared_mutex mutex_;
  Views lives_;
  Views vods_;
  Views episodes_;
};

}  // namespace analytics
