#include "src/app/handler/clientui/account.h"

#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/requests.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {
namespace {

platform::Error NoClient() {
  return common::Answer(platform::Error("client not found in context"), 500, -5001);
}

}  // namespace

platform::Result<brivkit_models::front::SubProfile> GetSubscriber(
    const AccountServices& s, const interfaces::Ctx& ctx,
    const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr) return platform::Fail(NoClient());
  std::optional<std::string> owner;
  if (s.owners != nullptr) owner = s.owners->FindSubscriberOwner(ctx, subscriber->id);
  return subscriber->ToFront(owner);
}

platform::Result<quenkit::BalanceInfo> GetBalance(const brivkit_models::DBSubscriber* subscriber) {
  if (subscriber == nullptr) return platform::Fail(NoClient());
  quenkit::BalanceInfo out;
  out.balance = 0;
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
      platform::log::Error("external service error: {}", got.error().message());
      return platform::Fail(common::Answer(
          std::move(got.error()), 500,
          common::MakeErrorJsonInternal(std::string("External service unavailable"))));
    }
    unit = std::move(*got);
  }
  if (unit.AdServiceTypeName.empty())
    return platform::Fail(
        common::Answer(404, common::MakeErrorJsonInternal(std::string("dummy ad service"))));
  // The unit's JSON goes in as it is.
  std::string out = "{\"type\":";
  out += boost::json::serialize(boost::json::string(unit.AdServiceTypeName));
  out += ",";
  out += boost::json::serialize(boost::json::string(unit.AdServiceTypeName));
  out += ":";
  out += unit.unit.value_or("null");
  out += "}";
  return platform::record::RawJson{std::move(out)};
}

namespace {
namespace http = platform::http;
using Shared = std::shared_ptr<const AccountServices>;

const brivkit_models::DBSubscriber* SubscriberOf(const http::Request& r) {
  return getClientFromContext(r);
}
}  // namespace

AccountHandlers MakeAccountHandlers(AccountServices services) {
  auto s = std::make_shared<const AccountServices>(std::move(services));
  AccountHandlers h;
  h.GetSubscriber = common::Adapt([s](http::Request& r) -> platform::Result<common::Ok> {
    auto p = clientui::GetSubscriber(*s, interfaces::Ctx{}, SubscriberOf(r));
    if (!p) return std::unexpected(std::move(p.error()));
    return common::Ok{std::move(*p)};
  });
  h.GetBalance = common::Adapt([](http::Request& r) -> platform::Result<common::Ok> {
    auto b = clientui::GetBalance(SubscriberOf(r));
    if (!b) return std::unexpected(std::move(b.error()));
    return common::Ok{std::move(*b)};
  });
  h.GetAdUnit = common::Adapt([s](http::Request& r) -> platform::Result<common::Ok> {
    auto a = clientui::GetAdUnit(*s, SubscriberOf(r));
    if (!a) return std::unexpected(std::move(a.error()));
    return common::Ok{std::move(*a)};
  });
  return h;
}

}  // namespace clientui
