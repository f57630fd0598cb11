// The repository of collection "segments": named groups of subscribers of one provider. Every
// operation on one segment is addressed by (provider id, segment id), so another provider's
// segment behaves exactly like a missing one. Members are added and removed as sets inside the
// database, in one update that also recomputes the stored count; after every change the
// segment is read back (a segment deleted in between gives "segment not found" although the
// change was made).
//
// Errors: "invalid input" without a handle; "segment not found" (kErrSegmentNotFound, kind
// kNotFound, not a business error) when no segment of that provider has the id; every database
// error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/brivkit_models/segment.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/mongo/collection.h"
#include "src/app/handler/interfaces/segment_repository.h"
#include "src/app/store/repository.h"
#include "src/app/store/store.h"

namespace store {

// The only kNotFound error of this repository, so IsSegmentNotFound tells it by kind; the panel
// answers not found for it.
inline const platform::Error kErrSegmentNotFound("segment not found",
                                                 platform::ErrorKind::kNotFound);
inline bool IsSegmentNotFound(const platform::Error& e) {
  return e.Is(platform::ErrorKind::kNotFound);
}

using brivkit_models::Segment;

class SegmentCollection final : public interfaces::SegmentRepository {
 public:
  SegmentCollection() = default;  // no handle: every operation answers "invalid input"
  explicit SegmentCollection(platform::mongo::Collection collection, Clock clock = SystemClock())
      : repo_(std::move(collection)), clock_(std::move(clock)) {}

  // What each operation does: interfaces::SegmentRepository.
  platform::Result<std::vector<Segment>> List(const Ctx& ctx, const platform::ObjectId& provider,
                                              std::int64_t skip, std::int64_t limit) const override;
  platform::Result<Segment> FindByID(const Ctx& ctx, const platform::ObjectId& provider,
                                     const platform::ObjectId& segment) const override;
  platform::Result<Segment> Create(const Ctx& ctx, Segment segment) const override;
  platform::Result<Segment> Update(const Ctx& ctx, const platform::ObjectId& provider,
                                   const platform::ObjectId& segment,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& description) const override;
  platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& provider,
                                const platform::ObjectId& segment) const override;
  platform::Result<Segment> AddMembers(
      const Ctx& ctx, const platform::ObjectId& provider, const platform::ObjectId& segment,
      std::span<const platform::ObjectId> subscribers) const override;
  platform::Result<Segment> RemoveMembers(
      const Ctx& ctx, const platform::ObjectId& provider, const platform::ObjectId& segment,
      std::span<const platform::ObjectId> subscribers) const override;

  // The handle of collection "segments"; absent in a repository built without one.
  const std::optional<platform::mongo::Collection>& handle() const { return repo_.handle(); }

 private:
  platform::Result<Segment> ChangeMembers(const Ctx& ctx, const platform::ObjectId& provider,
                                          const platform::ObjectId& segment,
                                          std::span<const platform::ObjectId> subscribers,
                                          std::string_view set_op) const;

  Repository repo_;
  Clock clock_ = SystemClock();
};

}  // namespace store
