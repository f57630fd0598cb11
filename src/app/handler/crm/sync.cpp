// The hourly expiry sync: every ACTIVE subscription of every instance sets the expiry date of
// the subscriber with the contact's e-mail to the subscription's next billing date. Pages are
// read one at a time (memory is bounded by one page), at most Options::max_pages per instance
// and run; only changed dates are written, and exp_date alone. A run ends early when the
// server stops (CancelSync), and the server waits for it before it releases the store.
#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/handler.h"
#include "src/app/handler/crm/handler.h"

namespace crm {

namespace log = platform::log;

void Handler::SyncExpDates() {
  log::Info("CRM SYNC: starting ExpDate synchronization");
  std::int64_t total = 0;
  for (const auto& [name, info] : crmConfigs_) {
    if (stopping_.load()) break;
    log::Info("CRM SYNC: syncing instance '{}'", name);
    const std::int64_t updated = syncInstanceExpDates(name);
    log::Info("CRM SYNC: instance '{}' completed, updated {} subscribers", name, updated);
    total += updated;
  }
  log::Info("CRM SYNC: all instances completed, total updated {} subscribers", total);
}

std::int64_t Handler::syncInstanceExpDates(std::string_view instance) {
  std::int64_t count = 0;
  for (std::int64_t page = 1; page <= options_.max_pages; ++page) {
    if (stopping_.load()) return count;
    auto subscriptions = fetchSubscriptions(instance, page, kPageSize);
    if (!subscriptions) {
      log::Error("CRM SYNC [{}]: failed to fetch subscriptions page {}: {}", instance, page,
                 subscriptions.error().message());
      return count;
    }
    if (subscriptions->content.empty()) return count;
    for (const SubscriptionItem& item : subscriptions->content) {
      if (stopping_.load()) return count;
      if (item.state != "ACTIVE") continue;
      auto detail = fetchSubscriptionDetail(instance, item.id);
      if (!detail || !detail->billing_info) continue;
      const std::int64_t next = detail->billing_info->next_billing_date;
      // A date of 0 or less is no date (as the renew event treats it): no wrongful expiry.
      if (next <= 0 || next > kMaxBillingDate) continue;
      auto email = getContactEmail(item.contact.id);
      if (!email) continue;
      const std::string address = quenkit::NormalizeEmail(*email);
      KeyedMutex::Lock lock(subscriber_locks_, address);
      auto subscriber = FindSubscriber(address);
      if (!subscriber) continue;
      const auto exp = platform::record::DateTime::FromUnixMillis(next * 1000);
      if (exp == subscriber->exp_date) continue;
      if (auto stored = subscriberRepo_->UpdateExpTimeSubscriber(common::StoreCtx(),
                                                                 subscriber->id, exp);
          !stored) {
        log::Warning("CRM SYNC [{}]: failed to update {}: {}", instance, address,
                     stored.error().message());
        continue;
      }
      log::Info("CRM SYNC [{}]: updated {} ExpDate to {}", instance, address, exp.UnixMillis());
      ++count;
    }
    if (!subscriptions->paging.has_more) return count;
  }
  log::Warning("CRM SYNC [{}]: stopped after {} pages, the rest waits for the next run",
               instance, options_.max_pages);
  return count;
}

}  // namespace crm
