// Subscriber segments: named groups of subscribers that belong to one provider, the audience of
// the e-mail campaigns. Every provider type may use them; each provider sees and changes only
// its own (the store matches segment id and provider id together, so another provider's segment
// answers exactly as a missing one).
//
// Every stored filter is built from typed values: the ids are parsed into ObjectIDs and the
// provider comes from the guard, so no text of a request becomes a query operator or a pattern.
// Bodies above Deps::max_body_bytes and texts above kMaxSegmentTextBytes are refused as bodies
// that do not decode; a refused request writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/segment_repository.h"

namespace panel {

// The largest segment name or description.
inline constexpr std::size_t kMaxSegmentTextBytes = 1024;
// The largest request body of the segment and campaign rows unless configured
// (settings.campaign_max_body_bytes).
inline constexpr std::size_t kDefaultCampaignMaxBodyBytes = 1024 * 1024;

// The ids in order; the first text that is not 24 hexadecimal digits fails the whole list with
// "invalid subscriber id" (400, -5000).
platform::Result<std::vector<platform::ObjectId>> parseObjectIDs(
    std::span<const std::string> texts);

// The query parameter as a decimal 64-bit integer; nothing when missing, not a number or out of
// range. Negative offsets count as 0 (ListOffset).
std::optional<std::int64_t> QueryInt64(const platform::http::Request& r, std::string_view key);
std::int64_t ListOffset(const platform::http::Request& r);

// A segment store failure as the panel answers it: "segment not found" 404 -5006 with that
// text, anything else logged "database error: %v" and 500 -5001 "Database operation failed".
platform::Error SegmentStoreFailure(platform::Error e);
// The store failure of a request: logged "database error: %v", 500 -5001 "Database operation
// failed".
platform::Error DatabaseOperationFailed(platform::Error e);
// A body that does not decode: logged "parse error: %v", 400 -5000 "Failed to parse request".
platform::Error ParseFailure(const platform::Error& e);

class Segments {
 public:
  struct Deps {
    const interfaces::SegmentRepository* segments = nullptr;
    std::size_t max_body_bytes = kDefaultCampaignMaxBodyBytes;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Segments(Deps deps) : d_(std::move(deps)) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleListSegments(platform::http::Request& r,
                                                  const Caller& c) const;
  platform::Result<common::Ok> HandleCreateSegment(platform::http::Request& r,
                                                   const Caller& c) const;
  platform::Result<common::Ok> HandleGetSegment(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> HandleUpdateSegment(platform::http::Request& r,
                                                   const Caller& c) const;
  platform::Result<common::Ok> HandleDeleteSegment(platform::http::Request& r,
                                                   const Caller& c) const;
  platform::Result<common::Ok> HandleAddSegmentMembers(platform::http::Request& r,
                                                       const Caller& c) const;
  platform::Result<common::Ok> HandleRemoveSegmentMembers(platform::http::Request& r,
                                                          const Caller& c) const;

 private:
  platform::Result<common::Ok> ChangeMembers(platform::http::Request& r, const Caller& c,
                                             bool add) const;

  Deps d_;
};

}  // namespace panel
