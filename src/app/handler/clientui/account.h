// The player's account reads: the profile, the balance over its active devices and the brand's
// advertising unit. They read the subscriber record the guard loaded for this request and write
// nothing.
#pragma once

#include <functional>

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"
#include "src/app/ad_service/ad_service.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/handler/interfaces/subscriber_repository.h"

namespace clientui {

struct AccountServices {
  const interfaces::ProviderRepository* owners = nullptr;
  // The brand's current ad unit (the brand services'); unset: none configured.
  std::function<platform::Result<ad_service::AdUnit>()> ad_unit;
};

// No subscriber (all three): 500 -5001 with the caller-safe text, the internal error "client
// not found in context" logged. The profile's owner lookup never fails the request.
platform::Result<brivkit_models::front::SubProfile> GetSubscriber(
    const AccountServices& s, const interfaces::Ctx& ctx,
    const brivkit_models::DBSubscriber* subscriber);
// The sum of the balances of the devices of status 1, in device order.
platform::Result<quenkit::BalanceInfo> GetBalance(const brivkit_models::DBSubscriber* subscriber);
// {"type": name, name: unit}. The unit cannot be produced: logged "external service error:
// %v", 500 -5001 "External service unavailable"; none configured: 404 -5001 "dummy ad
// service".
platform::Result<platform::record::RawJson> GetAdUnit(
    const AccountServices& s, const brivkit_models::DBSubscriber* subscriber);

// The account routes behind the client guard (bound with ClientNotFoundInContext); GetPlaylists
// is in playlists.cpp.
class Account : public PlayerRoutes {
 public:
  struct Deps {
    const interfaces::ProviderRepository* owners = nullptr;  // none: the profile has no owner
    // The brand's current ad unit (the brand services'); unset: none configured.
    std::function<platform::Result<ad_service::AdUnit>()> ad_unit;
    const interfaces::SubscriberHandlerRepository* subscribers =
        nullptr;  // required: the playlists
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Account(Deps d) : d_(std::move(d)) {}

  Reply GetSubscriber(Request& r, const Client& c) const;
  Reply GetBalance(Request& r, const Client& c) const;
  Reply GetAdUnit(Request& r, const Client& c) const;
  Reply GetPlaylists(Request& r, const Client& c) const;

 private:
  AccountServices services() const { return {d_.owners, d_.ad_unit}; }
  Deps d_;
};

}  // namespace clientui
