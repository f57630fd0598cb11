/*
 * Connects the commerce roles to the repositories and to the brand services. The store methods
 * hold no state beyond the borrowed repository pointers and pass results and errors on unchanged;
 * their own logic is the refusal of empty provider ids. The payment side turns one brand snapshot
 * into the set of clients that a request uses.
 */
#include "src/app/handler/commerce/store_roles.h"

namespace commerce {

// The kind lets a caller tell a refused id from a lookup that found nothing (kNoDocuments). The
// text names the id, as in "empty price id".
platform::Error EmptyProviderID(std::string_view what) {
  return platform::Error(std::string("empty ") + std::string(what),
                         platform::ErrorKind::kInvalidInput);
}

Result<void> StoreRoles::AddSubscriptionToSubscriber(const Ctx& ctx, const ObjectId& subscriber,
                                                     const ObjectId& subscription) const {
  return s_.subscribers->AddSubscription(ctx, subscriber, subscription);
}

Result<void> StoreRoles::RemoveSubscriptionFromSubscriber(const Ctx& ctx,
                                                          const ObjectId& subscriber,
                                                          const ObjectId& subscription) const {
  return s_.subscribers->RemoveSubscription(ctx, subscriber, subscription);
}

Result<DBSubscription> StoreRoles::CreateSubscription(const Ctx& ctx,
                                                      const DBSubscriptionFields& fields) const {
  // The duplicate check covers non-empty payment ids only, so without this a repeated payment with
  // an empty id could be stored twice.
  if (fields.payment.empty()) return platform::Fail(EmptyProviderID("payment id"));
  return s_.subscriptions->Create(ctx, fields);
}

Result<void> StoreRoles::DeleteSubscription(const Ctx& ctx, const ObjectId& id) const {
  return s_.subscriptions->Delete(ctx, id);
}

Result<DBPackage> StoreRoles::FindPackageByID(const Ctx& ctx, const ObjectId& id) const {
  return s_.packages->FindByID(ctx, id);
}

Result<DBPackage> StoreRoles::FindPackageByPaymentPackageID(const Ctx& ctx,
                                                            std::string_view price_id) const {
  if (price_id.empty()) return platform::Fail(EmptyProviderID("price id"));
  return s_.packages->FindByPaymentPackageID(ctx, price_id);
}

Result<DBSubscriber> StoreRoles::FindSubscriberByID(const Ctx& ctx, const ObjectId& id) const {
  return s_.subscribers->FindByID(ctx, id);
}

Result<DBSubscriber> StoreRoles::FindSubscriberByPaymentCustomerID(
    const Ctx& ctx, std::string_view customer_id) const {
  // Checked before the call, since links of providers without their own ids store an empty one and
  // would match it.
  if (customer_id.empty()) return platform::Fail(EmptyProviderID("customer id"));
  return s_.subscribers->FindByPaymentCustomerID(ctx, customer_id);
}

Result<DBSubscription> StoreRoles::FindSubscriptionByPaymentID(const Ctx& ctx,
                                                               std::string_view payment) const {
  // Panel grants carry the empty payment id: never one of them.
  if (payment.empty()) return platform::Fail(EmptyProviderID("payment id"));
  return s_.subscriptions->FindByPaymentID(ctx, payment);
}

std::optional<DBSubscription> StoreRoles::FindSubscription(const Ctx& ctx,
                                                           std::span<const ObjectId> subscriptions,
                                                           const ObjectId& package) const {
  // The result has no error channel: an empty optional can mean no match or a failed store call,
  // so it is no proof that the subscriber lacks the package.
  return s_.subscriptions->FindSubscription(ctx, subscriptions, package);
}

Result<void> StoreRoles::IssueMMGTransaction(const Ctx& ctx, const IssuedMMGTransaction& t) const {
  // Filled by position, so the order must follow the fields of store::MMGTransaction. Subscriber
  // and package share a type, and swapping them would still compile.
  return s_.mmg_transactions->Create(
      ctx, store::MMGTransaction{t.id, t.subscriber, t.package, t.amount, t.currency, t.created});
}

Result<bool> StoreRoles::RedeemMMGTransaction(const Ctx& ctx, std::string_view id,
                                              const ObjectId& subscriber, const ObjectId& package,
                                              platform::record::DateTime issued_after,
                                              platform::record::DateTime now) const {
  // Subscriber and package, like the two times, are neighbours of one type: the compiler would not
  // notice a swap. False is a normal answer, meaning no id matched, while a failure of the store
  // arrives as an error.
  return s_.mmg_transactions->Redeem(ctx, id, subscriber, package, issued_after, now);
}

Result<void> StoreRoles::ReleaseMMGTransaction(const Ctx& ctx, std::string_view id) const {
  return s_.mmg_transactions->Release(ctx, id);
}

PaymentClients BrandPaymentClients::CurrentPaymentClients() const {
  // One Snapshot call feeds all fields, so a brand change during a request cannot mix the clients
  // of two brands.
  return FromSnapshot(services_->Snapshot());
}

PaymentClients BrandPaymentClients::FromSnapshot(const services::BrandSnapshot& s) {
  PaymentClients out;
  out.stripe = s.stripe;
  // The same object as stripe, seen through its webhook interface and sharing ownership, as with
  // the PayPal pair below. The copied pointers keep the clients alive after the snapshot is gone.
  out.stripe_webhook = s.stripe;
  out.paypal = s.paypal;
  out.paypal_webhook = s.paypal;
  out.mmg = s.mmg;
  if (s.sso) out.wallet_address = s.sso->wallet_address;
  out.helio_webhook_secret = s.helio_webhook_secret;
  return out;
}

}  // namespace commerce
