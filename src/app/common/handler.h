// Handlers return their result; one adapter answers it. See README ("From an error to a reply"
// and "Handler families").
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "lib/platform/base/deadline.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/record/json.h"

namespace common {

// A JSON handler's success: the `data` of the success envelope and the status (200 unless the
// route says otherwise).
struct Ok {
  platform::record::AnyJson data;
  int status = 200;
};

// Answers with the success envelope or, on failure, ReplyError. The handler never touches a
// writer, so it cannot answer twice.
using JsonHandler = std::function<platform::Result<Ok>(platform::http::Request&)>;
platform::http::Handler Adapt(JsonHandler handler);

// For handlers that write their own success (a page, a file, a stream, an upgrade): on failure
// they must not have written anything, and the adapter answers with ReplyError. A failure after
// the header went out is only logged.
using WritingHandler = std::function<platform::Result<void>(platform::http::Request&,
                                                            platform::http::ResponseWriter&)>;
platform::http::Handler AdaptWriting(WritingHandler handler);

// ---- Handler families (README "Handler families")

// One member of a handler's Deps for CheckDeps: its name and whether it is set (a pointer, a
// std::function, a smart pointer or anything else that converts to bool).
struct Required {
  template <class T>
  Required(std::string_view member, const T& value)
      : name(member), present(static_cast<bool>(value)) {}
  std::string_view name;
  bool present;
};

// Fails naming the first required member that is not set: "<family>: Deps.<member> is
// required". A handler's New calls it before constructing, so the daemon fails at start instead
// of a request dereferencing a null dependency.
platform::Result<void> CheckDeps(std::string_view family, std::initializer_list<Required> members);

// The one way to build a handler of a family: H::CheckDeps(deps) (a static member returning
// CheckDeps(its family name, its required members)) first, then H's constructor from Deps.
template <class H>
platform::Result<std::unique_ptr<H>> New(typename H::Deps deps) {
  if (auto checked = H::CheckDeps(deps); !checked)
    return platform::Fail(std::move(checked.error()));
  return std::make_unique<H>(std::move(deps));
}

// Binds a handler's operation to a route row: the returned router handler calls the member
// on `handler`, which must outlive the router (the API server owns both for one cycle).
//   Result<Ok>   Op(Request&) const                    answered through Adapt
//   Result<void> Op(Request&, ResponseWriter&) [const] answered through AdaptWriting
template <class H>
platform::http::Handler Bind(const H& handler,
                             platform::Result<Ok> (H::*op)(platform::http::Request&) const) {
  return Adapt([&handler, op](platform::http::Request& r) { return (handler.*op)(r); });
}
template <class H>
platform::http::Handler Bind(const H& handler,
                             platform::Result<void> (H::*op)(platform::http::Request&,
                                                             platform::http::ResponseWriter&)
                                 const) {
  return AdaptWriting(
      [&handler, op](platform::http::Request& r, platform::http::ResponseWriter& w) {
        return (handler.*op)(r, w);
      });
}
template <class H>
platform::http::Handler Bind(H& handler,
                             platform::Result<void> (H::*op)(platform::http::Request&,
                                                             platform::http::ResponseWriter&)) {
  return AdaptWriting(
      [&handler, op](platform::http::Request& r, platform::http::ResponseWriter& w) {
        return (handler.*op)(r, w);
      });
}

// An operation behind a guard, given the record T the guard left in the request context
// (interfaces::ClientAndDevice for the player apps); a request without one is answered with
// `missing()`, the route's own missing-context answer:
//   Result<Ok> Op(Request&, const T&) const
template <class H, class T>
platform::http::Handler Bind(const H& handler,
                             platform::Result<Ok> (H::*op)(platform::http::Request&, const T&)
                                 const,
                             platform::Error (*missing)()) {
  return Adapt([&handler, op, missing](platform::http::Request& r) -> platform::Result<Ok> {
    const T* record = r.context.Get<T>();
    if (record == nullptr) return platform::Fail(missing());
    return (handler.*op)(r, *record);
  });
}

// ---- The store deadline of every handler

// The deadline of a handler's store calls for one request: now + the store timeout
// (settings.store_timeout, SetStoreTimeout; default kDefaultStoreTimeout).
inline constexpr std::chrono::seconds kDefaultStoreTimeout{10};
platform::Deadline StoreCtx();
// Set once by the API server while it initialises, before any request is served.
void SetStoreTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds StoreTimeout();

}  // namespace common
