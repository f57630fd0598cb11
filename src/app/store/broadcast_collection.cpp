#include "src/app/store/broadcast_collection.h"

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

// Inserts one record and writes the id the insert reports (the generated one for a zero id)
// into it.
template <class Record>
Result<Record> InsertRecord(const mongo::Collection& handle, const Ctx& ctx, Record record) {
  auto doc = rec::ToBson(record);
  if (!doc) return Fail(std::move(doc.error()));
  auto inserted = handle.InsertOne(ctx, ViewOf(*doc));
  if (!inserted) return Fail(std::move(inserted.error()));
  auto id = inserted->inserted_id.element().AsObjectId();
  if (!id) return Fail(std::move(id.error()));
  record.id = *id;
  return record;
}

template <class Record>
Result<void> InsertRecords(const mongo::Collection& handle, const Ctx& ctx,
                           std::span<const Record> records) {
  std::vector<mongo::Document> docs;
  docs.reserve(records.size());
  for (const Record& r : records) {
    auto doc = rec::ToBson(r);
    if (!doc) return Fail(std::move(doc.error()));
    docs.push_back(ViewOf(*doc).Copy());
  }
  auto inserted = handle.InsertMany(ctx, docs);
  if (!inserted) return Fail(std::move(inserted.error()));
  return Ok();
}

template <class Record>
Result<std::vector<Record>> FindRecords(const mongo::Collection& handle, const Ctx& ctx,
                                        const Result<BsonDoc>& filter,
                                        const mongo::FindOptions& options = {}) {
  if (!filter) return Fail(filter.error());
  return detail::FindAllAs<Record>(handle, ctx, ViewOf(*filter), options);
}

Result<std::vector<BroadcastHistory>> ListHistoryPage(const mongo::Collection& handle,
                                                      const Ctx& ctx, const Result<BsonDoc>& filter,
                                                      std::int64_t skip, std::int64_t limit) {
  auto sort = MakeDoc("sent_at", -1);
  if (!sort) return Fail(sort.error());
  mongo::FindOptions options;
  options.sort = ViewOf(*sort).Copy();
  options.skip = skip;
  options.limit = limit;
  return FindRecords<BroadcastHistory>(handle, ctx, filter, options);
}

// One update-one on a tracking record; matching nothing is no error.
Result<void> UpdateTracking(const mongo::Collection& handle, const Ctx& ctx, const ObjectId& id,
                            const Result<BsonDoc>& update) {
  auto filter = MakeDoc("_id", id);
  if (!filter) return Fail(filter.error());
  if (!update) return Fail(update.error());
  auto result = handle.UpdateOne(ctx, ViewOf(*filter), ViewOf(*update));
  if (!result) return Fail(std::move(result.error()));
  return Ok();
}

// Percent of the recipients, the division first and kept at full precision.
double Rate(std::int64_t part, std::int64_t total) {
  return static_cast<double>(part) / static_cast<double>(total) * 100;
}

}  // namespace

Result<BroadcastHistory> BroadcastCollection::CreateHistory(const Ctx& ctx,
                                                            BroadcastHistory record) const {
  if (!history) return Fail(kErrInvalidInput);
  record.sent_at = rec::DateTime::Now();
  return InsertRecord(*history, ctx, std::move(record));
}

Result<std::vector<BroadcastHistory>> BroadcastCollection::ListHistory(const Ctx& ctx,
                                                                       const ObjectId& provider,
                                                                       std::int64_t skip,
                                                                       std::int64_t limit) const {
  if (!history) return Fail(kErrInvalidInput);
  return ListHistoryPage(*history, ctx, MakeDoc("provider_id", provider), skip, limit);
}

Result<std::vector<BroadcastHistory>> BroadcastCollection::ListHistoryByType(
    const Ctx& ctx, std::string_view type, std::int64_t skip, std::int64_t limit) const {
  if (!history) return Fail(kErrInvalidInput);
  return ListHistoryPage(*history, ctx, MakeDoc("type", type), skip, limit);
}

Result<BroadcastTracking> BroadcastCollection::CreateTracking(const Ctx& ctx,
                                                              BroadcastTracking record) const {
  if (!tracking) return Fail(kErrInvalidInput);
  record.sent_at = rec::DateTime::Now();
  return InsertRecord(*tracking, ctx, std::move(record));
}

Result<void> BroadcastCollection::CreateTrackingBulk(const Ctx& ctx,
                                                     std::span<BroadcastTracking> records) const {
  if (!tracking) return Fail(kErrInvalidInput);
  if (records.empty()) return Ok();
  // The caller builds each recipient's URLs from these ids after the insert.
  const rec::DateTime now = rec::DateTime::Now();
  for (BroadcastTracking& r : records) {
    if (r.id.IsZero()) r.id = ObjectId::Generate();
    r.sent_at = now;
  }
  return InsertRecords<BroadcastTracking>(*tracking, ctx, records);
}

Result<std::vector<BroadcastTracking>> BroadcastCollection::ListTrackingByBroadcast(
    const Ctx& ctx, const ObjectId& broadcast) const {
  if (!tracking) return Fail(kErrInvalidInput);
  return FindRecords<BroadcastTracking>(*tracking, ctx, MakeDoc("broadcast_id", broadcast));
}

Result<void> BroadcastCollection::RecordOpen(const Ctx& ctx, const ObjectId& tracking_id) const {
  if (!tracking) return Fail(kErrInvalidInput);
  // $min keeps an earlier open's time, so concurrent opens all count and the first one stays.
  return UpdateTracking(*tracking, ctx, tracking_id,
                        MakeDoc("$inc", MakeDoc("open_count", std::int64_t{1}), "$min",
                                MakeDoc("opened_at", rec::DateTime::Now())));
}

Result<void> BroadcastCollection::RecordClick(const Ctx& ctx, const ObjectId& tracking_id) const {
  if (!tracking) return Fail(kErrInvalidInput);
  return UpdateTracking(*tracking, ctx, tracking_id,
                        MakeDoc("$inc", MakeDoc("click_count", std::int64_t{1})));
}

Result<BroadcastStats> BroadcastCollection::GetStats(const Ctx& ctx,
                                                     const ObjectId& broadcast) const {
  if (!tracking) return Fail(kErrInvalidInput);
  // [{$match: {broadcast_id: id}},
  //  {$group: {_id: null, total_sent: {$sum: 1},
  //            total_opened: {$sum: {$cond: [{$gt: ["$open_count", 0]}, 1, 0]}},
  //            total_clicked: {$sum: {$cond: [{$gt: ["$click_count", 0]}, 1, 0]}}}}]
  const auto at_least_once = [](mongo::Builder& b, std::string_view key, std::string_view field) {
    b.BeginDocument(key)
        .BeginDocument("$sum")
        .BeginArray("$cond")
        .BeginDocument()
        .BeginArray("$gt")
        .AppendString(field)
        .AppendInt32(0)
        .End()
        .End()
        .AppendInt32(1)
        .AppendInt32(0)
        .End()
        .End()
        .End();
  };
  mongo::Builder pipeline = mongo::Builder::Array();
  pipeline.BeginDocument()
      .BeginDocument("$match")
      .AppendObjectId("broadcast_id", broadcast)
      .End()
      .End();
  pipeline.BeginDocument().BeginDocument("$group").AppendNull("_id");
  pipeline.BeginDocument("total_sent").AppendInt32("$sum", 1).End();
  at_least_once(pipeline, "total_opened", "$open_count");
  at_least_once(pipeline, "total_clicked", "$click_count");
  pipeline.End().End();
  auto built = pipeline.Build();
  if (!built) return Fail(std::move(built.error()));

  auto rows = tracking->Aggregate(ctx, built->view()).All();
  if (!rows) return Fail(std::move(rows.error()));
  BroadcastStats stats;
  if (rows->empty()) return stats;
  const mongo::View row = (*rows)[0].view();
  // $sum gives int32 for small totals and int64 beyond.
  for (auto [key, out] :
       {std::pair{"total_sent", &stats.total_sent}, std::pair{"total_opened", &stats.total_opened},
        std::pair{"total_clicked", &stats.total_clicked}}) {
    auto e = row.Get(key);
    if (!e) return Fail(std::move(e.error()));
    auto n = e->ToInt64();
    if (!n) return Fail(std::move(n.error()));
    *out = *n;
  }
  if (stats.total_sent > 0) {
    stats.open_rate = Rate(stats.total_opened, stats.total_sent);
    stats.click_rate = Rate(stats.total_clicked, stats.total_sent);
  }
  return stats;
}

Result<void> BroadcastCollection::SaveLinks(const Ctx& ctx, const ObjectId& tracking_id,
                                            std::span<const std::string> urls) const {
  if (!links) return Fail(kErrInvalidInput);
  if (urls.empty()) return Ok();
  std::vector<BroadcastLink> records;
  records.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    records.push_back({ObjectId(), tracking_id, static_cast<std::int64_t>(i), urls[i]});
  }
  return InsertRecords<BroadcastLink>(*links, ctx, records);
}

Result<void> BroadcastCollection::SaveLinksBulk(const Ctx& ctx,
                                                std::span<const BroadcastLink> records) const {
  if (!links) return Fail(kErrInvalidInput);
  if (records.empty()) return Ok();
  return InsertRecords<BroadcastLink>(*links, ctx, records);
}

Result<std::string> BroadcastCollection::GetLinkURL(const Ctx& ctx, const ObjectId& tracking_id,
                                                    std::int64_t link_index) const {
  if (!links) return Fail(kErrInvalidInput);
  auto filter = MakeDoc("tracking_id", tracking_id, "link_index", link_index);
  if (!filter) return Fail(filter.error());
  auto doc = links->FindOne(ctx, ViewOf(*filter));
  if (!doc) {
    if (doc.error().Is(platform::ErrorKind::kNoDocuments)) return Fail(kErrLinkNotFound);
    return Fail(std::move(doc.error()));
  }
  auto link = rec::FromBson<BroadcastLink>(doc->bson());
  if (!link) return Fail(std::move(link.error()));
  return std::move(link->original_url);
}

}  // namespace store
