/*
 * Connects to MongoDB, checks that the server answers, creates the indexes of a fixed plan and
 * then binds the repositories. Each step runs only when the one before it succeeded, and the calls
 * to the server draw on one shared deadline. The plan is plain data built from the record field
 * names, so an index key follows the name its field is stored under. The client is recorded
 * between the version check and the index work: an earlier failure leaves the object as it was, a
 * later one leaves a client that the closing call has to release.
 */
#include "src/app/store/database.h"

#include <utility>

#include "lib/platform/record/bson.h"

namespace store {

namespace mongo = platform::mongo;

namespace {

// The pool's options; what the connection string says about them is overridden.
mongo::PoolOptions PoolSettings() {
  mongo::PoolOptions options;
  options.max_pool_size = 100;
  // Shorter than kOpenTimeout: with no server at the address, the open ends after 5 s with the
  // selection error, before its own 10 s run out.
  options.server_selection_timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(10);
  options.operation_timeout = std::chrono::seconds(30);
  return options;
}

// The empty name leaves naming to the default, which joins keys and directions: {provider_id: 1,
// created_at: -1} becomes provider_id_1_created_at_-1.
mongo::IndexModel Index(mongo::Document keys, bool unique = false) {
  return mongo::IndexModel{.keys = std::move(keys), .unique = unique, .name = {}};
}

// {k1: d1, k2: d2} with int32 directions, as the driver's default names expect.
mongo::Document Keys(std::string_view k1, int d1) {
  mongo::Builder b;
  b.AppendInt32(k1, d1);
  return *b.Build();
}
// The order of the keys counts: k1 leads, so the index serves queries on k1 alone and on k1 sorted
// by k2, but not an efficient search by k2 alone.
mongo::Document Keys(std::string_view k1, int d1, std::string_view k2, int d2) {
  mongo::Builder b;
  b.AppendInt32(k1, d1).AppendInt32(k2, d2);
  return *b.Build();
}

}  // namespace

std::vector<IndexGroup> IndexPlan() {
  using brivkit_models::DBPriceEntry;
  using brivkit_models::DBProviderFields;
  using brivkit_models::IntegrationLink;
  using brivkit_models::UserSerial;
  using S = DBSubscriberFields;
  // The element keys of "playlists.id", "devices.id", ...
  const auto in = [](std::string_view list, std::string_view key) { return Path({list, key}); };
  std::vector<IndexGroup> plan;
  // A key inside a list gives one index entry per element, so a subscriber with three devices has
  // three entries in devices.id_1. The unique keys treat empty text as a value like another: two
  // stored subscribers with sid "" collide and fail the open.
  plan.push_back(
      {"subscribers",
       {Index(Keys(BsonKey<&S::email>(), 1), true), Index(Keys(BsonKey<&S::sid>(), 1), true),
        Index(Keys(in(BsonKey<&S::playlists>(), BsonKey<&UserPlaylist::id>()), 1)),
        Index(Keys(in(BsonKey<&S::devices>(), BsonKey<&DBDevice::id>()), 1)),
        Index(Keys(in(BsonKey<&S::streams>(), BsonKey<&UserStream::id>()), 1)),
        Index(Keys(in(BsonKey<&S::vods>(), BsonKey<&UserStream::id>()), 1)),
        Index(Keys(in(BsonKey<&S::serials>(), BsonKey<&UserSerial::id>()), 1)),
        Index(Keys(in(BsonKey<&S::ilinks>(), BsonKey<&IntegrationLink::iid>()), 1))},
       "failed to create subscribers indexes"});
  plan.push_back({"providers",
                  {Index(Keys(BsonKey<&DBProviderFields::email>(), 1), true),
                   Index(Keys(BsonKey<&DBProviderFields::subscribers>(), 1)),
                   Index(Keys(BsonKey<&DBProviderFields::providers>(), 1))},
                  "failed to create providers indexes"});
  // The packages collection's text says "services".
  plan.push_back(
      {"packages",
       {Index(Keys(in(BsonKey<&DBPackageFields::prices>(), BsonKey<&DBPriceEntry::pid>()), 1))},
       "failed to create services indexes"});
  plan.push_back({"snapshots",
                  {Index(Keys(BsonKey<&SnapshotDB::created_date>(), 1))},
                  "failed to create snapshots indexes"});
  // One record per provider payment: a repeated or concurrent notification of one payment
  // cannot grant twice. Panel grants carry the empty payment id and stay outside the index.
  {
    // The filter built below is {payment: {$gt: ""}}. Comparison stays within the string type, so
    // "sub_1" is indexed and held unique, while "" and a missing payment are left out and may
    // repeat. The server uses such an index only for queries whose condition implies the filter.
    mongo::IndexModel payment = Index(Keys(BsonKey<&DBSubscriptionFields::payment>(), 1), true);
    mongo::Builder non_empty;
    non_empty.BeginDocument(BsonKey<&DBSubscriptionFields::payment>())
        .AppendString("$gt", "")
        .End();
    payment.partial_filter = *non_empty.Build();
    // A plain index on payment has the same default name, payment_1, so it must be dropped before
    // this one can be created.
    plan.push_back({"subscriptions",
                    {std::move(payment)},
                    "failed to create subscriptions indexes",
                    {"payment_1"}});
  }
  // Equality on the provider first, then time descending: one provider's segments come out newest
  // first without a sort in memory.
  plan.push_back(
      {"segments",
       {Index(Keys(BsonKey<&Segment::provider_id>(), 1, BsonKey<&Segment::created_at>(), -1))},
       "failed to create segments indexes"});
  constexpr std::string_view kSentAt = BsonKey<&BroadcastHistory::sent_at>();
  plan.push_back({"broadcast_history",
                  {Index(Keys(BsonKey<&BroadcastHistory::provider_id>(), 1, kSentAt, -1)),
                   Index(Keys(BsonKey<&BroadcastHistory::type>(), 1, kSentAt, -1))},
                  "failed to create broadcast_history indexes"});
  plan.push_back({"broadcast_tracking",
                  {Index(Keys(BsonKey<&BroadcastTracking::broadcast_id>(), 1))},
                  "failed to create broadcast_tracking indexes"});
  plan.push_back({"broadcast_links",
                  {Index(Keys(BsonKey<&BroadcastLink::tracking_id>(), 1,
                              BsonKey<&BroadcastLink::link_index>(), 1))},
                  "failed to create broadcast_links indexes"});
  return plan;
}

Result<std::string> MongoDataBase::InitializeMongoDataBase(std::string_view uri) {
  // One deadline over every step, so an unreachable server cannot hang the start.
  const Ctx ctx = Ctx::After(kOpenTimeout);

  auto pool = mongo::ClientPool::Create(uri, PoolSettings());
  if (!pool) return Fail(std::move(pool.error()));
  // libmongoc connects lazily, so creating the pool proves nothing about the server; the ping is
  // the first step that does.
  if (auto ping = (*pool)->Ping(ctx); !ping) return Fail(std::move(ping.error()));

  const mongo::Database db = (*pool)->database(std::string(kDatabaseName));
  auto command = MakeDoc("buildInfo", 1);
  if (!command) return Fail(command.error());
  auto info = db.RunCommand(ctx, *command);
  if (!info) return Fail(std::move(info.error()));
  auto meta = platform::record::FromBson<MongoMetaData>(info->bson());
  if (!meta) return Fail(std::move(meta.error()));

  // From here on a failure leaves the client recorded, for the close to release.
  client_ = *pool;

  for (const auto& group : IndexPlan()) {
    const mongo::Collection coll = db.collection(group.collection);
    // Creating an index that exists with the same options is accepted, so the whole plan can run
    // at each start. A conflict is retried only in a group that lists replaced names; in the
    // others, such as a plain email_1 on subscribers, it fails the open.
    auto created = coll.CreateIndexes(ctx, group.indexes);
    // IndexOptionsConflict, IndexKeySpecsConflict: an index of an older release is in the way.
    if (!created && !group.replaced.empty() &&
        (created.error().code() == 85 || created.error().code() == 86)) {
      // A name that is already gone is no failure, for example when another process starting at
      // the same time dropped it first.
      for (const auto& name : group.replaced) {
        auto dropped = coll.DropIndex(ctx, name);
        if (!dropped && dropped.error().code() != 27)  // IndexNotFound
          return Fail(std::move(dropped.error()).Wrap(group.failure_text));
      }
      // The second try is the last, and its result goes through the same check as the first.
      // Stored duplicates that a new unique index refuses therefore end the open here, with the
      // old index already dropped.
      created = coll.CreateIndexes(ctx, group.indexes);
    }
    if (!created) return Fail(std::move(created.error()).Wrap(group.failure_text));
  }

  // Filled aside and moved in as a whole, so collection_ does not hold a mix of bound and unbound
  // repositories after a failed open.
  Collection built;
  built.providers_collection = ProvidersCollection(db.collection("providers"));
  built.service_collection = ServiceCollection(db.collection("packages"));
  built.subscriber_collection = SubscriberCollection(db.collection("subscribers"));
  built.subscription_collection = SubscriptionCollection(db.collection("subscriptions"));
  built.snapshot_collection = SnapshotCollection(db);
  built.broadcast_collection =
      BroadcastCollection(db.collection("broadcast_history"), db.collection("broadcast_tracking"),
                          db.collection("broadcast_links"));
  built.segment_collection = SegmentCollection(db.collection("segments"));
  built.mmg_transaction_collection = MMGTransactionCollection(db.collection("mmg_transactions"));
  collection_ = std::move(built);
  return std::move(meta->version);
}

Result<void> MongoDataBase::DeInitializeMongoDataBase() {
  // A set client also marks an open that failed at its indexes, so closing after such a failure
  // still has work to do.
  if (!client_) return Ok();
  // Destroying the pool closes its connections; libmongoc reports no failure for it. The
  // repositories share the pool, so they go first.
  collection_ = Collection{};
  // This destroys the pool only if no one else owns it: a copy of the pointer from client() keeps
  // the connections open until that copy goes.
  client_.reset();
  return Ok();
}

}  // namespace store
