/*
 * Decodes series and season bodies and refuses those that lack a required key. The fields are read
 * first, then the presence record is asked key by key, and the first one missing decides the
 * error. The forms with an id run that whole decode on the same JSON for their base part, read
 * their own fields after it and join the two. A null counts as missing, but apart from the name an
 * empty text, 0 or false is enough.
 */
#include "lib/brivkit/front/serial.h"

#include <algorithm>

#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit::front {

using platform::Fail;
using platform::Result;

namespace {

// A season body may carry the groups of its series; they are read (so a malformed list
// fails) and dropped.
struct SeasonAddScratch : SeasonAddFront {
  // Exists for the type check alone: SeasonAddFront::DecodeJson returns just the base part, which
  // leaves the groups behind.
  rec::List<std::string> groups;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<SeasonAddFront>(),
                                              rec::Field(&SeasonAddScratch::groups, "groups"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal SeasonAddFront";
};

// Keeps a missing key apart from an empty text, because the validator words them differently:
// "name is required" against "name cannot be empty or whitespace only".
std::optional<std::string> IfPresent(const rec::Presence& p, std::string_view key,
                                     const std::string& value) {
  if (!p.Has(key)) return std::nullopt;
  return value;
}

// The base is decoded first, so its errors win over those of the own fields. A missing id is
// noticed last and reported without a prefix; an empty id passes.
template <class Add, class Front>
Result<Front> DecodeWithId(const boost::json::value& v, std::string_view add_prefix,
                           std::string_view own_prefix) {
  auto add = rec::FromJsonValue<Add>(v);
  if (!add) return platform::Fail(std::move(add.error()).Wrap(add_prefix));
  auto own = rec::DecodeOwnFields<Front, Add>(v, own_prefix);
  if (!own) return platform::Fail(std::move(own.error()));
  if (!own->presence.Has("id")) return Fail("id field required");
  Front out = std::move(own->value);
  // Replaces the whole base part with the validated one; id and created_date belong to the derived
  // part and stay.
  static_cast<Add&>(out) = std::move(*add);
  return out;
}

// Linear search for the exact text, case included.
bool Contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Result<SeasonAddFront> SeasonAddFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<SeasonAddScratch>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  // The order of these checks is visible to callers, since a body with several gaps reports the
  // first one.
  if (auto r = quenkit::ValidateNotEmpty(IfPresent(p, "name", d->value.name), "name"); !r)
    return platform::Fail(r.error());
  if (!p.Has("background_url")) return Fail("background can't be empty");
  if (!p.Has("trailer_url")) return Fail("trailer_url can't be empty");
  if (!p.Has("icon")) return Fail("icon can't be empty");
  if (!p.Has("visible")) return Fail("visible can't be empty");
  if (!p.Has("season")) return Fail("season can't be empty");
  // Moves the base part out of the scratch record.
  return static_cast<SeasonAddFront&&>(std::move(d->value));
}

bool SeasonAddFront::ContainsEpisode(std::string_view id) const { return Contains(episodes, id); }
Result<std::string> SeasonAddFront::ToBytes() const { return rec::ToJson(*this); }

Result<SeasonFront> SeasonFront::DecodeJson(const boost::json::value& v) {
  return DecodeWithId<SeasonAddFront, SeasonFront>(v, "failed to unmarshal SeasonAddFront",
                                                   "failed to unmarshal SeasonFront");
}

Result<std::string> SeasonFront::ToBytes() const { return rec::ToJson(*this); }

Result<SerialAddFront> SerialAddFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<SerialAddFront>(v);
  if (!d) return platform::Fail(d.error());
  const auto& p = d->presence;
  if (auto r = quenkit::ValidateNotEmpty(IfPresent(p, "name", d->value.name), "name"); !r)
    return platform::Fail(r.error());
  if (!p.Has("background_url")) return Fail("background can't be empty");
  if (!p.Has("trailer_url")) return Fail("trailer_url can't be empty");
  if (!p.Has("icon")) return Fail("icon can't be empty");
  // Comes before prime_date and iarc, so a body without visible and prime_date complains about
  // visible.
  if (!p.Has("visible")) return Fail("visible can't be empty");
  if (!p.Has("prime_date")) return Fail("prime date can't be empty");
  if (!p.Has("iarc")) return Fail("IARC can't be empty");
  return std::move(d->value);
}

bool SerialAddFront::ContainsSeason(std::string_view id) const { return Contains(seasons, id); }
Result<std::string> SerialAddFront::ToBytes() const { return rec::ToJson(*this); }

Result<SerialFront> SerialFront::DecodeJson(const boost::json::value& v) {
  return DecodeWithId<SerialAddFront, SerialFront>(v, "failed to unmarshal SerialAddFront",
                                                   "failed to unmarshal SerialFront");
}

Result<std::string> SerialFront::ToBytes() const { return rec::ToJson(*this); }

}  // namespace brivkit::front
