#include "src/app/store/database.h"

#include <utility>

#include "lib/platform/record/bson.h"

namespace store {

namespace mongo = platform::mongo;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::record::MakeDoc;

namespace {

// The pool's options; what the connection string says about them is overridden.
mongo::PoolOptions PoolSettings() {
  mongo::PoolOptions options;
  options.max_pool_size = 100;
  options.server_selection_timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(10);
  options.operation_timeout = std::chrono::seconds(30);
  return options;
}

mongo::IndexModel Index(mongo::Document keys, bool unique = false) {
  return mongo::IndexModel{.keys = std::move(keys), .unique = unique, .name = {}};
}

// {k1: d1, k2: d2} with int32 directions, as the driver's default names expect.
mongo::Document Keys(std::string_view k1, int d1) {
  mongo::Builder b;
  b.AppendInt32(k1, d1);
  return *b.Build();
}
mongo::Document Keys(std::string_view k1, int d1, std::string_view k2, int d2) {
  mongo::Builder b;
  b.AppendInt32(k1, d1).AppendInt32(k2, d2);
  return *b.Build();
}

}  // namespace

std::vector<IndexGroup> IndexPlan() {
  std::vector<IndexGroup> plan;
  plan.push_back(
      {"subscribers",
       {Index(Keys("email", 1), true), Index(Keys("sid", 1), true), Index(Keys("playlists.id", 1)),
        Index(Keys("devices.id", 1)), Index(Keys("streams.id", 1)), Index(Keys("vods.id", 1)),
        Index(Keys("serials.id", 1)), Index(Keys("ilinks.iid", 1))},
       "failed to create subscribers indexes"});
  plan.push_back(
      {"providers",
       {Index(Keys("email", 1), true), Index(Keys("subscribers", 1)), Index(Keys("providers", 1))},
       "failed to create providers indexes"});
  // The packages collection's text says "services".
  plan.push_back({"packages", {Index(Keys("prices.pid", 1))}, "failed to create services indexes"});
  plan.push_back(
      {"snapshots", {Index(Keys("created_date", 1))}, "failed to create snapshots indexes"});
  plan.push_back(
      {"subscriptions", {Index(Keys("payment", 1))}, "failed to create subscriptions indexes"});
  plan.push_back({"segments",
                  {Index(Keys("provider_id", 1, "created_at", -1))},
                  "failed to create segments indexes"});
  plan.push_back(
      {"broadcast_history",
       {Index(Keys("provider_id", 1, "sent_at", -1)), Index(Keys("type", 1, "sent_at", -1))},
       "failed to create broadcast_history indexes"});
  plan.push_back({"broadcast_tracking",
                  {Index(Keys("broadcast_id", 1))},
                  "failed to create broadcast_tracking indexes"});
  plan.push_back({"broadcast_links",
                  {Index(Keys("tracking_id", 1, "link_index", 1))},
                  "failed to create broadcast_links indexes"});
  return plan;
}

Result<std::string> MongoDataBase::InitializeMongoDataBase(std::string_view uri) {
  // One deadline over every step, so an unreachable server cannot hang the start.
  const Ctx ctx = Ctx::After(kOpenTimeout);

  auto pool = mongo::ClientPool::Create(uri, PoolSettings());
  if (!pool) return Fail(std::move(pool.error()));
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
    auto created = db.collection(group.collection).CreateIndexes(ctx, group.indexes);
    if (!created) return Fail(std::move(created.error()).Wrap(group.failure_text));
  }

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
  collection_ = std::move(built);
  return std::move(meta->version);
}

Result<void> MongoDataBase::DeInitializeMongoDataBase() {
  if (!client_) return Ok();
  // Destroying the pool closes its connections; libmongoc reports no failure for it. The
  // repositories share the pool, so they go first.
  collection_ = Collection{};
  client_.reset();
  return Ok();
}

}  // namespace store
