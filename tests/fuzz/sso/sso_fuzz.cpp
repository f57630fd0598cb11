// Fuzzes the partner API's outside input: the Origin and Referer headers through the origin gate
// and the sign-up body through its decoder. Every answer is a success or one of the route's
// refusals; the creator sees only lower-cased e-mails with a password.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/platform/http_message/testing.h"
#include "src/app/common/reply.h"
#include "src/app/handler/stats/handler.h"
#include "tests/support/fake_brand/fake_brand.h"

namespace {

class Creator final : public interfaces::SSOSignupCreator {
 public:
  platform::Result<brivkit_models::DBSubscriber> SignupFromSSO(
      const platform::http::Request&,
      const brivkit_models::front::SubscriberSignUpFront& form) const override {
    for (char c : form.email) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (form.email.empty() || !form.password || form.password->empty()) std::abort();
    brivkit_models::DBSubscriber s;
    s.email = form.email;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static testsupport::FakeBrand brand;
  static bool init = [] {
    brand.SetSSO("https://partner.example.com:8443/app");
    return true;
  }();
  (void)init;
  static Creator creator;
  static statsapi::Handler* handler = [] {
    statsapi::Handler::Deps d;
    d.sso_brand = &brand;
    d.signup = &creator;
    return new statsapi::Handler(std::move(d));
  }();
  // Input: origin '\n' referer '\n' body.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cut = [&in] {
    auto p = in.find('\n');
    std::string_view head = in.substr(0, p);
    in = p == std::string_view::npos ? std::string_view() : in.substr(p + 1);
    return std::string(head);
  };
  auto r = platform::http::MakeRequest("POST", "/internal/subscriber/signup");
  r.remote_addr = "127.0.0.1:1";
  if (auto origin = cut(); !origin.empty()) r.headers.Set("Origin", origin);
  if (auto referer = cut(); !referer.empty()) r.headers.Set("Referer", referer);
  r.body = std::string(in);
  if (auto gate = handler->CheckSSORequest(r); !gate) {
    if (common::AnswerFor(gate.error()).status != 403) std::abort();
    return 0;
  }
  auto reply = handler->HandleSSOSignup(r);
  if (!reply && common::AnswerFor(reply.error()).status != 400) std::abort();
  return 0;
}
