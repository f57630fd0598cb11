// Manual package grants: a provider grants a subscriber a subscription to a package by hand (a
// subscription record with an empty payment id) or revokes one, and lists the packages a
// subscriber holds subscriptions for. A paid package is available to a subscriber only while
// one of its subscriptions is for that package.
//
// Who may call: an admin for any subscriber, any other provider for the subscribers it owns.
//
// Grants and revokes of one subscriber are serialised (a lock per subscriber id), so two grants
// of one package cannot both create a subscription. A revoke takes whichever subscription for
// the package is found first, a paid one included; nothing is sent to a payment provider.
#pragma once

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/interfaces/subscription_repository.h"
#include "src/app/handler/panel/subscribers/keyed_mutex.h"

namespace panel {

class Grants {
 public:
  struct Deps {
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;
    const interfaces::PackageRepository* packages = nullptr;
    const interfaces::SubscriptionRepository* subscriptions = nullptr;
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Grants(Deps d) : d_(d) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleToggleManualSubscription(platform::http::Request& r,
                                                              const Caller& c) const;
  platform::Result<common::Ok> HandleGetSubscriberSubscriptions(platform::http::Request& r,
                                                                const Caller& c) const;

 private:
  Deps d_;
  mutable KeyedMutex<platform::ObjectId> per_subscriber_;
};

}  // namespace panel
