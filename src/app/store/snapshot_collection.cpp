/*
 * Saves usage snapshots and loads them back. Create fills a snapshot from its arguments and passes
 * it to CreateWithGridFS, which writes the JSON file and then the summary that names it. InRange
 * and List differ only in the filter they give LoadAll, which finds the summaries and has
 * LoadSnapshot fetch and decode the file of each. Count and GetLastSnapshotTime work on the
 * summaries and read no file.
 */
#include "src/app/store/snapshot_collection.h"

#include <utility>

#include "lib/platform/mongo/gridfs.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"

namespace store {

namespace mongo = platform::mongo;
using brivkit_models::DBMachine;

namespace {

// The document of collection "snapshots": no device lines.
struct SnapshotSummary {
  ObjectId id;
  rec::DateTime created_date;
  DBMachine machine;
  std::string gridfs_file;
  std::int64_t allocated_users = 0;
  std::int64_t active_users = 0;
  std::int64_t devices_count = 0;
  std::int64_t allocated_devices = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&SnapshotSummary::id, "_id"),
                  rec::Field(&SnapshotSummary::created_date, "created_date"),
                  rec::Field(&SnapshotSummary::machine, "machine"),
                  rec::Field(&SnapshotSummary::gridfs_file, "gridfs_file"),
                  rec::Field(&SnapshotSummary::allocated_users, "allocated_users"),
                  rec::Field(&SnapshotSummary::active_users, "active_users"),
                  rec::Field(&SnapshotSummary::devices_count, "devices_count"),
                  rec::Field(&SnapshotSummary::allocated_devices, "allocated_devices"));
};

// The range filter, both sorts and the read in GetLastSnapshotTime share this key. Taking it from
// the record keeps them in step with the name under which the date is written.
constexpr std::string_view kCreatedDate = BsonKey<&SnapshotSummary::created_date>();

// The file is the snapshot's JSON form: field names for the dates, lines and machine.
Result<std::string> EncodeFile(const SnapshotDB& s) { return rec::ToJson(s); }

Result<SnapshotDB> DecodeFile(std::string_view text) { return rec::FromJson<SnapshotDB>(text); }

// The snapshot a summary names, from its file alone.
Result<SnapshotDB> LoadSnapshot(const mongo::Bucket& bucket, const Ctx& ctx,
                                const mongo::View& summary) {
  // Only text is ever written here; anything else names no file either.
  auto name = summary.Find(BsonKey<&SnapshotSummary::gridfs_file>());
  if (!name || name->type() != mongo::Type::kString) {
    return Fail(std::string(kErrSnapshotMissingFileText));
  }
  // Reading the text without a further check relies on the type test above.
  auto text = bucket.DownloadByName(ctx, *name->AsString());
  if (!text) return Fail(std::move(text.error()));
  return DecodeFile(*text);
}

}  // namespace

// The constructor that takes a database sets both the collection and the files, the default one
// neither. After a success here callers use files_ without testing it again.
Result<const mongo::Collection*> SnapshotCollection::Bound() const {
  if (!files_) return Fail(kErrInvalidInput);
  return repo_.Bound();
}

Result<void> SnapshotCollection::Create(const Ctx& ctx, std::int64_t allocated_users,
                                        std::int64_t active_users, std::int64_t devices_count,
                                        rec::List<DBSubDeviceLink> paid_devices,
                                        rec::List<DBSubDeviceLink> free_devices,
                                        std::int64_t allocated_devices,
                                        const quenkit::HttpMachine& machine) const {
  // Stops before the clock is read and the device lists are moved. CreateWithGridFS checks again
  // because it can also be called directly.
  if (auto bound = Bound(); !bound) return Fail(std::move(bound.error()));
  SnapshotDB s;
  s.allocated_users = allocated_users;
  s.active_users = active_users;
  s.allocated_devices = allocated_devices;
  s.devices_count = devices_count;
  s.paid_devices = std::move(paid_devices);
  s.free_devices = std::move(free_devices);
  // The time comes from the clock given to the constructor, so it marks when the snapshot is saved
  // and a caller can supply its own clock.
  s.created_date = clock_();
  s.machine = brivkit_models::MakeMachineFromFront(machine);
  return CreateWithGridFS(ctx, s);
}

Result<void> SnapshotCollection::CreateWithGridFS(const Ctx& ctx, const SnapshotDB& s) const {
  auto handle = Bound();
  if (!handle) return Fail(std::move(handle.error()));
  // The file text and the summary document are both encoded before the first write, so an encoding
  // failure leaves nothing stored.
  auto json = EncodeFile(s);
  if (!json) return Fail(std::move(json.error()));

  SnapshotSummary summary;
  // The id is made here and not left to the insert, because its hex form names the file and the
  // upload comes first.
  summary.id = ObjectId::Generate();
  summary.gridfs_file = summary.id.Hex();
  summary.created_date = s.created_date;
  summary.machine = s.machine;
  summary.allocated_users = s.allocated_users;
  summary.active_users = s.active_users;
  summary.devices_count = s.devices_count;
  summary.allocated_devices = s.allocated_devices;
  auto doc = rec::ToBson(summary);
  if (!doc) return Fail(std::move(doc.error()));

  // The file is complete before any summary can point at it.
  auto uploaded = files_->bucket().Upload(ctx, summary.gridfs_file, *json);
  if (!uploaded) return Fail(std::move(uploaded.error()));
  auto inserted = (*handle)->InsertOne(ctx, *doc);
  if (!inserted) return Fail(std::move(inserted.error()));
  return Ok();
}

Result<std::vector<SnapshotDB>> SnapshotCollection::LoadAll(const Ctx& ctx,
                                                            const Doc& filter) const {
  auto handle = Bound();
  if (!handle) return Fail(std::move(handle.error()));
  // The filter can carry a failure from building it, which is why InRange passes it on unchecked.
  if (!filter) return Fail(filter.error());
  // Ascending order, so the oldest snapshot comes first; the loop below keeps that order in the
  // result.
  auto sort = MakeDoc(kCreatedDate, 1);
  if (!sort) return Fail(sort.error());
  // Every summary first, then the files one by one: the cursor is not held open while files
  // are read.
  auto summaries =
      (*handle)->Find(ctx, *filter, {.sort = std::move(*sort), .projection = {}}).All();
  if (!summaries) return Fail(std::move(summaries.error()));
  const mongo::Bucket bucket = files_->bucket();
  std::vector<SnapshotDB> out;
  out.reserve(summaries->size());
  for (const mongo::Document& summary : *summaries) {
    auto s = LoadSnapshot(bucket, ctx, summary.view());
    if (!s) return Fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<SnapshotDB>> SnapshotCollection::InRange(const Ctx& ctx, rec::DateTime from,
                                                            rec::DateTime to) const {
  // Both ends are included: from 10:00 to 11:00 also returns a snapshot taken at exactly 11:00. A
  // start later than the end matches nothing and gives an empty list.
  return LoadAll(ctx, MakeDoc(kCreatedDate, MakeDoc("$gte", from, "$lte", to)));
}

Result<std::vector<SnapshotDB>> SnapshotCollection::List(const Ctx& ctx) const {
  return LoadAll(ctx, Doc());
}

Result<std::int64_t> SnapshotCollection::Count(const Ctx& ctx) const {
  return repo_.EstimatedCount(ctx);
}

Result<std::optional<rec::DateTime>> SnapshotCollection::GetLastSnapshotTime(const Ctx& ctx) const {
  // Only the collection is needed here, so this asks the repository directly and not the check
  // that also wants the files.
  auto handle = repo_.Bound();
  if (!handle) return Fail(std::move(handle.error()));
  // Descending order with a limit of one makes the database return just the newest summary.
  auto sort = MakeDoc(kCreatedDate, -1);
  if (!sort) return Fail(sort.error());
  auto doc = (*handle)->FindOne(
      ctx, mongo::View(), {.sort = std::move(*sort), .projection = {}, .skip = 0, .limit = 1});
  if (!doc) {
    // An empty collection is a normal state, so it gives an empty optional and not an error.
    if (doc.error().Is(platform::ErrorKind::kNoDocuments)) return std::nullopt;
    return Fail(std::move(doc.error()));
  }
  auto created = doc->view().Find(kCreatedDate);
  if (!created) return Fail(std::string(kErrInvalidCreatedDateText));
  // A date of another type gets the same error as a missing one, so callers see a single failure
  // for both.
  auto at = created->AsDateTime();
  if (!at) return Fail(std::string(kErrInvalidCreatedDateText));
  return rec::DateTime::FromTimePoint(*at);
}

}  // namespace store
