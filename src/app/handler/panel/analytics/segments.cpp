/*
 * Answers the panel's requests to list, create, read, change and delete subscriber segments and to
 * edit their members. Each handler works in one order: path id, body, field checks, then a single
 * store call, so the first bad input ends the request before the store is touched. The caller's
 * provider id goes into each store call; for a new segment it travels inside the record. Bad
 * bodies leave through ParseFailure and store errors through SegmentStoreFailure, which keep the
 * detail in the log and give the client a fixed text.
 */
#include "src/app/handler/panel/analytics/segments.h"

#include <charconv>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/store/segment_collection.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
using brivkit_models::Segment;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

namespace {

// The segments listed at most per page unless asked for fewer.
constexpr std::int64_t kDefaultSegmentsLimit = 100;
// A limit above this is not cut down to it but replaced by the default: 500 lists up to 500
// segments, 501 lists up to 100.
constexpr std::int64_t kMaxSegmentsLimit = 500;

// A null name decodes to an empty string, so HandleCreateSegment, not the decoder, refuses it.
struct segmentCreateRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> subscriber_ids;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&segmentCreateRequest::name, "name"),
                      rec::Field(&segmentCreateRequest::description, "description"),
                      rec::Field(&segmentCreateRequest::subscriber_ids, "subscriber_ids"));
};

// The optionals keep a field that was not sent apart from one sent empty: a missing name reaches
// the store as no value, {"name":""} as an empty string.
struct segmentUpdateRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&segmentUpdateRequest::name, "name"),
                      rec::Field(&segmentUpdateRequest::description, "description"));
};

struct segmentMembersRequest {
  std::vector<std::string> subscriber_ids;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&segmentMembersRequest::subscriber_ids, "subscriber_ids"));
};

struct SegmentsReply {
  std::vector<Segment> segments;
  static constexpr auto kFields = std::make_tuple(rec::Field(&SegmentsReply::segments, "segments"));
};

struct DeletedReply {
  std::string id;
  static constexpr auto kFields = std::make_tuple(rec::Field(&DeletedReply::id, "id"));
};

platform::Error InvalidInput(std::string_view detail) {
  return common::Answer(400, common::MakeErrorJsonInvalidInput(detail));
}

// The size is compared before decoding, so an oversized body costs no JSON work; a body of exactly
// max_body bytes still passes. Both refusals read the same to the client, and the byte count goes
// only to the log.
template <class Form>
Result<Form> DecodeBody(const http::Request& r, std::size_t max_body) {
  if (r.body.size() > max_body) {
    return Fail(ParseFailure(
        platform::Error(fmt::format("body of {} bytes is over the limit", r.body.size()))));
  }
  auto form = rec::FromJson<Form>(r.body);
  if (!form) return Fail(ParseFailure(form.error()));
  return form;
}

// Counts bytes, not characters: 1024 pass and 1025 are refused, so 512 two-byte UTF-8 letters are
// the most that fit. No value passes. A plain string, such as the name of the create form,
// converts to the optional parameter.
Result<void> CheckText(const std::optional<std::string>& text) {
  if (text && text->size() > kMaxSegmentTextBytes) {
    return Fail(ParseFailure(platform::Error("segment text is too long")));
  }
  return {};
}

// Handlers call this before they decode the body, so a request with both a malformed id and a
// broken body is answered for the id.
Result<ObjectId> PathSid(const http::Request& r) {
  auto id = ObjectId::FromHex(r.PathParam("sid"));
  if (!id) {
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams("invalid segment id")));
  }
  return *id;
}

}  // namespace

// Duplicates are kept: the texts [a, a] give two equal ids. An empty list gives an empty vector,
// not an error.
Result<std::vector<ObjectId>> parseObjectIDs(std::span<const std::string> texts) {
  std::vector<ObjectId> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto id = ObjectId::FromHex(t);
    if (!id) return Fail(InvalidInput("invalid subscriber id"));
    out.push_back(*id);
  }
  return out;
}

std::optional<std::int64_t> QueryInt64(const http::Request& r, std::string_view key) {
  // Held in a named local because from_chars works on pointers into it.
  const std::string text = r.QueryParam(key);
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it cannot use, so "12abc" yields 12 with p short of
  // the end; the last test refuses it. "-7" is a valid number here, and callers apply their own
  // range.
  if (text.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::int64_t ListOffset(const http::Request& r) {
  return std::max<std::int64_t>(QueryInt64(r, "offset").value_or(0), 0);
}

platform::Error DatabaseOperationFailed(platform::Error e) {
  // Logged first, because e is moved into the answer on the next statement.
  log::Error("database error: {}", e.message());
  return common::Answer(std::move(e), 500,
                        common::MakeErrorJsonInternal("Database operation failed"));
}

platform::Error SegmentStoreFailure(platform::Error e) {
  // A missing segment is an ordinary answer, so it is split off before the path that logs a
  // database error.
  if (store::IsSegmentNotFound(e)) {
    return common::Answer(404, common::MakeErrorJsonNotFound("segment not found"));
  }
  return DatabaseOperationFailed(std::move(e));
}

platform::Error ParseFailure(const platform::Error& e) {
  log::Warning("parse error: {}", e.message());
  return InvalidInput("Failed to parse request");
}

Result<void> Segments::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Segments", {{"segments", d.segments}});
}

Result<common::Ok> Segments::HandleListSegments(http::Request& r, const Caller& c) const {
  // Zero stands in for a missing or unreadable limit and fails the range test below, so "abc", "0"
  // and "-1" all end at the default of 100, while "3" stays 3.
  std::int64_t limit = QueryInt64(r, "limit").value_or(0);
  if (limit < 1 || limit > kMaxSegmentsLimit) limit = kDefaultSegmentsLimit;
  auto found = d_.segments->List(common::StoreCtx(), c.provider.id, ListOffset(r), limit);
  if (!found) return Fail(SegmentStoreFailure(std::move(found.error())));
  return common::Ok{SegmentsReply{std::move(*found)}};
}

Result<common::Ok> Segments::HandleCreateSegment(http::Request& r, const Caller& c) const {
  auto form = DecodeBody<segmentCreateRequest>(r, d_.max_body_bytes);
  if (!form) return Fail(std::move(form.error()));
  if (auto ok = CheckText(form->name); !ok) return Fail(std::move(ok.error()));
  if (auto ok = CheckText(form->description); !ok) return Fail(std::move(ok.error()));
  // An empty name passes CheckText, so it needs its own refusal. HandleUpdateSegment has no such
  // rule: a PATCH may blank the name.
  if (form->name.empty()) return Fail(InvalidInput("name is required"));
  std::vector<ObjectId> ids;
  if (form->subscriber_ids) {
    // The whole list is converted before the record is built, so one bad id among many creates
    // nothing.
    auto parsed = parseObjectIDs(*form->subscriber_ids);
    if (!parsed) return Fail(std::move(parsed.error()));
    ids = std::move(*parsed);
  }
  Segment s;
  // The owner is taken from the caller; the request form has no field through which a body could
  // name another provider.
  s.provider_id = c.provider.id;
  s.name = std::move(form->name);
  s.description = form->description.value_or("");
  s.subscriber_ids = std::move(ids);
  auto made = d_.segments->Create(common::StoreCtx(), std::move(s));
  if (!made) return Fail(SegmentStoreFailure(std::move(made.error())));
  return common::Ok{std::move(*made)};
}

Result<common::Ok> Segments::HandleGetSegment(http::Request& r, const Caller& c) const {
  auto sid = PathSid(r);
  if (!sid) return Fail(std::move(sid.error()));
  auto found = d_.segments->FindByID(common::StoreCtx(), c.provider.id, *sid);
  if (!found) return Fail(SegmentStoreFailure(std::move(found.error())));
  return common::Ok{std::move(*found)};
}

Result<common::Ok> Segments::HandleUpdateSegment(http::Request& r, const Caller& c) const {
  auto sid = PathSid(r);
  if (!sid) return Fail(std::move(sid.error()));
  auto form = DecodeBody<segmentUpdateRequest>(r, d_.max_body_bytes);
  if (!form) return Fail(std::move(form.error()));
  if (auto ok = CheckText(form->name); !ok) return Fail(std::move(ok.error()));
  if (auto ok = CheckText(form->description); !ok) return Fail(std::move(ok.error()));
  // The optionals are passed on unchanged, and a body of {} still makes the store call. That is
  // how an unknown segment answers 404 even when there is nothing to change.
  auto changed =
      d_.segments->Update(common::StoreCtx(), c.provider.id, *sid, form->name, form->description);
  if (!changed) return Fail(SegmentStoreFailure(std::move(changed.error())));
  return common::Ok{std::move(*changed)};
}

Result<common::Ok> Segments::HandleDeleteSegment(http::Request& r, const Caller& c) const {
  auto sid = PathSid(r);
  if (!sid) return Fail(std::move(sid.error()));
  if (auto gone = d_.segments->Delete(common::StoreCtx(), c.provider.id, *sid); !gone) {
    return Fail(SegmentStoreFailure(std::move(gone.error())));
  }
  return common::Ok{DeletedReply{sid->Hex()}};
}

// Holds the checks that adding and removing share, so the two can differ only in the store method
// called.
Result<common::Ok> Segments::ChangeMembers(http::Request& r, const Caller& c, bool add) const {
  auto sid = PathSid(r);
  if (!sid) return Fail(std::move(sid.error()));
  auto form = DecodeBody<segmentMembersRequest>(r, d_.max_body_bytes);
  if (!form) return Fail(std::move(form.error()));
  auto ids = parseObjectIDs(form->subscriber_ids);
  if (!ids) return Fail(std::move(ids.error()));
  // An empty id list is not cut short: the store call still runs and reports a segment that does
  // not exist.
  auto changed = add ? d_.segments->AddMembers(common::StoreCtx(), c.provider.id, *sid, *ids)
                     : d_.segments->RemoveMembers(common::StoreCtx(), c.provider.id, *sid, *ids);
  if (!changed) return Fail(SegmentStoreFailure(std::move(changed.error())));
  return common::Ok{std::move(*changed)};
}

Result<common::Ok> Segments::HandleAddSegmentMembers(http::Request& r, const Caller& c) const {
  return ChangeMembers(r, c, true);
}

Result<common::Ok> Segments::HandleRemoveSegmentMembers(http::Request& r, const Caller& c) const {
  return ChangeMembers(r, c, false);
}

}  // namespace panel
