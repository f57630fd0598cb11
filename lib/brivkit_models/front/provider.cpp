/*
 * Decodes the provider bodies in two passes over the same JSON value. The first pass reads and
 * checks the sign-up part, which the forms share; the second reads what the derived form adds. The
 * derived decoders then lay the checked sign-up part over the base of the second result. The first
 * failing check ends the decode, so the order of checks decides which message a caller sees.
 */
#include "lib/brivkit_models/front/provider.h"

#include "lib/brivkit_models/front/checks.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

Result<ProviderSignUp> DecodeProviderSignUpPart(const boost::json::value& v, bool strict) {
  // Also reads created_date and owner (so their types are checked here) but does nothing with
  // them.
  auto d = rec::DecodeOwnFields<Provider, void, &Provider::id, &Provider::credits_remaining>(
      v, "invalid ProviderSignUpFront JSON");
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  // Presence is passed along with the text so that a missing email and an empty one get different
  // messages.
  if (auto r = quenkit::ValidateEmail(internal::IfPresent(p, "email", s.email), "provider email");
      !r)
    return platform::Fail(r.error());
  if (strict) {
    if (!s.password) return Fail("provider password is required");
    if (s.password->empty()) return Fail("provider password cannot be empty");
  }
  // Has is false for a missing key and for null, but an empty string or a zero passes: "credits":0
  // is accepted.
  if (!p.Has("first_name")) return Fail("provider first name is required");
  if (!p.Has("last_name")) return Fail("provider last name is required");
  if (!p.Has("country")) return Fail("provider country is required");
  if (!p.Has("language")) return Fail("provider language is required");
  if (!p.Has("type")) return Fail("provider type is required");
  if (!p.Has("status")) return Fail("provider status is required");
  if (!p.Has("credits")) return Fail("provider credits are required");
  // Copies only the base part; the created_date and owner read above are dropped here.
  return static_cast<const ProviderSignUp&>(s);
}

Result<ProviderSignUp> ProviderSignUp::DecodeJson(const boost::json::value& v) {
  return DecodeProviderSignUpPart(v, true);
}

Result<ProviderAdd> ProviderAdd::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeProviderSignUpPart(v, true);
  if (!signup) return platform::Fail(signup.error().Wrap("invalid ProviderAddFront JSON"));
  auto d =
      rec::DecodeOwnFields<ProviderAdd, ProviderSignUp>(v, "invalid ProviderAddFront request JSON");
  if (!d) return platform::Fail(d.error());
  ProviderAdd out = std::move(d->value);
  // The second pass did not read the sign-up fields, so they are filled in here. Assigning through
  // the base reference leaves owner as decoded.
  static_cast<ProviderSignUp&>(out) = std::move(*signup);
  return out;
}

Result<Provider> Provider::DecodeJson(const boost::json::value& v) {
  // Not strict: the password may be absent or empty.
  auto signup = DecodeProviderSignUpPart(v, false);
  if (!signup) return platform::Fail(signup.error().Wrap("invalid Provider JSON"));
  auto d = rec::DecodeOwnFields<Provider, ProviderSignUp>(v, "invalid Provider request JSON");
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  // With both id and created_date missing, this decoder names the ID, while the edit decoder names
  // created_date.
  if (!p.Has("id")) return Fail("provider ID is required");
  if (!p.Has("created_date")) return Fail("provider created_date is required");
  if (!p.Has("credits_remaining")) return Fail("provider credits remaining is required");
  Provider out = std::move(d->value);
  static_cast<ProviderSignUp&>(out) = std::move(*signup);
  return out;
}

Result<ProviderEdit> ProviderEdit::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeProviderSignUpPart(v, false);
  if (!signup) return platform::Fail(signup.error().Wrap("invalid ProviderEdit JSON"));
  auto d =
      rec::DecodeOwnFields<ProviderEdit, ProviderSignUp>(v, "invalid ProviderEdit request JSON");
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  if (!p.Has("created_date")) return Fail("provider created_date is required");
  if (!p.Has("id")) return Fail("provider ID is required");
  if (!p.Has("credits_remaining")) return Fail("provider credits remaining is required");
  ProviderEdit out = std::move(d->value);
  static_cast<ProviderSignUp&>(out) = std::move(*signup);
  return out;
}

}  // namespace brivkit_models::front
