/*
 * Turns each call into a BSON filter, update or pipeline and hands it to the shared repository,
 * which checks the handle and passes on any failure to build a document. Update and the two
 * membership calls write first and then read the segment with a second query, so what they return
 * is what that read finds. Create, by contrast, returns its own record with the reported id added.
 * Adding and removing members share one path and differ only in the name of the set operator.
 */
#include "src/app/store/segment_collection.h"

#include <utility>

#include "lib/platform/bson/bson.h"
#include "lib/platform/record/bson.h"

namespace store {

namespace {

// Derived from the record's members, so that queries use the same keys as the stored record.
constexpr std::string_view kProviderID = BsonKey<&Segment::provider_id>();
constexpr std::string_view kSubscriberIDs = BsonKey<&Segment::subscriber_ids>();
constexpr std::string_view kUpdatedAt = BsonKey<&Segment::updated_at>();

Doc SegmentFilter(const ObjectId& provider, const ObjectId& segment) {
  return MakeDoc("_id", segment, kProviderID, provider);
}

// [{$set: {subscriber_ids: {<op>: [{$ifNull: ["$subscriber_ids", []]}, ids]}, updated_at: now}},
//  {$set: {subscriber_count: {$size: "$subscriber_ids"}}}]
Doc MembersPipeline(std::string_view set_op, std::span<const ObjectId> subscribers,
                    rec::DateTime now) {
  // Gives the field path "$subscriber_ids". The second stage uses it again and there sees the list
  // the first stage has just written.
  const std::string stored_ids = fmt::format("${}", kSubscriberIDs);
  platform::bson::Builder b = platform::bson::Builder::Array();
  b.BeginDocument().BeginDocument("$set").BeginDocument(kSubscriberIDs).BeginArray(set_op);
  // Without $ifNull a missing or null list would make the set operator yield null, and $size would
  // then fail the update. The stored list must stay the first operand: $setDifference of [a, b, c]
  // and [a, c] is [b], but the other way round it is empty.
  b.BeginDocument().BeginArray("$ifNull").AppendString(stored_ids).BeginArray().End().End().End();
  b.BeginArray();
  for (const ObjectId& id : subscribers) b.AppendObjectId(id);
  b.End();
  b.End().End();  // the set operator, subscriber_ids
  b.AppendDateTime(kUpdatedAt, now.TimePoint());
  b.End().End();  // $set, stage
  // The count needs its own stage, because expressions inside one $set read the document as it
  // entered that stage. Adding b and c to [a] in a single stage would store a count of 1, not 3.
  b.BeginDocument()
      .BeginDocument("$set")
      .BeginDocument(BsonKey<&Segment::subscriber_count>())
      .AppendString("$size", stored_ids)
      .End()
      .End()
      .End();
  return b.Build();
}

}  // namespace

Result<std::vector<Segment>> SegmentCollection::List(const Ctx& ctx, const ObjectId& provider,
                                                     std::int64_t skip, std::int64_t limit) const {
  return repo_.FindMany<Segment>(
      ctx, MakeDoc(kProviderID, provider),
      {.sort = MakeDoc(BsonKey<&Segment::created_at>(), -1), .skip = skip, .limit = limit});
}

Result<Segment> SegmentCollection::FindByID(const Ctx& ctx, const ObjectId& provider,
                                            const ObjectId& segment) const {
  // Only the no-document error is replaced; "invalid input", decode and database errors pass
  // through.
  return MissingAs(repo_.FindOne<Segment>(ctx, SegmentFilter(provider, segment)),
                   kErrSegmentNotFound);
}

Result<Segment> SegmentCollection::Create(const Ctx& ctx, Segment segment) const {
  // The count is what the caller's list holds; the first membership change makes it a set.
  segment.subscriber_count = static_cast<std::int64_t>(segment.subscriber_ids.size());
  // Overwrites any creation time the caller filled in.
  segment.created_at = clock_();
  return repo_.Insert(ctx, std::move(segment));
}

Result<Segment> SegmentCollection::Update(const Ctx& ctx, const ObjectId& provider,
                                          const ObjectId& segment,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& description) const {
  platform::bson::Builder b;
  // The time is set unconditionally, so the $set is not empty even when neither name nor
  // description is given.
  b.BeginDocument("$set").AppendDateTime(kUpdatedAt, clock_().TimePoint());
  // An absent value leaves the stored one alone, while an empty string is a value and overwrites
  // it.
  if (name) b.AppendString(BsonKey<&Segment::name>(), *name);
  if (description) b.AppendString(BsonKey<&Segment::description>(), *description);
  b.End();
  auto updated =
      repo_.UpdateOne(ctx, SegmentFilter(provider, segment), b.Build(), kErrSegmentNotFound);
  if (!updated) return Fail(std::move(updated.error()));
  return FindByID(ctx, provider, segment);
}

Result<void> SegmentCollection::Delete(const Ctx& ctx, const ObjectId& provider,
                                       const ObjectId& segment) const {
  return repo_.DeleteOne(ctx, SegmentFilter(provider, segment), kErrSegmentNotFound);
}

Result<Segment> SegmentCollection::ChangeMembers(const Ctx& ctx, const ObjectId& provider,
                                                 const ObjectId& segment,
                                                 std::span<const ObjectId> subscribers,
                                                 std::string_view set_op) const {
  // Answers before the clock is read or a pipeline is built.
  if (auto bound = repo_.Bound(); !bound) return Fail(std::move(bound.error()));
  // An empty list writes nothing and leaves updated_at as it was; the read below still reports a
  // missing segment.
  if (!subscribers.empty()) {
    auto updated =
        repo_.UpdateOne(ctx, SegmentFilter(provider, segment),
                        MembersPipeline(set_op, subscribers, clock_()), kErrSegmentNotFound);
    if (!updated) return Fail(std::move(updated.error()));
  }
  return FindByID(ctx, provider, segment);
}

Result<Segment> SegmentCollection::AddMembers(const Ctx& ctx, const ObjectId& provider,
                                              const ObjectId& segment,
                                              std::span<const ObjectId> subscribers) const {
  return ChangeMembers(ctx, provider, segment, subscribers, "$setUnion");
}

Result<Segment> SegmentCollection::RemoveMembers(const Ctx& ctx, const ObjectId& provider,
                                                 const ObjectId& segment,
                                                 std::span<const ObjectId> subscribers) const {
  return ChangeMembers(ctx, provider, segment, subscribers, "$setDifference");
}

}  // namespace store
