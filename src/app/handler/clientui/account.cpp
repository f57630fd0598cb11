/*
 * Answers the player's account routes in two layers. Free functions do the work on a subscriber
 * pointer and report a null one as an error; the Account methods pass them the guard's client
 * record and wrap the result as a reply.
 */
#include "src/app/handler/clientui/account.h"

#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/context.h"
#include "src/app/handler/clientui/requests.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

platform::Error NoClient() { return ClientNotFoundInContext(); }

}  // namespace

platform::Result<brivkit_models::front::SubProfile> GetSubscriber(
    const AccountServices& s, const interfaces::Ctx& ctx,
    const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr) return platform::Fail(NoClient());
  std::optional<std::string> owner;
  // Without an owner repository, `owner` stays empty and the profile is still returned.
  if (s.owners != nullptr) owner = s.owners->FindSubscriberOwner(ctx, subscriber->id);
  return subscriber->ToFront(owner);
}

platform::Result<quenkit::BalanceInfo> GetBalance(const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr) return platform::Fail(NoClient());
  quenkit::BalanceInfo out;
  out.balance = 0;
  // Devices that are not active are skipped: balances of 5 (active), 7 (not active) and 3 (active)
  // give 8. No active device gives 0.
  for (const auto& d : subscriber->devices)
    if (d.status == brivkit_models::front::DeviceStatus::kActive) out.balance += d.balance;
  return out;
}

platform::Result<platform::record::RawJson> GetAdUnit(
    const AccountServices& s, const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr) return platform::Fail(NoClient());
  ad_service::AdUnit unit;
  if (s.ad_unit) {
    auto got = s.ad_unit();
    if (!got) {
      // Logged before the error is moved into the answer below.
      platform::log::Error("external service error: {}", got.error().message());
      return platform::Fail(common::Answer(
          std::move(got.error()), 500,
          common::MakeErrorJsonInternal(std::string("External service unavailable"))));
    }
    unit = std::move(*got);
  }
  // Reached with an empty name both when no source is configured, as `unit` is then still in its
  // initial state, and when the source returns a unit without one.
  if (unit.AdServiceTypeName.empty())
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonInternal(std::string("dummy ad service"))));
  // The unit's JSON goes in as it is.
  std::string out = "{\"type\":";
  // Serializing adds the quotes and escapes the name, which serves as value and as key: name x
  // with unit {"id":1} gives {"type":"x","x":{"id":1}}. An absent unit becomes null.
  out += boost::json::serialize(boost::json::string(unit.AdServiceTypeName));
  out += ",";
  out += boost::json::serialize(boost::json::string(unit.AdServiceTypeName));
  out += ":";
  out += unit.unit.value_or("null");
  out += "}";
  return platform::record::RawJson{std::move(out)};
}

// Only the subscriber repository is mandatory; the reads here cope without the other two.
platform::Result<void> Account::CheckDeps(const Deps& d) {
  return common::CheckDeps("clientui::Account", {{"subscribers", d.subscribers}});
}

Account::Reply Account::GetSubscriber(Request&, const Client& c) const {
  // The qualifier is needed because the method's own name hides the free function. The address of
  // a member is never null, so the missing-client error cannot arise from this route.
  auto p = clientui::GetSubscriber(services(), common::StoreCtx(), &c.subscriber);
  if (!p) return platform::Fail(std::move(p.error()));
  return common::Ok{std::move(*p)};
}

Account::Reply Account::GetBalance(Request&, const Client& c) const {
  auto b = clientui::GetBalance(&c.subscriber);
  if (!b) return platform::Fail(std::move(b.error()));
  return common::Ok{std::move(*b)};
}

Account::Reply Account::GetAdUnit(Request&, const Client& c) const {
  auto a = clientui::GetAdUnit(services(), &c.subscriber);
  if (!a) return platform::Fail(std::move(a.error()));
  return common::Ok{std::move(*a)};
}

}  // namespace clientui
