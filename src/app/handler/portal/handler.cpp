// Construction, the guard's check, sign-in, password reset and the lookup.
#include "src/app/handler/portal/handler.h"

#include <utility>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/portal/internal.h"

namespace portal {

namespace rec = platform::record;
using brivkit_models::front::StatusSubscriber;
using platform::ErrorKind;
using platform::Fail;

namespace {

// {"email": text}; other keys are ignored.
struct ResetRequest {
  // A JSON null passes the parse and is refused later as an address with 400, while a number fails
  // the parse itself and answers 500.
  std::string email;
  static constexpr auto kFields = rec::Fields(rec::Field(&ResetRequest::email, "email"));
};
// {"password": text}.
struct NewPasswordRequest {
  // Its length is checked in ResetPassword, and only once the token has been accepted.
  std::string password;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&NewPasswordRequest::password, "password"));
};
// Login's answer, {"access_token": text}.
struct AccessToken {
  std::string access_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&AccessToken::access_token, "access_token"));
};

constexpr std::string_view kResetPath = "/forgot-password/reset?token=";

}  // namespace

platform::Error SubscriberNotInContext() {
  return common::Answer(401,
                        common::MakeErrorJsonAuth(std::string("subscriber not found in context")));
}

// Has to succeed before the constructor runs, because the constructor dereferences the auth
// manager's result and the methods use the role pointers without checking them again.
platform::Result<void> Handler::CheckDeps(const Deps& d) {
  if (d.signing_key.empty())
    return Fail("failed to create subscriber auth manager: subscriber JWT secret key is required");
  // The strings are the role names to report; a new required pointer in Deps needs its row here.
  return common::CheckDeps("portal::Handler", {{"subscribers", d.subscribers},
                                               {"packages", d.packages},
                                               {"subscriptions", d.subscriptions},
                                               {"owners", d.owners},
                                               {"mailer", d.mailer},
                                               {"brand", d.brand},
                                               {"templates", d.templates},
                                               {"creator", d.creator},
                                               {"nodes", d.nodes}});
}

// d_ is declared before auth_ in the class and so is initialised first. auth_ must read d_, since
// the parameter d has already been moved from.
Handler::Handler(Deps d)
    : d_(std::move(d)),
      auth_(*SubscriberAuthManager::New(d_.signing_key, d_.token_lifetime, d_.clock)) {}

// Lends the four roles to the shared catalogue code; Lives, Vods and Serials pass the result on to
// ContentList.
clientui::ContentServices Handler::content() const {
  return {d_.packages, d_.subscriptions, d_.subscribers, d_.nodes};
}

// Refuses with 401 in every case, a store failure included. The record is read anew for each
// request, so a deleted or deactivated account is shut out even while its token is still valid.
platform::Result<brivkit_models::DBSubscriber> Handler::authenticateSubscriber(
    const Request& request) const {
  auto token = BearerToken(request.headers.Get("Authorization"));
  // The parser's own message becomes the detail, which tells a missing header from a malformed
  // one.
  if (!token) return Fail(common::Answer(401, common::MakeErrorJsonAuth(token.error().message())));
  auto email = auth_.ParseSubscriberToken(*token);
  if (!email)
    return Fail(
        Refusal(std::move(email.error()), 401, common::MakeErrorJsonAuth, "Validation failed"));
  // The token may carry the address in capitals, so it is normalised before the lookup.
  auto found = d_.subscribers->FindByEmail(common::StoreCtx(), quenkit::NormalizeEmail(*email));
  if (!found) {
    // The body carries the not-found code, but the status stays 401 because the caller is being
    // authenticated.
    if (found.error().Is(ErrorKind::kNoDocuments))
      return Fail(
          common::Answer(401, common::MakeErrorJsonNotFound(std::string("subscriber not found"))));
    return Fail(DatabaseFailure(std::move(found.error()), 401));
  }
  if (found->status != StatusSubscriber::kActive)
    return Fail(
        common::Answer(401, common::MakeErrorJsonAuth(std::string("subscriber not active"))));
  return found;
}

Reply Handler::Login(Request& r) const {
  auto creds = parseBasicAuthFromHeader(r);
  if (!creds) return Fail(common::Answer(400, common::MakeErrorJsonAuth()));
  // One answer for an unknown address, an account without a password and a wrong password, so the
  // reply does not tell them apart.
  const auto invalid = [] {
    return common::Answer(401, common::MakeErrorJsonAuth(std::string("invalid credentials")));
  };
  auto found = d_.subscribers->FindByEmail(common::StoreCtx(), creds->User);
  if (!found) {
    if (found.error().Is(ErrorKind::kNoDocuments)) return Fail(invalid());
    return Fail(common::Answer(std::move(found.error()), 500, -5001));
  }
  // An account stored without a password can never sign in.
  if (found->password.empty() ||
      !platform::crypto::ConstantTimeEquals(common::GetHashMD5(creds->Password), found->password))
    return Fail(invalid());
  // Checked after the password: only someone who knows it learns that the account is inactive.
  if (found->status != StatusSubscriber::kActive)
    return Fail(
        common::Answer(401, common::MakeErrorJsonAuth(std::string("subscriber not active"))));
  auto token = auth_.NewSubscriberJWT(creds->User);
  if (!token) return Fail(common::Answer(std::move(token.error()), 400, -5007));
  return common::Ok{AccessToken{std::move(*token)}};
}

// Writes nothing to the store. The mailed token alone carries the request, and ResetPassword
// checks it against the record.
Reply Handler::ForgotPassword(Request& r) const {
  auto body = rec::FromJson<ResetRequest>(r.body);
  if (!body) return Fail(ParseFailure(std::move(body.error()), 500, common::MakeErrorJsonInternal));
  // Normalised before the check, so the lookup and the token both use the same spelling.
  const std::string email = quenkit::NormalizeEmail(body->email);
  if (!quenkit::ParseMailAddress(email))
    return Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput(std::string("Validation failed"))));
  const auto ctx = common::StoreCtx();
  auto brand = d_.brand->GetBrand();
  if (!brand) return Fail(common::Answer(std::move(brand.error()), 500, -5001));
  auto found = d_.subscribers->FindByEmail(ctx, email);
  if (!found) {
    if (found.error().Is(ErrorKind::kNoDocuments))
      return Fail(
          common::Answer(404, common::MakeErrorJsonNotFound(std::string("subscriber not found"))));
    return Fail(common::Answer(std::move(found.error()), 500, -5001));
  }
  // The token is bound to the digest it replaces, so it is made once the record is read.
  auto token = auth_.NewSubscriberTempJWT(email, kResetTokenLifetime, found->password);
  if (!token) return Fail(common::Answer(std::move(token.error()), 500, -5001));
  const std::string link = brand->landing + std::string(kResetPath) + *token;
  const std::filesystem::path tpl = d_.templates->GetTemplatePath("new_password.html");
  // The lifetime is in seconds and the mail is given whole minutes: 900 would become 15.
  auto message = d_.mailer->BuildPasswordChangeEmailMessage(found->email, tpl, found->first_name,
                                                            found->last_name, link, brand->title,
                                                            kResetTokenLifetime / 60);
  if (!message) return Fail(common::Answer(std::move(message.error()), 500, -5001));
  // Sent to the address in the record, not to the one typed into the request.
  if (auto sent = d_.mailer->SendEmail(found->email, *message); !sent)
    return Fail(ExternalFailure(std::move(sent.error())));
  return common::Ok{rec::RawJson{"null"}};
}

// Checks the token twice: first by itself, before the body is even parsed, then against the stored
// digest once the account is known. The new password is judged last, so a refused one leaves the
// token usable.
Reply Handler::ResetPassword(Request& r) const {
  const std::string token = r.QueryParam("token");
  if (token.empty())
    return Fail(common::Answer(403, common::MakeErrorJsonAuth(std::string("invalid token"))));
  // Shared by an unreadable token and one that no longer matches the stored password; the reason
  // of the first goes to the log only.
  const auto refused = [] {
    return common::Answer(403, common::MakeErrorJsonNotFound(std::string("Validation failed")));
  };
  auto claims = auth_.ParseSubscriberTempJWT(token);
  if (!claims) {
    platform::log::Info("password reset refused: {}", claims.error().message());
    return Fail(refused());
  }
  auto body = rec::FromJson<NewPasswordRequest>(r.body);
  if (!body) return Fail(ParseFailure(std::move(body.error()), 500, common::MakeErrorJsonInternal));
  const auto ctx = common::StoreCtx();
  auto found = d_.subscribers->FindByEmail(ctx, claims->email);
  // Any lookup failure ends here, also an account deleted since the mail was sent.
  if (!found) return Fail(common::Answer(std::move(found.error()), 400, -5000));
  // A token whose password is no longer the stored one has been used (or is stale).
  if (!auth_.ResetTokenMatches(*claims, found->password)) return Fail(refused());
  // Counts bytes, not characters: "12345" is too short, while "äöü" has three characters but six
  // UTF-8 bytes and passes.
  if (body->password.size() < kMinPasswordBytes)
    return Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput(std::string("Validation failed"))));
  // Only the password: the record read above may be stale in its other fields.
  if (auto set = d_.subscribers->UpdatePassword(ctx, found->id, common::GetHashMD5(body->password));
      !set)
    return Fail(common::Answer(std::move(set.error()), 500, -5001));
  // The stored digest has changed by now, so the same token fails ResetTokenMatches from here on.
  return common::Ok{rec::RawJson{"null"}};
}

// The address wins when both parameters are given; the code is not tried after a failed address
// lookup. Success carries null data, so the caller learns only that the account exists.
Reply Handler::Find(Request& r) const {
  const std::string email = quenkit::NormalizeEmail(r.QueryParam("email"));
  const std::string code = r.QueryParam("code");
  const auto ctx = common::StoreCtx();
  platform::Result<brivkit_models::DBSubscriber> found;
  if (!email.empty()) {
    found = d_.subscribers->FindByEmail(ctx, email);
  } else if (!code.empty()) {
    found = d_.subscribers->FindBySubscriberCode(ctx, code);
  } else {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(std::string(
                                        "bad query parameters email or code required"))));
  }
  if (!found) {
    if (found.error().Is(ErrorKind::kNoDocuments))
      return Fail(common::Answer(404, common::MakeErrorJsonNotFound()));
    return Fail(DatabaseFailure(std::move(found.error()), 500));
  }
  return common::Ok{rec::RawJson{"null"}};
}

}  // namespace portal
