#include "src/app/handler/clientui/views.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

platform::Error NotInContext(std::string what) {
  return common::Answer(500, common::MakeErrorJsonInternal(std::move(what)));
}

// The route checks in their order; the package id on success.
platform::Result<platform::ObjectId> Checked(const brivkit_models::DBSubscriber& subscriber,
                                             ItemKind kind, std::string_view pid,
                                             std::string_view item) {
  if (pid.empty())
    return platform::Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(std::string(
                                                  "bad query parameters pid not exists"))));
  if (item.empty())
    return platform::Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams(
                 "bad query parameters " + std::string(ItemParamName(kind)) + " not exists")));
  auto id = platform::ObjectId::FromHex(pid);
  if (!id || !platform::ObjectId::IsValidHex(pid))
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonBadRequestData(std::string("Validation failed"))));
  const auto& servers = subscriber.servers;
  if (std::find(servers.begin(), servers.end(), *id) == servers.end())
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonNotFound(std::string("package"))));
  return *id;
}

}  // namespace

platform::Result<std::int64_t> GetViewCount(const ViewServices& s,
                                            const brivkit_models::DBSubscriber* subscriber,
                                            ItemKind kind, std::string_view pid,
                                            std::string_view item) {
  if (subscriber == nullptr) return platform::Fail(NotInContext("client not in context"));
  auto id = Checked(*subscriber, kind, pid, item);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string sid(item);
  switch (kind) {
    case ItemKind::kStream:
      return s.viewer->GetLiveViewCount(*id, sid);
    case ItemKind::kVod:
      return s.viewer->GetVodViewCount(*id, sid);
    case ItemKind::kEpisode:
      return s.viewer->GetEpisodeViewCount(*id, sid);
    case ItemKind::kSerial:
      break;
  }
  return platform::Fail("serials have no item view count");
}

platform::Result<void> PostView(const ViewServices& s,
                                const brivkit_models::DBSubscriber* subscriber,
                                const brivkit_models::DBDevice* device, ItemKind kind,
                                std::string_view pid, std::string_view item) {
  if (kind == ItemKind::kSerial) return platform::Fail("serials have no view report");
  if (subscriber == nullptr) return platform::Fail(NotInContext("client not in context"));
  if (device == nullptr) return platform::Fail(NotInContext("device not in context"));
  auto id = Checked(*subscriber, kind, pid, item);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string sid(item);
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
  platform::Result<OnlineUser> marked =
      s.registry != nullptr
          ? s.registry->SetWatchingNowForOnlineUser(hex, ChannelPidSid{std::string(pid), sid})
          : platform::Result<OnlineUser>(platform::Fail("connection wish device not found"));
  if (!marked)
    platform::log::Error("failed to set watching now for device {}: {}", hex,
                         marked.error().message());
  return {};
}

namespace {
namespace http = platform::http;
using Shared = std::shared_ptr<const ViewServices>;

const interfaces::ClientAndDevice* Client(const http::Request& r) {
  return r.context.Get<interfaces::ClientAndDevice>();
}

http::Handler Count(Shared s, ItemKind kind) {
  return common::Adapt([s, kind](http::Request& r) -> platform::Result<common::Ok> {
    const auto* c = Client(r);
    auto n = GetViewCount(*s, c ? &c->subscriber : nullptr, kind, r.PathParam("pid"),
                          r.PathParam(ItemParamName(kind)));
    if (!n) return std::unexpected(std::move(n.error()));
    return common::Ok{*n};
  });
}
http::Handler Report(Shared s, ItemKind kind) {
  return common::Adapt([s, kind](http::Request& r) -> platform::Result<common::Ok> {
    const auto* c = Client(r);
    auto done = PostView(*s, c ? &c->subscriber : nullptr, c ? &c->device : nullptr, kind,
                         r.PathParam("pid"), r.PathParam(ItemParamName(kind)));
    if (!done) return std::unexpected(std::move(done.error()));
    return common::Ok{true};
  });
}
}  // namespace

ViewHandlers MakeViewHandlers(ViewServices services) {
  auto s = std::make_shared<const ViewServices>(std::move(services));
  ViewHandlers h;
  h.GetStreamPlaying = Count(s, ItemKind::kStream);
  h.PostStreamPlaying = Report(s, ItemKind::kStream);
  h.GetVodPlaying = Count(s, ItemKind::kVod);
  h.PostVodPlaying = Report(s, ItemKind::kVod);
  h.GetEpisodePlaying = Count(s, ItemKind::kEpisode);
  h.PostEpisodePlaying = Report(s, ItemKind::kEpisode);
  return h;
}

}  // namespace clientui
