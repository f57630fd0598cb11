/*
 * Carries out the broadcast operations as MongoDB calls through three repositories, one each for
 * history, tracking and links. Writes that carry a time take it from the injected clock, opens and
 * clicks are single updates of one tracking record, and the statistics are counted by the server
 * when asked for. A tracking id ties the steps together: the insert settles it, links are saved
 * under it, and opens, clicks and link lookups come back with it. Missing handles and driver
 * errors reach the caller as failed Results.
 */
#include "src/app/store/broadcast_collection.h"

#include <utility>

#include "lib/platform/bson/bson.h"
#include "lib/platform/record/bson.h"

namespace store {

namespace {

// Percent of the recipients, the division first and kept at full precision.
double Rate(std::int64_t part, std::int64_t total) {
  // The casts come before the division because integer division would turn 1 of 3 into 0. The
  // total must not be 0: 0.0 / 0.0 is NaN.
  return static_cast<double>(part) / static_cast<double>(total) * 100;
}

}  // namespace

// Both history lists end here and differ in the filter alone. The server sorts by sent_at, newest
// first, before it applies skip and limit, so skip 1 with limit 2 gives the second and third
// newest. A limit of 0 means no limit.
Result<std::vector<BroadcastHistory>> BroadcastCollection::ListHistoryPage(
    const Ctx& ctx, const Doc& filter, std::int64_t skip, std::int64_t limit) const {
  return history_.FindMany<BroadcastHistory>(
      ctx, filter,
      {.sort = MakeDoc(BsonKey<&BroadcastHistory::sent_at>(), -1), .skip = skip, .limit = limit});
}

Result<BroadcastHistory> BroadcastCollection::CreateHistory(const Ctx& ctx,
                                                            BroadcastHistory record) const {
  // Replaces whatever time the caller set, so the order of the lists rests on this clock.
  record.sent_at = clock_();
  return history_.Insert(ctx, std::move(record));
}

Result<std::vector<BroadcastHistory>> BroadcastCollection::ListHistory(const Ctx& ctx,
                                                                       const ObjectId& provider,
                                                                       std::int64_t skip,
                                                                       std::int64_t limit) const {
  return ListHistoryPage(ctx, MakeDoc(BsonKey<&BroadcastHistory::provider_id>(), provider), skip,
                         limit);
}

Result<std::vector<BroadcastHistory>> BroadcastCollection::ListHistoryByType(
    const Ctx& ctx, std::string_view type, std::int64_t skip, std::int64_t limit) const {
  return ListHistoryPage(ctx, MakeDoc(BsonKey<&BroadcastHistory::type>(), type), skip, limit);
}

Result<BroadcastTracking> BroadcastCollection::CreateTracking(const Ctx& ctx,
                                                              BroadcastTracking record) const {
  // The record is a by-value parameter, so the caller finds the time and the id in the returned
  // record.
  record.sent_at = clock_();
  return tracking_.Insert(ctx, std::move(record));
}

Result<void> BroadcastCollection::CreateTrackingBulk(const Ctx& ctx,
                                                     std::span<BroadcastTracking> records) const {
  // Checked before the empty batch, so a repository without this handle fails for an empty batch
  // too.
  if (auto bound = tracking_.Bound(); !bound) return Fail(std::move(bound.error()));
  if (records.empty()) return Ok();
  // The caller builds each recipient's URLs from these ids after the insert.
  const rec::DateTime now = clock_();
  // Writes through the span into the caller's own records, before the insert, so they stay changed
  // even if the insert fails. An id the caller has set is kept, and one clock reading serves the
  // whole batch.
  for (BroadcastTracking& r : records) {
    if (r.id.IsZero()) r.id = ObjectId::Generate();
    r.sent_at = now;
  }
  return tracking_.InsertMany<BroadcastTracking>(ctx, records);
}

// Reads every recipient of the broadcast at once, with no sort and no paging.
Result<std::vector<BroadcastTracking>> BroadcastCollection::ListTrackingByBroadcast(
    const Ctx& ctx, const ObjectId& broadcast) const {
  return tracking_.FindMany<BroadcastTracking>(
      ctx, MakeDoc(BsonKey<&BroadcastTracking::broadcast_id>(), broadcast));
}

// Both operators travel in one update, which MongoDB applies atomically to the document, so
// nothing is read first. $min sets opened_at when the field is absent; a stored null would stay,
// since null sorts below dates.
Result<void> BroadcastCollection::RecordOpen(const Ctx& ctx, const ObjectId& tracking_id) const {
  // $min keeps an earlier open's time, so concurrent opens all count and the first one stays.
  // Matching nothing is no error.
  auto updated = tracking_.UpdateOne(
      ctx, MakeDoc("_id", tracking_id),
      MakeDoc("$inc", MakeDoc(BsonKey<&BroadcastTracking::open_count>(), std::int64_t{1}), "$min",
              MakeDoc(BsonKey<&BroadcastTracking::opened_at>(), clock_())));
  if (!updated) return Fail(std::move(updated.error()));
  return Ok();
}

// Leaves open_count and opened_at alone, so a recipient can have clicks and no opens. An id that
// matches nothing succeeds, as in RecordOpen.
Result<void> BroadcastCollection::RecordClick(const Ctx& ctx, const ObjectId& tracking_id) const {
  auto updated = tracking_.UpdateOne(
      ctx, MakeDoc("_id", tracking_id),
      MakeDoc("$inc", MakeDoc(BsonKey<&BroadcastTracking::click_count>(), std::int64_t{1})));
  if (!updated) return Fail(std::move(updated.error()));
  return Ok();
}

Result<BroadcastStats> BroadcastCollection::GetStats(const Ctx& ctx,
                                                     const ObjectId& broadcast) const {
  // The aggregation runs on the collection itself, so the handle has to be checked before it is
  // dereferenced below.
  auto handle = tracking_.Bound();
  if (!handle) return Fail(std::move(handle.error()));
  // [{$match: {broadcast_id: id}},
  //  {$group: {_id: null, total_sent: {$sum: 1},
  //            total_opened: {$sum: {$cond: [{$gt: ["$open_count", 0]}, 1, 0]}},
  //            total_clicked: {$sum: {$cond: [{$gt: ["$click_count", 0]}, 1, 0]}}}}]
  const auto at_least_once = [](platform::bson::Builder& b, std::string_view key,
                                std::string_view field) {
    // Counts recipients, not events: five opens by one recipient add 1. The format gives
    // "$open_count", whose leading $ makes the server read the field instead of a literal string.
    // Five levels are opened and five closed; a missing End would put the next key inside this
    // one.
    b.BeginDocument(key)
        .BeginDocument("$sum")
        .BeginArray("$cond")
        .BeginDocument()
        .BeginArray("$gt")
        .AppendString(fmt::format("${}", field))
        .AppendInt32(0)
        .End()
        .End()
        .AppendInt32(1)
        .AppendInt32(0)
        .End()
        .End()
        .End();
  };
  // The root is an array with one document per stage. $match comes first, so just this broadcast's
  // records are grouped.
  platform::bson::Builder pipeline = platform::bson::Builder::Array();
  pipeline.BeginDocument()
      .BeginDocument("$match")
      .AppendObjectId(BsonKey<&BroadcastTracking::broadcast_id>(), broadcast)
      .End()
      .End();
  // These names key both the $group output and the reads from the row, so the two can't drift
  // apart.
  constexpr std::string_view kSent = BsonKey<&BroadcastStats::total_sent>();
  constexpr std::string_view kOpened = BsonKey<&BroadcastStats::total_opened>();
  constexpr std::string_view kClicked = BsonKey<&BroadcastStats::total_clicked>();
  // A null _id puts all matched records into one group, hence at most one row.
  pipeline.BeginDocument().BeginDocument("$group").AppendNull("_id");
  pipeline.BeginDocument(kSent).AppendInt32("$sum", 1).End();
  at_least_once(pipeline, kOpened, BsonKey<&BroadcastTracking::open_count>());
  at_least_once(pipeline, kClicked, BsonKey<&BroadcastTracking::click_count>());
  pipeline.End().End();
  auto built = pipeline.Build();
  if (!built) return Fail(std::move(built.error()));

  auto rows = (*handle)->Aggregate(ctx, built->view()).All();
  if (!rows) return Fail(std::move(rows.error()));
  BroadcastStats stats;
  // With no matching record $group gives no row at all, not a row of zeros.
  if (rows->empty()) return stats;
  const platform::bson::View row = (*rows)[0].view();
  // $sum gives int32 for small totals and int64 beyond.
  for (auto [key, out] :
       {std::pair{kSent, &stats.total_sent}, std::pair{kOpened, &stats.total_opened},
        std::pair{kClicked, &stats.total_clicked}}) {
    auto e = row.Get(key);
    if (!e) return Fail(std::move(e.error()));
    auto n = e->ToInt64();
    if (!n) return Fail(std::move(n.error()));
    *out = *n;
  }
  // Keeps Rate from dividing by zero.
  if (stats.total_sent > 0) {
    stats.open_rate = Rate(stats.total_opened, stats.total_sent);
    stats.click_rate = Rate(stats.total_clicked, stats.total_sent);
  }
  return stats;
}

Result<void> BroadcastCollection::SaveLinks(const Ctx& ctx, const ObjectId& tracking_id,
                                            std::span<const std::string> urls) const {
  if (auto bound = links_.Bound(); !bound) return Fail(std::move(bound.error()));
  if (urls.empty()) return Ok();
  std::vector<BroadcastLink> records;
  records.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The position in urls becomes link_index, so the click URLs must number the links in this
    // same order, from 0. The zero id relies on the insert to give each record its own; stored as
    // it is, the second would collide on _id.
    records.push_back({ObjectId(), tracking_id, static_cast<std::int64_t>(i), urls[i]});
  }
  return links_.InsertMany<BroadcastLink>(ctx, records);
}

// The records may belong to several recipients, so the caller fills in tracking_id and link_index
// itself.
Result<void> BroadcastCollection::SaveLinksBulk(const Ctx& ctx,
                                                std::span<const BroadcastLink> records) const {
  if (auto bound = links_.Bound(); !bound) return Fail(std::move(bound.error()));
  if (records.empty()) return Ok();
  return links_.InsertMany<BroadcastLink>(ctx, records);
}

Result<std::string> BroadcastCollection::GetLinkURL(const Ctx& ctx, const ObjectId& tracking_id,
                                                    std::int64_t link_index) const {
  // Both keys are needed, because link_index starts again at 0 for each recipient. With three
  // links saved, index 3 matches nothing and becomes kErrLinkNotFound.
  auto link = MissingAs(links_.FindOne<BroadcastLink>(
                            ctx, MakeDoc(BsonKey<&BroadcastLink::tracking_id>(), tracking_id,
                                         BsonKey<&BroadcastLink::link_index>(), link_index)),
                        kErrLinkNotFound);
  if (!link) return Fail(std::move(link.error()));
  return std::move(link->original_url);
}

}  // namespace store
