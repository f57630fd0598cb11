/*
 * Reads and raises the view counters of channels, films and episodes, addressed by package and
 * item. A handler fixes the item kind and passes through Count or Report to GetViewCount or
 * PostView, which run the shared checks before they touch a counter. A report also marks the
 * device as watching the item. That second step may fail without failing the request, because the
 * view has been counted by then.
 */
#include "src/app/handler/clientui/views.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

// The route checks in their order; the package id on success.
platform::Result<platform::ObjectId> Checked(const brivkit_models::DBSubscriber& subscriber,
                                             ItemKind kind, std::string_view pid,
                                             std::string_view item) {
  // The order of the checks decides which error the client sees: a request lacking both values is
  // told about pid only.
  if (pid.empty())
    return platform::Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(std::string(
                                                  "bad query parameters pid not exists"))));
  if (item.empty())
    return platform::Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams(
                 "bad query parameters " + std::string(ItemParamName(kind)) + " not exists")));
  // The text must satisfy both calls. This comes before the search in `servers`, which compares
  // parsed ids rather than text.
  auto id = platform::ObjectId::FromHex(pid);
  if (!id || !platform::ObjectId::IsValidHex(pid))
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonBadRequestData(std::string("Validation failed"))));
  const auto& servers = subscriber.servers;
  // Only the subscriber's own list is consulted, so a package that does not exist and one that the
  // subscriber lacks get the same 404.
  if (std::find(servers.begin(), servers.end(), *id) == servers.end())
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonNotFound(std::string("package"))));
  return *id;
}

}  // namespace

// The kind is judged last here, so a serial with an empty pid gets the 400 from Checked, while
// PostView refuses the serial first.
platform::Result<std::int64_t> GetViewCount(const ViewServices& s,
                                            const brivkit_models::DBSubscriber* subscriber,
                                            ItemKind kind, std::string_view pid,
                                            std::string_view item) {
  if (subscriber == nullptr) return platform::Fail(ClientNotInContext());
  auto id = Checked(*subscriber, kind, pid, item);
  if (!id) return platform::Fail(std::move(id.error()));
  const std::string sid(item);
  switch (kind) {
    case ItemKind::kStream:
      return s.viewer->GetLiveViewCount(*id, sid);
    case ItemKind::kVod:
      return s.viewer->GetVodViewCount(*id, sid);
    case ItemKind::kEpisode:
      return s.viewer->GetEpisodeViewCount(*id, sid);
    // Leaves the switch for the failure below. Naming each kind without a default lets the
    // compiler warn when a new kind is added.
    case ItemKind::kSerial:
      break;
  }
  return platform::Fail("serials have no item view count");
}

platform::Result<void> PostView(const ViewServices& s,
                                const brivkit_models::DBSubscriber* subscriber,
                                const brivkit_models::DBDevice* device, ItemKind kind,
                                std::string_view pid, std::string_view item) {
  // Refused before anything is counted, so the serial case in the switch below is not reached.
  if (kind == ItemKind::kSerial) return platform::Fail("serials have no view report");
  if (subscriber == nullptr) return platform::Fail(ClientNotInContext());
  if (device == nullptr) return platform::Fail(DeviceNotInContext());
  auto id = Checked(*subscriber, kind, pid, item);
  if (!id) return platform::Fail(std::move(id.error()));
  const std::string sid(item);
  // The counter is raised before the registry is asked, and each accepted report adds a view, even
  // when the same device repeats it.
  switch (kind) {
    case ItemKind::kStream:
      s.viewer->IncLiveView(*id, sid);
      break;
    case ItemKind::kVod:
      s.viewer->IncVodView(*id, sid);
      break;
    case ItemKind::kEpisode:
      s.viewer->IncEpisodeView(*id, sid);
      break;
    case ItemKind::kSerial:
      break;
  }
  const std::string hex = device->id.Hex();
  // The registry is optional. When it is null, a ready-made failure takes its place, so both cases
  // share the logging below.
  platform::Result<OnlineUser> marked =
      s.registry != nullptr
          ? s.registry->SetWatchingNowForOnlineUser(hex, ChannelPidSid{std::string(pid), sid})
          : platform::Result<OnlineUser>(platform::Fail("connection wish device not found"));
  // Logged and not returned: the view is already counted, and a client that retried after an error
  // would count it again.
  if (!marked)
    platform::log::Error("failed to set watching now for device {}: {}", hex,
                         marked.error().message());
  return {};
}

// Only the viewer is required. The registry is left out because PostView copes with a null one.
platform::Result<void> Views::CheckDeps(const Deps& d) {
  return common::CheckDeps("clientui::Views", {{"viewer", d.viewer}});
}

// The client arrives by reference, so the subscriber is not null on this path; the null check in
// GetViewCount serves direct callers. The path parameter's name comes from ItemParamName, the same
// source as the error text in Checked.
Views::Reply Views::Count(ItemKind kind, Request& r, const Client& c) const {
  auto n =
      GetViewCount(d_, &c.subscriber, kind, r.PathParam("pid"), r.PathParam(ItemParamName(kind)));
  if (!n) return platform::Fail(std::move(n.error()));
  return common::Ok{*n};
}
// Answers true once the view is counted, even if the device could not be marked as watching.
Views::Reply Views::Report(ItemKind kind, Request& r, const Client& c) const {
  auto done = PostView(d_, &c.subscriber, &c.device, kind, r.PathParam("pid"),
                       r.PathParam(ItemParamName(kind)));
  if (!done) return platform::Fail(std::move(done.error()));
  return common::Ok{true};
}

// From here on, each handler only fixes the item kind: the Get ones read through Count, the Post
// ones write through Report.
Views::Reply Views::GetStreamPlaying(Request& r, const Client& c) const {
  return Count(ItemKind::kStream, r, c);
}
Views::Reply Views::PostStreamPlaying(Request& r, const Client& c) const {
  return Report(ItemKind::kStream, r, c);
}
Views::Reply Views::GetVodPlaying(Request& r, const Client& c) const {
  return Count(ItemKind::kVod, r, c);
}
Views::Reply Views::PostVodPlaying(Request& r, const Client& c) const {
  return Report(ItemKind::kVod, r, c);
}
Views::Reply Views::GetEpisodePlaying(Request& r, const Client& c) const {
  return Count(ItemKind::kEpisode, r, c);
}
Views::Reply Views::PostEpisodePlaying(Request& r, const Client& c) const {
  return Report(ItemKind::kEpisode, r, c);
}

}  // namespace clientui
