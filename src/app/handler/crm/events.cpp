// The CRM's contact and service events. Every event but the provisioning acknowledgement passes
// the key check and decodes its body before anything is read; a refused event writes nothing.
// The subscriber concerned is found by its lower-cased e-mail under that e-mail's lock, and each
// event writes its changes with one store call after every check has passed.
#include <algorithm>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/crm/handler.h"

namespace crm {

namespace http = platform::http;
namespace log = platform::log;
using brivkit_models::DBSubscriber;
using brivkit_models::DBSubscriberFields;
using brivkit_models::StatusSubscriber;
using platform::ObjectId;

namespace {

// AddService caps the stored device count here: a sum of 7 is stored as 5.
constexpr std::int64_t kMaxServiceDevices = 5;

platform::Error ValidationFailed(platform::Error e) {
  return common::Answer(std::move(e), 400, common::MakeErrorJsonInvalidInput("Validation failed"));
}

// Covers both a body over the size cap and one that does not decode; the sender sees the same text
// for either, and only the log line tells them apart.
platform::Error ParseFailed(platform::Error e) {
  log::Warning("parse error: {}", e.message());
  return common::Answer(std::move(e), 400,
                        common::MakeErrorJsonInvalidInput("Failed to parse request"));
}

// 400 -5000 with the text as detail.
platform::Error Refused(std::string text) {
  return common::Answer(400, common::MakeErrorJsonInvalidInput(text));
}

Result<Ok> Done() { return Ok{}; }

// A service event's failed write: logged with the event's name, answered 400 -5000.
platform::Error ServiceStoreFailed(platform::Error e, std::string_view event) {
  // Both lines are logged before e is moved into the answer, since the first one reads its
  // message.
  log::Error("database error: {}", e.message());
  log::Error("{}: failed to update subscriber: {}", event, "Database operation failed");
  return common::Answer(std::move(e), 400,
                        common::MakeErrorJsonInvalidInput("Database operation failed"));
}

// Billing dates arrive in Unix seconds while DateTime is built from milliseconds: 1700000000
// becomes 1700000000000.
platform::record::DateTime BillingDate(std::int64_t seconds) {
  return platform::record::DateTime::FromUnixMillis(seconds * 1000);
}

}  // namespace

namespace {
template <class T>
Result<T> DecodeBody(std::string_view body, std::size_t cap) {
  // The size is checked before decoding, so an oversized body is never parsed. A body of exactly
  // cap bytes still passes.
  if (body.size() > cap)
    return platform::Fail(fmt::format("body of {} bytes is over {}", body.size(), cap));
  // The branch is chosen at compile time. Every T other than WebhookContact takes the service
  // decoder, so a third event type needs a branch of its own.
  if constexpr (std::is_same_v<T, WebhookContact>)
    return DecodeContactEvent(body);
  else
    return DecodeServiceEvent(body);
}
}  // namespace

// The address is passed on as given, so callers normalise it first. No lock is taken here: the
// event handlers that go on to write already hold the one for this address.
Result<DBSubscriber> Handler::FindSubscriber(std::string_view email) const {
  return subscriberRepo_->FindByEmail(common::StoreCtx(), email);
}

Result<SubscriptionPackages> Handler::Packages(std::string_view sku) const {
  // The lookup takes a pointer, so an unset kestovaService_ is passed as null instead of being
  // dereferenced. An unresolved SKU comes back as an error, which SkusOf turns into a 400.
  auto found = config::GetSubscriptionPackages(kestovaService_ ? &*kestovaService_ : nullptr, sku);
  if (!found) return platform::Fail(std::move(found.error()));
  return SubscriptionPackages{std::move(found->ids), found->devices, found->set_base_limit};
}

// ---- Contact events

Result<void> Handler::createSubscriberFromContact(const ContactData& data) const {
  // Takes no lock itself: both callers must already hold the one for this address, or two events
  // could create the same subscriber twice.
  const std::string email = quenkit::NormalizeEmail(data.email);
  // UpdateContact can get here with an old address and no new one; there is then nothing to sign
  // up, and the answer is 400.
  if (email.empty()) return platform::Fail(Refused("email is required"));
  if (subscriberCreator_ == nullptr)
    return platform::Fail("create subscriber: the subscriber creator is not set");
  brivkit_models::front::SubscriberSignUpFront form;
  form.first_name = data.demographics.first_name;
  form.last_name = data.demographics.last_name;
  form.email = email;
  form.country = data.location.country;
  form.language = data.profile.preferred_language;
  form.phone = data.phone;
  auto add = subscriberCreator_->PrepareAndValidateSignup(common::StoreCtx(), form, std::nullopt,
                                                          std::uint64_t{1});
  if (!add) return platform::Fail(add.error().Wrap("prepare signup"));
  // The status is set after the sign-up is prepared and before the record is created from it. Only
  // the value 1 counts as verified; any other number gives a subscriber that is not active.
  add->status = data.email_is_verified == 1 ? StatusSubscriber::kActive
                                            : StatusSubscriber::kNotActive;
  auto created = subscriberCreator_->CreateFreeSubscriber(common::StoreCtx(), *add, std::nullopt);
  if (!created) return platform::Fail(created.error().Wrap("create subscriber"));
  log::Info("Successfully created new subscriber {} from CRM webhook", email);
  return platform::Ok();
}

namespace {

// The profile from a contact over the stored subscriber; an empty e-mail keeps the stored one.
DBSubscriberFields ProfileFromContact(const DBSubscriber& s, const ContactData& data) {
  // Starting from the stored fields keeps everything a contact does not carry, such as servers,
  // expiry and device count.
  DBSubscriberFields f = s;
  // Unlike the e-mail, the names, country, language and phone are taken as they come, so an empty
  // value replaces the stored one.
  f.first_name = data.demographics.first_name;
  f.last_name = data.demographics.last_name;
  if (std::string email = quenkit::NormalizeEmail(data.email); !email.empty()) f.email = email;
  f.country = data.location.country;
  f.language = data.profile.preferred_language;
  f.phone = data.phone;
  // Verification only ever raises the status. An event with 0 leaves an active subscriber active.
  if (data.email_is_verified == 1) f.status = StatusSubscriber::kActive;
  return f;
}

}  // namespace

Result<Ok> Handler::CreateContact(http::Request& r) const {
  if (auto ok = checkApiKey(r); !ok) return platform::Fail(ValidationFailed(std::move(ok.error())));
  auto event = DecodeBody<WebhookContact>(r.body, options_.max_body_bytes);
  if (!event) return platform::Fail(ParseFailed(std::move(event.error())));
  const ContactData& data = event->data;
  const std::string email = quenkit::NormalizeEmail(data.email);
  if (email.empty()) return platform::Fail(Refused("email is required"));
  // Held from before the lookup until the handler returns, so two events for one address cannot
  // both miss the subscriber and both create it.
  KeyedMutex::Lock lock(subscriber_locks_, email);
  auto found = FindSubscriber(email);
  // Starts as success. The update branch assigns it only on failure, while the create branch
  // always does.
  Result<void> done;
  if (found) {
    auto updated = subscriberRepo_->Update(common::StoreCtx(), found->id,
                                           ProfileFromContact(*found, data));
    if (updated) {
      log::Info("Successfully updated subscriber {} from CRM webhook", email);
    } else {
      done = platform::Fail(updated.error().Wrap("update subscriber"));
    }
  } else {
    done = createSubscriberFromContact(data);
  }
  if (!done) {
    // A non-zero status means the error already carries its HTTP answer, such as the 400 from
    // Refused, and it goes out unchanged. Any other error becomes a 500 with code -5001.
    if (done.error().reply().status != 0) return platform::Fail(std::move(done.error()));
    return platform::Fail(common::Answer(std::move(done.error()), 500, -5001));
  }
  return Done();
}

Result<Ok> Handler::UpdateContact(http::Request& r) const {
  if (auto ok = checkApiKey(r); !ok) return platform::Fail(ValidationFailed(std::move(ok.error())));
  auto event = DecodeBody<WebhookContact>(r.body, options_.max_body_bytes);
  if (!event) return platform::Fail(ParseFailed(std::move(event.error())));
  const ContactData& data = event->data;
  const std::string old_email = quenkit::NormalizeEmail(data.old_email_address);
  const std::string new_email = quenkit::NormalizeEmail(data.email);
  // The stored record is still under the old address when the e-mail has changed, so the old one
  // wins and the new one serves only when no old one was sent.
  const std::string lookup = old_email.empty() ? new_email : old_email;
  if (lookup.empty()) {
    const std::string text =
        "both old_email_address and email are empty, cannot identify subscriber";
    log::Error("CRM contact update failed: {}", text);
    return platform::Fail(Refused(text));
  }
  KeyedMutex::Lock lock(subscriber_locks_, lookup);
  auto found = FindSubscriber(lookup);
  if (!found) {
    log::Warning("Subscriber not found with email '{}', creating new subscriber", lookup);
    // Declared outside the if so that the second lock lives until the creation has finished. The
    // new subscriber is stored under the new address, which the first lock does not cover when an
    // old address was sent. Comparing the two keeps the handler from asking for a key it already
    // holds.
    std::optional<KeyedMutex::Lock> new_lock;
    if (!new_email.empty() && new_email != lookup) new_lock.emplace(subscriber_locks_, new_email);
    if (auto created = createSubscriberFromContact(data); !created) {
      if (created.error().reply().status != 0) return platform::Fail(std::move(created.error()));
      return platform::Fail(common::Answer(std::move(created.error()), 500, -5001));
    }
    return Done();
  }
  DBSubscriberFields fields = ProfileFromContact(*found, data);
  // The payment providers are given only the names and the e-mail, so a change of phone, country
  // or language alone makes no external call.
  if (fields.first_name != found->first_name || fields.last_name != found->last_name ||
      fields.email != found->email) {
    rec::List<brivkit_models::IntegrationLink> links = std::vector<brivkit_models::IntegrationLink>{};
    for (const auto& link : found->ilinks) {
      // The provider returns an id, which goes into the rebuilt link in place of the stored one.
      // The calls run in the order of the stored links.
      auto id = paymentService_->UpdateSubscriberForProvider(link.type, link.iid, fields.first_name,
                                                             fields.last_name, fields.email);
      if (!id) {
        log::Error("external service error: {}", id.error().message());
        // Returning here skips the store update below, so the stored subscriber keeps its old
        // names, address and links.
        return platform::Fail(common::Answer(
            std::move(id.error()), 500, common::MakeErrorJsonInternal("External service unavailable")));
      }
      links.push_back({link.type, std::move(*id), ""});
    }
    // A null list iterates as empty, so links would be an empty list in its place. The test keeps
    // a stored null as null.
    if (!found->ilinks.IsNull()) fields.ilinks = std::move(links);
  }
  // The write goes by id, so it still reaches the record when the e-mail itself is changing.
  if (auto stored = subscriberRepo_->Update(common::StoreCtx(), found->id, fields); !stored)
  {
    log::Error("database error: {}", stored.error().message());
    return platform::Fail(common::Answer(std::move(stored.error()), 500,
                                         common::MakeErrorJsonInternal("Database operation failed")));
  }
  log::Info("Successfully updated contact for subscriber ID: {}", found->id.Hex());
  return Done();
}

Result<Ok> Handler::DeleteContactWebhook(http::Request& r) const {
  if (auto ok = checkApiKey(r); !ok) return platform::Fail(ValidationFailed(std::move(ok.error())));
  auto event = DecodeBody<WebhookContact>(r.body, options_.max_body_bytes);
  if (!event) return platform::Fail(ParseFailed(std::move(event.error())));
  const std::string email = quenkit::NormalizeEmail(event->data.email);
  KeyedMutex::Lock lock(subscriber_locks_, email);
  // An empty address is turned into a failed lookup without asking the store, and so joins the
  // not-found path below.
  auto found = email.empty() ? Result<DBSubscriber>(platform::Fail("email is empty"))
                             : FindSubscriber(email);
  if (!found) {
    log::Warning("Subscriber not found for email {}, nothing to delete locally", email);
    // An unknown subscriber counts as success, so a repeated delete event gets the same answer as
    // the first.
    return Done();
  }
  // The provider's reference is removed while the subscriber still exists. This step is best
  // effort: with no owner it is skipped, and a failed removal is only logged before the deletion
  // goes on.
  if (auto owner = providerRepo_->FindBySubscriberID(common::StoreCtx(), found->id)) {
    if (auto removed = providerRepo_->RemoveSubscriber(common::StoreCtx(), owner->email, found->id);
        !removed) {
      log::Warning("Failed to remove subscriber {} from provider {}: {}", email, owner->email,
                   removed.error().message());
    }
  }
  if (auto deleted = subscriberRepo_->Delete(common::StoreCtx(), found->id); !deleted) {
    log::Error("database error: {}", deleted.error().message());
    log::Error("Failed to delete subscriber {}: {}", email, "Database operation failed");
    return platform::Fail(common::Answer(std::move(deleted.error()), 500,
                                         common::MakeErrorJsonInternal("Database operation failed")));
  }
  log::Info("Successfully deleted subscriber {} from CRM webhook", email);
  return Done();
}

// ---- Service events

std::int64_t Handler::calculateDeviceCount(const std::vector<ObjectId>& servers) const {
  // Packages that set the base limit compete and the largest wins, while the others add up. Base
  // packages of 2 and 3 with one extra of 1 give 3 + 1 = 4. An empty list gives 1, the starting
  // base.
  std::int64_t base = 1, extra = 0;
  for (const ObjectId& id : servers) {
    auto match = config::ContainsPackageID(kestovaService_ ? &*kestovaService_ : nullptr, id);
    // A server id that belongs to no known package adds nothing and is not an error.
    if (!match.found) continue;
    if (match.set_base_limit) {
      base = std::max(base, match.devices);
    } else {
      extra += match.devices;
    }
  }
  return base + extra;
}

// The address is known only after the contact lookup, so the lock is taken in here and handed out
// through the parameter. The caller must keep it until its own store call is done. An empty result
// means the event is skipped: the reason is logged here and callers answer success.
std::optional<DBSubscriber> Handler::getSubscriberFromWebhook(
    const SubscriptionData& data, std::string_view skipped,
    std::unique_ptr<KeyedMutex::Lock>& lock) const {
  auto email = getContactEmail(data.contact_id);
  if (!email) {
    log::Warning("{} {} not found: {}", skipped, data.contact_id, email.error().message());
    return std::nullopt;
  }
  const std::string address = quenkit::NormalizeEmail(*email);
  // Locking comes before the read, so the record returned cannot be changed by another handler
  // holding this key before the caller writes it back.
  lock = std::make_unique<KeyedMutex::Lock>(subscriber_locks_, address);
  auto found = FindSubscriber(address);
  if (!found) {
    log::Warning("{} {} not found: {}", skipped, data.contact_id, found.error().message());
    return std::nullopt;
  }
  return std::move(*found);
}

// Works all or nothing: the first SKU that does not resolve ends the event with a 400, and no
// partial list is returned. An event without services gives an empty list, which is not an error.
Result<std::vector<SubscriptionPackages>> Handler::SkusOf(const SubscriptionData& data,
                                                          std::string_view event,
                                                          bool check_ids) const {
  std::vector<SubscriptionPackages> skus;
  for (const Service& service : data.services) {
    auto packages = Packages(service.product.sku);
    if (!packages) {
      const std::string text = "unknown subscription SKU: " + service.product.sku;
      log::Error("{}: {}", event, text);
      return platform::Fail(Refused(text));
    }
    // AddService asks for this check because it later dereferences each parsed id without testing
    // it. DeleteService compares ids as text and does without it.
    if (check_ids) {
      for (const std::string& id : packages->ids)
        if (!ObjectId::FromHex(id))
          return platform::Fail(Refused("error creating object id from hex"));
    }
    skus.push_back(std::move(*packages));
  }
  return skus;
}

Result<Ok> Handler::AddService(http::Request& r) const {
  if (auto ok = checkApiKey(r); !ok) return platform::Fail(ValidationFailed(std::move(ok.error())));
  auto event = DecodeBody<WebhookSubscription>(r.body, options_.max_body_bytes);
  if (!event) return platform::Fail(ParseFailed(std::move(event.error())));
  const SubscriptionData& data = event->data;
  std::unique_ptr<KeyedMutex::Lock> lock;
  auto found = getSubscriberFromWebhook(data, "CRM add service: skipping - contact", lock);
  if (!found) return Done();
  const std::string& address = found->email;
  // Every SKU and id is checked before anything is changed.
  auto skus = SkusOf(data, "CRM add service", true);
  if (!skus) return platform::Fail(std::move(skus.error()));
  // A copy of the stored fields is edited, so found keeps the values that were read and a refused
  // event leaves nothing half changed.
  DBSubscriberFields fields = *found;
  // The same rule as calculateDeviceCount, but applied to the SKUs of this event rather than to
  // the stored servers. A base SKU of 3 with extras of 1 and 2 gives 6, which is stored as 5.
  std::int64_t base = 1, extra = 0;
  for (const SubscriptionPackages& sku : *skus) {
    if (sku.set_base_limit) {
      base = std::max(base, sku.devices);
    } else {
      extra += sku.devices;
    }
    for (const std::string& hex : sku.ids) {
      auto id = ObjectId::FromHex(hex);
      // An id already in the list is not added again, so a repeated event does not lengthen it.
      // Dereferencing id relies on SkusOf having been called with true.
      if (std::find(fields.servers.begin(), fields.servers.end(), *id) == fields.servers.end())
        fields.servers.push_back(*id);
    }
  }
  // Clamping happens while the sum is still signed: a negative one becomes 0, where a direct cast
  // to unsigned would make it huge.
  fields.max_devices_count = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
      base + extra, 0, kMaxServiceDevices));
  // With no positive billing date the stored expiry stays as it was.
  if (data.next_billing_date > 0) fields.exp_date = BillingDate(data.next_billing_date);
  if (auto stored = subscriberRepo_->Update(common::StoreCtx(), found->id, fields); !stored) {
    return platform::Fail(ServiceStoreFailed(std::move(stored.error()), "CRM add service"));
  }
  log::Info("CRM ADD: subscriber={}, services={}, packages={}, devices={}, expDate={}", address,
            data.services.size(), fields.servers.size(), fields.max_devices_count,
            fields.exp_date.UnixMillis());
  return Done();
}

Result<Ok> Handler::DeleteService(http::Request& r) const {
  if (auto ok = checkApiKey(r); !ok) return platform::Fail(ValidationFailed(std::move(ok.error())));
  auto event = DecodeBody<WebhookSubscription>(r.body, options_.max_body_bytes);
  if (!event) return platform::Fail(ParseFailed(std::move(event.error())));
  const SubscriptionData& data = event->data;
  std::unique_ptr<KeyedMutex::Lock> lock;
  auto found = getSubscriberFromWebhook(data, "CRM delete service: contact", lock);
  if (!found) return Done();
  // This refers into found, which must not be moved from before the closing log line.
  const std::string& address = found->email;
  auto skus = SkusOf(data, "CRM delete service", false);
  if (!skus) return platform::Fail(std::move(skus.error()));
  DBSubscriberFields fields = *found;
  std::size_t removed = 0;
  for (const SubscriptionPackages& sku : *skus) {
    for (const std::string& hex : sku.ids) {
      // Ids are compared as hex text, so a configured id that is not valid hex simply matches
      // nothing.
      auto it = std::find_if(fields.servers.begin(), fields.servers.end(),
                             [&](const ObjectId& id) { return id.Hex() == hex; });
      // A package the subscriber does not have is passed over and not counted in removed.
      if (it == fields.servers.end()) continue;
      // Erasing invalidates the iterator, so the search starts afresh for the next id.
      fields.servers.erase(it);
      ++removed;
    }
  }
  // The count is taken from the servers that remain, so it must follow the erasures. With none
  // left it is 1.
  fields.max_devices_count = static_cast<std::uint64_t>(calculateDeviceCount(fields.servers));
  if (auto stored = subscriberRepo_->Update(common::StoreCtx(), found->id, fields); !stored) {
    return platform::Fail(ServiceStoreFailed(std::move(stored.error()), "CRM delete service"));
  }
  log::Info("CRM DELETE: subscriber={}, services_removed={}, devices={}", address, removed,
            fields.max_devices_count);
  return Done();
}

Result<Ok> Handler::RenewService(http::Request& r) const {
  if (auto ok = checkApiKey(r); !ok) return platform::Fail(ValidationFailed(std::move(ok.error())));
  auto event = DecodeBody<WebhookSubscription>(r.body, options_.max_body_bytes);
  if (!event) return platform::Fail(ParseFailed(std::move(event.error())));
  const SubscriptionData& data = event->data;
  std::unique_ptr<KeyedMutex::Lock> lock;
  auto found = getSubscriberFromWebhook(data, "CRM renew service: contact", lock);
  if (!found) return Done();
  const std::string& address = found->email;
  // Renewal has nothing else to write, so an event without a positive date is logged and answered
  // as success, leaving the subscriber untouched.
  if (data.next_billing_date <= 0) {
    log::Warning("CRM renew service: no NextBillingDate in webhook for contact {}",
                 data.contact_id);
    return Done();
  }
  const auto exp = BillingDate(data.next_billing_date);
  // The expiry alone: a concurrent change of any other field survives.
  if (auto stored =
          subscriberRepo_->UpdateExpTimeSubscriber(common::StoreCtx(), found->id, exp);
      !stored) {
    return platform::Fail(ServiceStoreFailed(std::move(stored.error()), "CRM renew service"));
  }
  log::Info("CRM RENEW: subscriber={}, newExpDate={}", address, exp.UnixMillis());
  return Done();
}

}  // namespace crm
