#include "lib/brivkit_models/front/provider.h"

#include "lib/brivkit_models/front/checks.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

namespace {

// The sign-up step also reads created_date and owner (so their types are checked here) but
// does nothing with them.
struct SignUpKeys : ProviderSignUp {
  quenkit::UtcTimeMsec created_date = 0;
  std::optional<std::string> owner;
  static constexpr auto kFields = std::make_tuple(
      rec::EmbedBase<ProviderSignUp>(), rec::Field(&SignUpKeys::created_date, "created_date"),
      rec::Field(&SignUpKeys::owner, "owner"));
  static constexpr std::string_view kJsonParsePrefix = "invalid ProviderSignUpFront JSON";
};

struct AddKeys {
  std::optional<std::string> owner;
  static constexpr auto kFields = std::make_tuple(rec::Field(&AddKeys::owner, "owner"));
  static constexpr std::string_view kJsonParsePrefix = "invalid ProviderAddFront request JSON";
};

struct ProviderKeys {
  std::optional<std::string> owner;
  std::string id;
  quenkit::UtcTimeMsec created_date = 0;
  std::uint64_t credits_remaining = 0;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&ProviderKeys::owner, "owner"), rec::Field(&ProviderKeys::id, "id"),
      rec::Field(&ProviderKeys::created_date, "created_date"),
      rec::Field(&ProviderKeys::credits_remaining, "credits_remaining"));
  static constexpr std::string_view kJsonParsePrefix = "invalid Provider request JSON";
};

struct EditKeys : ProviderKeys {
  static constexpr auto kFields = std::make_tuple(rec::EmbedBase<ProviderKeys>());
  static constexpr std::string_view kJsonParsePrefix = "invalid ProviderEdit request JSON";
};

template <class Out>
void CopyProviderKeys(const ProviderKeys& k, Out& out) {
  out.owner = k.owner;
  out.id = k.id;
  out.created_date = k.created_date;
  out.credits_remaining = k.credits_remaining;
}

}  // namespace

Result<ProviderSignUp> DecodeProviderSignUpPart(const boost::json::value& v, bool strict) {
  auto d = rec::DecodeFields<SignUpKeys>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  if (auto r = quenkit::ValidateEmail(internal::IfPresent(p, "email", s.email), "provider email");
      !r)
    return std::unexpected(r.error());
  if (strict) {
    if (!s.password) return Fail("provider password is required");
    if (s.password->empty()) return Fail("provider password cannot be empty");
  }
  if (!p.Has("first_name")) return Fail("provider first name is required");
  if (!p.Has("last_name")) return Fail("provider last name is required");
  if (!p.Has("country")) return Fail("provider country is required");
  if (!p.Has("language")) return Fail("provider language is required");
  if (!p.Has("type")) return Fail("provider type is required");
  if (!p.Has("status")) return Fail("provider status is required");
  if (!p.Has("credits")) return Fail("provider credits are required");
  return static_cast<const ProviderSignUp&>(s);
}

Result<ProviderSignUp> ProviderSignUp::DecodeJson(const boost::json::value& v) {
  return DecodeProviderSignUpPart(v, true);
}

Result<ProviderAdd> ProviderAdd::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeProviderSignUpPart(v, true);
  if (!signup) return std::unexpected(signup.error().Wrap("invalid ProviderAddFront JSON"));
  auto d = rec::DecodeFields<AddKeys>(v);
  if (!d) return std::unexpected(d.error());
  ProviderAdd out;
  static_cast<ProviderSignUp&>(out) = std::move(*signup);
  out.owner = d->value.owner;
  return out;
}

Result<Provider> Provider::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeProviderSignUpPart(v, false);
  if (!signup) return std::unexpected(signup.error().Wrap("invalid Provider JSON"));
  auto d = rec::DecodeFields<ProviderKeys>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  if (!p.Has("id")) return Fail("provider ID is required");
  if (!p.Has("created_date")) return Fail("provider created_date is required");
  if (!p.Has("credits_remaining")) return Fail("provider credits remaining is required");
  Provider out;
  static_cast<ProviderSignUp&>(out) = std::move(*signup);
  CopyProviderKeys(d->value, out);
  return out;
}

Result<ProviderEdit> ProviderEdit::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeProviderSignUpPart(v, false);
  if (!signup) return std::unexpected(signup.error().Wrap("invalid ProviderEdit JSON"));
  auto d = rec::DecodeFields<EditKeys>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  if (!p.Has("created_date")) return Fail("provider created_date is required");
  if (!p.Has("id")) return Fail("provider ID is required");
  if (!p.Has("credits_remaining")) return Fail("provider credits remaining is required");
  ProviderEdit out;
  static_cast<ProviderSignUp&>(out) = std::move(*signup);
  CopyProviderKeys(d->value, out);
  return out;
}

}  // namespace brivkit_models::front
