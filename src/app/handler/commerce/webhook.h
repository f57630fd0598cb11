// The payment webhooks: the providers' notifications turned into subscription records, which is
// what grants and withdraws a paid package. A start or a one-time purchase creates a
// DBSubscription {package, provider payment id} and attaches it to the paying subscriber; an
// end detaches and deletes it.
//
// Stripe and PayPal notifications are verified and decoded by their clients (provider-keyed
// events: the provider's customer and price ids); Helio's are authorised by the brand's bearer
// secret and decoded here (id-keyed: our own subscriber and package ids, placed in the payment
// by the checkout page); MMG's success result reaches HandleMMGSuccess through the MMG checkout
// callback. Every answer of the three routes is a bare status with an empty body:
//   503 provider not configured / body not read    401 Helio bearer refused
//   400 not verified, not decoded, not handled type, empty id, PayPal amount or currency not
//       the package's price, a Helio grant for a package without a Helio price
//   413 body over Options::max_body_bytes           500 handling failed (store, not found)
//   200 handled, or a repeat of what was handled
//
// Repeats: a payment id that has its record already is acknowledged without a second grant,
// and the store's unique index on non-empty payment ids turns a concurrent second delivery into
// a duplicate key, acknowledged the same way. An attach that fails deletes the record it just
// made, so no record is left unattached and the provider's re-delivery can grant.
//
// Stateless between requests; the store calls of one notification run one after the other
// under Options::handling_timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "lib/platform/record/date_time.h"
#include "src/app/handler/commerce/roles.h"
#include "src/app/payment/payment.h"

namespace commerce {

using payment::EventData;
using payment::EventType;

// A decoded id-keyed event (Helio, MMG).
struct IdKeyedEvent {
  EventType event_type = EventType::kSubscriptionEnded;
  std::string transaction_id;
  ObjectId subscriber_id;
  ObjectId package_id;
};

// The Helio notification body: "failed to decode webhook payload: %w", "missing
// transactionId", "unhandled Helio event type: %s", "failed to decode additionalJSON: %w",
// "invalid subscriberId: %w", "invalid packageId: %w", in that order.
Result<IdKeyedEvent> DecodeHelioWebhook(std::string_view body);

// "9.99" in hundredths (999); nothing for text that is no plain non-negative decimal with at
// most two decimals.
std::optional<std::int64_t> ParseAmountCents(std::string_view text);

class WebhookHandler {
 public:
  struct Options {
    // The whole handling of one notification (its store calls one after the other).
    std::chrono::milliseconds handling_timeout{15'000};
    // The providers' notifications are a few KiB; anything far larger is no notification.
    std::size_t max_body_bytes = 1024 * 1024;
    // How long an issued MMG merchant transaction id may wait for its success result.
    std::chrono::hours mmg_transaction_lifetime{24};
    // The clock of the MMG lifetime; empty: the system clock.
    std::function<platform::record::DateTime()> now{};
  };
  struct Deps {
    const WebhookRepository* repo = nullptr;
    const PaymentClientsSource* payments = nullptr;
    const MMGTransactionRepository* mmg_transactions = nullptr;
    Options options{};
  };
  static Result<void> CheckDeps(const Deps& deps);
  explicit WebhookHandler(Deps deps);

  // POST /webhooks/stripe, /webhooks/paypal, /webhooks/helio: write their own bare status and
  // never fail.
  Result<void> HandleStripeWebhook(platform::http::Request& r,
                                   platform::http::ResponseWriter& w) const;
  Result<void> HandlePayPalWebhook(platform::http::Request& r,
                                   platform::http::ResponseWriter& w) const;
  Result<void> HandleHelioWebhook(platform::http::Request& r,
                                  platform::http::ResponseWriter& w) const;

  // The MMG checkout callback's grant: success at once when the gateway transaction has its
  // record; otherwise the merchant transaction id must be one the checkout issued for this
  // subscriber and package, unused and within the lifetime (else the business error
  // kErrMMGTransactionNotIssued, kind kInvalidInput), and is marked used as the one purchase of
  // the id-keyed path is granted; a grant that fails gives the id back.
  Result<void> HandleMMGSuccess(const Ctx& ctx, const ObjectId& subscriber, const ObjectId& package,
                                std::string_view merchant_transaction_id,
                                std::string_view transaction_id) const;

  // Why a handling did not grant: the status the route answers and the error it logs.
  struct Failure {
    int status = 500;
    platform::Error error;
  };
  using Handled = std::expected<void, Failure>;
  // The provider-keyed path (Stripe, PayPal) and the id-keyed one (Helio, MMG) on their own,
  // for tests and benchmarks. `check_amount`: a purchase's amount and currency must be those of
  // the package's PayPal price entry with the event's price id. `require_helio_price`: a grant
  // needs a Helio price entry in the package.
  Handled HandleProviderEvent(const Ctx& ctx, const EventData& event, bool check_amount) const;
  Handled HandleIdKeyedEvent(const Ctx& ctx, const IdKeyedEvent& event,
                             bool require_helio_price) const;

 private:
  template <class Decode>
  void Notification(std::string_view name, bool configured, platform::http::Request& r,
                    platform::http::ResponseWriter& w, Decode&& decode, bool check_amount) const;
  Handled Grant(const Ctx& ctx, const ObjectId& package, const ObjectId& subscriber,
                std::string_view payment) const;
  // Detaches the record from the subscriber, then deletes it.
  Handled Withdraw(const Ctx& ctx, const ObjectId& subscriber, const ObjectId& subscription) const;
  platform::record::DateTime Now() const;

  Deps d_;
};

inline constexpr std::string_view kErrMMGTransactionNotIssued =
    "MMG transaction was not issued, is used or has expired";

}  // namespace commerce
