// Arbitrary bytes into the decoders of what payment providers send us: each answers with an
// event or an error, never a crash or an exception. The first byte picks the decoder:
//   0: Stripe, the rest "<Stripe-Signature header>\n<body>" as received;
//   1: Stripe, the rest the body, signed for real (so the event decoding is reached);
//   2: an MMG callback token as received;
//   3: an MMG callback, the rest the plaintext JSON, sealed for real with the merchant key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/payment/mmg.h"
#include "src/app/payment/stripe.h"
#include "tests/support/fake_payments/fake_mmg.h"

namespace {

constexpr std::string_view kSecret = "whsec_fuzz";
constexpr std::int64_t kNow = 1'800'000'000;

const payment::Stripe& StripeClient() {
  static const payment::Stripe* stripe = [] {
    payment::StripeOptions o;
    o.base_url = "http://127.0.0.1:1";  // never called: decoding needs no request
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return new payment::Stripe("sk_fuzz", "pk_fuzz", std::string(kSecret), "we_fuzz", o);
  }();
  return *stripe;
}

struct Mmg {
  fake_payments::RsaKeyPair merchant;
  payment::MMG* client;
};

const Mmg& MmgClient() {
  static const Mmg mmg = [] {
    auto gateway = fake_payments::GenerateRsaKeyPair(2048);
    auto merchant = fake_payments::GenerateRsaKeyPair(2048);
    if (!gateway || !merchant) std::abort();
    brivkit_models::PaymentMMGData entry{"M-1",
                                         "Shop",
                                         "CL-1",
                                         "mmg-secret",
                                         gateway->public_spki,
                                         merchant->private_pkcs8,
                                         true};
    payment::MMGOptions o;
    o.sandbox_host = "sandbox.gateway.test";
    o.live_host = "live.gateway.test";
    return Mmg{*merchant, new payment::MMG(entry, o)};
  }();
  return mmg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto nl = rest.find('\n');
      std::string_view header = rest.substr(0, nl);
      std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      (void)StripeClient().DecodeWebhookRequest(body, header);
      break;
    }
    case 1:
      (void)StripeClient().DecodeWebhookRequest(
          rest, payment::StripeSignatureHeader(kSecret, kNow, rest));
      break;
    case 2:
      (void)MmgClient().client->DecodeCallback(rest);
      break;
    default: {
      // One RSA block holds at most this much plaintext.
      if (rest.size() > 190) return 0;
      auto token = fake_payments::SealToken(MmgClient().merchant.public_spki, rest);
      if (!token) std::abort();
      auto result = MmgClient().client->DecodeCallback(*token);
      (void)result;
      break;
    }
  }
  return 0;
}
