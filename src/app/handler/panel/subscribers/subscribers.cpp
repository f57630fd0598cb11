/*
 * Serves the panel's subscriber requests: a handler checks the caller or the input, works through
 * the repositories and services in d_, and turns failures into a status and an error code. Adding
 * and editing are split in two: the Handle method decodes the form and shapes the answer, while a
 * private worker tests the budget and writes under the credits lock. The worker has returned, and
 * the lock is released, before the notifier is told, so a webhook follows only a successful write.
 * The page of subscribers takes two paths: the store filters and cuts it for an admin, and other
 * callers get theirs cut in memory from their own list.
 */
#include "src/app/handler/panel/subscribers/subscribers.h"

#include <charconv>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/panel/subscribers/access.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
namespace front = brivkit_models::front;
using brivkit_models::DBProvider;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscriberFields;
using brivkit_models::IntegrationLink;
using brivkit_models::PaymentProvider;
using common::Answer;
using platform::Error;
using platform::Fail;
using platform::ObjectId;
using platform::Result;
using namespace panel::subscribers;

namespace {

constexpr std::string_view kTemplateActivationCode = "activate_code.html";

// The answer of PaginateSubscribers. count is the number of all matches, not of the entries in
// this page, and offset may be lower than the one asked for when a non-admin asks past the end.
struct SubscribersPage {
  std::int64_t count = 0;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::vector<front::SubProfile> subscribers;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&SubscribersPage::count, "count"), rec::Field(&SubscribersPage::limit, "limit"),
      rec::Field(&SubscribersPage::offset, "offset"),
      rec::Field(&SubscribersPage::subscribers, "subscribers"));
};

// Link types renewed at their payment provider when a name or the address changes.
bool IsRenewedLink(PaymentProvider type) {
  return type == PaymentProvider::kStripe || type == PaymentProvider::kPaypal ||
         type == PaymentProvider::kMMG;
}

// The members of the sign-up part within their bounds.
Result<void> CheckBounds(const front::SubscriberSignUpFront& s) {
  // The bounds count bytes, so a letter of several UTF-8 bytes uses up more than one. They are
  // tested on the form as sent, before the address is normalized.
  if (s.email.size() > kMaxEmailBytes) return Fail("subscriber email is too long");
  // Only the upper bound is tested here. The lower one is left to PasswordDigest, because an edit
  // may leave the password out or empty.
  if (s.password && s.password->size() > kMaxPasswordBytes) {
    return Fail("subscriber password is too long");
  }
  if (s.details && s.details->size() > kMaxDetailsBytes)
    return Fail("subscriber details are too long");
  for (const std::string* text : {&s.first_name, &s.last_name, &s.country, &s.language}) {
    if (text->size() > kMaxTextBytes) return Fail("subscriber text member is too long");
  }
  if (s.phone && s.phone->size() > kMaxTextBytes) return Fail("subscriber phone is too long");
  return {};
}

// The add or edit body, decoded and within bounds; every failure is the parse error.
template <class Form>
Result<Form> DecodeForm(const http::Request& r) {
  // The size is tested before decoding, so an oversized body is never parsed.
  if (auto within = BodyWithinLimit(r); !within) return Fail(std::move(within.error()));
  auto form = rec::FromJson<Form>(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  if (auto bounded = CheckBounds(*form); !bounded)
    return Fail(ParseFailure(bounded.error().message()));
  // Done once here for both forms, so editSubscriber can compare the address directly with the
  // stored one and the presence check sees the normalized spelling.
  form->email = quenkit::NormalizeEmail(form->email);
  return form;
}

// The digest of a password of the allowed length.
Result<std::string> PasswordDigest(std::string_view password) {
  // An empty text fails here as well, which is how addSubscriber refuses a form without a
  // password.
  if (password.size() < kMinSubscriberPassword) {
    return Fail(common::BusinessError(
        fmt::format("password must be at least {} characters", kMinSubscriberPassword)));
  }
  return common::GetHashMD5(password);
}

// Also the answer when addSubscriber or EditAllowed cannot read the payer; only the log tells that
// apart from a spent budget.
Error NoCredits() { return common::BusinessError("max amount connections"); }

// The fields Update writes, taken into the stored record: what the subscriber is now.
void ApplyWritten(DBSubscriberFields& stored, const DBSubscriberFields& written) {
  // Must name the same fields that Update writes: one missing here would show its old value in the
  // answer and the webhook. What is not listed, such as the devices and subscriptions, stays as
  // loaded.
  stored.email = written.email;
  stored.password = written.password;
  stored.first_name = written.first_name;
  stored.last_name = written.last_name;
  stored.country = written.country;
  stored.language = written.language;
  stored.status = written.status;
  stored.exp_date = written.exp_date;
  stored.servers = written.servers;
  stored.max_devices_count = written.max_devices_count;
  stored.ilinks = written.ilinks;
  stored.phone = written.phone;
  stored.details = written.details;
}

// A decimal 64-bit query value; missing or unparsable: 0.
std::int64_t QueryInt(const http::Request& r, std::string_view key) {
  const std::string text = r.QueryParam(key);
  std::int64_t v = 0;
  // The whole text must be a number: "20" gives 20, while "", "20x", "+20" and a value beyond 64
  // bits give 0. "-5" does parse, and PaginateSubscribers refuses it.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return v;
}

// Three states: only the exact texts "true" and "false" filter, and anything else, "TRUE"
// included, means no filter.
std::optional<bool> QueryPaid(const http::Request& r) {
  const std::string text = r.QueryParam("paid");
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

// Paid means having at least one subscription. With paid=true and no subscriptions the test is
// true == false, so the subscriber is dropped; without a filter everyone matches.
bool PaidMatches(const DBSubscriber& s, std::optional<bool> paid) {
  return !paid || *paid == !s.subscriptions.empty();
}

}  // namespace

Result<void> Subscribers::CheckDeps(const Deps& d) {
  // notifier and checkpoint are left out because they are optional; their users test them before
  // each call.
  return common::CheckDeps("panel::Subscribers", {{"subscribers", d.subscribers},
                                                  {"providers", d.providers},
                                                  {"credits", d.credits},
                                                  {"services", d.services},
                                                  {"brand", d.brand},
                                                  {"templates", d.templates}});
}

std::optional<std::string> Subscribers::OwnerOf(const ObjectId& subscriber) const {
  return d_.providers->FindSubscriberOwner(common::StoreCtx(), subscriber);
}

// ---- add

Result<common::Ok> Subscribers::HandleAddSubscriber(http::Request& r, const Caller& c) const {
  // The role is tested before the body is looked at, so a caller without the right gets that
  // answer whatever was sent.
  if (auto ok = AdminOrReseller(c.provider); !ok) return Fail(std::move(ok.error()));
  auto form = DecodeForm<front::SubscriberAdd>(r);
  if (!form) return Fail(std::move(form.error()));
  auto stored = addSubscriber(c.provider, std::move(*form));
  if (!stored) return Fail(Answer(std::move(stored.error()), 500, -5000));
  if (d_.notifier) d_.notifier->NotifySubscriberCreated(*stored);
  return common::Ok{stored->ToFront(OwnerOf(stored->id))};
}

// The checks that write nothing come first, so a form refused for its budget, address or password
// leaves neither links nor a record behind. The links come before Create, which stores them with
// the record, and the ownership comes last because it needs the new id.
Result<DBSubscriber> Subscribers::addSubscriber(const DBProvider& caller,
                                                front::SubscriberAdd form) const {
  const auto ctx = common::StoreCtx();
  // Held until the function returns, so it also covers AddSubscriber: the next addition must see
  // this subscriber in the payer's list when its budget is tested.
  auto lock = d_.credits->Lock();
  // The caller's own list as it is now: the guard's copy may predate a concurrent addition.
  auto payer = d_.providers->FindByID(ctx, caller.id);
  if (!payer) log::Error("database error: {}", payer.error().message());
  // The empty change says that the subscriber holds no limit and no devices yet. A payer that
  // could not be read is refused before it would be dereferenced.
  if (!payer || !d_.credits->allowToCreateSubscriber(ctx, *payer, form.max_devices_count, {})) {
    return Fail(NoCredits());
  }
  if (auto free = d_.subscribers->CheckPresentEmail(ctx, form.email); !free) {
    return Fail(std::move(free.error()));
  }
  auto digest = PasswordDigest(form.password.value_or(""));
  if (!digest) return Fail(std::move(digest.error()));
  // From here the form carries the digest, so the record built from it below never contains the
  // plain password.
  form.password = std::move(*digest);
  auto sid = d_.services->GenerateSID();
  if (!sid) return Fail(std::move(sid.error()));
  auto fields = brivkit_models::MakeSubscriberFromAddFront(form, rec::DateTime::Now(), *sid);
  if (!fields) return Fail(std::move(fields.error()));
  auto links = d_.services->GenNewSubscriberIDs(form.first_name, form.last_name, form.email);
  if (!links) return Fail(std::move(links.error()));
  auto created = d_.subscribers->Create(ctx, std::move(*fields), *links);
  if (!created) return Fail(std::move(created.error()));
  if (auto owned = d_.providers->AddSubscriber(ctx, caller.email, created->id); !owned) {
    return Fail(std::move(owned.error()));
  }
  return created;
}

// ---- edit

Result<common::Ok> Subscribers::HandleEditSubscriber(http::Request& r, const Caller& c) const {
  auto id = PathId(r, "sid", kMissingSid);
  if (!id) return Fail(std::move(id.error()));
  auto form = DecodeForm<front::SubscriberEdit>(r);
  if (!form) return Fail(std::move(form.error()));
  auto now = editSubscriber(c.provider, *id, std::move(*form));
  if (!now) return Fail(Answer(std::move(now.error()), 500, -5001));
  if (d_.notifier) d_.notifier->NotifySubscriberUpdated(*now);
  return common::Ok{now->ToFront(OwnerOf(now->id))};
}

// Three outcomes: true, false for a budget that does not fit or a payer that cannot be read, and
// an error for a caller who may not edit at all. editSubscriber turns false into NoCredits.
Result<bool> Subscribers::EditAllowed(const DBProvider& caller, const DBSubscriber& stored,
                                      std::uint64_t requested) const {
  const auto ctx = common::StoreCtx();
  // What the subscriber has before the edit: its current limit and its number of devices.
  const ChangeAllocation change{stored.max_devices_count, stored.devices.size()};
  // Ownership is tested before the admin role, so an admin who owns the subscriber is measured
  // against their own budget and not treated as editing someone else's.
  if (caller.ContainsSubscriber(stored.id)) {
    auto payer = d_.providers->FindByID(ctx, caller.id);
    if (!payer) {
      log::Error("database error: {}", payer.error().message());
      return false;
    }
    return d_.credits->allowToCreateSubscriber(ctx, *payer, requested, change);
  }
  if (!caller.IsAdmin()) return Fail(common::BusinessError("must be admin or subscriber owner"));
  // Only an admin gets this far. The owner's budget is the one tested, not the admin's, and
  // without an owner the free pool is.
  if (auto owner = d_.providers->FindBySubscriberID(ctx, stored.id)) {
    return d_.credits->allowToCreateSubscriber(ctx, *owner, requested, change);
  }
  return d_.credits->AllowToCreateFreeSubscriber(ctx, requested, change);
}

Result<DBSubscriber> Subscribers::editSubscriber(const DBProvider& caller, const ObjectId& id,
                                                 front::SubscriberEdit form) const {
  const auto ctx = common::StoreCtx();
  auto lock = d_.credits->Lock();
  // Read under the lock: the device count and limit the change is tested against are current.
  auto stored = d_.subscribers->FindByID(ctx, id);
  if (!stored) return Fail(std::move(stored.error()));
  auto allowed = EditAllowed(caller, *stored, form.max_devices_count);
  if (!allowed) return Fail(std::move(allowed.error()));
  if (!*allowed) return Fail(NoCredits());
  // Tested only when the address changes; otherwise the subscriber's own record would count as the
  // address being present.
  if (form.email != stored->email) {
    if (auto free = d_.subscribers->CheckPresentEmail(ctx, form.email); !free) {
      return Fail(std::move(free.error()));
    }
  }
  // A missing or empty password means no change: the stored digest is carried over as it is and
  // must not be digested again.
  if (form.password && !form.password->empty()) {
    auto digest = PasswordDigest(*form.password);
    if (!digest) return Fail(std::move(digest.error()));
    form.password = std::move(*digest);
  } else {
    form.password = stored->password;
  }
  auto fields = brivkit_models::MakeSubscriberFromEditFront(form, stored->created_date);
  if (!fields) return Fail(std::move(fields.error()));
  // Update writes the links too, so the stored ones are copied in; without this an edit that
  // renews nothing would lose them.
  fields->ilinks = stored->ilinks;
  // The payment providers hold the name and address, so a change to either has to reach them. An
  // edit of, say, only the device limit makes no outside call.
  if (form.first_name != stored->first_name || form.last_name != stored->last_name ||
      form.email != stored->email) {
    std::vector<IntegrationLink> renewed;
    for (const IntegrationLink& link : stored->ilinks) {
      if (!IsRenewedLink(link.type)) {
        // Other link types are kept whole and in their place, so the list keeps its length and
        // order.
        renewed.push_back(link);
        continue;
      }
      auto iid = d_.services->UpdateSubscriberForProvider(link.type, link.iid, form.first_name,
                                                          form.last_name, form.email);
      // A failed renewal ends the edit before Update, so the stored record keeps its old values.
      if (!iid) return Fail(std::move(iid.error()));
      // The id returned by the provider replaces the old one, as it need not be the same.
      renewed.push_back(IntegrationLink{link.type, std::move(*iid), ""});
    }
    fields->ilinks = std::move(renewed);
  }
  if (auto written = d_.subscribers->Update(ctx, id, *fields); !written) {
    return Fail(std::move(written.error()));
  }
  // The loaded record is brought up to date instead of being read again, which also gives the
  // answer the devices the form does not carry.
  ApplyWritten(*stored, *fields);
  return stored;
}

// ---- remove

Result<common::Ok> Subscribers::HandleDeleteSubscriber(http::Request& r, const Caller& c) const {
  auto id = PathId(r, "sid", kMissingSid);
  if (!id) return Fail(std::move(id.error()));
  const auto ctx = common::StoreCtx();
  // Stays empty when an admin removes a subscriber for whom no owner is found; there is then no
  // list to take it out of.
  std::optional<std::string> owner;
  if (c.provider.ContainsSubscriber(*id)) {
    owner = c.provider.email;
  } else if (!c.provider.IsAdmin()) {
    return Fail(Forbidden("must be admin or subscriber owner"));
  } else if (auto found = d_.providers->FindBySubscriberID(ctx, *id)) {
    owner = found->email;
  }
  if (owner) {
    // Unlinked before the record is deleted, so a failed deletion cannot leave a provider's list
    // naming a subscriber that no longer exists.
    if (auto unlinked = d_.providers->RemoveSubscriber(ctx, *owner, *id); !unlinked) {
      return Fail(StoreFailure(unlinked.error(), 500, -5001));
    }
  }
  std::string email;
  // The webhook needs the address, which can only be read before the deletion. If the lookup fails
  // the address stays empty and the removal goes on.
  if (d_.notifier) {
    if (auto found = d_.subscribers->FindByID(ctx, *id)) email = found->email;
  }
  if (auto deleted = d_.subscribers->Delete(ctx, *id); !deleted) {
    return Fail(StoreFailure(deleted.error(), 500, -5008));
  }
  if (d_.notifier) d_.notifier->NotifySubscriberDeleted(*id, email);
  return common::Ok{};
}

// ---- lookups

Result<common::Ok> Subscribers::HandleSubscribersFind(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrReseller(c.provider); !ok) return Fail(std::move(ok.error()));
  const std::string email = quenkit::NormalizeEmail(r.QueryParam("email"));
  const std::string id_text = r.QueryParam("id");
  const auto ctx = common::StoreCtx();
  // A placeholder, since a Result needs a value or an error. Both lookups replace it and the
  // remaining branch returns, so this text never reaches a caller.
  Result<DBSubscriber> found = Fail("no lookup");
  // The address wins when both parameters are given; id is then not even parsed.
  if (!email.empty()) {
    found = d_.subscribers->FindByEmail(ctx, email);
    // A missing document is left for the shared 404 below; only other failures are answered here.
    if (!found && !found.error().Is(platform::ErrorKind::kNoDocuments)) {
      return Fail(StoreFailure(found.error(), 500, -5001));
    }
  } else if (!id_text.empty()) {
    auto id = ObjectId::FromHex(id_text);
    if (!id) {
      return Fail(Answer(400, common::MakeErrorJsonInvalidQueryParams("Validation failed")));
    }
    found = d_.subscribers->FindByID(ctx, *id);
    if (!found && !found.error().Is(platform::ErrorKind::kNoDocuments)) {
      return Fail(StoreFailure(found.error(), 400, -5006));
    }
  } else {
    return Fail(Answer(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters email or id required")));
  }
  if (!found) return Fail(Answer(404, common::MakeErrorJsonNotFound()));
  const auto owner = OwnerOf(found->id);
  // A reseller who does not own the subscriber is not refused but gets the public form.
  if (!AdminOrOwner(c.provider, found->id)) return common::Ok{found->ToPubSubscriberFront(owner)};
  return common::Ok{found->ToFront(owner)};
}

Result<common::Ok> Subscribers::PaginateSubscribers(http::Request& r, const Caller& c) const {
  if (auto ok = AdminOrReseller(c.provider); !ok) return Fail(std::move(ok.error()));
  // Runs after the role check but before the parameters are tested, so a request refused for a
  // negative offset is recorded too.
  if (d_.checkpoint) d_.checkpoint(r, c.provider);
  SubscribersPage page;
  page.offset = QueryInt(r, "offset");
  page.limit = QueryInt(r, "limit");
  // A negative value names no page.
  if (page.offset < 0 || page.limit < 0) {
    return Fail(Answer(400, common::MakeErrorJsonInvalidQueryParams("Validation failed")));
  }
  const std::string search = r.QueryParam("search");
  const std::optional<bool> paid = QueryPaid(r);
  const auto ctx = common::StoreCtx();
  if (c.provider.IsAdmin()) {
    // The count scans what the page's find scans: both at once, so a page costs one scan's
    // time, not two.
    auto counting = std::async(std::launch::async,
                               [&] { return d_.subscribers->CountWithFilter(ctx, search, paid); });
    auto listed = d_.subscribers->ListWithFilter(ctx, search, paid, page.offset, page.limit);
    // Waited for before either result is tested: the task uses ctx, search and paid by reference
    // and must be done with them before any return.
    auto count = counting.get();
    if (!count) return Fail(StoreFailure(count.error(), 500, -5001));
    if (!listed) return Fail(StoreFailure(listed.error(), 500, -5001));
    std::vector<ObjectId> ids;
    ids.reserve(listed->size());
    for (const auto& s : *listed) ids.push_back(s.id);
    // One lookup covers the owners of the whole page instead of one per subscriber.
    auto owners = d_.providers->FindSubscriberOwners(ctx, ids);
    if (!owners) return Fail(StoreFailure(owners.error(), 500, -5001));
    page.count = *count;
    page.subscribers.reserve(listed->size());
    for (const auto& s : *listed) {
      auto owner = owners->find(s.id);
      // A subscriber missing from the map is shown without an owner.
      page.subscribers.push_back(
          s.ToFront(owner == owners->end() ? std::nullopt : std::optional(owner->second)));
    }
    return common::Ok{std::move(page)};
  }
  auto own = d_.subscribers->ListProviderSubscribers(ctx, c.provider.subscribers);
  if (!own) return Fail(StoreFailure(own.error(), 500, -5001));
  // Pointers into own, which must stay alive and unchanged until the page is filled.
  std::vector<const DBSubscriber*> kept;
  for (const auto& s : *own) {
    // The search is literal and keeps its letter case here.
    if (!search.empty() && s.email.find(search) == std::string::npos) continue;
    if (PaidMatches(s, paid)) kept.push_back(&s);
  }
  const auto n = static_cast<std::int64_t>(kept.size());
  page.count = n;
  // An offset past the end becomes n, which gives an empty page, and the answer reports the
  // lowered value.
  page.offset = std::min(page.offset, n);
  // Compares the limit with what is left, because offset + limit could overflow for a huge limit.
  // With n = 25, offset 20 and limit 10, five are left, so end is 25; a limit of 0 gives end =
  // offset and an empty page.
  const std::int64_t end = page.limit > n - page.offset ? n : page.offset + page.limit;
  for (std::int64_t i = page.offset; i < end; ++i) {
    // The entries come from the caller's own list, so the owner is known without a lookup.
    page.subscribers.push_back(kept[static_cast<std::size_t>(i)]->ToFront(c.provider.email));
  }
  return common::Ok{std::move(page)};
}

// ---- the activation-code mail

Result<SubscriberCode> SubscriberCode::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<SubscriberCode>(v);
  if (!d) return Fail(d.error());
  // Presence is tested instead of emptiness, so {"email":"","code":""} passes while a body without
  // one of the keys fails.
  if (!d->presence.Has("email")) return Fail("email can't be empty");
  if (!d->presence.Has("code")) return Fail("code can't be empty");
  return std::move(d->value);
}

Result<SubscriberCode> DecodeSubscriberCode(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return Fail("body is over the limit");
  auto form = rec::FromJson<SubscriberCode>(body);
  if (!form) return Fail(std::move(form.error()));
  if (form->email.size() > kMaxEmailBytes || form->code.size() > kMaxTextBytes) {
    return Fail("subscriber code member is too long");
  }
  // The address goes into the mail's header: no line breaks or other control characters.
  for (unsigned char ch : form->email) {
    // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or more would be negative
    // and be refused as below 0x20.
    if (ch < 0x20 || ch == 0x7f) return Fail("control character in email");
  }
  return form;
}

// The message is built completely before anything is sent. A message that cannot be built answers
// 400, while a failure to read the brand or to send answers 500.
Result<common::Ok> Subscribers::SendSubscriberCode(http::Request& r, const Caller&) const {
  auto form = DecodeSubscriberCode(r.body);
  if (!form) return Fail(ParseFailure(form.error().message()));
  auto brand = d_.brand->GetBrand();
  if (!brand) return Fail(Answer(std::move(brand.error()), 500, -5001));
  const std::filesystem::path path = d_.templates->GetTemplatePath(kTemplateActivationCode);
  auto message =
      d_.services->BuildActivetionCodeEmailMessage(form->email, path, form->code, brand->title);
  if (!message) return Fail(Answer(std::move(message.error()), 400, -5000));
  if (auto sent = d_.services->SendEmail(form->email, *message); !sent) {
    // The cause goes to the log, while the answer is given a fixed text.
    log::Error("external service error: {}", sent.error().message());
    return Fail(Answer(std::move(sent.error()), 500,
                       common::MakeErrorJsonInternal("External service unavailable")));
  }
  return common::Ok{};
}

}  // namespace panel
