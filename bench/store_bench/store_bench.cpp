// The two store calls of every guarded player request, against devdb: the subscriber read
// (SubscriberCollection::FindByID, decoded into DBSubscriber) and the history append
// (AddUserVod: $push with $each/$slice, matching only while the list holds no entry of that
// item and package; each iteration appends a new item), each beside a raw libmongoc find_one /
// update_one of the same document through a client pool of its own. The repository's share is the
// difference between the pairs; it must stay within 20% of the raw call.
//
// The subscriber is realistic in size: two devices with logins, playlists and full history
// lists (50 entries each, so the append keeps the document at a steady size).
#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "lib/platform/mongo/collection.h"
#include "lib/platform/record/bson.h"
#include "src/app/store/subscriber_collection.h"
#include "tests/support/devdb/devdb_process.h"

namespace {

namespace mongo = platform::mongo;
using platform::ObjectId;
using platform::record::DateTime;

// Lives on main's stack, and the benchmarks reach it through the global pointer below. Members are
// destroyed in reverse order, so devdb, declared first, outlives the pool and the repository that
// talk to it.
struct Fixture {
  std::unique_ptr<testsupport::DevdbProcess> devdb;
  std::shared_ptr<mongo::ClientPool> pool;
  // Optional because the repository can only be built from a collection of the pool, which main
  // opens after the Fixture itself exists.
  std::optional<store::SubscriberCollection> repo;
  // A plain C handle with no destructor behind it: main creates it and must destroy it by hand
  // after the last benchmark.
  mongoc_client_pool_t* raw_pool = nullptr;
  ObjectId subscriber;
  ObjectId package;
  mongo::Document stored;  // the subscriber document as read back
};

// Set by main once every member is filled and cleared after the run. The benchmark bodies use it
// without a null check.
Fixture* fixture = nullptr;

// The package is passed in so that the seeded history entries carry the same pid as the ones
// Entry() appends later.
brivkit_models::DBSubscriberFields RealisticSubscriber(const ObjectId& package) {
  brivkit_models::DBSubscriberFields f;
  f.email = "viewer@example.com";
  f.first_name = "Firstname";
  f.last_name = "Lastname";
  f.password = "9f5ba20053f3e4cffb35eb4710a66388";
  f.exp_date = DateTime::FromUnixMillis(1900000000000);
  f.status = brivkit_models::StatusSubscriber::kActive;
  f.country = "DE";
  f.language = "de";
  f.servers = {package, ObjectId::Generate()};
  f.max_devices_count = 5;
  f.sid = "S123456";
  f.created_date = DateTime::FromUnixMillis(1700000000000);
  for (int d = 0; d < 2; ++d) {
    brivkit_models::DBDevice device;
    device.id = ObjectId::Generate();
    device.name = "Living room TV";
    device.status = brivkit_models::front::DeviceStatus::kActive;
    device.active_duration = 3600000;
    for (int l = 0; l < 3; ++l) {
      device.logins.push_back({"203.0.113.7", DateTime::FromUnixMillis(1700000000000 + l),
                               "52.5,13.4", "Berlin", "DE"});
    }
    device.created_date = DateTime::FromUnixMillis(1700000000000);
    f.devices.push_back(std::move(device));
  }
  for (int p = 0; p < 2; ++p) {
    f.playlists.push_back(
        {ObjectId::Generate(), "Playlist", "http://lists.example.com/p.m3u", p == 0});
  }
  // Both lists start exactly at the cap, so an append never makes the document grow. With 50
  // entries, the first append leaves vod-1 to vod-49 followed by vod-new-0.
  for (int i = 0; i < static_cast<int>(store::kHistoryListCap); ++i) {
    brivkit_models::UserStream s;
    s.id = "stream-" + std::to_string(i);
    s.pid = package;
    s.recent = 1700000000000 + i;
    f.streams.push_back(s);
    // push_back copied s, so the same object can serve the second list with only its id changed.
    s.id = "vod-" + std::to_string(i);
    f.vods.push_back(s);
  }
  return f;
}

// The caller owns the result and must bson_destroy it. The local oid may go out of scope because
// BCON copies its bytes into the document.
bson_t* RawFilter() {
  bson_oid_t oid = mongo::ToBsonOid(fixture->subscriber);
  return BCON_NEW("_id", BCON_OID(&oid));
}

void BM_FindByID_Repository(benchmark::State& state) {
  for (auto _ : state) {
    auto s = fixture->repo->FindByID({}, fixture->subscriber);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(s->email.data());
  }
}

void BM_FindByID_Raw(benchmark::State& state) {
  for (auto _ : state) {
    // Popped and pushed back within each iteration, so the pool's own cost is part of the raw
    // figure.
    mongoc_client_t* client = mongoc_client_pool_pop(fixture->raw_pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "ott", "subscribers");
    bson_t* filter = RawFilter();
    // With a limit of 1 the server can end the cursor in its first reply, which makes this the
    // equivalent of a find_one.
    bson_t* opts = BCON_NEW("limit", BCON_INT64(1));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
    const bson_t* doc = nullptr;
    // doc points into memory owned by the cursor and is invalid once the cursor is destroyed. The
    // outcome is kept in a bool so that it can be tested after the clean-up.
    const bool found = mongoc_cursor_next(cursor, &doc);
    benchmark::DoNotOptimize(doc);
    mongoc_cursor_destroy(cursor);
    bson_destroy(opts);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(fixture->raw_pool, client);
    // Tested only after everything is released, so the early return leaks nothing and the client
    // is back in the pool.
    if (!found) {
      state.SkipWithError("raw find found nothing");
      return;
    }
  }
}

// A new item each call, across runs and both benchmarks, so every append appends.
std::int64_t next_item = 0;
// Seeded ids look like vod-7 and these like vod-new-7, so a new entry never collides with one
// already in the list. The counter is a plain integer, so the append benchmarks must stay
// single-threaded.
brivkit_models::UserStream Entry() {
  brivkit_models::UserStream e;
  e.id = "vod-new-" + std::to_string(next_item++);
  e.pid = fixture->package;
  e.recent = 1800000000000;
  return e;
}

void BM_AddUserVod_Repository(benchmark::State& state) {
  for (auto _ : state) {
    auto r = fixture->repo->AddUserVod({}, fixture->subscriber, Entry());
    // A false value is refused as well as an error: an update that appended nothing would be timed
    // as a cheaper operation than the one meant.
    if (!r || !*r) {
      state.SkipWithError(r ? "nothing appended" : r.error().message().c_str());
      return;
    }
  }
}

void BM_AddUserVod_Raw(benchmark::State& state) {
  for (auto _ : state) {
    const brivkit_models::UserStream e = Entry();
    const bson_oid_t pid = mongo::ToBsonOid(e.pid);
    mongoc_client_t* client = mongoc_client_pool_pop(fixture->raw_pool);
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "ott", "subscribers");
    bson_oid_t oid = mongo::ToBsonOid(fixture->subscriber);
    // $elemMatch wants id and pid in the same array element, so the same id under another package
    // does not block the append. $not turns this into "no such element", which makes the check and
    // the push one atomic update.
    bson_t* filter = BCON_NEW("_id", BCON_OID(&oid), "vods", "{", "$not", "{", "$elemMatch", "{",
                              "id", BCON_UTF8(e.id.c_str()), "pid", BCON_OID(&pid), "}", "}", "}");
    // $slice is only accepted together with $each, hence the one-element array. A negative value
    // keeps the tail: 50 entries plus the new one make 51, and -50 drops the oldest.
    bson_t* update =
        BCON_NEW("$push", "{", "vods", "{", "$each", "[", "{", "id", BCON_UTF8(e.id.c_str()), "pid",
                 BCON_OID(&pid), "favorite", BCON_BOOL(e.favorite), "recent", BCON_INT64(e.recent),
                 "interruption_time", BCON_INT64(e.interruption_time), "}", "]", "$slice",
                 BCON_INT64(-store::kHistoryListCap), "}", "}");
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_collection_update_one(coll, filter, update, nullptr, &reply, &error);
    // The driver initialises reply on failure too, so it is destroyed whatever ok says.
    bson_destroy(&reply);
    bson_destroy(update);
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(fixture->raw_pool, client);
    if (!ok) {
      state.SkipWithError(error.message);
      return;
    }
  }
}

// The platform wrapper's find one alone (no decoding), to tell its cost from the codec's.
void BM_FindOne_Wrapper(benchmark::State& state) {
  // The collection handle and the filter are built once outside the loop, so only FindOne is
  // timed.
  auto coll = fixture->pool->database("ott").collection("subscribers");
  auto filter = mongo::Builder().AppendObjectId("_id", fixture->subscriber).Build();
  for (auto _ : state) {
    auto doc = coll.FindOne({}, *filter);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->bson());
  }
}

// The client-side share of the repository's read: decoding the document into DBSubscriber.
void BM_DecodeSubscriber(benchmark::State& state) {
  for (auto _ : state) {
    // Decodes the bytes main read back during set-up, so no network or server time enters this
    // figure.
    auto s = platform::record::FromBson<brivkit_models::DBSubscriber>(fixture->stored.bson());
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(s->email.data());
  }
}

// These calls mostly wait for devdb, another process, so wall time is the meaningful measure. The
// decode benchmark at the end is pure CPU work and keeps the default clock.
BENCHMARK(BM_FindByID_Repository)->UseRealTime();
BENCHMARK(BM_FindByID_Raw)->UseRealTime();
BENCHMARK(BM_FindOne_Wrapper)->UseRealTime();
BENCHMARK(BM_AddUserVod_Repository)->UseRealTime();
BENCHMARK(BM_AddUserVod_Raw)->UseRealTime();
BENCHMARK(BM_DecodeSubscriber);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto devdb = testsupport::DevdbProcess::Start();
  if (!devdb) {
    std::fprintf(stderr, "devdb: %s\n", devdb.error().message().c_str());
    return 1;
  }
  Fixture f;
  f.devdb = std::move(*devdb);
  auto pool = mongo::ClientPool::Create(f.devdb->uri());
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    return 1;
  }
  f.pool = *pool;
  f.repo.emplace(f.pool->database("ott").collection("subscribers"));
  f.package = ObjectId::Generate();
  auto created = f.repo->Create({}, RealisticSubscriber(f.package));
  if (!created) {
    std::fprintf(stderr, "create: %s\n", created.error().message().c_str());
    return 1;
  }
  f.subscriber = created->id;
  // Reads the document back in its stored form, undecoded, as the input for BM_DecodeSubscriber.
  auto filter = mongo::Builder().AppendObjectId("_id", f.subscriber).Build();
  auto stored = f.pool->database("ott").collection("subscribers").FindOne({}, *filter);
  if (!stored) {
    std::fprintf(stderr, "read: %s\n", stored.error().message().c_str());
    return 1;
  }
  f.stored = std::move(*stored);

  mongoc_uri_t* uri = mongoc_uri_new(f.devdb->uri().c_str());
  f.raw_pool = mongoc_client_pool_new(uri);
  // The pool keeps its own copy of the URI, so this one can go at once.
  mongoc_uri_destroy(uri);
  // Has to come before the first client is popped from the pool.
  mongoc_client_pool_set_error_api(f.raw_pool, MONGOC_ERROR_API_VERSION_2);

  fixture = &f;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fixture = nullptr;
  // Every client must have been pushed back by now. devdb is still running here, because f is only
  // destroyed when main returns.
  mongoc_client_pool_destroy(f.raw_pool);
  return 0;
}
