#include "src/app/handler/crm/records.h"

#include <fmt/format.h>

#include "lib/platform/record/json.h"

namespace crm {

Result<WebhookContact> DecodeContactEvent(std::string_view body) {
  return rec::FromJson<WebhookContact>(body);
}

Result<WebhookSubscription> DecodeServiceEvent(std::string_view body) {
  auto event = rec::FromJson<WebhookSubscription>(body);
  if (!event) return event;
  if (event->data.next_billing_date > kMaxBillingDate)
    return platform::Fail(fmt::format("next_billing_date {} is out of range",
                                      event->data.next_billing_date),
                          platform::ErrorKind::kInvalidInput);
  return event;
}

}  // namespace crm
