// Provider forms of the API: the first provider's sign-up, the panel's add body, the provider
// as replies show it, and the edit body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_models::front {

namespace rec = platform::record;

// The role of a panel account; what each may do is the panel's business.
enum class ProviderType : std::int32_t {
  kAdmin = 0,
  kSuper = 1,
  kReseller = 2,
  kChannelAdmin = 3,
  kAnalytics = 4,
};

// Stored and shown unchanged; nothing acts on it.
using ProviderStatus = std::int32_t;

struct ProviderSignUp {
  std::string email;  // stored as sent
  std::string first_name;
  std::string last_name;
  std::optional<std::string> password;  // in clear; only ever set in request bodies
  std::string country;
  std::string language;
  std::uint64_t credits = 0;
  ProviderType type = ProviderType::kAdmin;
  ProviderStatus status = 0;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&ProviderSignUp::email, "email"),
      rec::Field(&ProviderSignUp::first_name, "first_name"),
      rec::Field(&ProviderSignUp::last_name, "last_name"),
      rec::Field(&ProviderSignUp::password, "password", rec::kOmitEmpty),
      rec::Field(&ProviderSignUp::country, "country"),
      rec::Field(&ProviderSignUp::language, "language"),
      rec::Field(&ProviderSignUp::credits, "credits"), rec::Field(&ProviderSignUp::type, "type"),
      rec::Field(&ProviderSignUp::status, "status"));
  static constexpr std::string_view kJsonParsePrefix = "invalid ProviderSignUpFront JSON";
  // Strict: a non-empty password is required.
  static platform::Result<ProviderSignUp> DecodeJson(const boost::json::value& v);
};

// The sign-up part as the add, provider and edit decoders read it.
platform::Result<ProviderSignUp> DecodeProviderSignUpPart(const boost::json::value& v, bool strict);

struct ProviderAdd : ProviderSignUp {
  std::optional<std::string> owner;  // the creating provider's id
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<ProviderSignUp>(), rec::Field(&ProviderAdd::owner, "owner", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix =
      "invalid ProviderAddFront JSON: invalid ProviderSignUpFront JSON";
  static platform::Result<ProviderAdd> DecodeJson(const boost::json::value& v);
};

// The provider as replies show it.
struct Provider : ProviderAdd {
  quenkit::UtcTimeMsec created_date = 0;
  std::string id;
  std::uint64_t credits_remaining = 0;
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<ProviderAdd>(), rec::Field(&Provider::created_date, "created_date"),
      rec::Field(&Provider::id, "id"),
      rec::Field(&Provider::credits_remaining, "credits_remaining"));
  static constexpr std::string_view kJsonParsePrefix =
      "invalid Provider JSON: invalid ProviderSignUpFront JSON";
  static platform::Result<Provider> DecodeJson(const boost::json::value& v);
};

// The panel's edit body.
struct ProviderEdit : Provider {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<Provider>());
  static constexpr std::string_view kJsonParsePrefix =
      "invalid ProviderEdit JSON: invalid ProviderSignUpFront JSON";
  static platform::Result<ProviderEdit> DecodeJson(const boost::json::value& v);
};

}  // namespace brivkit_models::front
