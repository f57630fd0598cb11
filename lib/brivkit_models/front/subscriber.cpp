#include "lib/brivkit_models/front/subscriber.h"

#include "lib/brivkit_models/front/checks.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_models::front {

using platform::Fail;
using platform::Result;

namespace {

// The keys the add decoder reads after the sign-up part.
struct AddKeys {
  quenkit::UtcTimeMsec exp_date = 0;
  StatusSubscriber status = StatusSubscriber::kNotActive;
  std::uint64_t max_devices_count = 0;
  rec::List<std::string> servers;
  std::optional<std::string> owner;
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&AddKeys::exp_date, "exp_date"), rec::Field(&AddKeys::status, "status"),
      rec::Field(&AddKeys::max_devices_count, "max_devices_count"),
      rec::Field(&AddKeys::servers, "servers"), rec::Field(&AddKeys::owner, "owner"));
  static constexpr std::string_view kJsonParsePrefix = "invalid SubscriberAdd request JSON";
};

// The keys the edit and profile decoders read after the sign-up part.
struct EditKeys : AddKeys {
  quenkit::UtcTimeMsec created_date = 0;
  std::string id;
  std::string sid;
  rec::List<std::string> devices;
  static constexpr auto kFields = std::make_tuple(
      rec::EmbedBase<AddKeys>(), rec::Field(&EditKeys::created_date, "created_date"),
      rec::Field(&EditKeys::id, "id"), rec::Field(&EditKeys::sid, "sid"),
      rec::Field(&EditKeys::devices, "devices"));
  static constexpr std::string_view kJsonParsePrefix = "invalid SubscriberEdit request JSON";
};

struct ProfileKeys : EditKeys {
  bool is_paid = false;
  static constexpr auto kFields =
      std::make_tuple(rec::EmbedBase<EditKeys>(), rec::Field(&ProfileKeys::is_paid, "is_paid"));
  static constexpr std::string_view kJsonParsePrefix = "invalid SubProfile request JSON";
};

// The four checks every add-like decoder runs, in this order.
Result<void> CheckAddKeys(const rec::Presence& p) {
  if (!p.Has("max_devices_count")) return Fail("subscriber max device count is required");
  if (!p.Has("exp_date")) return Fail("subscriber expiration date is required");
  if (!p.Has("status")) return Fail("subscriber status is required");
  if (!p.Has("servers")) return Fail("subscriber servers are required");
  return platform::Ok();
}

void CopyAddKeys(const AddKeys& k, SubscriberAdd& out) {
  out.exp_date = k.exp_date;
  out.status = k.status;
  out.max_devices_count = k.max_devices_count;
  out.servers = k.servers;
  out.owner = k.owner;
}

void CopyEditKeys(const EditKeys& k, SubProfile& out) {
  CopyAddKeys(k, out);
  out.created_date = k.created_date;
  out.id = k.id;
  out.sid = k.sid;
  out.devices = k.devices;
}

}  // namespace

Result<SubscriberSignUpFront> DecodeSubscriberSignUpPart(const boost::json::value& v, bool strict) {
  auto d = rec::DecodeFields<SubscriberSignUpFront>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  if (auto r = quenkit::ValidateEmail(internal::IfPresent(p, "email", s.email), "subscriber email");
      !r)
    return std::unexpected(r.error());
  if (strict) {
    if (!s.password) return Fail("subscriber password is required");
    if (s.password->empty()) return Fail("subscriber password cannot be empty");
  }
  if (s.phone && s.phone->empty()) return Fail("subscriber phone cannot be empty");
  if (!p.Has("first_name")) return Fail("subscriber first name is required");
  if (!p.Has("last_name")) return Fail("subscriber last name is required");
  if (!p.Has("country")) return Fail("subscriber country is required");
  if (!p.Has("language")) return Fail("subscriber language is required");
  return std::move(d->value);
}

Result<SubscriberSignUpFront> SubscriberSignUpFront::DecodeJson(const boost::json::value& v) {
  return DecodeSubscriberSignUpPart(v, true);
}

Result<SubscriberAdd> SubscriberAdd::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeSubscriberSignUpPart(v, true);
  if (!signup) return std::unexpected(signup.error().Wrap("invalid SubscriberSignUpFront JSON"));
  auto d = rec::DecodeFields<AddKeys>(v);
  if (!d) return std::unexpected(d.error());
  if (auto r = CheckAddKeys(d->presence); !r) return std::unexpected(r.error());
  SubscriberAdd out;
  static_cast<SubscriberSignUpFront&>(out) = std::move(*signup);
  CopyAddKeys(d->value, out);
  return out;
}

Result<SubProfile> SubProfile::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeSubscriberSignUpPart(v, false);
  if (!signup) return std::unexpected(signup.error().Wrap("invalid SubProfile JSON"));
  auto d = rec::DecodeFields<ProfileKeys>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  if (auto r = CheckAddKeys(p); !r) return std::unexpected(r.error());
  if (!p.Has("id")) return Fail("subscriber ID is required");
  if (!p.Has("sid")) return Fail("subscriber SID is required");
  if (!p.Has("created_date")) return Fail("subscriber created_date is required");
  if (d->value.sid.empty()) return Fail("subscriber SID cannot be empty");
  if (!p.Has("devices")) return Fail("subscriber devices are required");
  SubProfile out;
  static_cast<SubscriberSignUpFront&>(out) = std::move(*signup);
  CopyEditKeys(d->value, out);
  out.is_paid = d->value.is_paid;
  return out;
}

Result<SubscriberEdit> SubscriberEdit::DecodeJson(const boost::json::value& v) {
  auto signup = DecodeSubscriberSignUpPart(v, false);
  if (!signup) return std::unexpected(signup.error().Wrap("invalid SubscriberEdit JSON"));
  auto d = rec::DecodeFields<EditKeys>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  if (auto r = CheckAddKeys(p); !r) return std::unexpected(r.error());
  if (!p.Has("created_date")) return Fail("subscriber created_date is required");
  if (!p.Has("id")) return Fail("subscriber ID is required");
  if (!p.Has("sid")) return Fail("subscriber SID is required");
  if (!p.Has("devices")) return Fail("subscriber devices are required");
  SubscriberEdit out;
  static_cast<SubscriberSignUpFront&>(out) = std::move(*signup);
  CopyEditKeys(d->value, out);
  return out;
}

Result<UserPlaylistFront> UserPlaylistFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<UserPlaylistFront>(v);
  if (!d) return std::unexpected(d.error());
  const auto& p = d->presence;
  const auto& s = d->value;
  if (auto r = quenkit::ValidateNotEmpty(internal::IfPresent(p, "name", s.name), "playlist name");
      !r)
    return std::unexpected(r.error());
  if (!p.Has("url")) return Fail("playlist url is required");
  if (s.url.empty()) return Fail("playlist url cannot be empty");
  if (!p.Has("select")) return Fail("playlist selected is required");
  return std::move(d->value);
}

}  // namespace brivkit_models::front
