#include "src/app/store/segment_collection.h"

#include <utility>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/errors.h"
#include "lib/platform/record/bson.h"
#include "src/app/store/bson_doc.h"
#include "src/app/store/record_ops.h"

namespace store {

namespace mongo = platform::mongo;
using detail::BsonDoc;
using detail::MakeDoc;
using detail::ViewOf;
using platform::Fail;
using platform::ObjectId;
using platform::Ok;
using platform::Result;

namespace {

Result<BsonDoc> SegmentFilter(const ObjectId& provider, const ObjectId& segment) {
  return MakeDoc("_id", segment, "provider_id", provider);
}

// An update of the provider's segment; no match is "segment not found".
Result<void> UpdateSegment(const mongo::Collection& handle, const Ctx& ctx,
                           const ObjectId& provider, const ObjectId& segment,
                           const mongo::View& update) {
  auto filter = SegmentFilter(provider, segment);
  if (!filter) return Fail(filter.error());
  auto result = handle.UpdateOne(ctx, ViewOf(*filter), update);
  if (!result) return Fail(std::move(result.error()));
  if (result->matched == 0) return Fail(kErrSegmentNotFound);
  return Ok();
}

// [{$set: {subscriber_ids: {<op>: [{$ifNull: ["$subscriber_ids", []]}, ids]}, updated_at: now}},
//  {$set: {subscriber_count: {$size: "$subscriber_ids"}}}]
Result<mongo::Document> MembersPipeline(std::string_view set_op,
                                        std::span<const ObjectId> subscribers) {
  mongo::Builder b = mongo::Builder::Array();
  b.BeginDocument().BeginDocument("$set").BeginDocument("subscriber_ids").BeginArray(set_op);
  b.BeginDocument()
      .BeginArray("$ifNull")
      .AppendString("$subscriber_ids")
      .BeginArray()
      .End()
      .End()
      .End();
  b.BeginArray();
  for (const ObjectId& id : subscribers) b.AppendObjectId(id);
  b.End();
  b.End().End();  // the set operator, subscriber_ids
  b.AppendDateTime("updated_at", rec::DateTime::Now().TimePoint());
  b.End().End();  // $set, stage
  b.BeginDocument()
      .BeginDocument("$set")
      .BeginDocument("subscriber_count")
      .AppendString("$size", "$subscriber_ids")
      .End()
      .End()
      .End();
  return b.Build();
}

}  // namespace

Result<std::vector<Segment>> SegmentCollection::List(const Ctx& ctx, const ObjectId& provider,
                                                     std::int64_t skip, std::int64_t limit) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = MakeDoc("provider_id", provider);
  auto sort = MakeDoc("created_at", -1);
  if (!filter || !sort) return Fail(!filter ? filter.error() : sort.error());
  mongo::FindOptions options;
  options.sort = ViewOf(*sort).Copy();
  options.skip = skip;
  options.limit = limit;
  return detail::FindAllAs<Segment>(*handle, ctx, ViewOf(*filter), options);
}

Result<Segment> SegmentCollection::FindByID(const Ctx& ctx, const ObjectId& provider,
                                            const ObjectId& segment) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = SegmentFilter(provider, segment);
  if (!filter) return Fail(filter.error());
  auto doc = handle->FindOne(ctx, ViewOf(*filter));
  if (!doc) {
    if (doc.error().Is(platform::ErrorKind::kNoDocuments)) return Fail(kErrSegmentNotFound);
    return Fail(std::move(doc.error()));
  }
  return rec::FromBson<Segment>(doc->bson());
}

Result<Segment> SegmentCollection::Create(const Ctx& ctx, Segment segment) const {
  if (!handle) return Fail(kErrInvalidInput);
  // The count is what the caller's list holds; the first membership change makes it a set.
  segment.subscriber_count = static_cast<std::int64_t>(segment.subscriber_ids.size());
  segment.created_at = rec::DateTime::Now();
  auto doc = rec::ToBson(segment);
  if (!doc) return Fail(std::move(doc.error()));
  auto inserted = handle->InsertOne(ctx, ViewOf(*doc));
  if (!inserted) return Fail(std::move(inserted.error()));
  auto id = inserted->inserted_id.element().AsObjectId();
  if (!id) return Fail(std::move(id.error()));
  segment.id = *id;
  return segment;
}

Result<Segment> SegmentCollection::Update(const Ctx& ctx, const ObjectId& provider,
                                          const ObjectId& segment,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& description) const {
  if (!handle) return Fail(kErrInvalidInput);
  mongo::Builder b;
  b.BeginDocument("$set").AppendDateTime("updated_at", rec::DateTime::Now().TimePoint());
  if (name) b.AppendString("name", *name);
  if (description) b.AppendString("description", *description);
  b.End();
  auto update = b.Build();
  if (!update) return Fail(std::move(update.error()));
  if (auto r = UpdateSegment(*handle, ctx, provider, segment, update->view()); !r) {
    return Fail(std::move(r.error()));
  }
  return FindByID(ctx, provider, segment);
}

Result<void> SegmentCollection::Delete(const Ctx& ctx, const ObjectId& provider,
                                       const ObjectId& segment) const {
  if (!handle) return Fail(kErrInvalidInput);
  auto filter = SegmentFilter(provider, segment);
  if (!filter) return Fail(filter.error());
  auto deleted = handle->DeleteOne(ctx, ViewOf(*filter));
  if (!deleted) return Fail(std::move(deleted.error()));
  if (deleted->deleted == 0) return Fail(kErrSegmentNotFound);
  return Ok();
}

namespace {

Result<Segment> ChangeMembers(const SegmentCollection& repo, const Ctx& ctx,
                              const ObjectId& provider, const ObjectId& segment,
                              std::span<const ObjectId> subscribers, std::string_view set_op) {
  if (!repo.handle) return Fail(kErrInvalidInput);
  if (!subscribers.empty()) {
    auto pipeline = MembersPipeline(set_op, subscribers);
    if (!pipeline) return Fail(std::move(pipeline.error()));
    if (auto r = UpdateSegment(*repo.handle, ctx, provider, segment, pipeline->view()); !r) {
      return Fail(std::move(r.error()));
    }
  }
  return repo.FindByID(ctx, provider, segment);
}

}  // namespace

Result<Segment> SegmentCollection::AddMembers(const Ctx& ctx, const ObjectId& provider,
                                              const ObjectId& segment,
                                              std::span<const ObjectId> subscribers) const {
  return ChangeMembers(*this, ctx, provider, segment, subscribers, "$setUnion");
}

Result<Segment> SegmentCollection::RemoveMembers(const Ctx& ctx, const ObjectId& provider,
                                                 const ObjectId& segment,
                                                 std::span<const ObjectId> subscribers) const {
  return ChangeMembers(*this, ctx, provider, segment, subscribers, "$setDifference");
}

}  // namespace store
