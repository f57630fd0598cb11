/*
 * Turns JSON values into typed request and data records, and turns the data records back into JSON
 * text. A request goes through the field decoder first, which yields the value together with a
 * record of which keys were present. Checks then run in a fixed order, and the first failure
 * becomes the returned error, so the order of the checks decides which message a caller sees. Data
 * records instead take over the decoding of a base record and choose a base record again when they
 * are written. Nothing is shared between calls.
 */
#include "lib/brivkit_http/public/public.h"

#include <fmt/format.h>

#include "lib/brivkit/front/quote.h"
#include "lib/platform/http_message/headers.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"

namespace brivkit_http::public_ {

using platform::Result;

namespace {

// A probe request names only "url" (matched as every key is: exactly, then ignoring case).
Result<void> OnlyUrlKey(const boost::json::value& v, std::string_view record) {
  if (!v.is_object()) return platform::Ok();  // DecodeFields reports the type
  for (const auto& kv : v.get_object()) {
    // The comparison ignores case, so "URL" passes here just as "url" does, while {"url": "x",
    // "id": 1} fails on "id".
    if (!platform::http::Headers::EqualsIgnoreCase(kv.key(), "url")) {
      return platform::Fail(
          fmt::format("unknown field {} in {}", brivkit::front::Quote(kv.key()), record));
    }
  }
  return platform::Ok();
}

// Keeps the presence information beside the value, because the value alone can't tell a missing
// key from one sent with its default. T can't be deduced from the argument, so callers must name
// it.
template <class T>
Result<rec::Decoded<T>> Scratch(const boost::json::value& v) {
  return rec::DecodeFields<T>(v);
}

// "<key> field required" when missing.
Result<void> Required(const rec::Presence& p, std::string_view key) {
  if (!p.Has(key)) return platform::Fail(fmt::format("{} field required", key));
  return platform::Ok();
}

// Required, then "<key> can't be empty" for an empty text.
Result<void> RequiredText(const rec::Presence& p, std::string_view key, const std::string& value) {
  // Missing is tested before empty: a key that was not sent also leaves an empty text, and would
  // otherwise get the wrong message.
  if (auto r = Required(p, key); !r) return r;
  if (value.empty()) return platform::Fail(fmt::format("{} can't be empty", key));
  return platform::Ok();
}

// The metadata-search convention: missing is "empty", empty is "invalid".
Result<void> SearchText(const rec::Presence& p, std::string_view key, std::string_view label,
                        const std::string& value) {
  // The message uses label, not key. With key "stream_logo_url", a missing field gives
  // "streamLogoUrl can't be empty", and a field sent as "" gives "invalid streamLogoUrl".
  if (!p.Has(key)) return platform::Fail(fmt::format("{} can't be empty", label));
  if (value.empty()) return platform::Fail(fmt::format("invalid {}", label));
  return platform::Ok();
}

// Returns from the enclosing function on failure, moving the error text into that function's own
// Result type. The expression is evaluated once, and lmv_r lives only inside its if, so several
// uses can follow each other in one function. It expands to a bare if, so don't put it as the
// unbraced body of another if that has an else.
#define LMV_TRY(expr)                                \
  if (auto lmv_r = (expr); !lmv_r) {                 \
    return platform::Fail(std::move(lmv_r.error())); \
  }

template <class T>
Result<T> DecodeProbe(const boost::json::value& v, std::string_view record) {
  // Runs before the fields are decoded, so {"uri": "x"} is reported as an unknown field and not as
  // "url field required".
  LMV_TRY(OnlyUrlKey(v, record));
  auto d = Scratch<T>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(Required(d->presence, "url"));
  // The explicit move is needed because value is a member of d, which a plain return would copy.
  return std::move(d->value);
}

template <class T>
Result<T> DecodeIdAndUrl(const boost::json::value& v) {
  auto d = Scratch<T>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(RequiredText(d->presence, "id", d->value.id));
  // Only the presence of url is checked, so an empty url passes here, whereas an empty id is
  // refused.
  LMV_TRY(Required(d->presence, "url"));
  return std::move(d->value);
}

// T needs a text member called path. A missing path and an empty one are both refused, with
// different messages.
template <class T>
Result<T> DecodePathOnly(const boost::json::value& v) {
  auto d = Scratch<T>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(RequiredText(d->presence, "path", d->value.path));
  return std::move(d->value);
}

template <class T>
Result<T> DecodeVodInfo(const boost::json::value& v) {
  auto d = Scratch<T>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  const auto& p = d->presence;
  // The first bad field wins: {"text": "a"} passes this check and stops at the next one with
  // "streamLogoUrl can't be empty".
  LMV_TRY(SearchText(p, "text", "text", d->value.text));
  LMV_TRY(SearchText(p, "stream_logo_url", "streamLogoUrl", d->value.stream_logo_url));
  LMV_TRY(SearchText(p, "background_url", "backgroundUrl", d->value.background_url));
  LMV_TRY(SearchText(p, "language", "language", d->value.language));
  return std::move(d->value);
}

// The variant of DecodeVodInfo that demands just the two image addresses, and makes no check on
// text or language.
template <class T>
Result<T> DecodeVodInfoByID(const boost::json::value& v) {
  auto d = Scratch<T>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  const auto& p = d->presence;
  LMV_TRY(SearchText(p, "stream_logo_url", "streamLogoUrl", d->value.stream_logo_url));
  LMV_TRY(SearchText(p, "background_url", "backgroundUrl", d->value.background_url));
  return std::move(d->value);
}

}  // namespace

Result<ProbeRequestIn> ProbeRequestIn::DecodeJson(const boost::json::value& v) {
  return DecodeProbe<ProbeRequestIn>(v, "ProbeRequestIn");
}

Result<ProbeRequestOut> ProbeRequestOut::DecodeJson(const boost::json::value& v) {
  return DecodeProbe<ProbeRequestOut>(v, "ProbeRequestOut");
}

Result<GetNodeProjectRequest> GetNodeProjectRequest::DecodeJson(const boost::json::value& v) {
  auto d = Scratch<GetNodeProjectRequest>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(Required(d->presence, "host"));
  return std::move(d->value);
}

Result<StopStreamRequest> StopStreamRequest::DecodeJson(const boost::json::value& v) {
  auto d = Scratch<StopStreamRequest>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(RequiredText(d->presence, "id", d->value.id));
  // Presence is what counts: the caller has to send force explicitly, whatever value it holds.
  LMV_TRY(Required(d->presence, "force"));
  return std::move(d->value);
}

Result<RestartStreamRequest> RestartStreamRequest::DecodeJson(const boost::json::value& v) {
  auto d = Scratch<RestartStreamRequest>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(RequiredText(d->presence, "id", d->value.id));
  return std::move(d->value);
}

Result<RemoveVideoRequest> RemoveVideoRequest::DecodeJson(const boost::json::value& v) {
  return DecodePathOnly<RemoveVideoRequest>(v);
}

Result<UnmountBucketRequest> UnmountBucketRequest::DecodeJson(const boost::json::value& v) {
  return DecodePathOnly<UnmountBucketRequest>(v);
}

Result<MountBucketRequest> MountBucketRequest::DecodeJson(const boost::json::value& v) {
  auto d = Scratch<MountBucketRequest>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  const auto& p = d->presence;
  const auto& r = d->value;
  // The optional stays unset when the key is missing, so the validator can tell that case from a
  // name sent as "".
  std::optional<std::string> name;
  if (p.Has("name")) name = r.name;
  LMV_TRY(quenkit::ValidateNotEmpty(name, "name"));
  LMV_TRY(RequiredText(p, "path", r.path));
  LMV_TRY(RequiredText(p, "key", r.key));
  LMV_TRY(RequiredText(p, "secret", r.secret));
  return std::move(d->value);
}

Result<ScanFolderRequest> ScanFolderRequest::DecodeJson(const boost::json::value& v) {
  auto d = Scratch<ScanFolderRequest>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(RequiredText(d->presence, "directory", d->value.directory));
  LMV_TRY(Required(d->presence, "extensions"));
  // An empty list skips the loop and is accepted, but one empty entry, as in ["ts", ""], refuses
  // the whole request.
  for (const auto& e : d->value.extensions) {
    if (e.empty()) return platform::Fail("extensions can't be empty");
  }
  return std::move(d->value);
}

Result<ChangeInputStreamRequest> ChangeInputStreamRequest::DecodeJson(const boost::json::value& v) {
  auto d = Scratch<ChangeInputStreamRequest>(v);
  if (!d) return platform::Fail(std::move(d.error()));
  LMV_TRY(RequiredText(d->presence, "id", d->value.id));
  // Unlike id, channel_id may be empty, as long as the key is there.
  LMV_TRY(Required(d->presence, "channel_id"));
  return std::move(d->value);
}

Result<InjectMasterInputRequest> InjectMasterInputRequest::DecodeJson(const boost::json::value& v) {
  return DecodeIdAndUrl<InjectMasterInputRequest>(v);
}

Result<RemoveMasterInputRequest> RemoveMasterInputRequest::DecodeJson(const boost::json::value& v) {
  return DecodeIdAndUrl<RemoveMasterInputRequest>(v);
}

Result<VodInfoRequest> VodInfoRequest::DecodeJson(const boost::json::value& v) {
  return DecodeVodInfo<VodInfoRequest>(v);
}

Result<SerialInfoRequest> SerialInfoRequest::DecodeJson(const boost::json::value& v) {
  return DecodeVodInfo<SerialInfoRequest>(v);
}

Result<VodInfoByIDRequest> VodInfoByIDRequest::DecodeJson(const boost::json::value& v) {
  return DecodeVodInfoByID<VodInfoByIDRequest>(v);
}

Result<SerialInfoByIDRequest> SerialInfoByIDRequest::DecodeJson(const boost::json::value& v) {
  return DecodeVodInfoByID<SerialInfoByIDRequest>(v);
}

// --- data records ----------------------------------------------------------------------------

namespace {
// A data record is its front record, decoded by that record's decoder.
template <class Data, class Front>
Result<Data> DecodeAs(const boost::json::value& v) {
  // Data must derive from Front and be default constructible. The cast below assigns just the
  // Front part of out, so members that Data adds itself keep their defaults.
  auto front = rec::FromJsonValue<Front>(v);
  if (!front) return platform::Fail(std::move(front.error()));
  Data out;
  static_cast<Front&>(out) = std::move(*front);
  return out;
}
}  // namespace

Result<SeasonData> SeasonData::DecodeJson(const boost::json::value& v) {
  return DecodeAs<SeasonData, brivkit::front::SeasonFront>(v);
}

Result<std::string> SeasonData::ToBytes() const {
  // The cast selects the record type whose fields are written. It differs from the SeasonFront
  // used for decoding, so check both types when a field changes.
  return rec::ToJson(static_cast<const brivkit::front::SeasonAddFront&>(*this));
}

Result<SerialData> SerialData::DecodeJson(const boost::json::value& v) {
  return DecodeAs<SerialData, brivkit::front::SerialFront>(v);
}

Result<std::string> SerialData::ToBytes() const {
  return rec::ToJson(static_cast<const brivkit::front::SerialAddFront&>(*this));
}

Result<CatchupData> CatchupData::DecodeJson(const boost::json::value& v) {
  return DecodeAs<CatchupData, brivkit::front::CatchupStreamFront>(v);
}

Result<std::string> CatchupData::ToBytes() const {
  // The cast also prevents endless recursion, since a plain ToBytes() call here would name this
  // same method.
  return static_cast<const brivkit::front::CatchupStreamFrontAdd&>(*this).ToBytes();
}

namespace {
// Describes the one key that Snapshot reads in addition to the machine fields, so that it can be
// decoded separately from the same object.
struct SnapshotDate {
  quenkit::UtcTimeMsec created_date = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SnapshotDate::created_date, "created_date"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal Snapshot";
};
}  // namespace

Result<Snapshot> Snapshot::DecodeJson(const boost::json::value& v) {
  // The same JSON value is read twice, first for the machine fields and then for the date. When
  // both are bad, the machine error is the one returned. No presence check follows for
  // created_date.
  auto machine = rec::FromJsonValue<quenkit::HttpMachine>(v);
  if (!machine) return platform::Fail(std::move(machine.error()));
  auto date = rec::DecodeFields<SnapshotDate>(v);
  if (!date) return platform::Fail(std::move(date.error()));
  return Snapshot{date->value.created_date, std::move(*machine)};
}

Result<std::string> Snapshot::ToBytes() const { return rec::ToJson(*this); }

quenkit::FullMachineStat FullMediaStatService::ToFullMachineStat() const {
  // The initialisers are positional and must follow the member order of FullMachineStat. The
  // method is const and moves nothing out, so the service record stays usable afterwards.
  return quenkit::FullMachineStat{runtime.machine.machine, project, os, vsystem, vrole};
}

}  // namespace brivkit_http::public_
