/*
 * Turns a brand configuration into a set of ready services (payment clients, mailer, sign-up
 * strategy, SID generator, locator, ad service) and lets the set be exchanged while requests are
 * running. The set is built completely, then published as a shared pointer to const; readers copy
 * that pointer under a short shared lock and work on their copy without locking. An update builds
 * the new set, retires webhook endpoints it no longer holds and swaps the pointer, while stopping
 * swaps in a set of defaults. An object must come from the factory function, which fills the first
 * set. The public base URL is separate state with its own lock and survives both kinds of swap.
 */
#include "src/app/services/brand_services.h"

#include "lib/platform/log/log.h"
#include "src/app/ad_service/select.h"
#include "src/app/generator_sid/select.h"
#include "src/app/locator/select.h"
#include "src/app/user_strategy/select.h"
#include "src/app/verification_user/tracked.h"

namespace services {

using platform::Result;
namespace models = brivkit_models;

namespace {

// The first Helio entry with a non-empty secret wins (unlike the clients, where the last entry
// of a type does): that is the entry the Helio webhook has always been checked against.
std::optional<std::string> HelioWebhookSecret(const std::vector<models::Payment>& entries) {
  for (const auto& e : entries) {
    // An entry may be of type Helio and still lack its Helio details, so that is tested before the
    // secret is read. With secrets "", "a", "b" in that order the result is "a"; if no entry
    // qualifies it is nullopt.
    if (e.type == PaymentProvider::kHelio && e.helio && !e.helio->webhook_secret.empty()) {
      return e.helio->webhook_secret;
    }
  }
  return std::nullopt;
}

// The id of the endpoint a client registered at its provider; "" when it holds none (MMG never
// does).
std::string WebhookIdOf(const payment::Payment& client) {
  // The pointer form of dynamic_cast gives null for a different class, so a client of any other
  // kind falls through to the empty id.
  if (auto* stripe = dynamic_cast<const payment::Stripe*>(&client)) return stripe->WebhookId();
  if (auto* paypal = dynamic_cast<const payment::PayPal*>(&client)) return paypal->WebhookId();
  return {};
}

// Deletes, with the old client's own keys, every endpoint the new clients no longer hold.
void RetireWebhookEndpoints(const payment::PaymentClients& current,
                            const payment::PaymentClients& next) {
  for (const auto& [type, client] : current) {
    const std::string id = WebhookIdOf(*client);
    // A client that never registered an endpoint has nothing to retire.
    if (id.empty()) continue;
    auto it = next.find(type);
    // The endpoint is still in use if the new client of the same type holds the same id. Old id
    // "A" and new id "A" keeps it; new id "B", an empty id or no client of that type deletes "A".
    if (it != next.end() && WebhookIdOf(*it->second) == id) continue;
    // A failed deletion is only logged: the loop goes on to the other clients, and the new set is
    // installed all the same.
    if (auto deleted = client->WebhookEndPointDelete(); !deleted) {
      platform::log::Error("failed to delete webhook endpoint: {}", deleted.error().message());
    }
  }
}

// Looks a client up by type and casts it to its class; null when the type is absent or the stored
// client is of another class. The result shares ownership with the map's pointer, so it stays
// usable after the set it came from has been replaced.
template <class Client>
std::shared_ptr<const Client> ClientAs(const payment::PaymentClients& clients,
                                       PaymentProvider type) {
  auto it = clients.find(type);
  if (it == clients.end()) return nullptr;
  return std::dynamic_pointer_cast<const Client>(
      std::shared_ptr<const payment::Payment>(it->second));
}

}  // namespace

// Leaves the service set unbuilt, because building needs these two members in place; New does that
// next.
BrandServices::BrandServices(std::optional<store::BroadcastCollection> broadcast_repo,
                             Options options)
    : broadcast_repo_(std::move(broadcast_repo)), options_(std::move(options)) {}

BrandServices::~BrandServices() = default;

std::unique_ptr<BrandServices> BrandServices::New(
    const brand::Brand& brand, std::optional<store::BroadcastCollection> broadcast_repo,
    Options options) {
  std::unique_ptr<BrandServices> set(
      new BrandServices(std::move(broadcast_repo), std::move(options)));
  // No lock is needed: nobody else has the object yet. It already sits at its final heap address,
  // which matters because Build may hand out `this`.
  set->members_ = set->Build(brand);
  return set;
}

// Reads the brand, options_ and broadcast_repo_ but never members_, so Update can run it without
// blocking readers. The result is returned as const and is not changed after that.
std::shared_ptr<const BrandServices::Members> BrandServices::Build(
    const brand::Brand& brand) const {
  auto m = std::make_shared<Members>();
  m->payments = payment::NewPaymentClients(brand.payments, options_.payments);
  // The raw entries are kept beside the clients: they are the stored state for
  // PreparePaymentsWithWebhooks when there is no brand file, and they tell the package calls
  // whether Helio is configured.
  m->payment_entries = brand.payments;
  m->ad_service = ad_service::MakeAdServiceByType(brand.ad_service);
  m->user_strategy = user_strategy::MakeUserStrategyByType(brand.user_strategy, options_.now);
  m->sid_strategy = generator_sid::MakeGeneratorSIDStrategyByType(brand.generator_sid);
  m->locator = locator::MakeLocatorByType(brand.locator, options_.ipinfo);
  m->helio_webhook_secret = HelioWebhookSecret(brand.payments);
  m->view_host = brand.view_host;
  m->sso = brand.sso;
  m->user_verificate = verification_user::MakeVerification(brand.user_verification, options_.smtp);
  if (broadcast_repo_) {
    // Wraps the mailer made just above, so this has to come after it. The wrapper receives
    // pointers to broadcast_repo_ and to this object, so a mailer obtained through Mailer() must
    // not be used after this object is gone.
    m->user_verificate = std::make_shared<verification_user::TrackedVerification>(
        std::move(m->user_verificate), &*broadcast_repo_, this);
  }
  return m;
}

// A set as for a brand with nothing configured: no payment clients, SSO, view host or Helio
// secret, but a default for each service. The defaults are required because methods such as
// GetAdUnit and GenerateSID dereference their service without a null check.
std::shared_ptr<const BrandServices::Members> BrandServices::Cleared() const {
  auto m = std::make_shared<Members>();
  m->ad_service = ad_service::MakeAdServiceByType(std::nullopt);
  m->user_strategy = user_strategy::MakeUserStrategyByType(std::nullopt, options_.now);
  m->sid_strategy = generator_sid::MakeGeneratorSIDStrategyByType(std::nullopt);
  m->locator = locator::MakeLocatorByType(std::nullopt);
  m->user_verificate = std::make_shared<verification_user::DummyVerification>();
  return m;
}

void BrandServices::Update(const brand::Brand& brand) {
  // Held for the whole update so that updates run one after another. If two of them both started
  // from set A, each would compare its endpoints with A, and those of the set that was replaced
  // first would never be retired.
  std::lock_guard serial(update_mu_);
  auto next = Build(brand);
  // Must come before the swap, while Pick() still returns the old set whose clients do the
  // deleting. mu_ is not held during these provider calls, so readers carry on with the old set.
  RetireWebhookEndpoints(Pick()->payments, next->payments);
  std::unique_lock lock(mu_);
  // Readers that picked the old set keep it alive until they finish; the swap only drops this
  // object's share of it.
  members_ = std::move(next);
}

void BrandServices::Stop() {
  // Built before any lock is taken. The next line then waits for a running Update, so the cleared
  // set is not overwritten by an update that began earlier. Webhook endpoints are not retired
  // here: they stay registered at the providers.
  auto cleared = Cleared();
  std::lock_guard serial(update_mu_);
  std::unique_lock lock(mu_);
  members_ = std::move(cleared);
}

// The lock covers only the copying of the pointer. Two calls can return different sets if an
// update falls between them, so a method that needs several members picks once and reads them all
// from that copy.
std::shared_ptr<const BrandServices::Members> BrandServices::Pick() const {
  std::shared_lock lock(mu_);
  return members_;
}

void BrandServices::SetPublicBaseURL(std::string url) {
  // Every request calls this, nearly always with the URL already set: a shared lock then, so
  // requests do not queue behind each other for the exclusive one.
  {
    std::shared_lock lock(public_base_url_mu_);
    if (public_base_url_ == url) return;
  }
  // Another thread may set a URL between the two locks. That needs no second comparison: the
  // assignment is right in either case and the last writer wins.
  std::unique_lock lock(public_base_url_mu_);
  public_base_url_ = std::move(url);
}

std::string BrandServices::PublicBaseURL() const {
  std::shared_lock lock(public_base_url_mu_);
  // Returns a copy made under the lock; a reference could be read while another request replaces
  // the string.
  return public_base_url_;
}

// --- sign-up strategy

quenkit::UtcTimeMsec BrandServices::AddHours(std::optional<Hours> hours) const {
  // The temporary pointer from Pick() lives until the end of the full expression, so the set
  // cannot be destroyed during the call. The other one-line forwards below rely on the same rule.
  return Pick()->user_strategy->AddHours(hours);
}

Hours BrandServices::GetSafeExpHours(std::optional<Hours> hours) const {
  return Pick()->user_strategy->GetSafeExpHours(hours);
}

models::front::SubscriberAdd BrandServices::MakeNewSubscriber(
    const models::front::SubscriberSignUpFront& form, const std::vector<std::string>& package_ids,
    std::optional<Hours> hours, std::optional<std::uint64_t> devices) const {
  return Pick()->user_strategy->MakeNewSubscriber(form, package_ids, hours, devices);
}

// --- mailer

Result<std::string> BrandServices::BuildMessage(const verification_user::AccountMail& mail) const {
  return Pick()->user_verificate->BuildMessage(mail);
}

Result<void> BrandServices::SendEmail(std::string_view to, std::string_view message) const {
  return Pick()->user_verificate->SendEmail(to, message);
}

// For callers that make several mail calls: BuildMessage and SendEmail above each pick anew, so an
// update between them could have one mailer build the message and another send it. The mailer
// returned here stays the same.
std::shared_ptr<const verification_user::Verification> BrandServices::Mailer() const {
  return Pick()->user_verificate;
}

// --- generator, ad unit, locator

Result<std::string> BrandServices::GenerateSID() const {
  return Pick()->sid_strategy->GenerateSID();
}

Result<ad_service::AdUnit> BrandServices::GetAdUnit() const {
  return Pick()->ad_service->GetAdUnit();
}

Result<LocationInfo> BrandServices::GetLocationInfoByIP(std::string_view ip) const {
  return Pick()->locator->GetLocationInfoByIP(ip);
}

bool BrandServices::IsWhiteList(const LocationInfo& location) const {
  return Pick()->locator->IsWhiteList(location);
}

std::vector<std::string> BrandServices::WhiteList() const { return Pick()->locator->WhiteList(); }

platform::Result<LocationInfo> BrandServices::CheckIsWhiteListIP(std::string_view ip) const {
  // One pick gives one locator for the whole check, whereas separate calls to GetLocationInfoByIP
  // and IsWhiteList could look the address up with one locator and judge it by the next one's
  // list.
  auto members = Pick();
  return payment::CheckIsWhiteListIP(*members->locator, ip);
}

// Depends on the request alone, not on the current set, so updating or stopping does not change
// its answer.
platform::Result<std::string> BrandServices::ServiceCanWorkForClient(
    const platform::http::Request& request) const {
  return payment::ServiceCanWorkForClient(request);
}

// --- brand values

std::optional<std::string> BrandServices::GetViewHost() const { return Pick()->view_host; }

std::optional<brand::SSOConfig> BrandServices::GetSSO() const { return Pick()->sso; }

// Empty when no Helio entry carries a secret, and also after Stop.
std::optional<std::string> BrandServices::GetHelioWebhookSecret() const {
  return Pick()->helio_webhook_secret;
}

// --- payment clients

std::shared_ptr<const payment::Payment> BrandServices::GetPayment(PaymentProvider provider) const {
  auto members = Pick();
  auto it = members->payments.find(provider);
  // A provider without a client gives null, as does every provider after Stop, so callers have to
  // test the result.
  if (it == members->payments.end()) return nullptr;
  return it->second;
}

std::shared_ptr<const payment::Stripe> BrandServices::GetPaymentAsStripe() const {
  return ClientAs<payment::Stripe>(Pick()->payments, PaymentProvider::kStripe);
}

std::shared_ptr<const payment::PayPal> BrandServices::GetPaymentAsPayPal() const {
  return ClientAs<payment::PayPal>(Pick()->payments, PaymentProvider::kPaypal);
}

std::shared_ptr<const payment::MMG> BrandServices::GetPaymentAsMMG() const {
  return ClientAs<payment::MMG>(Pick()->payments, PaymentProvider::kMMG);
}

// Takes all its values from one set. Calling the single getters in turn could pair the Stripe
// client from before an update with the SSO settings from after it.
BrandSnapshot BrandServices::Snapshot() const {
  auto members = Pick();
  return {ClientAs<payment::Stripe>(members->payments, PaymentProvider::kStripe),
          ClientAs<payment::PayPal>(members->payments, PaymentProvider::kPaypal),
          ClientAs<payment::MMG>(members->payments, PaymentProvider::kMMG), members->sso,
          members->helio_webhook_secret};
}

std::vector<int> BrandServices::GetConfiguredProviders() const {
  return payment::GetConfiguredProviders(Pick()->payments);
}

// --- records at the providers: the picked set keeps the clients alive during the calls.

Result<std::vector<models::Payment>> BrandServices::PreparePaymentsWithWebhooks(
    std::span<const models::front::PaymentFront> forms, std::string_view stripe_webhook_url,
    std::string_view paypal_webhook_url) const {
  auto members = Pick();
  std::vector<models::Payment> stored;
  // The secrets to keep come from the brand file when one is configured, otherwise from the
  // entries the current set was built from. The clients passed on below are those of the current
  // set in both cases.
  if (options_.brand_file) {
    auto on_disk = options_.brand_file->GetBrand();
    // A file that cannot be read ends the call here, before any form is completed or handed on,
    // rather than falling back to the entries in memory.
    if (!on_disk) return platform::Fail(on_disk.error().Wrap("read brand file"));
    stored = std::move(on_disk->payments);
  } else {
    stored = members->payment_entries;
  }
  // The forms arrive as a read-only span, so they are copied before stored secrets are filled in.
  // This has to happen before the preparation below, which works on the completed forms. The
  // result is only returned; the current set changes through Update or Stop.
  std::vector<models::front::PaymentFront> filled(forms.begin(), forms.end());
  brand::KeepStoredSecrets(filled, stored);
  return payment::PreparePaymentsWithWebhooks(members->payments, stored, filled, stripe_webhook_url,
                                              paypal_webhook_url, options_.payments);
}

Result<std::vector<models::IntegrationLink>> BrandServices::GenNewSubscriberIDs(
    std::string_view first_name, std::string_view last_name, std::string_view email) const {
  auto members = Pick();
  return payment::GenNewSubscriberIDs(members->payments, first_name, last_name, email);
}

Result<std::vector<models::DBPriceEntry>> BrandServices::GenNewPackageIDs(
    std::string_view name, std::string_view description,
    std::span<const brivkit::front::PriceEntry> prices) const {
  auto members = Pick();
  // Whether Helio is configured is passed separately and read from the entries, not from the
  // client map. Both come from the same pick, so they describe the same brand.
  return payment::GenNewPackageIDs(members->payments, name, description, prices,
                                   payment::HasHelio(members->payment_entries));
}

Result<std::vector<models::DBPriceEntry>> BrandServices::UpdateOrCreatePackageIDs(
    std::string_view name, std::string_view description,
    std::span<const models::DBPriceEntry> current,
    std::span<const brivkit::front::PriceEntry> prices) const {
  auto members = Pick();
  return payment::UpdateOrCreatePackageIDs(members->payments, name, description, current, prices,
                                           payment::HasHelio(members->payment_entries));
}

Result<std::string> BrandServices::UpdatePackageForProvider(
    PaymentProvider provider, std::string_view price_id, std::string_view name,
    std::string_view description, const std::optional<payment::DBPricePack>& price) const {
  // Holding the set in a named variable keeps its clients alive for the whole provider call, even
  // if an update replaces the set meanwhile; the call then finishes with the old client.
  auto members = Pick();
  return payment::UpdatePackageForProvider(members->payments, provider, price_id, name, description,
                                           price);
}

Result<std::string> BrandServices::UpdateSubscriberForProvider(PaymentProvider provider,
                                                               std::string_view customer_id,
                                                               std::string_view first_name,
                                                               std::string_view last_name,
                                                               std::string_view email) const {
  auto members = Pick();
  return payment::UpdateSubscriberForProvider(members->payments, provider, customer_id, first_name,
                                              last_name, email);
}

}  // namespace services
