/*
 * Lists online devices and passes commands to them, narrowing each request to what the calling
 * provider may reach. The list comes from the player registry and, for a non-admin, is filtered by
 * subscriber ids read back from the store. The command handlers differ only in the Command value
 * they give to Send, which checks path, body size and ownership before it touches the device.
 * Commands check ownership against the provider record already in hand, so they need no store.
 */
#include "src/app/handler/panel/feed/online.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
using platform::Fail;
using platform::Result;

namespace {

struct OnlineUsersReply {
  std::vector<clientui::OnlineUser> online_users;
  static constexpr auto kFields = platform::record::Fields(
      platform::record::Field(&OnlineUsersReply::online_users, "online_users"));
};

// Online records carry the subscriber id as text, so an ObjectId is turned into hex and compared
// exactly, letter case included. An empty subscriber list owns nothing.
bool Owns(const brivkit_models::DBProvider& p, std::string_view subscriber_hex) {
  return std::any_of(p.subscribers.begin(), p.subscribers.end(),
                     [&](const platform::ObjectId& id) { return id.Hex() == subscriber_hex; });
}

}  // namespace

Result<void> OnlineUsers::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::OnlineUsers",
                           {{"clients", d.clients}, {"subscribers", d.subscribers}});
}

Result<common::Ok> OnlineUsers::HandleOnlineUserList(http::Request&, const Caller& c) const {
  OnlineUsersReply reply;
  std::vector<clientui::OnlineUser> all = d_.clients->GetOnlineUsers();
  if (c.provider.IsAdmin()) {
    reply.online_users = std::move(all);
    return common::Ok{std::move(reply)};
  }
  // Either side being empty already settles the answer as an empty list, so the store is not
  // queried.
  if (c.provider.subscribers.empty() || all.empty()) return common::Ok{std::move(reply)};
  auto own = d_.subscribers->ListProviderSubscribers(common::StoreCtx(), c.provider.subscribers);
  if (!own) {
    log::Error("database error: {}", own.error().message());
    return Fail(common::Answer(std::move(own.error()), 500,
                               common::MakeErrorJsonInternal("Database operation failed")));
  }
  // Built from the rows the store returned, not from the provider's list: an id without a row
  // brings no device. With rows a and c and devices of a, b and c, the reply keeps the first and
  // third, in registry order.
  std::unordered_set<std::string> ids;
  for (const auto& s : *own) ids.insert(s.id.Hex());
  for (auto& u : all) {
    if (ids.contains(u.sid)) reply.online_users.push_back(std::move(u));
  }
  return common::Ok{std::move(reply)};
}

Result<common::Ok> OnlineUsers::Send(http::Request& r, const Caller& c, Command command) const {
  const std::string did = r.PathParam("did");
  if (did.empty()) {
    return Fail(
        common::Answer(400, common::MakeErrorJsonInvalidQueryParams("bad query parameters")));
  }
  // Only a message carries its body onward, so the other commands skip the limit. The limit is
  // inclusive: by default 65536 bytes pass and 65537 are refused.
  if (command == Command::kMessage && r.body.size() > d_.max_body_bytes) {
    log::Warning("parse error: {}",
                 fmt::format("body of {} bytes is over the limit of {}", r.body.size(),
                             d_.max_body_bytes));
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidInput("Failed to parse request")));
  }
  if (!c.provider.IsAdmin()) {
    auto online = d_.clients->FindOnlineUser(did);
    // Not online: nothing to reach. Not sending at all also keeps a device that connects just
    // now out of reach of a provider that has not been checked against its owner.
    if (!online) return common::Ok{};
    if (!Owns(c.provider, online->sid)) {
      return Fail(
          common::Answer(403, common::MakeErrorJsonForbiddenAction("must be owner or admin")));
    }
  }
  // These calls return nothing, so the 200 below says that the command was handed on, not that the
  // device carried it out.
  switch (command) {
    case Command::kMessage:
      d_.clients->SendMessageForClient(did, r.body);
      break;
    case Command::kShutdown:
      d_.clients->SendShutDownClient(did);
      break;
    case Command::kReset:
      d_.clients->SendResetClient(did);
      break;
    case Command::kClean:
      d_.clients->SendCleanClient(did);
      break;
  }
  return common::Ok{};
}

Result<common::Ok> OnlineUsers::HandleSendMessageForClient(http::Request& r,
                                                           const Caller& c) const {
  return Send(r, c, Command::kMessage);
}
Result<common::Ok> OnlineUsers::HandleSendShutDownClient(http::Request& r, const Caller& c) const {
  return Send(r, c, Command::kShutdown);
}
Result<common::Ok> OnlineUsers::HandleSendResetClient(http::Request& r, const Caller& c) const {
  return Send(r, c, Command::kReset);
}
Result<common::Ok> OnlineUsers::HandleSendCleanClient(http::Request& r, const Caller& c) const {
  return Send(r, c, Command::kClean);
}

}  // namespace panel
