// In-memory view counters of live channels, films and episodes, per package, and the trend
// lists ranked from them. Nothing is stored: every restart or reload starts from zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/brivkit/media/stream.h"
#include "lib/platform/base/object_id.h"

namespace analytics {

// A media node's id of a stream, compared byte for byte.
using StreamId = brivkit::media::StreamId;

// One stream's count within one package and kind.
struct View {
  StreamId Sid;
  std::int64_t Count = 0;

  bool operator==(const View&) const = default;
};

// The read side, held by the provider panel.
class ViewReader {
 public:
  virtual ~ViewReader() = default;
  virtual std::vector<View> GetEpisodeTrends(const platform::ObjectId& pid) const = 0;
  virtual std::int64_t GetEpisodeViewCount(const platform::ObjectId& pid,
                                           const StreamId& sid) const = 0;
  virtual std::vector<View> GetLiveTrends(const platform::ObjectId& pid) const = 0;
  virtual std::int64_t GetLiveViewCount(const platform::ObjectId& pid,
                                        const StreamId& sid) const = 0;
  virtual std::vector<View> GetVodTrends(const platform::ObjectId& pid) const = 0;
  virtual std::int64_t GetVodViewCount(const platform::ObjectId& pid,
                                       const StreamId& sid) const = 0;
};

// The whole set, held by the subscriber app API (which counts playback starts).
class Viewer : public ViewReader {
 public:
  virtual void Clear() = 0;
  virtual void IncEpisodeView(const platform::ObjectId& pid, const StreamId& sid) = 0;
  virtual void IncLiveView(const platform::ObjectId& pid, const StreamId& sid) = 0;
  virtual void IncVodView(const platform::ObjectId& pid, const StreamId& sid) = 0;
};

}  // namespace analytics
