// The system's one MongoDB connection: open with its checks and indexes, the repositories
// bound to database "ott", and the close.
//
// The pool options are fixed here, over what the connection string says: at most 100
// connections, server selection 5 s, connect 10 s, and 30 s for every operation whose caller
// gives no deadline. libmongoc 1.23 keeps no minimum pool and closes no idle connection by age,
// so connections are opened on demand and kept (see lib/platform/mongo/client.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/fields.h"
#include "src/app/store/broadcast_collection.h"
#include "src/app/store/mmg_transaction_collection.h"
#include "src/app/store/providers_collection.h"
#include "src/app/store/segment_collection.h"
#include "src/app/store/service_collection.h"
#include "src/app/store/snapshot_collection.h"
#include "src/app/store/subscriber_collection.h"
#include "src/app/store/subscription_collection.h"

namespace store {

inline constexpr std::string_view kDatabaseName = "ott";
// Connect, ping, build information and every index, together.
inline constexpr std::chrono::seconds kOpenTimeout{10};

// The repositories, one per collection of database "ott", in this order: providers, packages
// (ServiceCollection), subscribers, subscriptions, snapshots, broadcasts, segments, the MMG
// merchant transactions.
struct Collection {
  ProvidersCollection providers_collection;
  ServiceCollection service_collection;
  SubscriberCollection subscriber_collection;
  SubscriptionCollection subscription_collection;
  SnapshotCollection snapshot_collection;
  BroadcastCollection broadcast_collection;
  SegmentCollection segment_collection;
  MMGTransactionCollection mmg_transaction_collection;
};

// From the server's build-information reply.
struct MongoMetaData {
  std::string version;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&MongoMetaData::version, "version"));
};

// One request's worth of indexes on one collection, and the text its failure is wrapped in.
struct IndexGroup {
  std::string collection;
  std::vector<platform::mongo::IndexModel> indexes;
  std::string failure_text;  // "failed to create subscribers indexes"
  // Names an older release gave indexes of this group with other options: when the server
  // refuses the group because of them, they are dropped and the group is created again.
  std::vector<std::string> replaced{};
};

// Every index the open creates, in creation order, each group as one request. Names are the
// default ones derived from the keys.
std::vector<IndexGroup> IndexPlan();

// Held by value by the API server for one Initialize/DeInitialize cycle.
class MongoDataBase {
 public:
  // Opens the pool, pings the primary, reads the server version, creates every index and only
  // then builds the repositories; everything within kOpenTimeout. Returns the server version.
  // Connect, ping and build-information failures are returned unchanged; an index failure is
  // wrapped in its group's text ("failed to create subscribers indexes: E11000 ...").
  platform::Result<std::string> InitializeMongoDataBase(std::string_view uri);
  // Closes an open client; nothing to do when none is open. The repositories are cleared too,
  // since they hold the pool alive.
  platform::Result<void> DeInitializeMongoDataBase();

  // Absent before the open and after the close.
  const std::shared_ptr<platform::mongo::ClientPool>& client() const { return client_; }
  // Empty repositories (answering "invalid input") until an open succeeds.
  const Collection& collection() const { return collection_; }

 private:
  std::shared_ptr<platform::mongo::ClientPool> client_;
  Collection collection_;
};

}  // namespace store
