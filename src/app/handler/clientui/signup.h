// The player sign-up: a free account, created inactive (status 0), and the e-mail whose link
// activates it; the poll of that activation.
//
// The confirmation mail goes out before the device credits and the password length are checked
// and before the account is stored: a later refusal still leaves the mail sent, and its link
// then activates whatever subscriber holds the address, or nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "src/app/common/handler.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/credits.h"
#include "src/app/handler/interfaces/folders.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/sso.h"
#include "src/app/handler/interfaces/subscriber_creator.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/services/facade.h"

namespace clientui {

inline constexpr std::int64_t kEmailTakenCode = -5030;
inline constexpr std::size_t kMinPasswordBytes = 6;

// What sign-up uses of the brand services; FacadeBrand forwards to the daemon's.
class SignupBrand {
 public:
  virtual ~SignupBrand() = default;
  virtual brivkit_models::front::SubscriberAdd MakeNewSubscriber(
      const brivkit_models::front::SubscriberSignUpFront& form,
      const std::vector<std::string>& package_ids, std::optional<services::Hours> hours,
      std::optional<std::uint64_t> devices) const = 0;
  virtual Result<std::string> BuildConfirmEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view first_name,
      std::string_view last_name, std::string_view confirm_url, std::string_view title) const = 0;
  virtual Result<std::string> BuildWelcomeCredentialsEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view first_name,
      std::string_view last_name, std::string_view email, std::string_view password,
      std::string_view title) const = 0;
  virtual Result<void> SendEmail(std::string_view to, std::string_view message) const = 0;
  virtual Result<std::string> GenerateSID() const = 0;
  virtual Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view first_name, std::string_view last_name, std::string_view email) const = 0;
};

// Both player roles of the daemon's brand services, the logins' gate and the sign-up's brand.
class FacadeBrand final : public BrandGate, public SignupBrand {
 public:
  explicit FacadeBrand(const services::BrandServiceFacade& f) : f_(f) {}
  Result<std::string> ServiceCanWorkForClient(
      const platform::http::Request& request) const override {
    return f_.ServiceCanWorkForClient(request);
  }
  Result<services::LocationInfo> CheckIsWhiteListIP(std::string_view ip) const override {
    return f_.CheckIsWhiteListIP(ip);
  }
  quenkit::UtcTimeMsec AddHours(std::optional<services::Hours> hours) const override {
    return f_.AddHours(hours);
  }
  brivkit_models::front::SubscriberAdd MakeNewSubscriber(
      const brivkit_models::front::SubscriberSignUpFront& form,
      const std::vector<std::string>& package_ids, std::optional<services::Hours> hours,
      std::optional<std::uint64_t> devices) const override {
    return f_.MakeNewSubscriber(form, package_ids, hours, devices);
  }
  Result<std::string> BuildConfirmEmailMessage(std::string_view to,
                                               const std::filesystem::path& template_path,
                                               std::string_view first_name,
                                               std::string_view last_name,
                                               std::string_view confirm_url,
                                               std::string_view title) const override {
    return f_.BuildConfirmEmailMessage(to, template_path, first_name, last_name, confirm_url,
                                       title);
  }
  Result<std::string> BuildWelcomeCredentialsEmailMessage(
      std::string_view to, const std::filesystem::path& template_path, std::string_view first_name,
      std::string_view last_name, std::string_view email, std::string_view password,
      std::string_view title) const override {
    return f_.BuildWelcomeCredentialsEmailMessage(to, template_path, first_name, last_name, email,
                                                  password, title);
  }
  Result<void> SendEmail(std::string_view to, std::string_view message) const override {
    return f_.SendEmail(to, message);
  }
  Result<std::string> GenerateSID() const override { return f_.GenerateSID(); }
  Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view first_name, std::string_view last_name,
      std::string_view email) const override {
    return f_.GenNewSubscriberIDs(first_name, last_name, email);
  }

 private:
  const services::BrandServiceFacade& f_;
};

struct SignupServices {
  const interfaces::SubscriberHandlerRepository* subscribers = nullptr;
  const interfaces::PackageRepository* packages = nullptr;
  const SignupBrand* brand_services = nullptr;
  const interfaces::BrandConfigProvider* brand = nullptr;
  const interfaces::TemplatePathProvider* templates = nullptr;
  const ClientAuthManager* tokens = nullptr;
  const interfaces::CreditChecker* credits = nullptr;
  std::function<void(const brivkit_models::DBSubscriber&)> notify_created;  // may be unset
};

// The activation success page's data, for the player's and the portal's confirmation: Landing
// (and LandingHref), Platforms as {Os, Url, os, url} and ContactUs. The platform links and
// LandingHref are the brand's when they are http(s) URLs, else "#".
boost::json::object ActivationPageData(const brand::Brand& brand);

// The page behind a confirmation link: "error_activate.html" (missing: a bare 404) unless
// `parse_token` reads the query's "token" as a sign-up token naming a subscriber, who is then
// activated (again, on a repeated visit) and shown "success_activate.html" (missing: 500, -5001).
platform::Result<void> RespondConfirmation(
    const platform::http::Request& r, platform::http::ResponseWriter& w,
    const std::function<Result<std::string>(std::string_view)>& parse_token,
    const interfaces::SubscriberHandlerRepository& subscribers,
    const interfaces::BrandConfigProvider& brand, const interfaces::TemplatePathProvider& templates);

// The answer of a sign-up while the device-credit checker does not exist: 503 -5001 "server
// internal error (player signup not configured)".
platform::Error PlayerSignupNotConfigured();

// The system's one maker of free subscribers: the player and portal sign-ups, the SSO partner, the
// CRM link and the web shop all create them here.
class Signup final : public SignupPreparer,
                     public interfaces::SSOSignupCreator,
                     public interfaces::SubscriberCreator,
                     public interfaces::ActiveSubscriberCreator {
 public:
  using Deps = SignupServices;  // all but credits and notify_created are required
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Signup(SignupServices s) : s_(std::move(s)) {}

  // The packages visible and open to sign-up, the strategy's account, the credit check
  // ("max amount of devices exceeded" when it says no; PlayerSignupNotConfigured without a
  // checker).
  Result<brivkit_models::front::SubscriberAdd> PrepareAndValidateSignup(
      const brivkit_models::front::SubscriberSignUpFront& form) const override;
  Result<brivkit_models::front::SubscriberAdd> PrepareAndValidateSignup(
      const interfaces::Ctx& ctx, const brivkit_models::front::SubscriberSignUpFront& form,
      interfaces::SignupHours hours, interfaces::SignupDevices devices) const override;
  // Stores the account with a new SID when none is given, then tells the webhook.
  Result<brivkit_models::DBSubscriber> CreateFreeSubscriber(
      const interfaces::Ctx& ctx, const brivkit_models::front::SubscriberAdd& add,
      std::optional<std::string> sid) const override;
  // An active account at once (the web shop's orders); the welcome mail's failures are logged,
  // never the caller's.
  Result<brivkit_models::DBSubscriber> SignupAndActivate(
      const interfaces::Ctx& ctx, const brivkit_models::front::SubscriberSignUpFront& form,
      interfaces::SignupHours hours, interfaces::SignupDevices devices,
      bool send_welcome) const override;

  // The sign-up's steps for the partner, with errors instead of answers: a taken address is
  // kDuplicateKey "email already signed up", a malformed one kInvalidInput "invalid email
  // format", a short password the business error, kInvalidInput.
  Result<brivkit_models::DBSubscriber> SignupFromSSO(
      const platform::http::Request& request,
      const brivkit_models::front::SubscriberSignUpFront& form) const override;

  // POST ".../client/signup": the new subscriber's profile.
  platform::Result<common::Ok> HandleSignup(platform::http::Request& r) const;
  // GET ".../client/confirm_email?token=": activates the subscriber of a sign-up token and
  // renders the brand's success page; any other token, or none, renders the error page.
  platform::Result<void> ConfirmSignup(platform::http::Request& r,
                                       platform::http::ResponseWriter& w) const;
  // GET ".../client/verify_status?email=": {"verified": bool}.
  platform::Result<common::Ok> VerifyStatus(platform::http::Request& r) const;

 private:
  SignupServices s_;
};

}  // namespace clientui
