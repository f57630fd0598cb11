// The panel's online player devices: the list ("/online_users") and the four commands to one
// device ("/device/{did}/message", "/shutdown", "/reset", "/cleanup"), behind the panel guard.
// The devices are the player registry's, reached through clientui::ClientController.
//
// Who sees and commands what: an admin every device; any other provider the devices of its own
// subscribers (the ids in its `subscribers` list; a super reseller's resellers' subscribers are
// not its own). The owner of a commanded device is the subscriber of the device's online
// record; for a provider other than an admin a command to a device that is not online is not
// sent at all (so a device connecting at that moment is not reached unchecked) and is answered
// 200 all the same.
//
// Answers: 200 with {"online_users": [...]} (never null) or with null `data`; 400 -5008 "bad
// query parameters" for an empty {did}; 400 -5000 "Failed to parse request" for a message body
// over max_body_bytes (logged "parse error: %v"; a body within it that is not JSON is still
// 200, the registry logs the failed frame); 403 -5003 "must be owner or admin"; 500 -5001
// "Database operation failed" when the list cannot read the provider's subscribers.
#pragma once

#include <cstddef>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/ws_registry.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/subscriber_repository.h"

namespace panel {

class OnlineUsers {
 public:
  struct Deps {
    clientui::ClientController* clients = nullptr;                        // required
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;  // required
    // Larger message bodies are refused before they reach a device.
    std::size_t max_body_bytes = 64 * 1024;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit OnlineUsers(Deps d) : d_(d) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleOnlineUserList(platform::http::Request& r,
                                                    const Caller& c) const;
  platform::Result<common::Ok> HandleSendMessageForClient(platform::http::Request& r,
                                                          const Caller& c) const;
  platform::Result<common::Ok> HandleSendShutDownClient(platform::http::Request& r,
                                                        const Caller& c) const;
  platform::Result<common::Ok> HandleSendResetClient(platform::http::Request& r,
                                                     const Caller& c) const;
  platform::Result<common::Ok> HandleSendCleanClient(platform::http::Request& r,
                                                     const Caller& c) const;

 private:
  enum class Command { kMessage, kShutdown, kReset, kClean };
  platform::Result<common::Ok> Send(platform::http::Request& r, const Caller& c,
                                    Command command) const;

  Deps d_;
};

}  // namespace panel
