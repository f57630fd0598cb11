// BrandServices: the services that the brand file configures (payment clients, ad unit source,
// sign-up strategy, mailer, SID generator, IP locator, view host, SSO partner, Helio webhook
// secret), and the public base URL under which the server was last reached.
//
// Life cycle: the server makes one set per Initialize (New), a panel save of the brand
// rebuilds its brand-derived part (Update), and DeInitialize clears it (Stop) before dropping
// it. Stop leaves the providers' webhook endpoints registered: the brand file still names
// them and the next New uses them again, so a reload must not cut off payment notifications.
// An endpoint is deleted only by an Update whose brand no longer holds it (no client of that
// type, or one with another webhook id).
//
// Locking: the brand-derived members are one immutable unit behind a reader/writer lock.
// Operations hold the shared lock only while they pick the member they forward to, and call it
// outside the lock; Update builds the replacement and deletes retired endpoints outside the lock,
// then installs the whole replacement in one step under the exclusive lock. A reader therefore
// sees the old set or the new one, never a mix, and a call that picked an old member finishes
// on it. Updates are serialised among themselves so that each compares against the set it
// replaces. The public base URL has a reader/writer lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/platform/mail/smtp.h"
#include "src/app/brand/brand.h"
#include "src/app/generator_sid/generator.h"
#include "src/app/handler/interfaces/base_url.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/locator/locator.h"
#include "src/app/payment/mmg.h"
#include "src/app/payment/setup.h"
#include "src/app/services/facade.h"
#include "src/app/store/broadcast_collection.h"
#include "src/app/verification_user/verification.h"

namespace services {

// How the services reach the outside (settings of the daemon; tests point them at fakes).
struct Options {
  payment::ProviderOptions payments{};
  locator::IpinfoOptions ipinfo{};
  platform::mail::Options smtp{};
  user_strategy::Now now = quenkit::NewUTCTimestamp;  // the sign-up strategies' clock
  // The brand file (the brand handler; it must outlive the set). A panel save takes the stored
  // secrets and what its form cannot express from the file as it is on disk, since a hand edit
  // since the last reload would otherwise be reverted. Null: from the brand the set was built
  // from.
  const interfaces::BrandConfigProvider* brand_file = nullptr;
};

// What a route reads of the brand together (the route adapters): all from one set, held for the
// whole request, so a brand update in between can neither mix two brands nor change what a
// running request uses.
struct BrandSnapshot {
  std::shared_ptr<const payment::Stripe> stripe;
  std::shared_ptr<const payment::PayPal> paypal;
  std::shared_ptr<const payment::MMG> mmg;
  std::optional<brand::SSOConfig> sso;
  std::optional<std::string> helio_webhook_secret;
};

class BrandServices final : public BrandServiceFacade,
                            public PaymentService,
                            public BrandServicesProvider,
                            public interfaces::BaseURLProvider {
 public:
  // Never fails: unusable sections fall back (dummy ad source, standard strategy, dummy
  // mailer, standard 12-digit generator, dummy locator). With `broadcast_repo` the mailer is
  // wrapped for open and click tracking, with this set as its base-URL source.
  static std::unique_ptr<BrandServices> New(
      const brand::Brand& brand, std::optional<store::BroadcastCollection> broadcast_repo,
      Options options = {});

  BrandServices(const BrandServices&) = delete;
  BrandServices& operator=(const BrandServices&) = delete;
  ~BrandServices() override;

  // Deletes the endpoints the new brand no longer holds (a failure is logged at error level as
  // "failed to delete webhook endpoint: %v"), then swaps in the members built from `brand`.
  // The campaign history and the public base URL stay.
  void Update(const brand::Brand& brand);
  // Drops every brand-derived member; endpoints stay registered. No operation is meant to be
  // called afterwards; one that is called anyway answers as the fallbacks do, without payment
  // clients, and sends no mail.
  void Stop();

  void SetPublicBaseURL(std::string url);
  // "" before the first request.
  std::string PublicBaseURL() const override;

  // The type-8 client when it is an MMG client.
  std::shared_ptr<const payment::MMG> GetPaymentAsMMG() const;
  BrandSnapshot Snapshot() const;

  // --- BrandServiceFacade
  quenkit::UtcTimeMsec AddHours(std::optional<Hours> hours) const override;
  Hours GetSafeExpHours(std::optional<Hours> hours) const override;
  brivkit_models::front::SubscriberAdd MakeNewSubscriber(
      const brivkit_models::front::SubscriberSignUpFront& form,
      const std::vector<std::string>& package_ids, std::optional<Hours> hours,
      std::optional<std::uint64_t> devices) const override;

  platform::Result<std::string> BuildMessage(
      const verification_user::AccountMail& mail) const override;
  platform::Result<void> SendEmail(std::string_view to, std::string_view message) const override;
  // The mailer SendEmail uses now, for a sender that must keep it past a brand update or Stop.
  std::shared_ptr<const verification_user::Verification> Mailer() const;

  platform::Result<std::string> GenerateSID() const override;
  platform::Result<ad_service::AdUnit> GetAdUnit() const override;

  platform::Result<LocationInfo> GetLocationInfoByIP(std::string_view ip) const override;
  bool IsWhiteList(const LocationInfo& location) const override;
  std::vector<std::string> WhiteList() const override;
  platform::Result<LocationInfo> CheckIsWhiteListIP(std::string_view ip) const override;
  platform::Result<std::string> ServiceCanWorkForClient(
      const platform::http::Request& request) const override;

  std::optional<std::string> GetViewHost() const override;
  std::optional<brand::SSOConfig> GetSSO() const override;
  std::optional<std::string> GetHelioWebhookSecret() const override;

  std::shared_ptr<const payment::Payment> GetPayment(PaymentProvider provider) const override;
  std::shared_ptr<const payment::Stripe> GetPaymentAsStripe() const override;
  std::shared_ptr<const payment::PayPal> GetPaymentAsPayPal() const override;
  std::vector<int> GetConfiguredProviders() const override;

  platform::Result<std::vector<brivkit_models::Payment>> PreparePaymentsWithWebhooks(
      std::span<const brivkit_models::front::PaymentFront> forms,
      std::string_view stripe_webhook_url, std::string_view paypal_webhook_url) const override;
  platform::Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view first_name, std::string_view last_name,
      std::string_view email) const override;
  platform::Result<std::vector<brivkit_models::DBPriceEntry>> GenNewPackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit::front::PriceEntry> prices) const override;
  platform::Result<std::vector<brivkit_models::DBPriceEntry>> UpdateOrCreatePackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit_models::DBPriceEntry> current,
      std::span<const brivkit::front::PriceEntry> prices) const override;
  platform::Result<std::string> UpdatePackageForProvider(
      PaymentProvider provider, std::string_view price_id, std::string_view name,
      std::string_view description,
      const std::optional<payment::DBPricePack>& price) const override;
  platform::Result<std::string> UpdateSubscriberForProvider(PaymentProvider provider,
                                                            std::string_view customer_id,
                                                            std::string_view first_name,
                                                            std::string_view last_name,
                                                            std::string_view email) const override;

 private:
  // The brand-derived members; never changed once built, so a picked pointer stays valid and
  // consistent for as long as the caller holds it.
  struct Members {
    payment::PaymentClients payments;
    std::vector<brivkit_models::Payment> payment_entries;  // the brand's, for panel saves
    std::shared_ptr<const ad_service::AdService> ad_service;
    std::shared_ptr<const user_strategy::UserStrategy> user_strategy;
    std::shared_ptr<const verification_user::Verification> user_verificate;
    std::shared_ptr<const generator_sid::Generator> sid_strategy;
    std::shared_ptr<const locator::Locator> locator;
    std::optional<std::string> view_host;
    std::optional<std::string> helio_webhook_secret;
    std::optional<brand::SSOConfig> sso;
  };

  BrandServices(std::optional<store::BroadcastCollection> broadcast_repo, Options options);

  std::shared_ptr<const Members> Build(const brand::Brand& brand) const;
  // What a stopped set answers with: the fallbacks, no clients, no brand values.
  std::shared_ptr<const Members> Cleared() const;
  std::shared_ptr<const Members> Pick() const;

  const std::optional<store::BroadcastCollection> broadcast_repo_;
  const Options options_;

  std::mutex update_mu_;  // one Update at a time
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Members> members_;

  mutable std::shared_mutex public_base_url_mu_;
  std::string public_base_url_;
};

}  // namespace services
