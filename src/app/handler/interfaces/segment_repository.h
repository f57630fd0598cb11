// Collection "segments": named groups of subscribers of one provider.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/brivkit_models/segment.h"
#include "src/app/handler/interfaces/repository.h"

namespace interfaces {

using brivkit_models::Segment;

class SegmentRepository {
 public:
  virtual ~SegmentRepository() = default;

  // The provider's segments, newest first; skip and limit as given (limit 0: no limit).
  virtual platform::Result<std::vector<Segment>> List(const Ctx& ctx,
                                                      const platform::ObjectId& provider,
                                                      std::int64_t skip,
                                                      std::int64_t limit) const = 0;
  virtual platform::Result<Segment> FindByID(const Ctx& ctx, const platform::ObjectId& provider,
                                             const platform::ObjectId& segment) const = 0;
  // Stores the segment with subscriber_count = the number of its ids (duplicates included) and
  // created_at = now, and returns it with its id. updated_at is not touched.
  virtual platform::Result<Segment> Create(const Ctx& ctx, Segment segment) const = 0;
  // Sets updated_at = now and each given field (an empty description is stored as such).
  virtual platform::Result<Segment> Update(const Ctx& ctx, const platform::ObjectId& provider,
                                           const platform::ObjectId& segment,
                                           const std::optional<std::string>& name,
                                           const std::optional<std::string>& description) const = 0;
  virtual platform::Result<void> Delete(const Ctx& ctx, const platform::ObjectId& provider,
                                        const platform::ObjectId& segment) const = 0;
  // The stored members (missing or null counting as none) joined with / without the ids as a
  // set, in the database's set order, the count recomputed and updated_at = now, in one
  // update. An empty id list changes nothing and only reads the segment.
  virtual platform::Result<Segment> AddMembers(
      const Ctx& ctx, const platform::ObjectId& provider, const platform::ObjectId& segment,
      std::span<const platform::ObjectId> subscribers) const = 0;
  virtual platform::Result<Segment> RemoveMembers(
      const Ctx& ctx, const platform::ObjectId& provider, const platform::ObjectId& segment,
      std::span<const platform::ObjectId> subscribers) const = 0;
};

}  // namespace interfaces
