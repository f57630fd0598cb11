// Arbitrary bytes as the body of a PayPal notification, signed for real, through the PayPal
// client against the loopback stand-in of PayPal's API (signature verification, and the
// captured order for "PAYMENT.CAPTURE.COMPLETED"): the decoder answers with an event or an
// error, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "src/app/payment/paypal.h"
#include "tests/support/fake_payments/fake_paypal.h"

namespace {

struct Setup {
  std::unique_ptr<fake_payments::FakePayPal> fake;
  std::unique_ptr<payment::PayPal> client;
  std::string webhook_id;
};

Setup& State() {
  static Setup* s = [] {
    auto* setup = new Setup();
    auto fake = fake_payments::FakePayPal::Start();
    if (!fake) std::abort();
    setup->fake = std::move(*fake);
    setup->fake->AddClient("client-f", "secret-f");
    setup->fake->AddOrder(
        "O-1", R"({"id":"O-1","status":"COMPLETED","purchase_units":[{"custom_id":"p1_s1"}]})");
    setup->fake->AddOrder("O-2", R"({"id":"O-2","purchase_units":[{"custom_id":7}]})");
    payment::PayPalOptions o;
    o.sandbox_base_url = setup->fake->base_url();
    o.live_base_url = "http://127.0.0.1:1";
    auto registrar = payment::PayPal("client-f", "secret-f", true, "", o);
    auto hook = registrar.WebhookEndPointCreate("https://tv.example/hook");
    if (!hook) std::abort();
    setup->webhook_id = hook->id;
    setup->client =
        std::make_unique<payment::PayPal>("client-f", "secret-f", true, setup->webhook_id, o);
    return setup;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto& s = State();
  auto headers = s.fake->SignNotification(s.webhook_id, body);
  auto transmission = payment::PayPalTransmission::FromHeaders([&](std::string_view name) {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::string();
  });
  (void)s.client->DecodeWebhookRequest(body, transmission);
  return 0;
}
