/*
 * Turns handlers that return results into router handlers, checks dependency lists and holds the
 * store timeout. Both adapters send failures through ReplyError, so error bodies have one form
 * whichever kind of handler failed. The timeout is process-wide state: StoreCtx reads it afresh on
 * each call, so a change affects later deadlines but not those already made.
 */
#include "src/app/common/handler.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "src/app/common/reply.h"

namespace common {

platform::http::Handler Adapt(JsonHandler handler) {
  return [handler = std::move(handler)](platform::http::Request& r,
                                        platform::http::ResponseWriter& w) {
    auto result = handler(r);
    if (!result) return ReplyError(w, result.error());
    // The data is moved out of the result, which is not used again.
    RespondWithJSON(w, result->status, quenkit::OkResponse{std::move(result->data)});
  };
}

platform::http::Handler AdaptWriting(WritingHandler handler) {
  return [handler = std::move(handler)](platform::http::Request& r,
                                        platform::http::ResponseWriter& w) {
    auto result = handler(r, w);
    if (result) return;
    // Once the header is out the status can't change, and a second body would corrupt the first,
    // so the error goes only to the log.
    if (w.HeaderWritten()) {
      platform::log::Error("failed after the answer began: {}", result.error().message());
      return;
    }
    ReplyError(w, result.error());
  };
}

platform::Result<void> CheckDeps(std::string_view family, std::initializer_list<Required> members) {
  // List order decides which name is reported when several members are unset.
  for (const auto& m : members) {
    if (!m.present) return platform::Fail(fmt::format("{}: Deps.{} is required", family, m.name));
  }
  return {};
}

namespace {
// Kept as a bare millisecond count so that it fits an atomic; relaxed order is enough because no
// other data is published with it.
std::atomic<std::chrono::milliseconds::rep> store_timeout_ms{
    std::chrono::milliseconds(kDefaultStoreTimeout).count()};
}  // namespace

void SetStoreTimeout(std::chrono::milliseconds timeout) {
  store_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds StoreTimeout() {
  return std::chrono::milliseconds(store_timeout_ms.load(std::memory_order_relaxed));
}

platform::Deadline StoreCtx() { return platform::Deadline::After(StoreTimeout()); }

}  // namespace common
