// Arbitrary bytes into what the CRM link reads from outside: each answers with a value or an
// error, never a crash or an exception. The first byte picks the reader:
//   0: a contact event body;
//   1: a service event body (no billing date past the year 9999 is ever accepted);
//   2: a subscription page;  3: a subscription detail;  4: a contact read;
//   5: a contact search;  6: a registration reply;
//   7: a device-API token (HS256 under a fixed key; never accepted without exp and email).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/platform/record/json.h"
#include "src/app/handler/crm/records.h"
#include "src/app/handler/crm/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace rec = platform::record;
  switch (data[0] % 8) {
    case 0:
      (void)crm::DecodeContactEvent(input);
      break;
    case 1: {
      auto event = crm::DecodeServiceEvent(input);
      if (event && event->data.next_billing_date > crm::kMaxBillingDate) std::abort();
      break;
    }
    case 2:
      (void)rec::FromJson<crm::SubscriptionsResponse>(input);
      break;
    case 3:
      (void)rec::FromJson<crm::SubscriptionDetail>(input);
      break;
    case 4:
      (void)crm::DecodeContact(input);
      break;
    case 5:
      (void)rec::FromJson<crm::searchResponse>(input);
      break;
    case 6:
      (void)rec::FromJson<crm::registerResponse>(input);
      break;
    case 7: {
      static const auto verifier = *crm::TokenVerifier::New("fuzz-key", "HS256");
      (void)verifier->Email(input, std::chrono::system_clock::time_point(std::chrono::seconds(0)));
      break;
    }
  }
  return 0;
}
