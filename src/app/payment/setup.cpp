/*
 * Turns payment settings into brand-file entries and provider clients, and registers webhooks,
 * subscribers and package prices through those clients. A panel save goes through
 * PreparePaymentsWithWebhooks, and NewPaymentClients builds the client table from entries of the
 * same form; the other payment calls look up or walk that table. No function changes the table it
 * is given, so new keys take effect through a newly built one. Provider calls run one after
 * another and the first error ends the operation. The last two functions stand apart: they find a
 * request's address and check its location against the locator's white list.
 */
#include "src/app/payment/setup.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/quenkit/client_ip.h"
#include "src/app/common/errors.h"

namespace payment {

using brivkit_models::DBPriceEntry;
using brivkit_models::IntegrationLink;
using platform::Fail;
using platform::Result;
namespace models = brivkit_models;
namespace front = brivkit_models::front;

namespace {

// The enum's own number goes into error texts and the configured-provider list, so renumbering the
// enum changes both.
int Number(PaymentProvider p) { return static_cast<int>(p); }

// Gives null both when the table has no client of the type and when the client found is of another
// class, so callers need one check. The pointer is borrowed: it stays good only while some shared
// pointer keeps the client alive.
template <class Client>
const Client* CurrentAs(const PaymentClients& clients, PaymentProvider type) {
  auto it = clients.find(type);
  return it == clients.end() ? nullptr : dynamic_cast<const Client*>(it->second.get());
}

// Builds the Stripe entry from the form's keys plus an endpoint secret and webhook id, which come
// either from the current client or from a new registration. The same keys with an empty stored
// webhook id still lead to a registration.
Result<models::Payment> PrepareStripe(const PaymentClients& clients,
                                      const front::PaymentStripeDataFront& form,
                                      std::string_view url, const StripeOptions& options) {
  models::PaymentStripeData data{form.pub_key, form.secret_key, "", ""};
  const Stripe* current = CurrentAs<Stripe>(clients, PaymentProvider::kStripe);
  // Both keys must match; changing just the publishable key is enough to register a new endpoint.
  bool unchanged =
      current && current->SecretKey() == form.secret_key && current->PubKey() == form.pub_key;
  std::string secret = current ? current->EndpointSecret() : "";
  std::string id = current ? current->WebhookId() : "";
  // The secret and the id are kept or replaced as a pair, so an old secret is never stored beside
  // a new endpoint's id.
  if (unchanged && !secret.empty() && !id.empty()) {
    data.endpoint_secret = std::move(secret);
    data.webhook_id = std::move(id);
  } else {
    // A temporary client carries the form's keys, since the current one may be absent or hold the
    // old keys. It lives just for this call and is not put into the table.
    Stripe fresh(form.secret_key, form.pub_key, "", "", options);
    auto endpoint = fresh.WebhookEndPointCreate(url);
    if (!endpoint) return platform::Fail(endpoint.error());
    data.endpoint_secret = std::move(endpoint->secret);
    data.webhook_id = std::move(endpoint->id);
  }
  models::Payment entry;
  entry.type = PaymentProvider::kStripe;
  entry.stripe = std::move(data);
  return entry;
}

// Works like PrepareStripe, but the webhook id is the one value to keep. Moving from sandbox to
// live with the same id and secret makes `unchanged` false, so a webhook is registered under the
// new mode.
Result<models::Payment> PreparePayPal(const PaymentClients& clients,
                                      const front::PaymentPaypalDataFront& form,
                                      std::string_view url, const PayPalOptions& options) {
  bool sandbox = !brivkit::front::IsLive(form.mode);
  const PayPal* current = CurrentAs<PayPal>(clients, PaymentProvider::kPaypal);
  bool unchanged = current && current->ClientID() == form.client_id &&
                   current->SecretID() == form.client_secret && current->IsSandbox() == sandbox;
  // May hold the id of a webhook made under old credentials; the block below then overwrites it or
  // returns the error, so that id never reaches the entry.
  std::string id = current ? current->WebhookId() : "";
  if (!unchanged || id.empty()) {
    PayPal fresh(form.client_id, form.client_secret, sandbox, "", options);
    auto endpoint = fresh.WebhookEndPointCreate(url);
    if (!endpoint) return platform::Fail(endpoint.error());
    id = std::move(endpoint->id);
  }
  models::Payment entry;
  entry.type = PaymentProvider::kPaypal;
  entry.paypal = models::PaymentPaypalData{
      form.client_id, form.client_secret,
      sandbox ? brivkit::front::PaypalMode::kSandbox : brivkit::front::PaypalMode::kLive,
      std::move(id)};
  return entry;
}

// The Helio webhook secret of a brand: the first Helio entry that has one.
std::string HelioWebhookSecret(std::span<const models::Payment> entries) {
  // An entry with an empty secret is passed over: secrets "", "a", "b" in that order give "a".
  for (const auto& e : entries)
    if (e.type == PaymentProvider::kHelio && e.helio && !e.helio->webhook_secret.empty())
      return e.helio->webhook_secret;
  return {};
}

// Appends an entry of `type` holding `value` as its section.
template <class Section>
void AddEntry(std::vector<models::Payment>& out, PaymentProvider type,
              std::optional<Section> models::Payment::*section, Section value) {
  models::Payment entry;
  entry.type = type;
  // The member pointer chooses which section to fill; the others stay unset. The caller has to
  // pair it with the matching `type`, as nothing here checks that.
  entry.*section = std::move(value);
  out.push_back(std::move(entry));
}

// The stored section of the last entry of a type that has one (the entry in use), or null.
template <class Section>
const Section* LastStored(std::span<const models::Payment> stored, PaymentProvider type,
                          std::optional<Section> models::Payment::*section) {
  // The loop runs to the end so that a later match overwrites an earlier one. An entry of the type
  // without its section does not reset the result. The pointer refers into `stored` and must not
  // outlive it.
  const Section* found = nullptr;
  for (const auto& e : stored)
    if (e.type == type && (e.*section)) found = &*(e.*section);
  return found;
}

// Shared by the two update functions so that their error text stays the same.
std::string NotConfigured(PaymentProvider provider) {
  return fmt::format("payment provider {} is not configured", Number(provider));
}

// Registers one price at one client; the stored entry.
Result<DBPriceEntry> Register(const Payment& client, std::string_view name,
                              std::string_view description, const brivkit::front::PriceEntry& p) {
  DBPricePack pack{p.amount, p.type, p.currency};
  auto pid = client.GenNewPackageID(name, description, pack);
  if (!pid)
    return platform::Fail(pid.error().Wrap(fmt::format("failed to create package in provider {}",
                                                       Number(client.GetPaymentProvider()))));
  return DBPriceEntry{p.amount, p.currency, p.type, client.GetPaymentProvider(), std::move(*pid)};
}

// `reuse(type, price)` returns an entry to copy, or null to create a new one. For prices A and B
// with Stripe, PayPal and Helio, the result is A-Stripe, A-PayPal, B-Stripe, B-PayPal, A-Helio,
// B-Helio.
template <class Reuse>
Result<std::vector<DBPriceEntry>> RegisterPrices(const PaymentClients& clients,
                                                 std::string_view name,
                                                 std::string_view description,
                                                 std::span<const brivkit::front::PriceEntry> prices,
                                                 bool helio, Reuse&& reuse) {
  // An empty price list succeeds with an empty result even without clients. Helio alone is enough
  // to go on, because its entries need no client.
  if (!prices.empty() && clients.empty() && !helio) return Fail("no payment providers configured");
  std::vector<DBPriceEntry> out;
  for (const auto& price : prices) {
    for (const auto& [type, client] : clients) {
      if (const DBPriceEntry* kept = reuse(type, price)) {
        out.push_back(*kept);
        continue;
      }
      auto entry = Register(*client, name, description, price);
      // The entries gathered so far are dropped with `out`, while packages already created at a
      // provider remain there.
      if (!entry) return platform::Fail(entry.error());
      out.push_back(std::move(*entry));
    }
  }
  // After every client's entries, so the entries of the clients keep their places.
  if (helio) {
    for (const auto& price : prices) {
      if (const DBPriceEntry* kept = reuse(PaymentProvider::kHelio, price)) {
        out.push_back(*kept);
        continue;
      }
      out.push_back(DBPriceEntry{price.amount, price.currency, price.type, PaymentProvider::kHelio,
                                 std::string(kHelioPricePrefix) + makeRandom()});
    }
  }
  return out;
}

}  // namespace

// An entry without its section is skipped, so it does not displace an earlier client of the same
// type.
PaymentClients NewPaymentClients(std::span<const models::Payment> entries,
                                 const ProviderOptions& options) {
  PaymentClients clients;
  for (const auto& e : entries) {
    if (e.type == PaymentProvider::kStripe && e.stripe)
      clients[e.type] = std::make_shared<Stripe>(*e.stripe, options.stripe);
    else if (e.type == PaymentProvider::kPaypal && e.paypal)
      clients[e.type] = std::make_shared<PayPal>(*e.paypal, options.paypal);
    else if (e.type == PaymentProvider::kMMG && e.mmg)
      clients[e.type] = std::make_shared<MMG>(*e.mmg, options.mmg);
  }
  return clients;
}

Result<std::vector<models::Payment>> PreparePaymentsWithWebhooks(
    const PaymentClients& clients, std::span<const models::Payment> stored,
    std::span<const front::PaymentFront> forms, std::string_view stripe_webhook_url,
    std::string_view paypal_webhook_url, const ProviderOptions& options) {
  std::vector<models::Payment> out;
  // Each form is compared with the same unchanged `clients`. Two Stripe forms therefore give two
  // entries, and if both carry new keys, two endpoints are registered.
  for (const auto& form : forms) {
    switch (form.type) {
      case PaymentProvider::kStripe: {
        // Leaves the switch, not the loop: the next form is still handled.
        if (!form.stripe) break;
        auto entry = PrepareStripe(clients, *form.stripe, stripe_webhook_url, options.stripe);
        // Entries already built for earlier forms are lost to the caller here, including the ids
        // of webhooks just registered for them.
        if (!entry) return platform::Fail(entry.error());
        out.push_back(std::move(*entry));
        break;
      }
      case PaymentProvider::kPaypal: {
        if (!form.paypal) break;
        auto entry = PreparePayPal(clients, *form.paypal, paypal_webhook_url, options.paypal);
        if (!entry) return platform::Fail(entry.error());
        out.push_back(std::move(*entry));
        break;
      }
      case PaymentProvider::kWooCommerce: {
        if (!form.woocommerce) break;
        // The form has no field for the webhook secret, so it is carried over even when the
        // consumer keys change; with nothing stored it starts empty.
        const auto* kept =
            LastStored(stored, PaymentProvider::kWooCommerce, &models::Payment::woocommerce);
        AddEntry(out, form.type, &models::Payment::woocommerce,
                 models::PaymentWooCommerceData{form.woocommerce->consumer_key,
                                                form.woocommerce->consumer_secret,
                                                kept ? kept->webhook_secret : std::string()});
        break;
      }
      case PaymentProvider::kCRM: {
        if (!form.crm) break;
        // Both values survive a change of the server URL. They come from one and the same stored
        // entry, so the key and the secret are not mixed from two.
        const auto* kept = LastStored(stored, PaymentProvider::kCRM, &models::Payment::crm);
        AddEntry(out, form.type, &models::Payment::crm,
                 models::PaymentCRMData{form.crm->server_url, kept ? kept->api_key : std::string(),
                                        kept ? kept->webhook_secret : std::string()});
        break;
      }
      // Takes the first non-empty stored secret, unlike the web shop and CRM cases, which take the
      // last stored section even if its secret is empty.
      case PaymentProvider::kHelio:
        if (form.helio)
          AddEntry(out, form.type, &models::Payment::helio,
                   models::PaymentHelioData{form.helio->api_key, HelioWebhookSecret(stored)});
        break;
      case PaymentProvider::kTelegram:
        if (form.telegram)
          AddEntry(out, form.type, &models::Payment::telegram,
                   models::PaymentTelegramData{form.telegram->bot_token});
        break;
      case PaymentProvider::kInstagram:
        if (form.instagram)
          AddEntry(
              out, form.type, &models::Payment::instagram,
              models::PaymentInstagramData{form.instagram->app_id, form.instagram->app_secret});
        break;
      // Saved without a provider call, so no webhook is registered and this case cannot fail the
      // save.
      case PaymentProvider::kMMG:
        if (form.mmg) {
          const auto& m = *form.mmg;
          AddEntry(out, form.type, &models::Payment::mmg,
                   models::PaymentMMGData{m.merchant_id, m.merchant_name, m.client_id, m.secret_key,
                                          m.public_key, m.private_key, m.is_sandbox});
        }
        break;
      default:
        break;  // a type the panel does not know: no entry
    }
  }
  return out;
}

// The map is ordered by key, so the numbers come out ascending and without duplicates.
std::vector<int> GetConfiguredProviders(const PaymentClients& clients) {
  std::vector<int> out;
  for (const auto& [type, client] : clients) out.push_back(Number(type));
  return out;
}

Result<std::vector<IntegrationLink>> GenNewSubscriberIDs(const PaymentClients& clients,
                                                         std::string_view first_name,
                                                         std::string_view last_name,
                                                         std::string_view email) {
  std::vector<IntegrationLink> links;
  for (const auto& [type, client] : clients) {
    auto id = client->GenNewSubscriberID(first_name, last_name, email);
    // One failing provider means no links at all for the caller, though subscribers made at
    // earlier providers in the map stay there.
    if (!id)
      return platform::Fail(
          id.error().Wrap(fmt::format("failed to create subscriber in {}", Number(type))));
    links.push_back(IntegrationLink{type, std::move(*id), ""});
  }
  return links;
}

// The callback always answers null, so each price is registered anew at each client.
Result<std::vector<DBPriceEntry>> GenNewPackageIDs(
    const PaymentClients& clients, std::string_view name, std::string_view description,
    std::span<const brivkit::front::PriceEntry> prices, bool helio) {
  return RegisterPrices(clients, name, description, prices, helio,
                        [](PaymentProvider, const brivkit::front::PriceEntry&) {
                          return static_cast<const DBPriceEntry*>(nullptr);
                        });
}

// The result covers `prices` alone: a current entry that matches none of them is left out.
// Changing an amount from 500 to 600 finds no match and creates a new package. The check for
// missing providers comes first, so it fails even when current entries could have been reused.
Result<std::vector<DBPriceEntry>> UpdateOrCreatePackageIDs(
    const PaymentClients& clients, std::string_view name, std::string_view description,
    std::span<const DBPriceEntry> current, std::span<const brivkit::front::PriceEntry> prices,
    bool helio) {
  return RegisterPrices(
      clients, name, description, prices, helio,
      [&](PaymentProvider type, const brivkit::front::PriceEntry& p) -> const DBPriceEntry* {
        // The first match wins, and currencies are compared by code alone. An empty pid does not
        // count, which gives such a price a fresh registration. The pointer refers into `current`,
        // and RegisterPrices copies the entry at once.
        for (const auto& c : current)
          if (c.provider == type && c.amount == p.amount && c.currency.code == p.currency.code &&
              c.type == p.type && !c.pid.empty())
            return &c;
        return nullptr;
      });
}

// An entry with an empty webhook secret still counts here, unlike in HelioWebhookSecret.
bool HasHelio(std::span<const models::Payment> entries) {
  return std::any_of(entries.begin(), entries.end(), [](const models::Payment& e) {
    return e.type == PaymentProvider::kHelio && e.helio.has_value();
  });
}

Result<std::string> UpdatePackageForProvider(const PaymentClients& clients,
                                             PaymentProvider provider, std::string_view price_id,
                                             std::string_view name, std::string_view description,
                                             const std::optional<DBPricePack>& price) {
  auto it = clients.find(provider);
  // Helio ends here as well, since NewPaymentClients makes no client for it.
  if (it == clients.end()) return Fail(NotConfigured(provider));
  return it->second->UpdatePackage(price_id, name, description, price);
}

Result<std::string> UpdateSubscriberForProvider(
    const PaymentClients& clients, PaymentProvider provider, std::string_view customer_id,
    std::string_view first_name, std::string_view last_name, std::string_view email) {
  auto it = clients.find(provider);
  if (it == clients.end()) return Fail(NotConfigured(provider));
  return it->second->UpdateSubscriber(customer_id, first_name, last_name, email);
}

// Judges only whether an address can be found; the country is left to CheckIsWhiteListIP.
Result<std::string> ServiceCanWorkForClient(const platform::http::Request& request) {
  auto address = quenkit::GetIPFromRequest(&request);
  if (!address)
    return Fail(common::BusinessError("getting ip from request error")
                    .WithKind(platform::ErrorKind::kForbidden)
                    .WithReply({.code = -5005}));
  return std::move(address->ip);
}

Result<quenkit::location::LocationInfo> CheckIsWhiteListIP(const locator::Locator& locator,
                                                           std::string_view ip) {
  std::optional<std::vector<std::uint8_t>> raw;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(ip);
  // Sixteen bytes fit the larger of the two forms, so one buffer serves both attempts.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1)
    raw.emplace(buf, buf + 4);
  else if (inet_pton(AF_INET6, text.c_str(), buf) == 1)
    raw.emplace(buf, buf + 16);

  quenkit::location::LocationInfo location;
  if (!raw) {
    location = quenkit::location::NewUnknownLocationInfo(std::nullopt);
  } else if (auto found = locator.GetLocationInfoByIP(text)) {
    location = std::move(*found);
  } else {
    // Passing the bytes on keeps the address in the unknown location, whereas unparsable text has
    // none to give.
    location = quenkit::location::NewUnknownLocationInfo(raw);
  }
  // Unknown locations go through the same check, so the locator's list decides about them too.
  if (locator.IsWhiteList(location)) return location;
  return Fail(common::BusinessError("service is NOT available in your country")
                  .WithKind(platform::ErrorKind::kForbidden));
}

}  // namespace payment
