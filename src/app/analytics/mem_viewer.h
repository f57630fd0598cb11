// The view counters: three maps (live channels, films, episodes) from package id to that
// package's counters, in the order of each stream's first view, under one reader/writer lock.
// An index per package makes a look-up or an increment constant time; trends copy the list
// under the read lock and sort the copy outside.
//
// Stream ids come from players, so each kind holds at most a bounded number of distinct
// (package, stream) items: once full, views of new items are not counted (known items still
// are) and a warning is logged at most once a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/app/analytics/viewer.h"

namespace analytics {

inline constexpr std::size_t kMaxViewItems = 100'000;

class MemViewer final : public Viewer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `max_items`: distinct items per kind; `clock` paces the warning (the steady clock when
  // empty).
  explicit MemViewer(std::size_t max_items = kMaxViewItems, Clock clock = {});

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
  struct Package {
    // First-seen order; a deque keeps every element (and its id's bytes) in place, so the index
    // can point into it.
    std::deque<View> views;
    std::unordered_map<std::string_view, std::size_t> index;
  };
  struct Kind {
    explicit Kind(const char* n) : name(n) {}
    const char* name;
    std::unordered_map<platform::ObjectId, Package> packages;
    std::size_t items = 0;
    std::optional<std::chrono::steady_clock::time_point> warned;
  };

  std::int64_t Count(const Kind& kind, const platform::ObjectId& pid, const StreamId& sid) const;
  std::vector<View> Trends(const Kind& kind, const platform::ObjectId& pid) const;
  void Inc(Kind& kind, const platform::ObjectId& pid, const StreamId& sid);

  const std::size_t max_items_;
  const Clock clock_;
  mutable std::shared_mutex mutex_;
  Kind lives_{"live"};
  Kind vods_{"vod"};
  Kind episodes_{"episode"};
};

}  // namespace analytics
