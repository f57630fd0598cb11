#include "lib/brivkit/front/stream.h"

#include <algorithm>
#include <array>

#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit::front {

using platform::Fail;
using platform::Result;

namespace {

std::unexpected<platform::Error> Wrapped(platform::Error e, std::string_view prefix) {
  return std::unexpected(std::move(e).Wrap(prefix));
}

// One link of the chain: the body as the extended form, then the form's own keys.
template <class Out, class Base, class Own>
Result<Out> DecodeExtended(const boost::json::value& v, std::string_view base_prefix) {
  auto base = rec::FromJsonValue<Base>(v);
  if (!base) return Wrapped(std::move(base.error()), base_prefix);
  auto own = rec::DecodeFields<Own>(v);  // wrapped with Own's prefix
  if (!own) return std::unexpected(std::move(own.error()));
  Out out;
  static_cast<Base&>(out) = std::move(*base);
  static_cast<Own&>(out) = std::move(own->value);
  return out;
}

// A form with an id: its add form, then the id and creation date it adds.
template <class Out, class Add>
Result<Out> DecodeWithId(const boost::json::value& v, std::string_view add_prefix,
                         std::string_view fields_prefix) {
  auto add = rec::FromJsonValue<Add>(v);
  if (!add) return Wrapped(std::move(add.error()), add_prefix);
  auto own = rec::DecodeOwnFields<Out, Add>(v, fields_prefix);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!own->presence.Has("id") || own->value.id.empty()) return Fail("id field required");
  Out out = std::move(own->value);
  static_cast<Add&>(out) = std::move(*add);
  return out;
}

// StreamAddFront's own check, on the keys its decoder saw.
Result<void> CheckName(const StreamAddFront& s, const rec::Presence& p) {
  std::optional<std::string> name;
  if (p.Has("name")) name = s.name;
  return quenkit::ValidateNotEmpty(name, "name");
}

// The films, episodes and channels of a page are read in one walk over each object: the add
// form's keys, the id part's and (for films) the film keys land in the one record, and the
// errors come out in the order the layered decoders give them.
constexpr std::string_view kAddInStreamFront = "failed to unmarshal StreamAddFront in StreamFront";
constexpr std::string_view kStreamFrontFields = "failed to unmarshal StreamFront fields";

// StreamFront's decoder on parts already read: the add form with its check, then the id part.
Result<void> CheckStreamFront(const StreamFront& s, const rec::JsonPart& add,
                              const rec::JsonPart& own) {
  if (add.failed) return Wrapped(rec::PartError<StreamAddFront>(add), kAddInStreamFront);
  if (auto r = CheckName(s, add.presence); !r)
    return Wrapped(std::move(r.error()), kAddInStreamFront);
  if (own.failed) return Wrapped(own.err.ToError(), kStreamFrontFields);
  if (!own.presence.Has("id") || s.id.empty()) return Fail("id field required");
  return platform::Ok();
}

}  // namespace

Result<NotificationStreamContact> NotificationStreamContact::DecodeJson(
    const boost::json::value& v) {
  auto d = rec::DecodeFields<NotificationStreamContact>(v);
  if (!d) return std::unexpected(d.error());
  const auto t = static_cast<std::int64_t>(d->value.type);
  if (t < 0 || t > 4) return Fail("invalid input NotificationStreamType");
  return std::move(d->value);
}

Result<StreamAddFront> StreamAddFront::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<StreamAddFront>(v);
  if (!d) return std::unexpected(d.error());
  if (auto r = CheckName(d->value, d->presence); !r) return std::unexpected(std::move(r.error()));
  return std::move(d->value);
}

bool StreamAddFront::ContainsPart(std::string_view id) const {
  return std::find(parts.begin(), parts.end(), id) != parts.end();
}

Result<RawHardwareStreamAddFront> RawHardwareStreamAddFront::DecodeJson(
    const boost::json::value& v) {
  // `runtime` is not among the own keys read: it stays absent.
  return DecodeExtended<RawHardwareStreamAddFront, StreamAddFront, RawHardwareStreamAddFields>(
      v, "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront");
}

Result<HardwareStreamAddFront> HardwareStreamAddFront::DecodeJson(const boost::json::value& v) {
  return DecodeExtended<HardwareStreamAddFront, RawHardwareStreamAddFront, HardwareStreamAddFields>(
      v, "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront");
}

Result<RelayStreamAddFront> RelayStreamAddFront::DecodeJson(const boost::json::value& v) {
  auto h = HardwareStreamAddFront::DecodeJson(v);
  if (!h) return std::unexpected(std::move(h.error()));
  RelayStreamAddFront out;
  static_cast<HardwareStreamAddFront&>(out) = std::move(*h);
  return out;
}

Result<TimeshiftRecorderStreamAddFront> TimeshiftRecorderStreamAddFront::DecodeJson(
    const boost::json::value& v) {
  return DecodeExtended<TimeshiftRecorderStreamAddFront, RelayStreamAddFront,
                        TimeshiftRecorderStreamAddFields>(
      v, "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront");
}

Result<CatchupStreamFrontAdd> CatchupStreamFrontAdd::DecodeJson(const boost::json::value& v) {
  return DecodeExtended<CatchupStreamFrontAdd, TimeshiftRecorderStreamAddFront,
                        CatchupStreamFrontAddFields>(
      v, "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd");
}

Result<StreamFront> StreamFront::DecodeJson(const boost::json::value& v) {
  StreamFront out;
  std::array parts{rec::PartOf<StreamAddFront>(out),
                   rec::OwnPartOf<StreamFront, StreamAddFront>(out)};
  static const rec::PartsIndex index(parts);
  rec::ReadJsonParts(v, parts, index);
  if (auto r = CheckStreamFront(out, parts[0], parts[1]); !r)
    return std::unexpected(std::move(r.error()));
  return out;
}

Result<HardwareStreamFront> HardwareStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeWithId<HardwareStreamFront, HardwareStreamAddFront>(
      v, "failed to unmarshal HardwareStreamAddFront in HardwareStreamFront",
      "failed to unmarshal HardwareStreamFront fields");
}

Result<RelayStreamFront> RelayStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeWithId<RelayStreamFront, RelayStreamAddFront>(
      v, "failed to unmarshal RelayStreamAddFront in RelayStreamFront",
      "failed to unmarshal RelayStreamFront fields");
}

Result<TimeshiftRecorderStreamFront> TimeshiftRecorderStreamFront::DecodeJson(
    const boost::json::value& v) {
  return DecodeWithId<TimeshiftRecorderStreamFront, TimeshiftRecorderStreamAddFront>(
      v, "failed to unmarshal TimeshiftRecorderStreamAddFront in TimeshiftRecorderStreamFront",
      "failed to unmarshal TimeshiftRecorderStreamFront fields");
}

Result<CatchupStreamFront> CatchupStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeWithId<CatchupStreamFront, CatchupStreamFrontAdd>(
      v, "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront",
      "failed to unmarshal CatchupStreamFront fields");
}

Result<VodStreamFront> VodStreamFront::DecodeJson(const boost::json::value& v) {
  VodStreamFront out;
  StreamFront& stream = out;
  std::array parts{rec::PartOf<StreamAddFront>(stream),
                   rec::OwnPartOf<StreamFront, StreamAddFront>(stream),
                   rec::PartOf<VodBasedStreamFront>(out)};
  static const rec::PartsIndex index(parts);
  rec::ReadJsonParts(v, parts, index);
  if (auto r = CheckStreamFront(stream, parts[0], parts[1]); !r)
    return Wrapped(std::move(r.error()), "failed to unmarshal StreamFront in VodStreamFront");
  if (parts[2].failed)
    return Wrapped(rec::PartError<VodBasedStreamFront>(parts[2]),
                   "failed to unmarshal VodBasedStreamFront in VodStreamFront");
  return out;
}

// --- narrowing -------------------------------------------------------------------------------

namespace {
template <class Out, class Add, class In>
Out NarrowTo(const In& in) {
  Out out;
  static_cast<Add&>(out) = static_cast<const Add&>(in);
  out.id = in.id;
  out.created_date = in.created_date;
  return out;
}
}  // namespace

StreamFront HardwareStreamFront::ToStreamFront() const {
  return NarrowTo<StreamFront, StreamAddFront>(*this);
}
StreamFront RelayStreamFront::ToStreamFront() const {
  return NarrowTo<StreamFront, StreamAddFront>(*this);
}
HardwareStreamFront RelayStreamFront::ToHardwareStreamFront() const {
  return NarrowTo<HardwareStreamFront, HardwareStreamAddFront>(*this);
}
StreamFront TimeshiftRecorderStreamFront::ToStreamFront() const {
  return NarrowTo<StreamFront, StreamAddFront>(*this);
}
RelayStreamFront TimeshiftRecorderStreamFront::ToRelayStreamFront() const {
  return NarrowTo<RelayStreamFront, RelayStreamAddFront>(*this);
}
StreamFront CatchupStreamFront::ToStreamFront() const {
  return NarrowTo<StreamFront, StreamAddFront>(*this);
}
TimeshiftRecorderStreamFront CatchupStreamFront::ToTimeshiftRecorderStreamFront() const {
  return NarrowTo<TimeshiftRecorderStreamFront, TimeshiftRecorderStreamAddFront>(*this);
}

}  // namespace brivkit::front
