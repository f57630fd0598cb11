/*
 * Turns a payment provider's notification into a granted or withdrawn subscription and answers
 * with a bare status. Each route takes one snapshot of the payment clients, makes its checks,
 * decodes the body and follows one of two paths: provider-keyed, or keyed by subscriber and
 * package ids. Both paths search for the payment id's record before anything else, then resolve
 * what they need and meet again in Grant and Withdraw. Failures travel back as a status with an
 * error, so the handling code picks the status and the route logs and writes it. The MMG path
 * wraps the id-keyed one between redeeming and releasing a transaction id.
 */
#include "src/app/handler/commerce/webhook.h"

#include <cmath>

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/handler.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"

namespace commerce {

namespace http = platform::http;
namespace rec = platform::record;
using brivkit_models::PaymentProvider;

namespace {

// --- the Helio notification (other keys ignored) -----------------------------------------------

struct HelioCustomerDetails {
  // JSON inside a JSON string: the outer decode yields this text, and DecodeHelioWebhook decodes
  // it a second time as HelioAdditionalJSON.
  std::string additional_json;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&HelioCustomerDetails::additional_json, "additionalJSON"));
};
struct HelioMeta {
  HelioCustomerDetails customer_details;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&HelioMeta::customer_details, "customerDetails"));
};
// An absent key leaves its member empty and does not fail the decode, so a missing transactionId
// has to be caught by a check of its own.
struct HelioWebhookEvent {
  std::string event;
  std::string transaction_id;
  HelioMeta meta;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&HelioWebhookEvent::event, "event"),
                      rec::Field(&HelioWebhookEvent::transaction_id, "transactionId"),
                      rec::Field(&HelioWebhookEvent::meta, "meta"));
};
// The ids are still hex text here. DecodeHelioWebhook turns them into ObjectIds, and an absent one
// fails there because empty text is no id.
struct HelioAdditionalJSON {
  std::string subscriber_id;
  std::string package_id;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&HelioAdditionalJSON::subscriber_id, "subscriberId"),
                      rec::Field(&HelioAdditionalJSON::package_id, "packageId"));
};

// Returns void so that Notification can write `return Answer(...)`. The Result-returning routes
// call it and then return Ok on a line of their own.
void Answer(http::ResponseWriter& w, int status) { w.WriteHeader(status); }

// The two kinds of failure in the handling paths: 400 for an event whose content is not
// acceptable, 500 for a lookup or store call that failed. The routes also choose their log wording
// by this status.
WebhookHandler::Failure Refused(platform::Error e) { return {400, std::move(e)}; }
WebhookHandler::Failure Failed(platform::Error e) { return {500, std::move(e)}; }

// Returns the first matching entry, or null. An empty pid matches whichever entry of the provider
// comes first. The pointer leads into package.prices, so it is good only while that package lives
// unchanged.
const brivkit_models::DBPriceEntry* PriceOf(const DBPackage& package, PaymentProvider provider,
                                            std::string_view pid) {
  for (const auto& p : package.prices)
    if (p.provider == provider && (pid.empty() || p.pid == pid)) return &p;
  return nullptr;
}

// Folds ASCII letters only and ignores the locale, which is enough for currency codes: "USD"
// equals "usd".
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths are also what makes b[i] a valid index in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The purchase paid exactly the package's PayPal price with this price id.
Result<void> CheckPaidAmount(const DBPackage& package, const EventData& event) {
  // Notification has turned away a grant with an empty price id by now, so this looks for one
  // exact price and not for the any-entry match of PriceOf.
  const auto* price = PriceOf(package, PaymentProvider::kPaypal, event.package_id);
  if (price == nullptr)
    return platform::Fail(
        fmt::format("package {} has no PayPal price {}", package.id.Hex(), event.package_id));
  auto paid = ParseAmountCents(event.amount);
  // Rounds because a decimal price is rarely exact in binary: as a double, 19.99 * 100 comes out
  // just below 1999, and plain truncation would ask for 1998.
  const auto due = static_cast<std::int64_t>(std::llround(price->amount * 100));
  // The amount must be equal, so paying too much is refused as well: "10" gives 1000 against 999
  // for a price of 9.99. Text that does not parse is refused the same way.
  if (!paid || *paid != due || !EqualsIgnoreCase(event.currency, price->currency.code))
    return platform::Fail(fmt::format("paid {} {} for a price of {:.2f} {}", event.amount,
                                      event.currency, price->amount, price->currency.code));
  return platform::Ok();
}

}  // namespace

// Checks run from the outside in, and the first failure decides the message. The transaction id is
// looked at before the event name, so a body lacking both reports the missing id.
Result<IdKeyedEvent> DecodeHelioWebhook(std::string_view body) {
  auto note = rec::FromJson<HelioWebhookEvent>(body);
  if (!note) return platform::Fail(note.error().Wrap("failed to decode webhook payload"));
  if (note->transaction_id.empty()) return platform::Fail("missing transactionId");
  IdKeyedEvent out;
  // Names are matched exactly, upper case included. STARTED and CREATED keep different types here,
  // although HandleIdKeyedEvent grants for both.
  if (note->event == "ENDED") {
    out.event_type = EventType::kSubscriptionEnded;
  } else if (note->event == "STARTED") {
    out.event_type = EventType::kSubscriptionStarted;
  } else if (note->event == "CREATED") {
    out.event_type = EventType::kPurchaseCompleted;
  } else {
    return platform::Fail("unhandled Helio event type: " + note->event);
  }
  // When meta or customerDetails is absent this text is empty, which is not JSON, so the event
  // fails here and not with an empty subscriber.
  auto extra = rec::FromJson<HelioAdditionalJSON>(note->meta.customer_details.additional_json);
  if (!extra) return platform::Fail(extra.error().Wrap("failed to decode additionalJSON"));
  auto subscriber = ObjectId::FromHex(extra->subscriber_id);
  if (!subscriber) return platform::Fail(subscriber.error().Wrap("invalid subscriberId"));
  auto package = ObjectId::FromHex(extra->package_id);
  if (!package) return platform::Fail(package.error().Wrap("invalid packageId"));
  // Moved out of the note only after the last check, since the note is not read again and a failed
  // decode hands out no partial event.
  out.transaction_id = std::move(note->transaction_id);
  out.subscriber_id = *subscriber;
  out.package_id = *package;
  return out;
}

// Works on the digits with integers, so no rounding enters the comparison with the price. "0.5"
// gives units 0 and cents 5, scaled to 50.
std::optional<std::int64_t> ParseAmountCents(std::string_view text) {
  std::int64_t units = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '.'; ++i) {
    // At most 15 digits may stand before the point. The largest result is then
    // 99,999,999,999,999,999, far inside 64 bits, so neither the loop nor the final multiplication
    // can overflow.
    if (text[i] < '0' || text[i] > '9' || i >= 15) return std::nullopt;
    units = units * 10 + (text[i] - '0');
  }
  // No digit before the point: refuses empty text and ".5".
  if (i == 0) return std::nullopt;
  std::int64_t cents = 0;
  if (i < text.size()) {  // the point
    const std::string_view frac = text.substr(i + 1);
    // For "9." the substring starts exactly at the end, which is allowed and gives an empty view,
    // refused here. "9.990" is refused for its third decimal even though its value would fit.
    if (frac.empty() || frac.size() > 2) return std::nullopt;
    for (char c : frac) {
      if (c < '0' || c > '9') return std::nullopt;
      cents = cents * 10 + (c - '0');
    }
    // A single decimal counts tenths: the 5 of "9.5" becomes 50 hundredths.
    if (frac.size() == 1) cents *= 10;
  }
  return units * 100 + cents;
}

// Pairs each required pointer with the name to report when it is null. The options are not looked
// at, as each has a usable default.
Result<void> WebhookHandler::CheckDeps(const Deps& d) {
  return common::CheckDeps("commerce webhooks", {{"repo", d.repo},
                                                 {"payments", d.payments},
                                                 {"mmg_transactions", d.mmg_transactions}});
}

// Takes the dependencies as they are; CheckDeps is run by whoever builds the handler. The three
// pointers are borrowed and must outlive it.
WebhookHandler::WebhookHandler(Deps deps) : d_(std::move(deps)) {}

platform::record::DateTime WebhookHandler::Now() const {
  return d_.options.now ? d_.options.now() : platform::record::DateTime::Now();
}

// --- the routes ------------------------------------------------------------------------------

template <class Decode>
void WebhookHandler::Notification(std::string_view name, bool configured, http::Request& r,
                                  http::ResponseWriter& w, Decode&& decode,
                                  bool check_amount) const {
  // Must come first: the decode callbacks dereference the client pointer, and that pointer is null
  // when the provider is not configured.
  if (!configured) {
    platform::log::Error("{} webhook called but {} is not configured", name, name);
    return Answer(w, 503);
  }
  // Bounded before decoding, so no signature is computed and no JSON parsed over an oversized
  // body. A body of exactly the limit still passes.
  if (r.body.size() > d_.options.max_body_bytes) {
    platform::log::Error("Failed to read {} webhook payload: body of {} bytes is over {}", name,
                         r.body.size(), d_.options.max_body_bytes);
    return Answer(w, 413);
  }
  // The callback both verifies and decodes. Its failure and an empty id found below end in the
  // same 400.
  Result<EventData> event = decode();
  if (event) {
    // Links and prices of providers without ids of their own hold empty ids: never match one.
    // An end names its record by the payment id; the price id is not used then.
    const bool grants = event->event_type != EventType::kSubscriptionEnded;
    // Names the first empty id in the order payment, customer, price. An end with an empty price
    // id yields null here and goes on.
    const char* empty = event->subscription_id.empty()        ? "payment id"
                        : event->subscriber_id.empty()        ? "customer id"
                        : grants && event->package_id.empty() ? "price id"
                                                              : nullptr;
    if (empty) event = platform::Fail(std::string("empty ") + empty);
  }
  if (!event) {
    platform::log::Error("Failed to verify {} webhook: {}", name, event.error().message());
    return Answer(w, 400);
  }
  // The deadline starts after decoding, so time spent verifying a notification with its provider
  // is not taken from the store calls.
  const Ctx ctx = Ctx::After(d_.options.handling_timeout);
  auto handled = HandleProviderEvent(ctx, *event, check_amount);
  if (!handled) {
    // A 400 from the handling means the content was refused, such as a wrong amount, so it is
    // logged like a failed verification and not like a fault in handling.
    if (handled.error().status == 400) {
      platform::log::Error("Failed to verify {} webhook: {}", name,
                           handled.error().error.message());
    } else {
      platform::log::Error("Failed to handle {} event: {}", name, handled.error().error.message());
    }
    return Answer(w, handled.error().status);
  }
  Answer(w, 200);
}

Result<void> WebhookHandler::HandleStripeWebhook(http::Request& r, http::ResponseWriter& w) const {
  // Held by value until the route returns. The raw pointer below leads to a client this snapshot
  // keeps alive, even if the brand's payment settings change meanwhile.
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  const payment::StripeWebhookProvider* stripe = clients.stripe_webhook.get();
  // The signature covers the exact bytes received, so the raw body goes to the client. The last
  // argument is false: no amount is compared for Stripe.
  Notification(
      "Stripe", stripe != nullptr, r, w,
      [&] { return stripe->DecodeWebhookRequest(r.body, r.headers.Get("Stripe-Signature")); },
      false);
  return platform::Ok();
}

Result<void> WebhookHandler::HandlePayPalWebhook(http::Request& r, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  const payment::PayPalWebhookProvider* paypal = clients.paypal_webhook.get();
  // The lambda runs inside Notification, after the null check on paypal. The final true makes a
  // one-time purchase prove its amount and currency.
  Notification(
      "PayPal", paypal != nullptr, r, w,
      [&] {
        return paypal->DecodeWebhookRequest(
            r.body, payment::PayPalTransmission::FromHeaders(
                        [&](std::string_view name) { return r.headers.Get(name); }));
      },
      true);
  return platform::Ok();
}

// Does not go through Notification because the bearer check sits between configuration and body
// size, and the event carries our own ids. A caller with a wrong secret gets 401 whatever the size
// or content of the body.
Result<void> WebhookHandler::HandleHelioWebhook(http::Request& r, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.wallet_address) {
    platform::log::Error("Helio webhook called but Solana wallet is not configured");
    Answer(w, 503);
    return platform::Ok();
  }
  // An empty secret counts as not configured. Otherwise a header of "Bearer " with nothing after
  // the blank would compare equal to it.
  if (!clients.helio_webhook_secret || clients.helio_webhook_secret->empty()) {
    platform::log::Error("Helio webhook called but webhook secret is not configured");
    Answer(w, 503);
    return platform::Ok();
  }
  // "Bearer <secret>": split at the first blank, the word exact, the secret byte for byte
  // (compared in constant time).
  const std::string auth = r.headers.Get("Authorization");
  const auto blank = auth.find(' ');
  // The operands are ordered: npos is ruled out first, as npos + 1 wraps to 0 and the whole header
  // would be taken for the secret. With two blanks after the word, the secret compared starts with
  // a blank and fails.
  const bool authorised =
      blank != std::string::npos && std::string_view(auth).substr(0, blank) == "Bearer" &&
      platform::crypto::ConstantTimeEquals(std::string_view(auth).substr(blank + 1),
                                           *clients.helio_webhook_secret);
  if (!authorised) {
    platform::log::Error("Helio webhook authorization failed");
    Answer(w, 401);
    return platform::Ok();
  }
  if (r.body.size() > d_.options.max_body_bytes) {
    platform::log::Error("Failed to read Helio webhook payload: body of {} bytes is over {}",
                         r.body.size(), d_.options.max_body_bytes);
    Answer(w, 413);
    return platform::Ok();
  }
  auto event = DecodeHelioWebhook(r.body);
  if (!event) {
    platform::log::Error("Failed to decode Helio webhook: {}", event.error().message());
    Answer(w, 400);
    return platform::Ok();
  }
  const Ctx ctx = Ctx::After(d_.options.handling_timeout);
  // True: a grant needs a package that is sold through Helio. The amount paid is not part of this
  // event and is not compared.
  auto handled = HandleIdKeyedEvent(ctx, *event, true);
  if (!handled) {
    if (handled.error().status == 400) {
      platform::log::Error("Failed to decode Helio webhook: {}", handled.error().error.message());
    } else {
      platform::log::Error("Failed to handle Helio event: {}", handled.error().error.message());
    }
    Answer(w, handled.error().status);
    return platform::Ok();
  }
  Answer(w, 200);
  return platform::Ok();
}

// --- handling --------------------------------------------------------------------------------

WebhookHandler::Handled WebhookHandler::Withdraw(const Ctx& ctx, const ObjectId& subscriber,
                                                 const ObjectId& subscription) const {
  // Detach comes first so that the subscriber does not keep an id whose record is gone. If it
  // fails, the record is still there and a repeated end can find it by payment id.
  if (auto removed = d_.repo->RemoveSubscriptionFromSubscriber(ctx, subscriber, subscription);
      !removed)
    return std::unexpected(Failed(std::move(removed.error())));
  if (auto deleted = d_.repo->DeleteSubscription(ctx, subscription); !deleted)
    return std::unexpected(Failed(std::move(deleted.error())));
  return {};
}

WebhookHandler::Handled WebhookHandler::Grant(const Ctx& ctx, const ObjectId& package,
                                              const ObjectId& subscriber,
                                              std::string_view payment) const {
  // The record comes first because the attach needs the id the store gives it. These are two
  // separate store calls, so a failure of the second has to be undone by hand.
  auto created =
      d_.repo->CreateSubscription(ctx, DBSubscriptionFields{package, std::string(payment)});
  if (!created) {
    // A concurrent delivery of the same payment made its record first: a repeat.
    if (created.error().Is(platform::ErrorKind::kDuplicateKey)) return {};
    return std::unexpected(Failed(std::move(created.error())));
  }
  auto attached = d_.repo->AddSubscriptionToSubscriber(ctx, subscriber, created->id);
  if (!attached) {
    // No record may stay unattached: the provider's re-delivery must find nothing and grant.
    if (auto removed = d_.repo->DeleteSubscription(ctx, created->id); !removed) {
      platform::log::Error("failed to delete unattached subscription {}: {}", created->id.Hex(),
                           removed.error().message());
    }
    // The caller gets the attach error even when the clean-up failed too; that second error is
    // only logged.
    return std::unexpected(Failed(std::move(attached.error())));
  }
  return {};
}

WebhookHandler::Handled WebhookHandler::HandleProviderEvent(const Ctx& ctx, const EventData& e,
                                                            bool check_amount) const {
  platform::log::Debug("handleEvent event type: {}, pid: {}, sid: {}, subscription: {}",
                       static_cast<std::int64_t>(e.event_type), e.package_id, e.subscriber_id,
                       e.subscription_id);
  switch (e.event_type) {
    case EventType::kSubscriptionStarted:
    case EventType::kPurchaseCompleted: {
      // Comes before the package lookup, so a repeat is acknowledged even when the package or its
      // price has changed since the first delivery.
      if (d_.repo->FindSubscriptionByPaymentID(ctx, e.subscription_id)) return {};
      auto package = d_.repo->FindPackageByPaymentPackageID(ctx, e.package_id);
      if (!package) return std::unexpected(Failed(std::move(package.error())));
      // Applies to one-time purchases; the start of a subscription is granted without comparing an
      // amount. It runs before the subscriber lookup, so a wrong amount answers 400 even for an
      // unknown customer.
      if (check_amount && e.event_type == EventType::kPurchaseCompleted) {
        if (auto paid = CheckPaidAmount(*package, e); !paid)
          return std::unexpected(Refused(std::move(paid.error())));
      }
      auto subscriber = d_.repo->FindSubscriberByPaymentCustomerID(ctx, e.subscriber_id);
      if (!subscriber) return std::unexpected(Failed(std::move(subscriber.error())));
      return Grant(ctx, package->id, subscriber->id, e.subscription_id);
    }
    // Unlike a grant, an end without its record is a failure. A second delivery of the same end
    // therefore answers 500, since the first one deleted the record.
    case EventType::kSubscriptionEnded: {
      auto subscription = d_.repo->FindSubscriptionByPaymentID(ctx, e.subscription_id);
      if (!subscription) return std::unexpected(Failed(std::move(subscription.error())));
      auto subscriber = d_.repo->FindSubscriberByPaymentCustomerID(ctx, e.subscriber_id);
      if (!subscriber) return std::unexpected(Failed(std::move(subscriber.error())));
      return Withdraw(ctx, subscriber->id, subscription->id);
    }
  }
  // Reached when the type matches no case, as the switch has no default.
  return std::unexpected(Failed(platform::Error("unhandled event type")));
}

WebhookHandler::Handled WebhookHandler::HandleIdKeyedEvent(const Ctx& ctx, const IdKeyedEvent& e,
                                                           bool require_helio_price) const {
  platform::log::Debug("handleHelioEvent event type: {}, pid: {}, sid: {}, transaction: {}",
                       static_cast<std::int64_t>(e.event_type), e.package_id.Hex(),
                       e.subscriber_id.Hex(), e.transaction_id);
  // Repeats are recognised by this id, so nothing may be stored without one. DecodeHelioWebhook
  // checks it as well, but this path can also be called directly.
  if (e.transaction_id.empty())
    return std::unexpected(Refused(platform::Error("missing transactionId")));
  switch (e.event_type) {
    case EventType::kSubscriptionStarted:
    case EventType::kPurchaseCompleted: {
      if (d_.repo->FindSubscriptionByPaymentID(ctx, e.transaction_id)) return {};
      auto package = d_.repo->FindPackageByID(ctx, e.package_id);
      if (!package) return std::unexpected(Failed(std::move(package.error())));
      // The empty pid asks whether the package has any Helio entry at all; the event carries no
      // Helio price id to compare.
      if (require_helio_price && PriceOf(*package, PaymentProvider::kHelio, "") == nullptr) {
        return std::unexpected(Refused(
            platform::Error(fmt::format("package {} has no Helio price", package->id.Hex()))));
      }
      // The subscriber first: a record is made only for a subscriber that exists.
      auto subscriber = d_.repo->FindSubscriberByID(ctx, e.subscriber_id);
      if (!subscriber) return std::unexpected(Failed(std::move(subscriber.error())));
      return Grant(ctx, package->id, subscriber->id, e.transaction_id);
    }
    // The subscriber id is used as received, without a lookup: Withdraw needs only the id, and a
    // failed detach is reported from there.
    case EventType::kSubscriptionEnded: {
      auto subscription = d_.repo->FindSubscriptionByPaymentID(ctx, e.transaction_id);
      if (!subscription) return std::unexpected(Failed(std::move(subscription.error())));
      return Withdraw(ctx, e.subscriber_id, subscription->id);
    }
  }
  return std::unexpected(Failed(platform::Error("unhandled event type")));
}

Result<void> WebhookHandler::HandleMMGSuccess(const Ctx& ctx, const ObjectId& subscriber,
                                              const ObjectId& package,
                                              std::string_view merchant_transaction_id,
                                              std::string_view transaction_id) const {
  if (transaction_id.empty())
    return platform::Fail("MMG result has no transaction id", platform::ErrorKind::kInvalidInput);
  // Must precede the redeeming. The first result has used up the merchant id, so a repeat that
  // went on would be refused as not issued instead of succeeding.
  if (d_.repo->FindSubscriptionByPaymentID(ctx, transaction_id)) {
    platform::log::Debug("HandleMMGSuccess: subscription already exists for transaction {}",
                         transaction_id);
    return platform::Ok();
  }
  // Read once, so the limit and the time handed to the store agree. With the default of 24 hours
  // the oldest issue time accepted is now minus 86,400,000 ms.
  const auto now = Now();
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::milliseconds>(d_.options.mmg_transaction_lifetime);
  auto redeemed = d_.mmg_transactions->RedeemMMGTransaction(
      ctx, merchant_transaction_id, subscriber, package,
      platform::record::DateTime::FromUnixMillis(now.UnixMillis() - lifetime.count()), now);
  if (!redeemed) return platform::Fail(std::move(redeemed.error()));
  // Two layers: an error above means the store call failed, while a false value here means no
  // transaction met the conditions, which is the caller's mistake and gets the business error.
  if (!*redeemed) {
    return platform::Fail(platform::Error::Business(std::string(kErrMMGTransactionNotIssued))
                              .WithKind(platform::ErrorKind::kInvalidInput));
  }
  // False: an MMG purchase does not ask for a Helio price. The gateway's transaction id becomes
  // the payment id, which the lookup at the top finds on a repeat.
  auto handled = HandleIdKeyedEvent(
      ctx,
      IdKeyedEvent{EventType::kPurchaseCompleted, std::string(transaction_id), subscriber, package},
      false);
  if (!handled) {
    // Paid but not granted: the id stays good for the gateway's repeated result.
    if (auto released = d_.mmg_transactions->ReleaseMMGTransaction(ctx, merchant_transaction_id);
        !released) {
      platform::log::Error("failed to release MMG transaction {}: {}", merchant_transaction_id,
                           released.error().message());
    }
    // The failure's HTTP status is dropped here, since this method reports to the checkout
    // callback and writes no answer itself.
    return platform::Fail(std::move(handled.error().error));
  }
  return platform::Ok();
}

}  // namespace commerce
