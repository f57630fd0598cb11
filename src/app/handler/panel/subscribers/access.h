// What the subscriber rows of the panel share: the path ids, the role and ownership refusals,
// and the answers of an undecodable body and of a store failure. Each operation states its own
// status and code with these, as its route fixes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/brivkit_models/provider.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/quenkit/response.h"

namespace panel::subscribers {

// Bounds of the members of a subscriber form, refused as undecodable bodies: an address is at
// most 254 bytes (RFC 5321), a password is hashed whole, the details are a note, the other
// texts are names and codes.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxDetailsBytes = 4096;
inline constexpr std::size_t kMaxTextBytes = 256;

// The refusals the rows share.
inline constexpr std::string_view kMissingSid = "bad query parameters sid not exists";
inline constexpr std::string_view kMissingPid = "bad query parameters pid not exists";
inline constexpr std::string_view kMissingDid = "bad query parameters did not exists";
inline constexpr std::string_view kNotOwner = "must be admin or subscriber owner";

// The ObjectId of path parameter `name`: empty gives 400, -5008 with `missing`, anything but
// 24 hexadecimal characters 400, -5008 "Validation failed".
platform::Result<platform::ObjectId> PathId(const platform::http::Request& r, std::string_view name,
                                            std::string_view missing);
// Only the emptiness test of PathId, for rows that test every parameter for presence first.
platform::Result<void> PathPresent(const platform::http::Request& r, std::string_view name,
                                   std::string_view missing);

// 403, -5003 with the detail naming who may call.
platform::Error Forbidden(std::string_view detail);
// Types 0, 1 and 2: 403 "must be admin or reseller or super reseller" otherwise.
platform::Result<void> AdminOrReseller(const brivkit_models::DBProvider& caller);
// An admin, or a provider whose own list holds the subscriber.
bool AdminOrOwner(const brivkit_models::DBProvider& caller, const platform::ObjectId& subscriber);

// Logs "parse error: <why>" at warning level; 400 with `code` and "Failed to parse request".
platform::Error ParseFailure(std::string_view why, std::int64_t code = -5000);
// Logs "database error: <e>" at error level; `status` with `code` and "Database operation
// failed".
platform::Error StoreFailure(const platform::Error& e, int status, std::int64_t code);
// The body within kMaxBodyBytes, else ParseFailure.
platform::Result<void> BodyWithinLimit(const platform::http::Request& r,
                                       std::size_t limit = kMaxBodyBytes);

}  // namespace panel::subscribers
