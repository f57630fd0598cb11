/*
 * Serves the checkout pages, callbacks and result pages for buying a package through Stripe,
 * PayPal, Helio or MMG. The checkout handlers first make sure their provider is configured, then
 * check the route's ids and the subscriber's eligibility, and gather brand, price and template
 * before writing a response. Failures travel back as a Result whose error already carries the HTTP
 * answer, so callers just pass it on. Stripe creates its session in a second request made to the
 * callback address. MMG instead records a transaction id before redirecting, and its callback
 * hands that id to the webhook, which does the granting.
 */
#include "src/app/handler/commerce/checkout.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/log/log.h"
#include "lib/platform/tmpl/tmpl.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/commerce/page.h"
#include "src/app/payment/mmg.h"
#include "src/app/payment/paypal.h"
#include "src/app/payment/stripe.h"

namespace commerce {

namespace http = platform::http;
using brivkit_models::DBPriceEntry;
using brivkit_models::IntegrationLink;
using brivkit_models::PaymentProvider;
using common::Answer;
using platform::Fail;

namespace {

// A provider without a client is a matter of server setup, so the answer is 503 and not a fault in
// the request.
platform::Error NotConfigured(std::string_view what) {
  return Answer(503, common::MakeErrorJsonInternal(what));
}
platform::Error BadParam(std::string_view text) {
  return Answer(400, common::MakeErrorJsonInvalidQueryParams(text));
}

// The result points into package.prices, so it is valid only while that package lives and its
// prices stay unchanged. When several entries share the provider the first one wins, and null
// means there is none.
const DBPriceEntry* FirstPrice(const DBPackage& package, PaymentProvider provider) {
  for (const auto& p : package.prices)
    if (p.provider == provider) return &p;
  return nullptr;
}
// The first link of the type: its id, empty when there is none (an empty id is no id).
std::string FirstLinkID(const DBSubscriber& s, PaymentProvider type) {
  // The search ends at the first link of the type even if its iid is empty; a later link of the
  // same type is not considered.
  for (const IntegrationLink& l : s.ilinks)
    if (l.type == type) return l.iid;
  return {};
}

// Changes only the ASCII letters a to z, whatever the locale, so "usd" becomes "USD" and any other
// character passes through.
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// "/package/<provider>/<pid>/<what>/<sid>" as an address of this server.
std::string SelfURL(const http::Request& r, std::string_view provider, const CheckoutIds& ids,
                    std::string_view what) {
  // Both ids are written in hex, the form that ValidateCheckoutParams reads back from a route.
  return common::MakeSelfUrl(r, fmt::format("/package/{}/{}/{}/{}", provider, ids.package.Hex(),
                                            what, ids.subscriber.Hex()));
}

// The subscriber may buy the package: it exists, the package is among its servers, and it
// holds no subscription for it yet.
Result<DBSubscriber> Eligible(const CheckoutDeps& d, const Ctx& ctx, const CheckoutIds& ids) {
  auto s = d.repo->FindSubscriberByID(ctx, ids.subscriber);
  if (!s) {
    // Only an absent subscriber is a 404. Other store failures fall through to the 500 below, so
    // an outage is not reported as an unknown subscriber.
    if (s.error().Is(platform::ErrorKind::kNoDocuments))
      return Fail(Answer(404, common::MakeErrorJsonNotFound("subscriber not found")));
    return Fail(Answer(std::move(s.error()), 500, -5001));
  }
  // Comes before the subscription lookup, so a package outside the subscriber's servers is
  // answered with 403 whether or not a subscription exists.
  if (std::find(s->servers.begin(), s->servers.end(), ids.package) == s->servers.end())
    return Fail(
        Answer(403, common::MakeErrorJsonForbiddenAction("server not available for subscription")));
  if (d.repo->FindSubscription(ctx, s->subscriptions, ids.package))
    return Fail(Answer(
        409, common::MakeErrorJsonForbiddenByConflict("subscription on package already exist")));
  // Returns the subscriber that was checked, which saves StartPurchase from loading it a second
  // time.
  return s;
}

// Every lookup failure goes out as 500; there is no separate 404 case as there is for the
// subscriber in Eligible.
Result<DBPackage> Package(const CheckoutDeps& d, const Ctx& ctx, const ObjectId& id) {
  auto p = d.repo->FindPackageByID(ctx, id);
  if (!p) return Fail(Answer(std::move(p.error()), 500, -5001));
  return p;
}

// What the PayPal, Helio and MMG checkouts establish first: the route's ids, the eligibility,
// the package and its first price entry of the provider.
struct Purchase {
  CheckoutIds ids;
  DBSubscriber subscriber;
  DBPackage package;
  DBPriceEntry price;
};
// A package without such a price, or (need_pid) with one without its provider id: 400 -5008
// "package has no <name> price configured".
Result<Purchase> StartPurchase(const CheckoutDeps& d, const Ctx& ctx, const http::Request& r,
                               PaymentProvider provider, std::string_view name, bool need_pid) {
  // The order decides which error the caller sees: malformed ids first, then eligibility, then the
  // package, then its price. A subscriber who may not buy the package learns nothing about its
  // prices.
  auto ids = ValidateCheckoutParams(r);
  if (!ids) return Fail(std::move(ids.error()));
  auto subscriber = Eligible(d, ctx, *ids);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  auto package = Package(d, ctx, ids->package);
  if (!package) return Fail(std::move(package.error()));
  const DBPriceEntry* price = FirstPrice(*package, provider);
  // need_pid is true for PayPal, whose page is given the id as PlanID. Helio and MMG work from the
  // amount alone and accept an entry with an empty pid.
  if (price == nullptr || (need_pid && price->pid.empty()))
    return Fail(Answer(400, common::MakeErrorJsonInvalidQueryParams(
                                fmt::format("package has no {} price configured", name))));
  // Copied before the next line moves from *package, because price points into it.
  DBPriceEntry chosen = *price;
  return Purchase{*ids, std::move(*subscriber), std::move(*package), std::move(chosen)};
}

Result<brand::Brand> Brand(const CheckoutDeps& d) {
  auto b = d.brand->GetBrand();
  if (!b) return Fail(Answer(std::move(b.error()), 500, -5001));
  return b;
}

// Reads the template from its file on every call. The reason for a failure is written to the log,
// while the answer is built with the short text "template load".
Result<platform::tmpl::Template> Template(const CheckoutDeps& d, std::string_view name) {
  auto t = platform::tmpl::Template::FromFile(d.templates->GetTemplatePath(name));
  if (!t) {
    platform::log::Error("template load: {}", t.error().message());
    return Fail(Answer(std::move(t.error()), 500, common::MakeErrorJsonInternal("template load")));
  }
  return t;
}

void Render(http::ResponseWriter& w, const platform::tmpl::Template& t, const PageData& data) {
  common::RespondWithTemplate(w, t, boost::json::value(data.object()));
}

// A result page: brand, template, BrandName and Landing.
Result<void> BrandResultPage(const CheckoutDeps& d, http::ResponseWriter& w,
                             std::string_view name) {
  // Brand and template are both obtained before anything is written to w, so a failure of either
  // can still be sent as an error answer.
  auto b = Brand(d);
  if (!b) return Fail(std::move(b.error()));
  auto t = Template(d, name);
  if (!t) return Fail(std::move(t.error()));
  Render(w, *t, BrandPage(b->title, b->landing));
  return platform::Ok();
}

// The result pages of Stripe, PayPal and Helio check the route's ids although they use neither.
Result<void> ResultPage(const CheckoutDeps& d, const http::Request& r, http::ResponseWriter& w,
                        std::string_view name) {
  // Checks only that the ids are present and well formed. Neither the subscriber nor the package
  // is looked up.
  if (auto ids = ValidateCheckoutParams(r); !ids) return Fail(std::move(ids.error()));
  return BrandResultPage(d, w, name);
}

// Covers the four dependencies that all the handlers share; family is the name the check is made
// under. MMGHandler adds two more of its own.
Result<void> CheckCommon(std::string_view family, const CheckoutDeps& d) {
  return common::CheckDeps(family, {{"repo", d.repo},
                                    {"brand", d.brand},
                                    {"templates", d.templates},
                                    {"payments", d.payments}});
}

}  // namespace

// --- ids ----------------------------------------------------------------------------------------

Result<std::string> MakeMMGTransactionId(const ObjectId& subscriber, const ObjectId& package) {
  // Thirteen digits, not the time: the id is what a success result must name, so it must not be
  // guessable.
  auto n = platform::crypto::RandomBelow(9'000'000'000'000ULL);
  if (!n) return Fail(std::move(n.error()));
  // The random number is below 9000000000000, so adding 1000000000000 gives a value from
  // 1000000000000 to 9999999999999. The last part thus has thirteen digits each time, with no need
  // for padding.
  return fmt::format("{}-{}-{}", subscriber.Hex(), package.Hex(), 1'000'000'000'000ULL + *n);
}

// Takes apart what MakeMMGTransactionId puts together. Hex digits contain no dash, so splitting at
// the dashes is unambiguous.
Result<MMGTransactionIds> ParseMMGTransactionId(std::string_view id) {
  std::vector<std::string_view> parts;
  // For "ab-cd-5" the first dash is at 2 and gives "ab", the next at 5 gives "cd", and with no
  // dash left the rest, "5", is the last part. An empty id still gives one part, an empty one.
  for (std::size_t start = 0;;) {
    const auto dash = id.find('-', start);
    parts.push_back(id.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Exactly three parts are accepted, so a trailing dash, which adds an empty fourth part, is
  // refused too.
  if (parts.size() != 3) return Fail("invalid transaction id format");
  auto subscriber = ObjectId::FromHex(parts[0]);
  if (!subscriber) return Fail(subscriber.error().Wrap("invalid subscriber id"));
  auto package = ObjectId::FromHex(parts[1]);
  if (!package) return Fail(package.error().Wrap("invalid package id"));
  // The third part is neither checked nor returned. Whether the id was really issued is settled
  // later, when the callback passes the whole id to HandleMMGSuccess.
  return MMGTransactionIds{*subscriber, *package};
}

// In these routes pid is the package and sid the subscriber's document id. Both must be present
// before either is parsed, so a malformed pid together with a missing sid is reported as the
// missing sid. Each failure is a 400.
Result<CheckoutIds> ValidateCheckoutParams(const http::Request& r) {
  const std::string pid = r.PathParam("pid");
  const std::string sid = r.PathParam("sid");
  if (pid.empty()) return Fail(BadParam("bad query parameters pid not exists"));
  if (sid.empty()) return Fail(BadParam("bad query parameters sid not exists"));
  auto package = ObjectId::FromHex(pid);
  if (!package) return Fail(BadParam("invalid package id"));
  auto subscriber = ObjectId::FromHex(sid);
  if (!subscriber) return Fail(BadParam("invalid subscriber id"));
  // The package comes first here, while MMGTransactionIds starts with the subscriber. Both members
  // are of type ObjectId, so swapping them would still compile.
  return CheckoutIds{*package, *subscriber};
}

// --- Stripe -------------------------------------------------------------------------------------

Result<void> StripeHandler::CheckDeps(const Deps& d) { return CheckCommon("commerce stripe", d); }

// Only shows the page. No price is looked at and no Stripe session is created until the page's
// callback address is requested.
Result<void> StripeHandler::Checkout(http::Request& r, http::ResponseWriter& w) const {
  // Fetched once and kept for the whole request, so the null check and the later calls use the
  // same client even if the configuration changes in between.
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.stripe) return Fail(NotConfigured("Stripe payment not configured"));
  auto ids = ValidateCheckoutParams(r);
  if (!ids) return Fail(std::move(ids.error()));
  // Called for its verdict alone; the page needs nothing from the subscriber record.
  if (auto ok = Eligible(d_, common::StoreCtx(), *ids); !ok) return Fail(std::move(ok.error()));
  auto b = Brand(d_);
  if (!b) return Fail(std::move(b.error()));
  auto t = Template(d_, "stripe/checkout.html");
  if (!t) return Fail(std::move(t.error()));
  PageData data = BrandPage(b->title, b->landing);
  // The page receives the public key and the address served by CheckoutCallback, with the same two
  // ids in its path.
  data.Text("PubKey", clients.stripe->GetPubKey())
      .Text("CallbackUrl", SelfURL(r, "stripe", *ids, "checkout_cb"));
  Render(w, *t, data);
  return platform::Ok();
}

// Creates the Stripe session for the page and answers with it as JSON under "session". The
// customer id comes from the subscriber's Stripe link and the price id from the package, not from
// the request.
Result<common::Ok> StripeHandler::CheckoutCallback(http::Request& r) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.stripe) return Fail(NotConfigured("Stripe payment not configured"));
  auto ids = ValidateCheckoutParams(r);
  if (!ids) return Fail(std::move(ids.error()));
  const Ctx ctx = common::StoreCtx();
  auto subscriber = d_.repo->FindSubscriberByID(ctx, ids->subscriber);
  if (!subscriber) return Fail(Answer(std::move(subscriber.error()), 500, -5001));
  auto package = Package(d_, ctx, ids->package);
  if (!package) return Fail(std::move(package.error()));
  const std::string customer = FirstLinkID(*subscriber, PaymentProvider::kStripe);
  if (customer.empty())
    return Fail(Answer(500, common::MakeErrorJsonInternal("not found customer id")));
  const DBPriceEntry* price = FirstPrice(*package, PaymentProvider::kStripe);
  // An entry without a provider id is as useless as none, since both Buy and Subscribe are given
  // price->pid.
  if (price == nullptr || price->pid.empty())
    return Fail(Answer(
        400, common::MakeErrorJsonInvalidQueryParams("package has no Stripe price configured")));
  // Stripe replaces {CHECKOUT_SESSION_ID} itself when it redirects, so the braces must go out
  // untouched. The part is appended after formatting because fmt would take it for a named
  // argument. This sid in the query is Stripe's session, not the subscriber in the path.
  const std::string success = SelfURL(r, "stripe", *ids, "success") + "?sid={CHECKOUT_SESSION_ID}";
  const std::string cancel = SelfURL(r, "stripe", *ids, "cancel");
  // A one-time price is bought and every other price type becomes a subscription, so a new type
  // added to PriceType would end up in Subscribe.
  auto session = price->type == brivkit_models::PriceType::kOneTime
                     ? clients.stripe->Buy(customer, price->pid, success, cancel)
                     : clients.stripe->Subscribe(customer, price->pid, success, cancel);
  if (!session) {
    // The details from the service go to the log, and the answer is built with a general text.
    platform::log::Error("external service error: {}", session.error().message());
    return Fail(Answer(std::move(session.error()), 500,
                       common::MakeErrorJsonNotFound("External service unavailable")));
  }
  boost::json::object data;
  data["session"] = *session;
  return common::Ok{platform::record::AnyJson(boost::json::value(std::move(data)))};
}

// Rendering the page is all that happens here; reaching this address stores nothing and grants no
// subscription.
Result<void> StripeHandler::Success(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "success_subscribe.html");
}
Result<void> StripeHandler::Cancel(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "cancel_subscribe.html");
}

// --- PayPal -------------------------------------------------------------------------------------

Result<void> PayPalHandler::CheckDeps(const Deps& d) { return CheckCommon("commerce paypal", d); }

// Puts everything the PayPal page needs into its data: the client settings, the price, the
// subscriber's PayPal id and the three addresses for the outcomes.
Result<void> PayPalHandler::Checkout(http::Request& r, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.paypal) return Fail(NotConfigured("PayPal payment not configured"));
  auto p = StartPurchase(d_, common::StoreCtx(), r, PaymentProvider::kPaypal, "PayPal", true);
  if (!p) return Fail(std::move(p.error()));
  auto b = Brand(d_);
  if (!b) return Fail(std::move(b.error()));
  // One-time and recurring prices have separate pages, but both are filled with the same set of
  // values below.
  auto t = Template(d_, p->price.type == brivkit_models::PriceType::kOneTime
                            ? "paypal/checkout_prod.html"
                            : "paypal/checkout_sub.html");
  if (!t) return Fail(std::move(t.error()));
  const std::string cid = FirstLinkID(p->subscriber, PaymentProvider::kPaypal);
  // The page is given this id as Cid, so a subscriber without a PayPal link gets an error instead
  // of a page with an empty value.
  if (cid.empty())
    return Fail(Answer(500, common::MakeErrorJsonInternal("subscriber has no PayPal integration")));
  PageData data = BrandPage(b->title, b->landing);
  // For a price in "usd" the page gets "USD" as Currency. The package supplies the description,
  // and the chosen price entry supplies the plan id, amount and currency.
  data.Text("Env", clients.paypal->Mode())
      .Text("ClientID", clients.paypal->GetClientID())
      .Text("PlanID", p->price.pid)
      .Text("Description", p->package.description)
      .Text("Price", PlainPrice(p->price.amount))
      .Text("Currency", Upper(p->price.currency.code))
      .Text("Cid", cid)
      .Text("OkCallback", SelfURL(r, "paypal", p->ids, "success"))
      .Text("CancelCallback", SelfURL(r, "paypal", p->ids, "cancel"))
      .Text("ErrorCallback", SelfURL(r, "paypal", p->ids, "error"));
  Render(w, *t, data);
  return platform::Ok();
}

Result<void> PayPalHandler::Success(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "success_subscribe.html");
}
Result<void> PayPalHandler::Cancel(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "cancel_subscribe.html");
}
Result<void> PayPalHandler::Error(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "error_subscribe.html");
}

// --- Helio --------------------------------------------------------------------------------------

Result<void> HelioHandler::CheckDeps(const Deps& d) { return CheckCommon("commerce helio", d); }

Result<void> HelioHandler::Checkout(http::Request& r, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  // Helio has no client object here. A wallet address that is present and not empty is what counts
  // as configured.
  if (!clients.wallet_address || clients.wallet_address->empty())
    return Fail(NotConfigured("Solana payment not configured"));
  // The last argument is false because the page works with the wallet address, amount and currency
  // and is never given a price id.
  auto p = StartPurchase(d_, common::StoreCtx(), r, PaymentProvider::kHelio, "Helio", false);
  if (!p) return Fail(std::move(p.error()));
  auto b = Brand(d_);
  if (!b) return Fail(std::move(b.error()));
  auto t = Template(d_, "helio/checkout.html");
  if (!t) return Fail(std::move(t.error()));
  PageData data = BrandPage(b->title, b->landing);
  // The package and subscriber ids are passed as values of their own, besides being part of the
  // two callback addresses.
  data.Text("WalletAddress", *clients.wallet_address)
      .Text("Description", p->package.description)
      .Text("Price", PlainPrice(p->price.amount))
      .Text("Currency", Upper(p->price.currency.code))
      .Text("OkCallback", SelfURL(r, "helio", p->ids, "success"))
      .Text("CancelCallback", SelfURL(r, "helio", p->ids, "cancel"))
      .Text("SubscriberID", p->ids.subscriber.Hex())
      .Text("PackageID", p->ids.package.Hex());
  Render(w, *t, data);
  return platform::Ok();
}

Result<void> HelioHandler::Success(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "success_subscribe.html");
}
Result<void> HelioHandler::Cancel(http::Request& r, http::ResponseWriter& w) const {
  return ResultPage(d_, r, w, "cancel_subscribe.html");
}

// --- MMG ----------------------------------------------------------------------------------------

Result<void> MMGHandler::CheckDeps(const Deps& d) {
  // The shared dependencies are checked first, and a failure there is returned before the two that
  // only MMG needs are looked at.
  if (auto common = CheckCommon("commerce mmg", d); !common) return common;
  return common::CheckDeps("commerce mmg",
                           {{"webhook", d.webhook}, {"mmg_transactions", d.mmg_transactions}});
}

// Has no page of its own: it prepares a transaction and sends the browser on to MMG with a
// redirect.
Result<void> MMGHandler::Checkout(http::Request& r, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.mmg) return Fail(NotConfigured("MMG payment not configured"));
  const Ctx ctx = common::StoreCtx();
  // MMG keeps no prices for us: its entries have no id.
  auto p = StartPurchase(d_, ctx, r, PaymentProvider::kMMG, "MMG", false);
  if (!p) return Fail(std::move(p.error()));
  auto txn = MakeMMGTransactionId(p->ids.subscriber, p->ids.package);
  if (!txn) return Fail(Answer(std::move(txn.error()), 500, -5001));
  // Built before the transaction is stored, so an address that cannot be made leaves no issued
  // record behind.
  auto url = clients.mmg->BuildCheckoutURL(p->price.amount, *txn, p->package.name);
  if (!url) return Fail(Answer(std::move(url.error()), 500, -5001));
  // The clock can be replaced through the dependencies; when none is set the system time is used.
  const auto now = d_.now ? d_.now() : platform::record::DateTime::Now();
  // The id must be stored before the browser is sent away, because the callback may only succeed
  // for an id that was issued. If storing fails there is no redirect. The record keeps the amount
  // and currency of the price chosen now.
  auto issued = d_.mmg_transactions->IssueMMGTransaction(
      ctx, IssuedMMGTransaction{*txn, p->ids.subscriber, p->ids.package, p->price.amount,
                                p->price.currency.code, now});
  if (!issued) return Fail(Answer(std::move(issued.error()), 500, -5001));
  // The header is set before WriteHeader, which sends the status.
  w.SetHeader("Location", *url);
  w.WriteHeader(302);
  return platform::Ok();
}

// Takes MMG's answer from the token in the query. The steps run in a fixed order: decode, require
// success, read the ids, grant, and only then show the page.
Result<void> MMGHandler::CheckoutCallback(http::Request& r, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.mmg) return Fail(NotConfigured("MMG payment not configured"));
  const std::string token = r.QueryParam("token");
  if (token.empty()) return Fail(BadParam("missing token query parameter"));
  auto result = clients.mmg->DecodeCallback(token);
  if (!result) {
    platform::log::Error("MMG callback decode failed: {}", result.error().message());
    // The token arrives with the request, so one that cannot be decoded is answered with 400 and
    // not 500.
    return Fail(Answer(std::move(result.error()), 400, -5000));
  }
  // A declined or failed payment ends here, before any id is read from the result and before the
  // webhook is called.
  if (!result->IsSuccess()) {
    platform::log::Warning("MMG callback non-success: code={} message={} txn={}",
                           result->result_code, result->result_message,
                           result->merchant_transaction_id);
    return Fail(Answer(400, common::MakeErrorJsonInvalidInput(
                                fmt::format("MMG payment failed: code={} message={}",
                                            result->result_code, result->result_message))));
  }
  platform::log::Info("MMG callback success: txn={} mmgTxn={}", result->merchant_transaction_id,
                      result->transaction_id);
  // The subscriber and the package are read from the decoded result, not from separate request
  // parameters.
  auto ids = ParseMMGTransactionId(result->merchant_transaction_id);
  if (!ids) return Fail(Answer(std::move(ids.error()), 400, -5000));
  if (result->transaction_id.empty())
    return Fail(Answer(400, common::MakeErrorJsonInvalidInput("MMG result has no transaction id")));
  // The whole merchant id goes along with the two ids parsed from it, since its random last part
  // is what tells one checkout from another for the same subscriber and package.
  auto granted =
      d_.webhook->HandleMMGSuccess(common::StoreCtx(), ids->subscriber, ids->package,
                                   result->merchant_transaction_id, result->transaction_id);
  if (!granted) {
    // An id the checkout did not issue, or issued and used or expired: the caller's fault.
    if (granted.error().Is(platform::ErrorKind::kInvalidInput) && granted.error().IsBusiness())
      return Fail(Answer(std::move(granted.error()), 400, -5000));
    // What remains are failures on the server's side, such as the store, so they are answered with
    // 500.
    return Fail(Answer(std::move(granted.error()), 500, -5001));
  }
  // Called directly and not through ResultPage, because the ids of this request came from the
  // token and have been checked already.
  return BrandResultPage(d_, w, "success_subscribe.html");
}

// Ignores the request altogether and shows the same page as a cancelled checkout. No transaction
// is looked up or changed.
Result<void> MMGHandler::CheckoutError(http::Request&, http::ResponseWriter& w) const {
  const PaymentClients clients = d_.payments->CurrentPaymentClients();
  if (!clients.mmg) return Fail(NotConfigured("MMG payment not configured"));
  return BrandResultPage(d_, w, "cancel_subscribe.html");
}

}  // namespace commerce
