// Self sign-up through the portal: the form, the confirmation mail, the inactive account (made by
// the system's subscriber creator), the page behind the mailed link and the poll.
#include <boost/json.hpp>
#include <utility>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/platform/tmpl/tmpl.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/clientui/signup.h"
#include "src/app/handler/portal/handler.h"
#include "src/app/handler/portal/internal.h"

namespace portal {

namespace rec = platform::record;
using brivkit_models::front::SubscriberSignUpFront;
using platform::Fail;

namespace {

constexpr std::string_view kConfirmPath = "/subscriberui/confirm_email?token=";

platform::Error Internal(platform::Error e) { return common::Answer(std::move(e), 500, -5001); }

platform::Error InvalidInput(std::string detail) {
  return common::Answer(400, common::MakeErrorJsonInvalidInput(detail));
}

}  // namespace

Reply Handler::Signup(Request& r) const {
  auto form = rec::FromJson<SubscriberSignUpFront>(r.body);
  if (!form)
    return Fail(ParseFailure(std::move(form.error()), 400, common::MakeErrorJsonInvalidInput));
  form->email = quenkit::NormalizeEmail(form->email);
  const std::string& email = form->email;
  const auto ctx = common::StoreCtx();
  if (auto free = d_.subscribers->CheckPresentEmail(ctx, email); !free) {
    // Only a taken address is the caller's; a store that cannot be read is ours.
    if (free.error().IsBusiness())
      return Fail(
          common::Answer(std::move(free.error()), 400,
                         common::MakeErrorJsonBadRequestData(std::string("email already exists"))));
    if (!quenkit::ValidateEmail(email, "email")) return Fail(InvalidInput("Validation failed"));
    return Fail(DatabaseFailure(std::move(free.error()), 500));
  }
  auto token = auth_.NewSingUpToken(email);
  if (!token) return Fail(Internal(std::move(token.error())));
  if (!quenkit::ParseMailAddress(email)) return Fail(InvalidInput("Validation failed"));
  const std::string link = common::MakeSelfUrl(r, std::string(kConfirmPath) + *token);
  auto brand = d_.brand->GetBrand();
  if (!brand) return Fail(Internal(std::move(brand.error())));
  const std::filesystem::path tpl = d_.templates->GetTemplatePath("activate.html");
  auto message = d_.mailer->BuildConfirmEmailMessage(email, tpl, form->first_name, form->last_name,
                                                     link, brand->title);
  if (!message) return Fail(Internal(std::move(message.error())));
  // Sent before the credit check and the write: a refusal after this leaves a link that leads
  // to the error page.
  if (auto sent = d_.mailer->SendEmail(email, *message); !sent)
    return Fail(ExternalFailure(std::move(sent.error())));
  auto add = d_.creator->PrepareAndValidateSignup(ctx, *form, std::nullopt, std::nullopt);
  if (!add) return Fail(Internal(std::move(add.error())));
  // Bytes, not characters: the digest is over the UTF-8 text.
  const std::string password = add->password.value_or("");
  if (password.size() < kMinPasswordBytes)
    return Fail(InvalidInput("password must be at least " + std::to_string(kMinPasswordBytes) +
                             " characters"));
  add->password = common::GetHashMD5(password);
  auto stored = d_.creator->CreateFreeSubscriber(ctx, *add, std::nullopt);
  if (!stored) return Fail(Internal(std::move(stored.error())));
  return common::Ok{stored->ToFront(std::nullopt)};
}

platform::Result<void> Handler::ConfirmSignup(Request& r, ResponseWriter& w) const {
  // The player's confirmation with the portal's sign-up tokens (no other kind passes).
  return clientui::RespondConfirmation(
      r, w, [this](std::string_view token) { return auth_.ParseSingUpToken(token); },
      *d_.subscribers, *d_.brand, *d_.templates);
}

Reply Handler::VerifyStatus(Request& r) const {
  const std::string email = r.QueryParam("email");
  if (email.empty()) return Fail(InvalidInput("email is required"));
  auto found = d_.subscribers->FindByEmail(common::StoreCtx(), quenkit::NormalizeEmail(email));
  boost::json::object out;
  out["verified"] = found && found->status == brivkit_models::front::StatusSubscriber::kActive;
  return common::Ok{rec::RawJson{boost::json::serialize(out)}};
}

}  // namespace portal
