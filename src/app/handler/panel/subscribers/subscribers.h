// The panel's subscriber accounts: adding, editing and removing subscribers, looking one up by
// address or id, the page of subscribers, and the activation-code mail. Every row lies behind
// the panel guard; the caller is the provider it put into the request context
// (interfaces::ProviderInContext).
//
// Who may call: add, find and the page are for admins, super resellers and resellers; edit and
// remove for an admin or the subscriber's owner (the provider whose `subscribers` list holds
// it); the code mail for any provider. Adding makes the caller the owner.
//
// E-mail addresses are written lower-cased and lower-cased before every lookup
// (quenkit::NormalizeEmail), so the unique index cannot hold "A@x" beside "a@x".
//
// Device credits: a new or raised device limit is tested against the paying provider's budget
// (the caller's, or for an admin editing another provider's subscriber that owner's, or the
// pool for an unowned one). The check and the writes that follow run under Credits::Lock(),
// reading the paying provider afresh under it, so concurrent additions cannot overspend; the
// lock is held over the payment providers' calls between them (an add or edit is rare, and a
// budget must not be spent twice while one is slow).
//
// Payment-provider links: a new subscriber gets one link per configured payment provider. An
// edit that changes a name or the address renews the card and wallet links (types 0, 1 and 8) at
// their provider; social and messenger log-ins (2-5, 9) stay as stored, user name included.
#pragma once

#include <functional>

#include <boost/json/value.hpp>

#include "lib/brivkit_models/provider.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/record/fields.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/folders.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/handler/interfaces/sso.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/panel/credits.h"
#include "src/app/services/facade.h"

namespace panel {

// The shortest password a subscriber may be given.
inline constexpr std::size_t kMinSubscriberPassword = 6;

// The body of the code mail. A missing key is refused; an empty text passes.
struct SubscriberCode {
  std::string email;
  std::string code;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&SubscriberCode::email, "email"),
                               platform::record::Field(&SubscriberCode::code, "code"));
  static constexpr std::string_view kJsonParsePrefix = "invalid SubscriberCode JSON";
  static platform::Result<SubscriberCode> DecodeJson(const boost::json::value& v);
};
// The code mail's body within its bounds: an address of at most 254 bytes without control
// characters (it becomes a header line), a code of at most 256 bytes.
platform::Result<SubscriberCode> DecodeSubscriberCode(std::string_view body);

class Subscribers {
 public:
  // Records the caller's audit check point (its failure is the recorder's to log).
  using CheckPoint = std::function<void(const platform::http::Request& r,
                                        const brivkit_models::DBProvider& caller)>;
  struct Deps {
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;
    const interfaces::ProviderRepository* providers = nullptr;
    const Credits* credits = nullptr;
    // SID generation, the payment-provider links and the activation-code mail.
    const services::BrandServiceFacade* services = nullptr;
    const interfaces::BrandConfigProvider* brand = nullptr;  // the mail's title
    const interfaces::TemplatePathProvider* templates = nullptr;
    interfaces::SubscriberWebhookNotifier* notifier = nullptr;  // none: nothing is sent
    CheckPoint checkpoint;                                      // none: nothing is recorded
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Subscribers(Deps d) : d_(std::move(d)) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> HandleAddSubscriber(platform::http::Request& r,
                                                   const Caller& c) const;
  platform::Result<common::Ok> HandleEditSubscriber(platform::http::Request& r,
                                                    const Caller& c) const;
  platform::Result<common::Ok> HandleDeleteSubscriber(platform::http::Request& r,
                                                      const Caller& c) const;
  platform::Result<common::Ok> HandleSubscribersFind(platform::http::Request& r,
                                                     const Caller& c) const;
  platform::Result<common::Ok> PaginateSubscribers(platform::http::Request& r,
                                                   const Caller& c) const;
  platform::Result<common::Ok> SendSubscriberCode(platform::http::Request& r,
                                                  const Caller& c) const;

 private:
  // The stored subscriber after the add; errors carry their answers.
  platform::Result<brivkit_models::DBSubscriber> addSubscriber(
      const brivkit_models::DBProvider& caller, brivkit_models::front::SubscriberAdd form) const;
  platform::Result<brivkit_models::DBSubscriber> editSubscriber(
      const brivkit_models::DBProvider& caller, const platform::ObjectId& id,
      brivkit_models::front::SubscriberEdit form) const;
  // Whether the new device limit fits the budget that pays for it (the edit's owner rule).
  platform::Result<bool> EditAllowed(const brivkit_models::DBProvider& caller,
                                     const brivkit_models::DBSubscriber& stored,
                                     std::uint64_t requested) const;
  // The e-mail of the owning provider, none when unowned or the lookup fails.
  std::optional<std::string> OwnerOf(const platform::ObjectId& subscriber) const;

  Deps d_;
};

}  // namespace panel
