// For route tests of the player's and the panel's handlers: stand-ins for the guards around the
// rows, so a test drives its handler's rows through the route table without tokens or a brand.
#pragma once

#include <optional>

#include "lib/platform/http_message/handler.h"
#include "src/app/handler/interfaces/guards.h"

namespace app::testing {

// The client guard's hand-over: while `with` is true every request gets the subscriber and
// device as they are when it arrives (the test may change them between requests).
inline platform::http::Middleware ClientStandIn(const brivkit_models::DBSubscriber& subscriber,
                                                const brivkit_models::DBDevice& device,
                                                const bool& with) {
  return
      [&subscriber, &device, &with](platform::http::Request& r, platform::http::ResponseWriter& w,
                                    const platform::http::Handler& next) {
        if (with) r.context.Set(interfaces::ClientAndDevice{subscriber, device});
        next(r, w);
      };
}

// The provider guard's hand-over: while `caller` holds a provider every request gets it as it
// is when the request arrives; without one the request reaches the operation bare.
inline platform::http::Middleware ProviderStandIn(
    const std::optional<brivkit_models::DBProvider>& caller) {
  return [&caller](platform::http::Request& r, platform::http::ResponseWriter& w,
                   const platform::http::Handler& next) {
    if (caller) r.context.Set(interfaces::ProviderInContext{*caller});
    next(r, w);
  };
}

// The router-wide step, passing every request on.
inline platform::http::Middleware PassThrough() {
  return [](platform::http::Request& r, platform::http::ResponseWriter& w,
            const platform::http::Handler& next) { next(r, w); };
}

}  // namespace app::testing
