/*
 * Creates free subscriber accounts and handles the mailed link that activates them. The public and
 * the partner sign-up take the same path: lower-case the address, check that it is free, mail a
 * token link, prepare the account, check and hash the password, store. The direct path sends no
 * link and stores an account that is already active. All three meet in PrepareAndValidateSignup,
 * which picks the packages and asks for device credit, and in CreateFreeSubscriber, which does the
 * storing. The confirmation page later reads the address back from the token and activates its
 * subscriber.
 */
#include "src/app/handler/clientui/signup.h"

#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/platform/tmpl/tmpl.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"

namespace clientui {
namespace {

namespace http = platform::http;
namespace rec = platform::record;
using brivkit_models::front::SubscriberAdd;
using brivkit_models::front::SubscriberSignUpFront;

constexpr std::string_view kEmailTaken = "email already signed up";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts exactly 24 lower-case hex digits, the text form of an object id; upper-case digits are
// refused.
bool IsHexId(std::string_view s) {
  if (s.size() != 24) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

platform::Error Internal(platform::Error e) { return common::Answer(std::move(e), 500, -5001); }

platform::Error InvalidInput(platform::Error e, std::string detail) {
  return common::Answer(std::move(e), 400, common::MakeErrorJsonInvalidInput(detail));
}

// A taken address is the caller's; a store that cannot be read is ours, not a taken address.
platform::Error EmailCheckFailure(platform::Error e) {
  // A business error from the address check is read as a taken address and gets its own code,
  // -5030. Anything else is logged in full and answered with a general text.
  if (e.IsBusiness())
    return common::Answer(std::move(e), 400,
                          quenkit::ErrorJson{kEmailTakenCode, std::string(kEmailTaken)});
  platform::log::Error("database error: {}", e.message());
  return common::Answer(std::move(e), 500,
                        common::MakeErrorJsonInternal(std::string("Database operation failed")));
}

platform::Error PasswordTooShort() {
  return common::BusinessError("password must be at least " + std::to_string(kMinPasswordBytes) +
                               " characters");
}

}  // namespace

boost::json::object ActivationPageData(const brand::Brand& brand) {
  boost::json::array platforms;
  for (const auto& p : brand.platforms) {
    // One SafeHref result is given under both spellings, so a template may use `Url` or `url`.
    // `Landing` stays the raw text, while `LandingHref` is the form meant for a link.
    const std::string url = common::SafeHref(p.url);
    platforms.push_back(boost::json::object{{"Os", p.os}, {"Url", url}, {"os", p.os}, {"url", url}});
  }
  return boost::json::object{{"Landing", brand.landing},
                             {"LandingHref", common::SafeHref(brand.landing)},
                             {"Platforms", std::move(platforms)},
                             {"ContactUs", brand.contact}};
}

platform::Error PlayerSignupNotConfigured() {
  return common::Answer(
      platform::Error("device-credit checker not configured", platform::ErrorKind::kUnavailable),
      503, common::MakeErrorJsonInternal(std::string("player signup not configured")));
}

// The two dependencies left out here are tested where they are used: PrepareAndValidateSignup
// refuses without `credits`, and CreateFreeSubscriber skips an unset `notify_created`.
platform::Result<void> Signup::CheckDeps(const Deps& d) {
  return common::CheckDeps("clientui::Signup", {{"subscribers", d.subscribers},
                                                {"packages", d.packages},
                                                {"brand_services", d.brand_services},
                                                {"brand", d.brand},
                                                {"templates", d.templates},
                                                {"tokens", d.tokens}});
}

Result<SubscriberAdd> Signup::PrepareAndValidateSignup(const SubscriberSignUpFront& form) const {
  return PrepareAndValidateSignup(common::StoreCtx(), form, std::nullopt, std::nullopt);
}

Result<SubscriberAdd> Signup::PrepareAndValidateSignup(const interfaces::Ctx& ctx,
                                                       const SubscriberSignUpFront& form,
                                                       interfaces::SignupHours hours,
                                                       interfaces::SignupDevices devices) const {
  auto packages = s_.packages->List(ctx);
  if (!packages) return platform::Fail(std::move(packages.error()));
  std::vector<std::string> ids;
  for (const auto& p : *packages) {
    // A package must be both visible and open to sign-up. When none qualifies the list stays
    // empty, which is not an error here.
    if (!p.visible || !p.available_on_signup) continue;
    std::string id = p.id.Hex();
    if (IsHexId(id)) ids.push_back(std::move(id));
  }
  // The account is built before the credit question, because its max_devices_count is the number
  // asked about.
  SubscriberAdd add = s_.brand_services->MakeNewSubscriber(form, ids, hours, devices);
  // Without the pool's checker no free account may be made.
  if (s_.credits == nullptr) return platform::Fail(PlayerSignupNotConfigured());
  const std::uint64_t count = add.max_devices_count;
  auto allowed = s_.credits->AllowToCreateFreeSubscriber(count, std::nullopt);
  if (!allowed) return platform::Fail(std::move(allowed.error()));
  if (!*allowed) return platform::Fail("max amount of devices exceeded");
  return add;
}

Result<brivkit_models::DBSubscriber> Signup::CreateFreeSubscriber(
    const interfaces::Ctx& ctx, const SubscriberAdd& add, std::optional<std::string> sid) const {
  if (!sid) {
    auto made = s_.brand_services->GenerateSID();
    if (!made) return platform::Fail(std::move(made.error()));
    sid = std::move(*made);
  }
  // Every writer of an address stores it lower-cased, so the unique index sees one spelling.
  SubscriberAdd lowered = add;
  lowered.email = Lower(add.email);
  auto fields = brivkit_models::MakeSubscriberFromAddFront(lowered, rec::DateTime::Now(), *sid);
  if (!fields) return platform::Fail(std::move(fields.error()));
  auto links =
      s_.brand_services->GenNewSubscriberIDs(add.first_name, add.last_name, lowered.email);
  if (!links) return platform::Fail(std::move(links.error()));
  auto stored = s_.subscribers->Create(ctx, std::move(*fields), *links);
  if (!stored) return platform::Fail(std::move(stored.error()));
  // Runs after Create has succeeded, so the hook is not told of an account that failed to store.
  if (s_.notify_created) s_.notify_created(*stored);
  return stored;
}

Result<brivkit_models::DBSubscriber> Signup::SignupAndActivate(const interfaces::Ctx& ctx,
                                                              const SubscriberSignUpFront& form,
                                                              interfaces::SignupHours hours,
                                                              interfaces::SignupDevices devices,
                                                              bool send_welcome) const {
  auto add = PrepareAndValidateSignup(ctx, form, hours, devices);
  if (!add) return platform::Fail(std::move(add.error()));
  // Set before the account is stored, so no confirmation link is needed.
  add->status = brivkit_models::front::StatusSubscriber::kActive;
  // The plain text is kept in a copy, because add->password is overwritten with the digest and the
  // welcome mail needs the original.
  const std::string password = add->password.value_or("");
  // An empty password is allowed here, unlike in the other two sign-ups, and is stored as an empty
  // string, not as the digest of one. A password of 1 to 5 bytes is refused before anything is
  // stored.
  if (!password.empty()) {
    if (password.size() < kMinPasswordBytes) return platform::Fail(PasswordTooShort());
    add->password = common::GetHashMD5(password);
  } else {
    add->password = std::string();
  }
  auto stored = CreateFreeSubscriber(ctx, *add, std::nullopt);
  if (!stored) return platform::Fail(std::move(stored.error()));
  // From here on the account exists, so a failure to load the brand, build the mail or send it
  // still returns the stored subscriber. Without a password there are no credentials to mail.
  if (send_welcome && !password.empty()) {
    auto brand = s_.brand->GetBrand();
    if (!brand) return stored;
    const std::filesystem::path tpl = s_.templates->GetTemplatePath("welcome_credentials.html");
    auto message = s_.brand_services->BuildWelcomeCredentialsEmailMessage(
        stored->email, tpl, stored->first_name, stored->last_name, stored->email, password,
        brand->title);
    if (!message) return stored;
    if (auto sent = s_.brand_services->SendEmail(stored->email, *message); !sent)
      platform::log::Warning("Failed to send welcome email to {}: {}", stored->email,
                             sent.error().message());
  }
  return stored;
}

Result<brivkit_models::DBSubscriber> Signup::SignupFromSSO(
    const http::Request& request, const SubscriberSignUpFront& given) const {
  const interfaces::Ctx ctx = common::StoreCtx();
  SubscriberSignUpFront form = given;
  form.email = Lower(form.email);
  const std::string& email = form.email;
  if (auto free = s_.subscribers->CheckPresentEmail(ctx, email); !free) {
    // A malformed address is the caller's; an outage stays what it is; only a taken address is
    // a duplicate.
    if (!free.error().IsBusiness()) {
      // A non-business error may come from a malformed address or from the store, so the address
      // is validated to tell them apart. If it is well formed, the store's error is passed on
      // unchanged.
      if (!quenkit::ValidateEmail(email, "email"))
        return platform::Fail(
            platform::Error("invalid email format", platform::ErrorKind::kInvalidInput));
      return platform::Fail(std::move(free.error()));
    }
    return platform::Fail(
        platform::Error(std::string(kEmailTaken), platform::ErrorKind::kDuplicateKey));
  }
  if (!quenkit::ParseMailAddress(email))
    return platform::Fail(
        platform::Error("invalid email format", platform::ErrorKind::kInvalidInput));
  // The token is made from the address alone, since no account is stored yet; the confirmation
  // page gets the address back from it.
  auto token = s_.tokens->NewSingUpToken(email);
  if (!token) return platform::Fail(std::move(token.error()));
  const std::string link = common::MakeSelfUrl(request, "/client/confirm_email?token=" + *token);
  auto brand = s_.brand->GetBrand();
  if (!brand) return platform::Fail(std::move(brand.error()));
  const std::filesystem::path tpl = s_.templates->GetTemplatePath("activate.html");
  auto message = s_.brand_services->BuildConfirmEmailMessage(email, tpl, form.first_name,
                                                             form.last_name, link, brand->title);
  if (!message) return platform::Fail(std::move(message.error()));
  if (auto sent = s_.brand_services->SendEmail(email, *message); !sent)
    return platform::Fail(std::move(sent.error()));
  auto add = PrepareAndValidateSignup(ctx, form, std::nullopt, std::nullopt);
  if (!add) return platform::Fail(std::move(add.error()));
  const std::string password = add->password.value_or("");
  // An absent password counts as empty and is refused too. The kind is set so that the partner's
  // caller can tell bad input from an internal failure.
  if (password.size() < kMinPasswordBytes)
    return platform::Fail(PasswordTooShort().WithKind(platform::ErrorKind::kInvalidInput));
  add->password = common::GetHashMD5(password);
  return CreateFreeSubscriber(ctx, *add, std::nullopt);
}

platform::Result<common::Ok> Signup::HandleSignup(http::Request& r) const {
  const interfaces::Ctx ctx = common::StoreCtx();
  auto form = rec::FromJson<SubscriberSignUpFront>(r.body);
  if (!form) {
    platform::log::Warning("parse error: {}", form.error().message());
    return platform::Fail(InvalidInput(std::move(form.error()), "Failed to parse request"));
  }
  form->email = Lower(form->email);
  // A reference into the form, so the form must not be moved from or replaced while `email` is
  // still in use.
  const std::string& email = form->email;
  if (auto free = s_.subscribers->CheckPresentEmail(ctx, email); !free) {
    // Three outcomes: a malformed address answers 400 "Validation failed", a taken one 400 with
    // -5030, and a store outage 500. The last two are told apart in EmailCheckFailure.
    if (!free.error().IsBusiness() && !quenkit::ValidateEmail(email, "email"))
      return platform::Fail(InvalidInput(std::move(free.error()), "Validation failed"));
    return platform::Fail(EmailCheckFailure(std::move(free.error())));
  }
  auto token = s_.tokens->NewSingUpToken(email);
  if (!token) return platform::Fail(Internal(std::move(token.error())));
  if (auto one = quenkit::ParseMailAddress(email); !one)
    return platform::Fail(InvalidInput(std::move(one.error()), "Validation failed"));
  const std::string link = common::MakeSelfUrl(r, "/client/confirm_email?token=" + *token);
  auto brand = s_.brand->GetBrand();
  if (!brand) return platform::Fail(Internal(std::move(brand.error())));
  const std::filesystem::path tpl = s_.templates->GetTemplatePath("activate.html");
  auto message = s_.brand_services->BuildConfirmEmailMessage(email, tpl, form->first_name,
                                                             form->last_name, link, brand->title);
  if (!message) return platform::Fail(Internal(std::move(message.error())));
  // A failed send ends the sign-up before the account is stored, so this attempt does not make the
  // address taken.
  if (auto sent = s_.brand_services->SendEmail(email, *message); !sent) {
    platform::log::Error("external service error: {}", sent.error().message());
    return platform::Fail(
        common::Answer(std::move(sent.error()), 500,
                       common::MakeErrorJsonInternal(std::string("External service unavailable"))));
  }
  auto add = PrepareAndValidateSignup(ctx, *form, std::nullopt, std::nullopt);
  if (!add) return platform::Fail(Internal(std::move(add.error())));
  // Bytes, not characters: the digest is over the UTF-8 text.
  const std::string password = add->password.value_or("");
  // For example, "héllo" has five characters but six bytes, since é takes two, and passes; "hello"
  // has five bytes and is refused.
  if (password.size() < kMinPasswordBytes)
    return platform::Fail(InvalidInput(PasswordTooShort(), PasswordTooShort().message()));
  add->password = common::GetHashMD5(password);
  auto stored = CreateFreeSubscriber(ctx, *add, std::nullopt);
  if (!stored) return platform::Fail(Internal(std::move(stored.error())));
  return common::Ok{stored->ToFront(std::nullopt)};
}

// The caller supplies `parse_token` and with it decides which tokens count; it must refuse tokens
// of another kind, because the address it returns is activated without a further check.
platform::Result<void> RespondConfirmation(
    const http::Request& r, http::ResponseWriter& w,
    const std::function<Result<std::string>(std::string_view)>& parse_token,
    const interfaces::SubscriberHandlerRepository& subscribers,
    const interfaces::BrandConfigProvider& brand, const interfaces::TemplatePathProvider& templates) {
  // Loaded first, because the refusals below render it; without it there is no page to show them
  // with.
  auto error_page =
      platform::tmpl::Template::FromFile(templates.GetTemplatePath("error_activate.html"));
  if (!error_page) {
    platform::log::Error("confirm email: {}", error_page.error().message());
    w.WriteHeader(404);
    return {};
  }
  // Returns success because the refusal page has already been written to `w`; an error result is
  // kept for the case where no page was written.
  const auto fail = [&]() -> platform::Result<void> {
    common::RespondWithTemplate(w, *error_page, boost::json::string());
    return {};
  };
  const std::string token = r.QueryParam("token");
  if (token.empty()) return fail();
  auto email = parse_token(token);
  if (!email) return fail();
  if (!subscribers.ActivateStatusSubscriber(common::StoreCtx(), *email)) return fail();
  auto got = brand.GetBrand();
  if (!got) return fail();
  // The subscriber is already active by now: a failure to load this page changes the answer, not
  // the activation.
  auto success_page =
      platform::tmpl::Template::FromFile(templates.GetTemplatePath("success_activate.html"));
  if (!success_page) return platform::Fail(Internal(std::move(success_page.error())));
  common::RespondWithTemplate(w, *success_page, ActivationPageData(*got));
  return {};
}

platform::Result<void> Signup::ConfirmSignup(http::Request& r, http::ResponseWriter& w) const {
  // Only a sign-up token names an account to activate: the player's access and refresh tokens
  // also carry an e-mail and are refused here.
  return RespondConfirmation(
      r, w, [this](std::string_view token) { return s_.tokens->ParseSingUpToken(token); },
      *s_.subscribers, *s_.brand, *s_.templates);
}

platform::Result<common::Ok> Signup::VerifyStatus(http::Request& r) const {
  const std::string email = r.QueryParam("email");
  if (email.empty())
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput(std::string("email is required"))));
  // Lowered because addresses are stored in lower case. A failed lookup, an unknown address and an
  // inactive account all give `verified` false, so the poller can simply ask again.
  auto found = s_.subscribers->FindByEmail(common::StoreCtx(), Lower(email));
  const bool verified = found && found->status == brivkit_models::front::StatusSubscriber::kActive;
  boost::json::object out;
  out["verified"] = verified;
  return common::Ok{rec::RawJson{boost::json::serialize(out)}};
}

}  // namespace clientui
