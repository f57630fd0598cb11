// Subscriber forms of the API: sign-up, the panel's add and edit bodies, the profile replies,
// the public view, integration links and the subscriber's own playlists.
//
// A form that embeds another is a derived struct; its keys are written flat in table order.
// The validating decoders (DecodeJson) run wherever the form is read from JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "lib/brivkit/front/price.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/fields.h"
#include "lib/quenkit/types.h"

namespace brivkit_models::front {

namespace rec = platform::record;

using brivkit::front::PaymentProvider;

// 1 is active; every other number (0 for a sign-up awaiting confirmation) is not.
enum class StatusSubscriber : std::int32_t {
  kNotActive = 0,
  kActive = 1,
};

struct SubscriberSignUpFront {
  std::string first_name;
  std::string last_name;
  std::string email;                    // stored exactly as sent
  std::optional<std::string> password;  // in clear; only ever set in request bodies
  std::string country;
  std::string language;
  std::optional<std::string> phone;
  std::optional<std::string> details;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SubscriberSignUpFront::first_name, "first_name"),
                  rec::Field(&SubscriberSignUpFront::last_name, "last_name"),
                  rec::Field(&SubscriberSignUpFront::email, "email"),
                  rec::Field(&SubscriberSignUpFront::password, "password", rec::kOmitEmpty),
                  rec::Field(&SubscriberSignUpFront::country, "country"),
                  rec::Field(&SubscriberSignUpFront::language, "language"),
                  rec::Field(&SubscriberSignUpFront::phone, "phone", rec::kOmitEmpty),
                  rec::Field(&SubscriberSignUpFront::details, "details", rec::kOmitEmpty));
  static constexpr std::string_view kJsonParsePrefix = "invalid SubscriberSignUpFront JSON";
  // The strict sign-up part: a non-empty password is required.
  static platform::Result<SubscriberSignUpFront> DecodeJson(const boost::json::value& v);
};

// The sign-up part as the add, edit and profile decoders read it; `strict` requires a password.
platform::Result<SubscriberSignUpFront> DecodeSubscriberSignUpPart(const boost::json::value& v,
                                                                   bool strict);

// The panel's add body.
struct SubscriberAdd : SubscriberSignUpFront {
  quenkit::UtcTimeMsec exp_date = 0;
  StatusSubscriber status = StatusSubscriber::kNotActive;
  std::uint64_t max_devices_count = 0;
  rec::List<std::string> servers;    // package ObjectIDs in hex
  std::optional<std::string> owner;  // the owning provider's id
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<SubscriberSignUpFront>(), rec::Field(&SubscriberAdd::exp_date, "exp_date"),
      rec::Field(&SubscriberAdd::status, "status"),
      rec::Field(&SubscriberAdd::max_devices_count, "max_devices_count"),
      rec::Field(&SubscriberAdd::servers, "servers"),
      rec::Field(&SubscriberAdd::owner, "owner", rec::kOmitEmpty));
  // A body that is no JSON fails in the sign-up part, whose error the add decoder wraps.
  static constexpr std::string_view kJsonParsePrefix =
      "invalid SubscriberSignUpFront JSON: invalid SubscriberSignUpFront JSON";
  static platform::Result<SubscriberAdd> DecodeJson(const boost::json::value& v);
};

struct IntegrationLinkFront {
  PaymentProvider type = PaymentProvider{};
  std::string iid;
  std::string username;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&IntegrationLinkFront::type, "type"),
                  rec::Field(&IntegrationLinkFront::iid, "iid"),
                  rec::Field(&IntegrationLinkFront::username, "username", rec::kOmitEmpty));
};

// The subscriber as replies show it.
struct SubProfile : SubscriberAdd {
  quenkit::UtcTimeMsec created_date = 0;
  std::string id;
  std::string sid;
  rec::List<std::string> devices;  // device ObjectIDs in hex
  rec::List<IntegrationLinkFront> integration_links;
  bool is_paid = false;
  static constexpr auto kFields = rec::Fields(
      rec::EmbedBase<SubscriberAdd>(), rec::Field(&SubProfile::created_date, "created_date"),
      rec::Field(&SubProfile::id, "id"), rec::Field(&SubProfile::sid, "sid"),
      rec::Field(&SubProfile::devices, "devices"),
      rec::Field(&SubProfile::integration_links, "integration_links"),
      rec::Field(&SubProfile::is_paid, "is_paid"));
  static constexpr std::string_view kJsonParsePrefix =
      "invalid SubProfile JSON: invalid SubscriberSignUpFront JSON";
  static platform::Result<SubProfile> DecodeJson(const boost::json::value& v);
};

// The panel's edit body: a SubProfile whose decoder reads neither integration_links nor is_paid.
struct SubscriberEdit : SubProfile {
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<SubProfile>());
  static constexpr std::string_view kJsonParsePrefix =
      "invalid SubscriberEdit JSON: invalid SubscriberSignUpFront JSON";
  static platform::Result<SubscriberEdit> DecodeJson(const boost::json::value& v);
};

// The public view of a subscriber.
struct PubSubscriber {
  std::string id;
  std::string email;
  StatusSubscriber status = StatusSubscriber::kNotActive;
  std::optional<std::string> owner;
  quenkit::UtcTimeMsec exp_date = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&PubSubscriber::id, "id"), rec::Field(&PubSubscriber::email, "email"),
                  rec::Field(&PubSubscriber::status, "status"),
                  rec::Field(&PubSubscriber::owner, "owner", rec::kOmitEmpty),
                  rec::Field(&PubSubscriber::exp_date, "exp_date"));
};

// A subscriber's own playlist link.
struct UserPlaylistFront {
  std::optional<std::string> id;  // absent when adding
  std::string name;
  std::string url;
  bool select = false;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&UserPlaylistFront::id, "id", rec::kOmitEmpty),
      rec::Field(&UserPlaylistFront::name, "name"), rec::Field(&UserPlaylistFront::url, "url"),
      rec::Field(&UserPlaylistFront::select, "select"));
  static constexpr std::string_view kJsonParsePrefix = "invalid UserPlaylistFront JSON";
  static platform::Result<UserPlaylistFront> DecodeJson(const boost::json::value& v);
};

}  // namespace brivkit_models::front
