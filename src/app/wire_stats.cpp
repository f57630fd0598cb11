// The statistics API, the SSO partner rows and their guard, and the partner's content read
// through the player API's catalogue.
#include "src/app/api_server.h"
#include "src/app/common/handler.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/wire.h"

namespace app {

using common::Bind;

namespace {

// Adapts the free function clientui::GetContentForSSO to the interface the statistics handler
// takes, turning its typed result into AnyJson. The services struct is kept by value but holds
// borrowed pointers, so the collections and nodes must outlive this object.
class SSOContent final : public interfaces::SSOContentProvider {
 public:
  explicit SSOContent(clientui::ContentServices services) : s_(services) {}
  platform::Result<platform::record::AnyJson> GetContentForSSO(
      platform::Deadline deadline, std::string_view email,
      const std::optional<std::string>& client_ip) const override {
    // The timestamp is taken on each call, so the content is read as of the request, not of the
    // wiring.
    auto content =
        clientui::GetContentForSSO(s_, deadline, email, client_ip, quenkit::NewUTCTimestamp());
    if (!content) return platform::Fail(std::move(content.error()));
    return platform::record::AnyJson(std::move(*content));
  }

 private:
  clientui::ContentServices s_;
};

}  // namespace

// sso_content_ is made first because the handler borrows it. signup_ and nodes_ must already be
// set. The SSO guard is made last, as it needs the finished handler.
platform::Result<void> APIserver::WireStats(RouteDeps& deps) {
  const auto& c = database_.collection();
  sso_content_ = std::make_unique<SSOContent>(clientui::ContentServices{
      &c.service_collection, &c.subscription_collection, &c.subscriber_collection, nodes_.get()});
  statsapi::Handler::Deps sd;
  sd.stats = this;
  sd.sso_brand = brand_handler_.get();
  sd.subscribers = &c.subscriber_collection;
  // The partner's sign-up is the player sign-up's, with the panel's device-credit checker.
  sd.signup = signup_.get();
  sd.content = sso_content_.get();
  // The same setting feeds the api_key guard in WireServer.
  sd.api_key = config_.settings.api_key;
  auto built = common::New<statsapi::Handler>(std::move(sd));
  if (!built) return platform::Fail(std::move(built.error()));
  stats_handler_ = std::move(*built);
  BindRows(*stats_handler_, deps.ops);
  deps.guards.sso = ssoMiddleware(*stats_handler_);
  return {};
}

// Takes the handler non-const, unlike the other BindRows overloads in these wiring steps.
void BindRows(statsapi::Handler& h, Operations& ops) {
  using H = statsapi::Handler;
  auto& s = ops.stats;
  s.GetStats = Bind(h, &H::GetStats);
  s.UpdatesWs = Bind(h, &H::UpdatesWs);
  s.HandleSSOSignup = Bind(h, &H::HandleSSOSignup);
  s.HandleSSOContent = Bind(h, &H::HandleSSOContent);
  // This row lands in ops.server, although its method belongs to the same handler as the ops.stats
  // rows.
  ops.server.ssoGetSubscriberEarnData = Bind(h, &H::SSOGetSubscriberEarnData);
}

}  // namespace app
