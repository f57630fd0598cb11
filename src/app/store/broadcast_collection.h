// The record of every tracked e-mail: one history record per sending ("broadcast_history"),
// one tracking record per recipient ("broadcast_tracking"; its id is the token of that
// recipient's open-pixel and click URLs) and one link record per rewritten link of a
// recipient's mail ("broadcast_links"). Opens and clicks are counted on the tracking records;
// the panel reads the lists and the per-campaign statistics.
//
// Records are stored under their keys and sent to the panel as JSON under the same keys (the
// id as `id`). Errors: "invalid input" when a needed handle is missing; "link not found"
// (kErrLinkNotFound, kind kNotFound) from GetLinkURL; every database error unchanged. The
// multi-document inserts are ordered: records before a failing one stay stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/brivkit_models/broadcast.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "src/app/handler/interfaces/broadcast_repository.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

// The only kNotFound error of GetLinkURL, so IsLinkNotFound tells it by kind; the click
// endpoint answers not found for it.
inline const platform::Error kErrLinkNotFound("link not found", platform::ErrorKind::kNotFound);
inline bool IsLinkNotFound(const platform::Error& e) {
  return e.Is(platform::ErrorKind::kNotFound);
}

using brivkit_models::BroadcastHistory;
using brivkit_models::BroadcastLink;
using brivkit_models::BroadcastStats;
using brivkit_models::BroadcastTracking;
using brivkit_models::BroadcastType;
using brivkit_models::kBroadcastTypeEmail;
using brivkit_models::kBroadcastTypeVerification;

class BroadcastCollection final : public interfaces::BroadcastRepository {
 public:
  BroadcastCollection() = default;  // no handles: every operation answers "invalid input"
  // A repository given only some of its handles answers "invalid input" where it needs another.
  BroadcastCollection(std::optional<platform::mongo::Collection> history_handle,
                      std::optional<platform::mongo::Collection> tracking_handle,
                      std::optional<platform::mongo::Collection> links_handle,
                      Clock clock = SystemClock())
      : history_(std::move(history_handle)),
        tracking_(std::move(tracking_handle)),
        links_(std::move(links_handle)),
        clock_(std::move(clock)) {}

  // What each operation does: interfaces::BroadcastRepository.
  platform::Result<BroadcastHistory> CreateHistory(const Ctx& ctx,
                                                   BroadcastHistory record) const override;
  platform::Result<std::vector<BroadcastHistory>> ListHistory(const Ctx& ctx,
                                                              const platform::ObjectId& provider,
                                                              std::int64_t skip,
                                                              std::int64_t limit) const override;
  platform::Result<std::vector<BroadcastHistory>> ListHistoryByType(
      const Ctx& ctx, std::string_view type, std::int64_t skip, std::int64_t limit) const override;

  platform::Result<BroadcastTracking> CreateTracking(const Ctx& ctx,
                                                     BroadcastTracking record) const override;
  platform::Result<void> CreateTrackingBulk(const Ctx& ctx,
                                            std::span<BroadcastTracking> records) const override;
  platform::Result<std::vector<BroadcastTracking>> ListTrackingByBroadcast(
      const Ctx& ctx, const platform::ObjectId& broadcast) const override;
  platform::Result<void> RecordOpen(const Ctx& ctx,
                                    const platform::ObjectId& tracking_id) const override;
  platform::Result<void> RecordClick(const Ctx& ctx,
                                     const platform::ObjectId& tracking_id) const override;
  platform::Result<BroadcastStats> GetStats(const Ctx& ctx,
                                            const platform::ObjectId& broadcast) const override;

  platform::Result<void> SaveLinks(const Ctx& ctx, const platform::ObjectId& tracking_id,
                                   std::span<const std::string> urls) const override;
  platform::Result<void> SaveLinksBulk(const Ctx& ctx,
                                       std::span<const BroadcastLink> links) const override;
  platform::Result<std::string> GetLinkURL(const Ctx& ctx, const platform::ObjectId& tracking_id,
                                           std::int64_t link_index) const override;

  // Collections "broadcast_history", "broadcast_tracking" and "broadcast_links"; absent in a
  // repository built without them.
  const std::optional<platform::mongo::Collection>& history() const { return history_.handle(); }
  const std::optional<platform::mongo::Collection>& tracking() const { return tracking_.handle(); }
  const std::optional<platform::mongo::Collection>& links() const { return links_.handle(); }

 private:
  platform::Result<std::vector<BroadcastHistory>> ListHistoryPage(const Ctx& ctx, const Doc& filter,
                                                                  std::int64_t skip,
                                                                  std::int64_t limit) const;

  Repository history_;
  Repository tracking_;
  Repository links_;
  Clock clock_ = SystemClock();
};

}  // namespace store
