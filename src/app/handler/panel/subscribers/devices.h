// The panel's view of a subscriber's devices (players): every device of the caller's
// subscribers, one subscriber's devices, adding one by hand, renaming or changing its status
// (banning it), removing it, and its login history. Devices live inside the subscriber record,
// so every operation reads or changes one subscriber through the repository.
//
// Who may call: the list of all devices is for admins, super resellers and resellers (the
// latter two see their own subscribers' devices only); the rest for an admin or the
// subscriber's owner.
//
// Adding is one conditional update that appends only while the subscriber holds fewer devices
// than its max_devices_count, as the player login does, so concurrent additions cannot pass the
// limit; a full list answers 403 "max device count". The status number is stored as sent.
#pragma once

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/subscriber_repository.h"

namespace panel {

class Devices {
 public:
  struct Deps {
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Devices(Deps d) : d_(d) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleGetAllSubscribersDevices(platform::http::Request& r,
                                                              const Caller& c) const;
  platform::Result<common::Ok> HandleGetSubscriberDevices(platform::http::Request& r,
                                                          const Caller& c) const;
  platform::Result<common::Ok> HandleAddSubscriberDevice(platform::http::Request& r,
                                                         const Caller& c) const;
  platform::Result<common::Ok> HandleEditSubscriberDevice(platform::http::Request& r,
                                                          const Caller& c) const;
  platform::Result<common::Ok> HandleRemoveSubscriberDevice(platform::http::Request& r,
                                                            const Caller& c) const;
  platform::Result<common::Ok> HandleGetSubscriberDeviceLogins(platform::http::Request& r,
                                                               const Caller& c) const;

 private:
  Deps d_;
};

}  // namespace panel
