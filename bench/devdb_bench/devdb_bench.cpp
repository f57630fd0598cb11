// devdb through libmongoc with the subscribers collection's indexes: insert N subscriber-sized
// documents, then look them up by _id and by e-mail, update one by _id, update one device
// through the positional $, delete one and delete a hundred by _id, for N = 10,000 and
// 100,000. Every one is an index hit, so the cost per operation must stay nearly flat between
// the two sizes. Most subscribers have empty streams, vods and serials, as in production: those
// indexes hold one shared null key for them. Last, deleting the whole collection.
#include <mongoc/mongoc.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/devdb/devdb_process.h"

namespace {

// Load starts one devdb per collection size, creates the indexes, inserts N generated subscribers
// and keeps the connection and ids in a Loaded that all benchmarks of that size share. Benchmarks
// pick their targets through ids and devices, two parallel lists in which position k describes one
// document. The delete benchmarks refill the slots they empty, so those that follow still find a
// living document behind each id. State therefore carries over from one benchmark to the next, and
// the order of registration matters.
constexpr int kBatch = 1000;

// One subscriber much as the store writes it: a few devices with logins, playlists, viewing
// history and links (about 2.5 KB of BSON).
void AppendSubscriber(bson_t* doc, int n, const bson_oid_t& id,
                      bson_oid_t* first_device = nullptr) {
  BSON_APPEND_OID(doc, "_id", &id);
  // E-mail and sid both have unique indexes, so n must not repeat within a collection, or the
  // insert fails.
  std::string email = "user" + std::to_string(n) + "@example.com";
  BSON_APPEND_UTF8(doc, "email", email.c_str());
  BSON_APPEND_UTF8(doc, "sid", ("S" + std::to_string(n)).c_str());
  BSON_APPEND_UTF8(doc, "password",
                   "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  BSON_APPEND_UTF8(doc, "first_name", "Firstname");
  BSON_APPEND_UTF8(doc, "last_name", "Lastname");
  BSON_APPEND_UTF8(doc, "country", "DE");
  BSON_APPEND_UTF8(doc, "language", "de");
  BSON_APPEND_INT32(doc, "status", 1);
  // BSON dates count milliseconds, hence three digits more than a value in seconds.
  BSON_APPEND_DATE_TIME(doc, "exp_date", 1900000000000);
  BSON_APPEND_DATE_TIME(doc, "created_date", 1700000000000);
  BSON_APPEND_INT32(doc, "max_devices_count", 5);
  bson_oid_t oid;
  bson_t arr, item, sub, logins;
  char key[16];
  const char* k;
  BSON_APPEND_ARRAY_BEGIN(doc, "servers", &arr);
  for (uint32_t i = 0; i < 2; ++i) {
    // A BSON array is a document whose keys are "0", "1" and so on. The call may point k at a
    // static text instead of filling key, so the result must be read through k.
    bson_uint32_to_string(i, &k, key, sizeof key);
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(&arr, k, &oid);
  }
  bson_append_array_end(doc, &arr);
  BSON_APPEND_ARRAY_BEGIN(doc, "devices", &arr);
  for (uint32_t i = 0; i < 2; ++i) {
    bson_uint32_to_string(i, &k, key, sizeof key);
    // The child writes into its parent's buffer; nothing may be appended to arr until the matching
    // end call has closed item.
    BSON_APPEND_DOCUMENT_BEGIN(&arr, k, &item);
    bson_oid_init(&oid, nullptr);
    // Only the first device's id is handed back; BM_PositionalUpdate needs it to address that
    // array element.
    if (i == 0 && first_device) *first_device = oid;
    BSON_APPEND_OID(&item, "id", &oid);
    BSON_APPEND_UTF8(&item, "name", "Living room TV");
    BSON_APPEND_INT32(&item, "status", 1);
    BSON_APPEND_UTF8(&item, "os", "Android 13");
    BSON_APPEND_DOUBLE(&item, "balance", 0.0);
    BSON_APPEND_INT64(&item, "active_duration", 3600000);
    BSON_APPEND_ARRAY_BEGIN(&item, "logins", &logins);
    for (uint32_t j = 0; j < 3; ++j) {
      // Reusing k and key is fine here, because the outer key was already written when item was
      // opened.
      bson_uint32_to_string(j, &k, key, sizeof key);
      BSON_APPEND_DOCUMENT_BEGIN(&logins, k, &sub);
      BSON_APPEND_UTF8(&sub, "ip", "203.0.113.7");
      BSON_APPEND_DATE_TIME(&sub, "timestamp", 1700000000000 + j);
      BSON_APPEND_UTF8(&sub, "city", "Berlin");
      BSON_APPEND_UTF8(&sub, "country", "DE");
      bson_append_document_end(&logins, &sub);
    }
    bson_append_array_end(&item, &logins);
    bson_append_document_end(&arr, &item);
  }
  bson_append_array_end(doc, &arr);
  for (const char* list : {"playlists", "streams", "vods", "serials", "episodes"}) {
    BSON_APPEND_ARRAY_BEGIN(doc, list, &arr);
    // One subscriber in ten has favourites among streams, films and series.
    bool empty =
        n % 10 != 0 && (std::string_view(list) == "streams" || std::string_view(list) == "vods" ||
                        std::string_view(list) == "serials");
    // Subscriber 20 gets four entries in all five lists; subscriber 21 gets them in playlists and
    // episodes only, and its other three arrays are empty.
    for (uint32_t i = 0; i < (empty ? 0u : 4u); ++i) {
      bson_uint32_to_string(i, &k, key, sizeof key);
      BSON_APPEND_DOCUMENT_BEGIN(&arr, k, &item);
      bson_oid_init(&oid, nullptr);
      BSON_APPEND_OID(&item, "id", &oid);
      BSON_APPEND_OID(&item, "pid", &oid);
      BSON_APPEND_BOOL(&item, "favorite", i == 0);
      BSON_APPEND_INT64(&item, "interruption_time", 120000);
      BSON_APPEND_UTF8(&item, "url", "https://media.example.com/playlist.m3u8");
      bson_append_document_end(&arr, &item);
    }
    bson_append_array_end(doc, &arr);
  }
  BSON_APPEND_ARRAY_BEGIN(doc, "subscriptions", &arr);
  // With a single element the array key is simply written as "0".
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(&arr, "0", &oid);
  bson_append_array_end(doc, &arr);
  BSON_APPEND_ARRAY_BEGIN(doc, "ilinks", &arr);
  BSON_APPEND_DOCUMENT_BEGIN(&arr, "0", &item);
  BSON_APPEND_INT32(&item, "type", 1);
  BSON_APPEND_UTF8(&item, "iid", ("cus_" + std::to_string(n)).c_str());
  bson_append_document_end(&arr, &item);
  bson_append_array_end(doc, &arr);
  BSON_APPEND_UTF8(doc, "phone", "+49 30 1234567");
}

// The state of one collection size. ids[k] and devices[k] must always describe the same document,
// so whoever replaces a document updates both.
struct Loaded {
  std::unique_ptr<testsupport::DevdbProcess> proc;
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* coll = nullptr;
  std::vector<bson_oid_t> ids;
  std::vector<bson_oid_t> devices;  // the first device of each
  // The number for the next generated subscriber. It only grows, even when documents are deleted,
  // which keeps e-mails and sids unique.
  int next = 0;
  double load_us_per_doc = 0;  // wall time of the initial load (batches of 1000)
};

// One devdb per N, loaded on first use (the load is timed by BM_Insert).
Loaded& Load(int n) {
  // The map holds pointers, so a returned reference stays valid when another size is added. Both
  // devdb processes then run side by side.
  static std::map<int, std::unique_ptr<Loaded>> loaded;
  auto& slot = loaded[n];
  if (slot) return *slot;
  slot = std::make_unique<Loaded>();
  auto proc = testsupport::DevdbProcess::Start();
  if (!proc) {
    fprintf(stderr, "%s\n", proc.error().message().c_str());
    std::abort();
  }
  slot->proc = std::move(*proc);
  // Reached once per size; the library does its initialisation only on the first call.
  mongoc_init();
  slot->client = mongoc_client_new(slot->proc->uri().c_str());
  slot->coll = mongoc_client_get_collection(slot->client, "ott", "subscribers");
  bson_error_t err;
  // Eight indexes besides _id, created before the load, so the load time includes keeping them up
  // to date. Only email and sid are unique.
  bson_t* cmd = BCON_NEW(
      "createIndexes", "subscribers", "indexes", "[", "{", "key", "{", "email", BCON_INT32(1), "}",
      "name", "email_1", "unique", BCON_BOOL(true), "}", "{", "key", "{", "sid", BCON_INT32(1), "}",
      "name", "sid_1", "unique", BCON_BOOL(true), "}", "{", "key", "{", "playlists.id",
      BCON_INT32(1), "}", "name", "playlists.id_1", "}", "{", "key", "{", "devices.id",
      BCON_INT32(1), "}", "name", "devices.id_1", "}", "{", "key", "{", "streams.id", BCON_INT32(1),
      "}", "name", "streams.id_1", "}", "{", "key", "{", "vods.id", BCON_INT32(1), "}", "name",
      "vods.id_1", "}", "{", "key", "{", "serials.id", BCON_INT32(1), "}", "name", "serials.id_1",
      "}", "{", "key", "{", "ilinks.iid", BCON_INT32(1), "}", "name", "ilinks.iid_1", "}", "]");
  if (!mongoc_collection_write_command_with_opts(slot->coll, cmd, nullptr, nullptr, &err)) {
    fprintf(stderr, "createIndexes: %s\n", err.message);
    std::abort();
  }
  bson_destroy(cmd);
  auto start = std::chrono::steady_clock::now();
  for (int base = 0; base < n; base += kBatch) {
    // A plain array: std::vector<bson_t*> trips over bson_t's alignment attribute.
    bson_t* docs[kBatch];
    size_t count = 0;
    // The second condition cuts the last batch short: n = 2500 would give batches of 1000, 1000
    // and 500.
    for (int i = base; i < base + kBatch && i < n; ++i) {
      bson_oid_t id;
      bson_oid_init(&id, nullptr);
      // Pushed in the order of i, so after the load ids[i] belongs to the subscriber with the
      // e-mail number i. BM_FindByEmail has the same numbering in its addresses.
      slot->ids.push_back(id);
      docs[count] = bson_new();
      bson_oid_t device;
      AppendSubscriber(docs[count++], i, id, &device);
      slot->devices.push_back(device);
    }
    if (!mongoc_collection_insert_many(slot->coll, const_cast<const bson_t**>(docs), count, nullptr,
                                       nullptr, &err)) {
      fprintf(stderr, "insert: %s\n", err.message);
      std::abort();
    }
    for (size_t i = 0; i < count; ++i) bson_destroy(docs[i]);
  }
  // Includes building the documents in memory, not just the inserts.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Two seconds for 10,000 documents would give 200 microseconds each.
  slot->load_us_per_doc = secs * 1e6 / n;
  // The load used the numbers 0 to n - 1, so later inserts continue at n.
  slot->next = n;
  return *slot;
}

// Reads one document and aborts if there is none, so a miss can never pass as a fast lookup. The
// filter still belongs to the caller, who destroys it.
void FindOne(mongoc_collection_t* coll, bson_t* filter) {
  // With singleBatch the server closes the cursor along with its first reply, which leaves one
  // round trip per lookup.
  bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  const bson_t* doc;
  if (!mongoc_cursor_next(cur, &doc)) {
    fprintf(stderr, "lookup found nothing\n");
    std::abort();
  }
  mongoc_cursor_destroy(cur);
  bson_destroy(opts);
}

// Loading N documents (reported as a counter), then single inserts into the loaded collection.
void BM_Insert(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  // Any loading happens here, before the loop, so the framework's timing leaves it out; the
  // counter below reports it instead.
  Loaded& l = Load(n);
  state.counters["load_us_per_doc"] = l.load_us_per_doc;
  bson_error_t err;
  for (auto _ : state) {
    bson_oid_t id;
    bson_oid_init(&id, nullptr);
    bson_t* d = bson_new();
    // The new id is not added to l.ids, so the other benchmarks keep choosing among the N loaded
    // slots while the collection itself grows a little.
    AppendSubscriber(d, l.next++, id);
    if (!mongoc_collection_insert_one(l.coll, d, nullptr, nullptr, &err))
      state.SkipWithError(err.message);
    bson_destroy(d);
  }
}

void BM_FindById(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    // 7919 is prime and shares no factor with 10,000 or 100,000, so the walk visits every slot
    // once before it repeats, in jumps instead of insertion order: 0, 7919, 5838 and so on for N =
    // 10,000.
    bson_t* filter = BCON_NEW("_id", BCON_OID(&l.ids[(i++ * 7919) % l.ids.size()]));
    FindOne(l.coll, filter);
    bson_destroy(filter);
  }
}

void BM_FindByEmail(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  size_t i = 0;
  int n = static_cast<int>(l.ids.size());
  for (auto _ : state) {
    // The address is derived from the slot number, which holds only for documents from the initial
    // load. The delete benchmarks put subscribers with new numbers into the slots, so this one has
    // to run before them.
    std::string email = "user" +
                        std::to_string(static_cast<int>((i++ * 7919) % static_cast<size_t>(n))) +
                        "@example.com";
    bson_t* filter = BCON_NEW("email", BCON_UTF8(email.c_str()));
    FindOne(l.coll, filter);
    bson_destroy(filter);
  }
}

void BM_UpdateOneById(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  size_t i = 0;
  bson_error_t err;
  for (auto _ : state) {
    bson_t* filter = BCON_NEW("_id", BCON_OID(&l.ids[(i * 7919) % l.ids.size()]));
    // Status cycles through 0, 1 and 2. Since it has no index here, the update finds its document
    // by _id and leaves the index keys as they are.
    bson_t* update = BCON_NEW("$set", "{", "status", BCON_INT32(static_cast<int32_t>(i % 3)), "}");
    if (!mongoc_collection_update_one(l.coll, filter, update, nullptr, nullptr, &err))
      state.SkipWithError(err.message);
    bson_destroy(filter);
    bson_destroy(update);
    ++i;
  }
}

// The store's device heartbeat: one device's fields through the positional $.
void BM_PositionalUpdate(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  size_t i = 0;
  bson_error_t err;
  for (auto _ : state) {
    size_t k = (i * 7919) % l.ids.size();
    // The $ in the update stands for the array element the filter matched, so the filter must name
    // devices.id as well as _id; without it there would be no position to update.
    bson_t* filter = BCON_NEW("_id", BCON_OID(&l.ids[k]), "devices.id", BCON_OID(&l.devices[k]));
    bson_t* update = BCON_NEW("$set", "{", "devices.$.active_duration",
                              BCON_INT64(static_cast<int64_t>(i)), "}");
    bson_t reply;
    if (!mongoc_collection_update_one(l.coll, filter, update, nullptr, &reply, &err))
      state.SkipWithError(err.message);
    // The reply is filled in on failure too, so it is destroyed on either path.
    bson_destroy(&reply);
    bson_destroy(filter);
    bson_destroy(update);
    ++i;
  }
}

void BM_DeleteOne(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  bson_error_t err;
  size_t i = 0;
  for (auto _ : state) {
    // Deleting nothing also counts as success, so the slot must hold the id of a living document
    // for the timing to mean anything.
    size_t at = (i++ * 7919) % l.ids.size();
    bson_t* filter = BCON_NEW("_id", BCON_OID(&l.ids[at]));
    if (!mongoc_collection_delete_one(l.coll, filter, nullptr, nullptr, &err))
      state.SkipWithError(err.message);
    bson_destroy(filter);
    // Refilling the slot is not part of the measured delete.
    state.PauseTiming();
    // Put a subscriber back in the slot, so the collection keeps its size.
    bson_oid_init(&l.ids[at], nullptr);
    bson_t* d = bson_new();
    // Takes a new number and overwrites both ids[at] and devices[at], which keeps the two lists in
    // step.
    AppendSubscriber(d, l.next++, l.ids[at], &l.devices[at]);
    if (!mongoc_collection_insert_one(l.coll, d, nullptr, nullptr, &err))
      state.SkipWithError(err.message);
    bson_destroy(d);
    state.ResumeTiming();
  }
}

// delete_many by _id: 100 subscribers per operation (the time per document is reported).
void BM_DeleteMany(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  constexpr size_t kMany = 100;
  bson_error_t err;
  size_t i = 0;
  for (auto _ : state) {
    std::vector<size_t> slots;
    bson_t* filter = bson_new();
    bson_t id, in;
    // Builds {_id: {$in: [...]}} by hand. The nested parts must be closed from the inside out,
    // first the array and then the document, before the filter is used.
    BSON_APPEND_DOCUMENT_BEGIN(filter, "_id", &id);
    BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
    char key[16];
    const char* k;
    for (size_t j = 0; j < kMany; ++j) {
      // A hundred steps in a row always land on different slots, given the stride and sizes used
      // here. A slot chosen twice would be refilled twice, and the first of its two new ids would
      // be lost.
      size_t at = (i++ * 7919) % l.ids.size();
      slots.push_back(at);
      bson_uint32_to_string(static_cast<uint32_t>(j), &k, key, sizeof key);
      BSON_APPEND_OID(&in, k, &l.ids[at]);
    }
    bson_append_array_end(&id, &in);
    bson_append_document_end(filter, &id);
    if (!mongoc_collection_delete_many(l.coll, filter, nullptr, nullptr, &err))
      state.SkipWithError(err.message);
    bson_destroy(filter);
    state.PauseTiming();
    bson_t* docs[kMany];
    for (size_t j = 0; j < kMany; ++j) {
      // Each emptied slot gets a new id and a new subscriber, so the next operation again finds a
      // hundred documents.
      bson_oid_init(&l.ids[slots[j]], nullptr);
      docs[j] = bson_new();
      AppendSubscriber(docs[j], l.next++, l.ids[slots[j]], &l.devices[slots[j]]);
    }
    if (!mongoc_collection_insert_many(l.coll, const_cast<const bson_t**>(docs), kMany, nullptr,
                                       nullptr, &err))
      state.SkipWithError(err.message);
    for (auto* d : docs) bson_destroy(d);
    state.ResumeTiming();
  }
  // The time printed is for the whole operation; dividing by this counter gives the cost per
  // document, so 500 microseconds would mean 5 each.
  state.counters["docs_per_op"] = static_cast<double>(kMany);
}

// delete_many({}) of the whole loaded collection, once (it is gone afterwards).
void BM_DeleteAll(benchmark::State& state) {
  Loaded& l = Load(static_cast<int>(state.range(0)));
  bson_error_t err;
  for (auto _ : state) {
    // An empty filter matches every document, including those added by BM_Insert.
    bson_t* all = bson_new();
    if (!mongoc_collection_delete_many(l.coll, all, nullptr, nullptr, &err))
      state.SkipWithError(err.message);
    bson_destroy(all);
  }
}

BENCHMARK(BM_Insert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindById)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindByEmail)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateOneById)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PositionalUpdate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
// Registered after the lookups because deleting replaces the e-mail numbers that BM_FindByEmail
// counts on.
BENCHMARK(BM_DeleteOne)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeleteMany)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
// Once: the collection is gone afterwards.
BENCHMARK(BM_DeleteAll)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// No setup is needed before the benchmarks: Load works on demand, so a run filtered to one size
// starts only that size's devdb.
BENCHMARK_MAIN();
