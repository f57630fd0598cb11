// Deadlines against a server that completes the handshake and then never answers: every call
// must end with the deadline (or the operation time-out), retries and pool waits included. The
// pools here have a long operation time-out, so a call that only stopped at that time-out would
// report the driver's socket error instead of the deadline, long after the test's deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/mongo/gridfs.h"
#include "lib/platform/mongo/silent_server.h"

namespace platform::mongo {
namespace {

using namespace std::chrono_literals;
using testing::SilentServer;

// The default operation time-out is long enough that a call bounded only by it would outlast
// the test's deadline by far.
std::shared_ptr<ClientPool> PoolFor(const SilentServer& server,
                                    const PoolOptions& options = {.operation_timeout = 60s}) {
  auto pool = ClientPool::Create(server.Uri(), options);
  EXPECT_TRUE(pool.has_value()) << pool.error().message();
  return *pool;
}

Document Doc(std::string_view json) { return *Document::FromJson(json); }

template <class T>
Error ErrorOf(const Result<T>& r) {
  if (r) return Error("unexpected success");
  return r.error();
}

TEST(MongoDeadline, EveryCallEndsWithTheCallersDeadline) {
  SilentServer server;
  auto pool = PoolFor(server);
  const Collection coll = pool->database("ott").collection("subscribers");
  struct Case {
    const char* name;
    std::function<Error(const Deadline&)> call;
  };
  const Case cases[] = {
      {"ping", [&](const Deadline& d) { return ErrorOf(pool->Ping(d)); }},
      {"command",
       [&](const Deadline& d) {
         return ErrorOf(pool->database("ott").RunCommand(d, Doc(R"({"buildInfo": 1})")));
       }},
      {"find one", [&](const Deadline& d) { return ErrorOf(coll.FindOne(d, View())); }},
      {"cursor",
       [&](const Deadline& d) {
         auto cursor = coll.Find(d, View());
         while (cursor.Next()) {
         }
         return ErrorOf(cursor.status());
       }},
      {"insert", [&](const Deadline& d) { return ErrorOf(coll.InsertOne(d, Doc(R"({"a": 1})"))); }},
      {"update",
       [&](const Deadline& d) {
         return ErrorOf(coll.UpdateOne(d, View(), Doc(R"({"$set": {"a": 2}})")));
       }},
      {"count", [&](const Deadline& d) { return ErrorOf(coll.CountDocuments(d, View())); }},
      {"file download",
       [&](const Deadline& d) {
         return ErrorOf(pool->database("ott").bucket().DownloadByName(d, "x"));
       }},
  };
  for (const Case& c : cases) {
    const Error e = c.call(Deadline::After(300ms));
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << c.name << ": " << e.message();
    EXPECT_EQ(e.message(), "context deadline exceeded") << c.name;
  }
}

TEST(MongoDeadline, TheOperationTimeOutBoundsACallWithoutDeadline) {
  SilentServer server;
  auto pool = PoolFor(server, {.operation_timeout = 300ms});
  auto found = pool->database("ott").collection("subscribers").FindOne({}, View());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(found.error().message(), "context deadline exceeded");
}

TEST(MongoDeadline, WaitingForAFreeConnectionEndsWithTheDeadline) {
  SilentServer server;
  // Far beyond the test's time limit: only the deadline can end the wait.
  auto pool = PoolFor(server, {.max_pool_size = 1, .operation_timeout = 1h});
  auto held = pool->Acquire();
  ASSERT_TRUE(held) << held.error().message();
  auto second = pool->Acquire(Deadline::After(300ms));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(second.error().message(), "mongo: no pooled connection became free in time");
  // The connection handed back is free again at once.
  held = Result<Client>(std::unexpected(Error("released")));
  EXPECT_TRUE(pool->Acquire(Deadline::After(300ms)));
}

}  // namespace
}  // namespace platform::mongo
