/*
 * Decodes subscriber bodies and user playlists and reports the first rule that fails. The
 * subscriber forms go through two passes: the shared sign-up part is read and checked first, then
 * the fields the derived form adds, and the two are joined at the end. The add, profile and edit
 * decoders also share one set of required keys. A playlist has no sign-up part and is read in one
 * pass.
 */
#include "lib/brivkit_models/front/subscriber.h"

#include "lib/brivkit_models/front/checks.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

namespace {

// The four checks every add-like decoder runs, in this order.
Result<void> CheckAddKeys(const rec::Presence& p) {
  // Only presence is tested, so a device count of 0 passes.
  if (!p.Has("max_devices_count")) return Fail("subscriber max device count is required");
  if (!p.Has("exp_date")) return Fail("subscriber expiration date is required");
  if (!p.Has("status")) return Fail("subscriber status is required");
  if (!p.Has("servers")) return Fail("subscriber servers are required");
  return platform::Ok();
}

}  // namespace

Result<SubscriberSignUpFront> DecodeSubscriberSignUpPart(const boost::json::value& v, bool strict) {
  // Reads the sign-up fields alone. A wrong type in a field added by a derived form is therefore
  // reported later, by that form's own pass.
  auto d = rec::DecodeFields<SubscriberSignUpFront>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  if (auto r = quenkit::ValidateEmail(internal::IfPresent(p, "email", s.email), "subscriber email");
      !r)
    return platform::Fail(r.error());
  // Strict is for bodies that set a password; profile and edit bodies may leave it out or send it
  // empty.
  if (strict) {
    if (!s.password) return Fail("subscriber password is required");
    if (s.password->empty()) return Fail("subscriber password cannot be empty");
  }
  // The phone may be missing, but once sent it must have text. This holds in both modes.
  if (s.phone && s.phone->empty()) return Fail("subscriber phone cannot be empty");
  if (!p.Has("first_name")) return Fail("subscriber first name is required");
  if (!p.Has("last_name")) return Fail("subscriber last name is required");
  if (!p.Has("country")) return Fail("subscriber country is required");
  if (!p.Has("language")) return Fail("subscriber language is required");
  // Both references above point into this value, so it is moved out only after the last check.
  return std::move(d->value);
}

Result<SubscriberSignUpFront> SubscriberSignUpFront::DecodeJson(const boost::json::value& v) {
  return DecodeSubscriberSignUpPart(v, true);
}

Result<SubscriberAdd> SubscriberAdd::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeSubscriberSignUpPart(v, true);
  // A bad sign-up part ends the decode here, so its errors come before those about devices, expiry
  // or servers.
  if (!signup) return platform::Fail(signup.error().Wrap("invalid SubscriberSignUpFront JSON"));
  auto d = rec::DecodeOwnFields<SubscriberAdd, SubscriberSignUpFront>(
      v, "invalid SubscriberAdd request JSON");
  if (!d) return platform::Fail(d.error());
  // Runs after the typed read: a body with a wrongly typed exp_date and no servers reports the
  // type.
  if (auto r = CheckAddKeys(d->presence); !r) return platform::Fail(r.error());
  SubscriberAdd out = std::move(d->value);
  // Fills the base that the second pass left at its defaults, without touching the fields that
  // pass has read.
  static_cast<SubscriberSignUpFront&>(out) = std::move(*signup);
  return out;
}

Result<SubProfile> SubProfile::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeSubscriberSignUpPart(v, false);
  if (!signup) return platform::Fail(signup.error().Wrap("invalid SubProfile JSON"));
  // The integration links are the server's to fill; a body's are not read.
  auto d = rec::DecodeOwnFields<SubProfile, SubscriberSignUpFront, &SubProfile::integration_links>(
      v, "invalid SubProfile request JSON");
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  // The shared keys come before the profile's own, so a body lacking both servers and id is told
  // about servers.
  if (auto r = CheckAddKeys(p); !r) return platform::Fail(r.error());
  if (!p.Has("id")) return Fail("subscriber ID is required");
  if (!p.Has("sid")) return Fail("subscriber SID is required");
  if (!p.Has("created_date")) return Fail("subscriber created_date is required");
  // Placed ahead of the devices check: an empty SID with no devices reports the SID.
  if (d->value.sid.empty()) return Fail("subscriber SID cannot be empty");
  if (!p.Has("devices")) return Fail("subscriber devices are required");
  SubProfile out = std::move(d->value);
  static_cast<SubscriberSignUpFront&>(out) = std::move(*signup);
  return out;
}

Result<SubscriberEdit> SubscriberEdit::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeSubscriberSignUpPart(v, false);
  if (!signup) return platform::Fail(signup.error().Wrap("invalid SubscriberEdit JSON"));
  auto d =
      rec::DecodeOwnFields<SubscriberEdit, SubscriberSignUpFront, &SubProfile::integration_links,
                           &SubProfile::is_paid>(v, "invalid SubscriberEdit request JSON");
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  if (auto r = CheckAddKeys(p); !r) return platform::Fail(r.error());
  // The order differs from SubProfile: with created_date and id both missing, the message here
  // names created_date, there the ID.
  if (!p.Has("created_date")) return Fail("subscriber created_date is required");
  if (!p.Has("id")) return Fail("subscriber ID is required");
  if (!p.Has("sid")) return Fail("subscriber SID is required");
  if (!p.Has("devices")) return Fail("subscriber devices are required");
  SubscriberEdit out = std::move(d->value);
  static_cast<SubscriberSignUpFront&>(out) = std::move(*signup);
  return out;
}

Result<UserPlaylistFront> UserPlaylistFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<UserPlaylistFront>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  // A missing name and an empty one give different messages, which is why presence goes in along
  // with the text.
  if (auto r = quenkit::ValidateNotEmpty(internal::IfPresent(p, "name", s.name), "playlist name");
      !r)
    return platform::Fail(r.error());
  if (!p.Has("url")) return Fail("playlist url is required");
  if (s.url.empty()) return Fail("playlist url cannot be empty");
  // Presence is the whole check; the value itself is not looked at.
  if (!p.Has("select")) return Fail("playlist selected is required");
  return std::move(d->value);
}

}  // namespace brivkit_models::front
