// How driver and server failures become platform::Error values.
//
//   no document          kNoDocuments, exactly "mongo: no documents in result"
//   duplicate key        kDuplicateKey, code 11000, the server's message unchanged
//   time-out             kTimeout (a passed deadline, maxTimeMS expired, a socket time-out)
//   server unreachable   kUnavailable (no server selectable, connection refused)
//   anything else        kOther, the driver's message; the server's code when it sent one
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/mongo/bson.h"

namespace platform::mongo {

inline constexpr std::string_view kNoDocumentsText = "mongo: no documents in result";
inline constexpr int kDuplicateKeyCode = 11000;

Error NoDocumentsError();
// The error of a deadline that passed before or during an operation.
Error DeadlineError();

// Classifies a libmongoc failure (error API version 2).
Error FromDriverError(const bson_error_t& error);
// Classifies an error code and message the server sent.
Error FromServerError(int code, std::string message);
// Classifies a failed call from its reply as well: the server's own texts (a write error, a
// write-concern error, a command's errmsg) are taken from the reply, because bson_error_t cuts
// messages at 503 bytes and a duplicate-key text quotes the whole key. Without them, as
// FromDriverError.
Error FromDriverReply(const View& reply, const bson_error_t& error);

}  // namespace platform::mongo
