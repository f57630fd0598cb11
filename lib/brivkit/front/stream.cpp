/*
 * Decodes the JSON body of each stream form and converts the richer forms with an id to plainer
 * ones. Every DecodeJson but the one for NotificationStreamContact goes through DecodeChain, which
 * lets Chain<F>::Parts bind the slots of one array to the parts of a fresh record, fills them in a
 * single walk over the body and hands them to Chain<F>::Check. Chain is built recursively: a
 * form's first slots are those of the form it extends, and its own slot comes last. Check must
 * follow the walk, since it reads the failure flags and key presence left in the slots.
 */
#include "lib/brivkit/front/stream.h"

#include <algorithm>
#include <array>

#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit::front {

using platform::Fail;
using platform::Result;

namespace {

// Returns the bare unexpected and not a Result, so the same call can end a function of whichever
// Result type.
std::unexpected<platform::Error> Wrapped(platform::Error e, std::string_view prefix) {
  return platform::Fail(std::move(e).Wrap(prefix));
}

// StreamAddFront's own check, on the keys its decoder saw.
Result<void> CheckName(const StreamAddFront& s, const rec::Presence& p) {
  // A missing key is passed on as nullopt rather than as the empty default, so the validator can
  // tell it from a `name` that was sent empty.
  std::optional<std::string> name;
  if (p.Has("name")) name = s.name;
  return quenkit::ValidateNotEmpty(name, "name");
}

// Every form of the chain reads the same body as the form it extends and then its own keys.
// Here each form is a list of parts read in one walk straight into the record (Chain<F>::Parts)
// and the checks of the layered decoders run afterwards on those parts (Chain<F>::Check), in
// their order and with their texts.
template <class F>
struct Chain;

template <>
struct Chain<StreamAddFront> {
  static constexpr size_t kParts = 1;
  static void Parts(StreamAddFront& out, rec::JsonPart* p) {
    p[0] = rec::PartOf<StreamAddFront>(out);
  }
  static Result<void> Check(const StreamAddFront& out, const rec::JsonPart* p) {
    // The failure goes first: after it `name` and the presence set may be incomplete, and a name
    // error would hide the real cause.
    if (p[0].failed) return platform::Fail(rec::PartError<StreamAddFront>(p[0]));
    return CheckName(out, p[0].presence);
  }
};

// A form that extends Base by the keys of Own: Base's errors wrapped in `kPrefix`, then Own's.
template <class Out, class Base, class Own, const std::string_view& kPrefix>
struct Extended {
  // The base's slots plus one: 1 for StreamAddFront, 2 for RawHardwareStreamAddFront, 3 for
  // HardwareStreamAddFront and also for RelayStreamAddFront, 4 for
  // TimeshiftRecorderStreamAddFront, 5 for CatchupStreamFrontAdd.
  static constexpr size_t kParts = Chain<Base>::kParts + 1;
  static void Parts(Out& out, rec::JsonPart* p) {
    // `out` converts to its Base part here, so the base slots and the last slot refer to one and
    // the same record.
    Chain<Base>::Parts(out, p);
    p[kParts - 1] = rec::PartOf<Own>(out);
  }
  static Result<void> Check(const Out& out, const rec::JsonPart* p) {
    // The base is judged in full, name check included, before the own slot is looked at. With an
    // empty `name` and a bad key in Own, the caller hears of the name only.
    if (auto r = Chain<Base>::Check(out, p); !r) return Wrapped(std::move(r.error()), kPrefix);
    if (p[kParts - 1].failed) return platform::Fail(rec::PartError<Own>(p[kParts - 1]));
    return platform::Ok();
  }
};

// A form with an id: its add form (errors wrapped in `kAddPrefix`), the id and creation date
// (errors wrapped in `kFieldsPrefix`), then a non-empty id.
template <class Out, class Add, const std::string_view& kAddPrefix,
          const std::string_view& kFieldsPrefix>
struct WithId {
  static constexpr size_t kParts = Chain<Add>::kParts + 1;
  static void Parts(Out& out, rec::JsonPart* p) {
    Chain<Add>::Parts(out, p);
    p[kParts - 1] = rec::OwnPartOf<Out, Add>(out);
  }
  static Result<void> Check(const Out& out, const rec::JsonPart* p) {
    if (auto r = Chain<Add>::Check(out, p); !r) return Wrapped(std::move(r.error()), kAddPrefix);
    const auto& own = p[kParts - 1];
    if (own.failed) return Wrapped(own.err.ToError(), kFieldsPrefix);
    // An absent id and an id sent as an empty string give the same text. It gets no prefix at this
    // level, but VodStreamFront adds one around it.
    if (!own.presence.Has("id") || out.id.empty()) return Fail("id field required");
    return platform::Ok();
  }
};

// These are named constants because Extended and WithId take their prefixes as reference template
// arguments, which need an object with static storage; a string literal is not allowed there.
constexpr std::string_view kAddInRaw =
    "failed to unmarshal StreamAddFront in RawHardwareStreamAddFront";
constexpr std::string_view kRawInHardware =
    "failed to unmarshal RawHardwareStreamAddFront in HardwareStreamAddFront";
constexpr std::string_view kRelayInTimeshift =
    "failed to unmarshal RelayStreamAddFront in TimeshiftRecorderStreamAddFront";
constexpr std::string_view kTimeshiftInCatchup =
    "failed to unmarshal TimeshiftRecorderStreamAddFront in CatchupStreamFrontAdd";
constexpr std::string_view kAddInStream = "failed to unmarshal StreamAddFront in StreamFront";
constexpr std::string_view kStreamFields = "failed to unmarshal StreamFront fields";
constexpr std::string_view kAddInHardware =
    "failed to unmarshal HardwareStreamAddFront in HardwareStreamFront";
constexpr std::string_view kHardwareFields = "failed to unmarshal HardwareStreamFront fields";
constexpr std::string_view kAddInRelay =
    "failed to unmarshal RelayStreamAddFront in RelayStreamFront";
constexpr std::string_view kRelayFields = "failed to unmarshal RelayStreamFront fields";
constexpr std::string_view kAddInTimeshift =
    "failed to unmarshal TimeshiftRecorderStreamAddFront in TimeshiftRecorderStreamFront";
constexpr std::string_view kTimeshiftFields =
    "failed to unmarshal TimeshiftRecorderStreamFront fields";
constexpr std::string_view kAddInCatchup =
    "failed to unmarshal CatchupStreamFrontAdd in CatchupStreamFront";
constexpr std::string_view kCatchupFields = "failed to unmarshal CatchupStreamFront fields";
constexpr std::string_view kStreamInVod = "failed to unmarshal StreamFront in VodStreamFront";
constexpr std::string_view kVodInVod = "failed to unmarshal VodBasedStreamFront in VodStreamFront";

// `runtime` is not among the parts: it stays absent.
template <>
struct Chain<RawHardwareStreamAddFront>
    : Extended<RawHardwareStreamAddFront, StreamAddFront, RawHardwareStreamAddFields, kAddInRaw> {};
template <>
struct Chain<HardwareStreamAddFront> : Extended<HardwareStreamAddFront, RawHardwareStreamAddFront,
                                                HardwareStreamAddFields, kRawInHardware> {};
// Decodes exactly as HardwareStreamAddFront, with its texts.
template <>
struct Chain<RelayStreamAddFront> : Chain<HardwareStreamAddFront> {};
template <>
struct Chain<TimeshiftRecorderStreamAddFront>
    : Extended<TimeshiftRecorderStreamAddFront, RelayStreamAddFront,
               TimeshiftRecorderStreamAddFields, kRelayInTimeshift> {};
template <>
struct Chain<CatchupStreamFrontAdd>
    : Extended<CatchupStreamFrontAdd, TimeshiftRecorderStreamAddFront, CatchupStreamFrontAddFields,
               kTimeshiftInCatchup> {};
template <>
struct Chain<StreamFront> : WithId<StreamFront, StreamAddFront, kAddInStream, kStreamFields> {};
template <>
struct Chain<HardwareStreamFront>
    : WithId<HardwareStreamFront, HardwareStreamAddFront, kAddInHardware, kHardwareFields> {};
template <>
struct Chain<RelayStreamFront>
    : WithId<RelayStreamFront, RelayStreamAddFront, kAddInRelay, kRelayFields> {};
template <>
struct Chain<TimeshiftRecorderStreamFront>
    : WithId<TimeshiftRecorderStreamFront, TimeshiftRecorderStreamAddFront, kAddInTimeshift,
             kTimeshiftFields> {};
template <>
struct Chain<CatchupStreamFront>
    : WithId<CatchupStreamFront, CatchupStreamFrontAdd, kAddInCatchup, kCatchupFields> {};

template <>
struct Chain<VodStreamFront> {
  static constexpr size_t kParts = Chain<StreamFront>::kParts + 1;
  static void Parts(VodStreamFront& out, rec::JsonPart* p) {
    Chain<StreamFront>::Parts(out, p);
    p[kParts - 1] = rec::PartOf<VodBasedStreamFront>(out);
  }
  static Result<void> Check(const VodStreamFront& out, const rec::JsonPart* p) {
    if (auto r = Chain<StreamFront>::Check(out, p); !r)
      return Wrapped(std::move(r.error()), kStreamInVod);
    // Unlike Extended, this adds a prefix to the own part's error as well, so a bad film key is
    // reported under VodStreamFront too.
    if (p[kParts - 1].failed)
      return Wrapped(rec::PartError<VodBasedStreamFront>(p[kParts - 1]), kVodInVod);
    return platform::Ok();
  }
};

template <class F>
Result<F> DecodeChain(const boost::json::value& v) {
  F out;
  // The slots refer to members of `out`, so it must stay where it is until the walk is over.
  std::array<rec::JsonPart, Chain<F>::kParts> parts;
  Chain<F>::Parts(out, parts.data());
  // Built once for each F, from the slots of the first call, and then shared by the later ones.
  // That holds only as long as it depends on the keys of the parts and not on the addresses of a
  // given record.
  static const rec::PartsIndex index(parts);
  // No result is taken from the walk: a bad value shows only as `failed` in its own slot, which
  // Check turns into an error in the order of the layers.
  rec::ReadJsonParts(v, parts, index);
  if (auto r = Chain<F>::Check(out, parts.data()); !r) return platform::Fail(std::move(r.error()));
  return out;
}

}  // namespace

Result<NotificationStreamContact> NotificationStreamContact::DecodeJson(
    const boost::json::value& v) {
  auto d = rec::DecodeFields<NotificationStreamContact>(v);
  if (!d) return platform::Fail(d.error());
  // The enum has a fixed underlying type and can hold any 64-bit integer, so the range needs this
  // explicit test: 4 passes, 5 and -1 are refused.
  const auto t = static_cast<std::int64_t>(d->value.type);
  if (t < 0 || t > 4) return Fail("invalid input NotificationStreamType");
  return std::move(d->value);
}

Result<StreamAddFront> StreamAddFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<StreamAddFront>(v);
}

bool StreamAddFront::ContainsPart(std::string_view id) const {
  return std::find(parts.begin(), parts.end(), id) != parts.end();
}

Result<RawHardwareStreamAddFront> RawHardwareStreamAddFront::DecodeJson(
    const boost::json::value& v) {
  return DecodeChain<RawHardwareStreamAddFront>(v);
}

Result<HardwareStreamAddFront> HardwareStreamAddFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<HardwareStreamAddFront>(v);
}

Result<RelayStreamAddFront> RelayStreamAddFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<RelayStreamAddFront>(v);
}

Result<TimeshiftRecorderStreamAddFront> TimeshiftRecorderStreamAddFront::DecodeJson(
    const boost::json::value& v) {
  return DecodeChain<TimeshiftRecorderStreamAddFront>(v);
}

Result<CatchupStreamFrontAdd> CatchupStreamFrontAdd::DecodeJson(const boost::json::value& v) {
  return DecodeChain<CatchupStreamFrontAdd>(v);
}

Result<StreamFront> StreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<StreamFront>(v);
}

Result<HardwareStreamFront> HardwareStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<HardwareStreamFront>(v);
}

Result<RelayStreamFront> RelayStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<RelayStreamFront>(v);
}

Result<TimeshiftRecorderStreamFront> TimeshiftRecorderStreamFront::DecodeJson(
    const boost::json::value& v) {
  return DecodeChain<TimeshiftRecorderStreamFront>(v);
}

Result<CatchupStreamFront> CatchupStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<CatchupStreamFront>(v);
}

Result<VodStreamFront> VodStreamFront::DecodeJson(const boost::json::value& v) {
  return DecodeChain<VodStreamFront>(v);
}

// --- narrowing -------------------------------------------------------------------------------

namespace {
// Add must be a base of both In and Out. The casts pick just that part on each side, so the keys
// In has beyond Add are dropped.
template <class Out, class Add, class In>
Out NarrowTo(const In& in) {
  Out out;
  static_cast<Add&>(out) = static_cast<const Add&>(in);
  // The forms converted here each declare these two members themselves, outside Add, so the copy
  // above does not bring them along.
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
// Nothing is lost here, as the relay form has no members beyond those of HardwareStreamAddFront;
// `runtime` is carried over too.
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
// Drops `start` and `stop` and keeps the timeshift settings.
TimeshiftRecorderStreamFront CatchupStreamFront::ToTimeshiftRecorderStreamFront() const {
  return NarrowTo<TimeshiftRecorderStreamFront, TimeshiftRecorderStreamAddFront>(*this);
}

}  // namespace brivkit::front
