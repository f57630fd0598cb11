// The repositories keep their callers' deadlines against a server that completes the handshake
// and then stalls: the pool's operation time-out is a minute, so a call that ran past the
// deadline would end with the driver's socket error instead, long after it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/silent_server.h"
#include "src/app/store/subscriber_collection.h"

namespace store {
namespace {

using namespace std::chrono_literals;

template <class T>
platform::Error ErrorOf(const platform::Result<T>& r) {
  if (r) return platform::Error("unexpected success");
  return r.error();
}

TEST(StoreDeadline, SubscriberCallsEndWithTheCallersDeadline) {
  platform::mongo::testing::SilentServer server;
  auto pool = platform::mongo::ClientPool::Create(server.Uri(), {.operation_timeout = 60s});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  const SubscriberCollection repo((*pool)->database("ott").collection("subscribers"));
  const ObjectId id = ObjectId::Generate();
  struct Case {
    const char* name;
    std::function<platform::Error(const Ctx&)> call;
  };
  const Case cases[] = {
      {"find by id", [&](const Ctx& ctx) { return ErrorOf(repo.FindByID(ctx, id)); }},
      {"update password",
       [&](const Ctx& ctx) { return ErrorOf(repo.UpdatePassword(ctx, id, "digest")); }},
      {"list with filter",
       [&](const Ctx& ctx) { return ErrorOf(repo.ListWithFilter(ctx, "a", true, 0, 10)); }},
      {"count", [&](const Ctx& ctx) { return ErrorOf(repo.Count(ctx)); }},
  };
  for (const Case& c : cases) {
    const platform::Error e = c.call(Ctx::After(300ms));
    EXPECT_EQ(e.kind(), platform::ErrorKind::kTimeout) << c.name << ": " << e.message();
    EXPECT_EQ(e.message(), "context deadline exceeded") << c.name;
  }
}

}  // namespace
}  // namespace store
