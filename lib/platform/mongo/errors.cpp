#include "lib/platform/mongo/errors.h"

#include <mongoc/mongoc.h>

#include <optional>
#include <string_view>

namespace platform::mongo {
namespace {

// Server error codes that mean a time limit ran out.
bool IsServerTimeoutCode(std::uint32_t code) {
  return code == MONGOC_ERROR_MAX_TIME_MS_EXPIRED  // MaxTimeMSExpired
         || code == 89                             // NetworkTimeout
         || code == 202                            // NetworkInterfaceExceededTimeLimit
         || code == 262;                           // ExceededTimeLimit
}

// Domains whose codes are the server's own (the rest are the driver's small enum values).
bool IsServerDomain(std::uint32_t domain) {
  return domain == MONGOC_ERROR_SERVER || domain == MONGOC_ERROR_WRITE_CONCERN ||
         domain == MONGOC_ERROR_COLLECTION || domain == MONGOC_ERROR_COMMAND ||
         domain == MONGOC_ERROR_QUERY;
}

}  // namespace

Error NoDocumentsError() { return Error(std::string(kNoDocumentsText), ErrorKind::kNoDocuments); }

Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kTimeout); }

Error FromServerError(int code, std::string message) {
  if (code == kDuplicateKeyCode)
    return Error(std::move(message), ErrorKind::kDuplicateKey, kDuplicateKeyCode);
  if (IsServerTimeoutCode(static_cast<std::uint32_t>(code)))
    return Error(std::move(message), ErrorKind::kTimeout, code);
  return Error(std::move(message), ErrorKind::kOther, code);
}

Error FromDriverError(const bson_error_t& error) {
  std::string message = error.message;
  if (IsServerDomain(error.domain))
    return FromServerError(static_cast<int>(error.code), std::move(message));
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION)
    return Error(std::move(message), ErrorKind::kUnavailable);
  if (error.domain == MONGOC_ERROR_STREAM) {
    // The driver reports a socket time-out as "socket error or timeout"; a reset or refused
    // connection carries the same code, so the text is all that tells them apart.
    std::string_view m = message;
    if (error.code == MONGOC_ERROR_STREAM_SOCKET &&
        (m.find("timeout") != m.npos || m.find("timed out") != m.npos))
      return Error(std::move(message), ErrorKind::kTimeout);
    return Error(std::move(message), ErrorKind::kUnavailable);
  }
  return Error(std::move(message), ErrorKind::kOther);
}

Error FromDriverReply(const View& reply, const bson_error_t& error) {
  auto from = [](const View& e) -> std::optional<Error> {
    auto msg = e.Find("errmsg");
    if (!msg || msg->type() != Type::kString) return std::nullopt;
    std::int64_t code = 0;
    if (auto c = e.Find("code"))
      if (auto n = c->ToInt64()) code = *n;
    return FromServerError(static_cast<int>(code), std::string(*msg->AsString()));
  };
  if (auto errors = reply.Find("writeErrors"))
    if (auto list = errors->AsArray(); list && !list->empty())
      if (auto first = (*list->begin()).AsDocument())
        if (auto e = from(*first)) return std::move(*e);
  if (auto wce = reply.Find("writeConcernError"))
    if (auto doc = wce->AsDocument())
      if (auto e = from(*doc)) return std::move(*e);
  if (IsServerDomain(error.domain))
    if (auto ok = reply.Find("ok"); ok && ok->ToDouble().value_or(1) == 0)
      if (auto e = from(reply)) return std::move(*e);
  return FromDriverError(error);
}

}  // namespace platform::mongo
