// Arbitrary bytes into what the commerce handlers read from outside: each answers with a value
// or an error, never a crash or an exception, and an escaped text never carries what would end
// its string or its script. The first byte picks the reader:
//   0: a Helio notification body;
//   1: an MMG merchant transaction id (from a decrypted result token);
//   2: a PayPal capture amount;
//   3: a value put into a page (JS-string escape and link check).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/handler/commerce/checkout.h"
#include "src/app/handler/commerce/page.h"
#include "src/app/handler/commerce/webhook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto event = commerce::DecodeHelioWebhook(input);
      if (event && event->transaction_id.empty()) std::abort();
      break;
    }
    case 1:
      (void)commerce::ParseMMGTransactionId(input);
      break;
    case 2: {
      auto cents = commerce::ParseAmountCents(input);
      if (cents && *cents < 0) std::abort();
      break;
    }
    case 3: {
      const std::string js = commerce::JsStringEscape(input);
      for (char c : js) {
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || c == '\n' || c == '\r')
          std::abort();
      }
      if (js.find("\xE2\x80\xA8") != std::string::npos ||
          js.find("\xE2\x80\xA9") != std::string::npos)
        std::abort();
      const std::string href = commerce::SafeHref(input);
      if (href != "#" && href != input) std::abort();
      break;
    }
  }
  return 0;
}
