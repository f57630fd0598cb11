// devdb under hostile input through the real driver: documents, paths and pipelines nested past
// MongoDB's limits, arithmetic at the int64 edges, filters with $expr. Each answer is MongoDB's
// and the server keeps serving.
#include <mongoc/mongoc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/devdb/mongo_test_helper.h"

namespace devdbtest {
namespace {

// Tests that use this fixture share the one devdb that DevdbEnv supplies, so each works in a
// collection name of its own. The tests further down that need special server options start their
// own process instead.
class Limits : public ::testing::Test {
 protected:
  Limits() : client_(DevdbEnv::Get().uri()) {}
  // The drop's outcome is ignored on purpose: on a first run there is no such collection, and what
  // matters is that a test does not see documents left by an earlier run against the same server.
  mongoc_collection_t* Fresh(const std::string& name) {
    mongoc_collection_t* c = client_.Coll(name);
    mongoc_collection_drop(c, nullptr);
    return c;
  }
  // The outcome of update_one: "ok" or "<code>: <message>".
  std::string UpdateOne(mongoc_collection_t* c, const std::string& filter, const bson_t* update) {
    bson_error_t err;
    // J(filter) is a temporary that lives until the end of this full expression, so the raw
    // pointer stays valid for the whole call. err is filled in only on failure and is therefore
    // read only when ok is false.
    bool ok = mongoc_collection_update_one(c, J(filter).get(), update, nullptr, nullptr, &err);
    return ok ? "ok" : std::to_string(err.code) + ": " + err.message;
  }
  std::string ReplaceOne(mongoc_collection_t* c, const std::string& filter, const bson_t* doc) {
    bson_error_t err;
    bool ok = mongoc_collection_replace_one(c, J(filter).get(), doc, nullptr, nullptr, &err);
    return ok ? "ok" : std::to_string(err.code) + ": " + err.message;
  }
  // One driver client serves a whole test. The cursor test relies on this, since a cursor has to
  // be continued by the client that opened it.
  Client client_;
};

// "a.a.a..." with n components.
std::string DottedPath(int n) {
  // The loop starts at 1 because the first component is already there: n = 3 gives "a.a.a". An n
  // below 1 still gives "a".
  std::string p = "a";
  for (int i = 1; i < n; ++i) p += ".a";
  return p;
}

// key: {"a": {"a": ... {"a": 1}}} with n documents (the JSON parser stops at 100 levels).
void AppendNested(bson_t* out, const std::string& key, int n) {
  // The recursion ends in a scalar, so n counts only the documents: key "x" with n = 2 gives x:
  // {a: {a: 1}}, and n = 0 gives x: 1.
  if (n == 0) {
    bson_append_int32(out, key.c_str(), -1, 1);
    return;
  }
  bson_t child;
  // child writes straight into the buffer of out, so out must not be appended to until the
  // matching end call has fixed up the length. The recursion keeps this order by finishing the
  // inner levels first.
  bson_append_document_begin(out, key.c_str(), -1, &child);
  AppendNested(&child, "a", n - 1);
  bson_append_document_end(out, &child);
}

// {top: {key: nested(n)}} or, with top empty, {key: nested(n)} plus the extra fields.
BsonPtr NestedDoc(const std::string& top, const std::string& key, int n,
                  const std::string& extra = "{}") {
  // The copy is needed because the parsed temporary frees its own bson at the end of this
  // statement. The extra fields go in first, which puts an _id passed this way ahead of the nested
  // field. The returned BsonPtr owns the copy.
  bson_t* b = bson_copy(J(extra).get());
  if (top.empty()) {
    AppendNested(b, key, n);
  } else {
    bson_t child;
    bson_append_document_begin(b, top.c_str(), -1, &child);
    AppendNested(&child, key, n);
    bson_append_document_end(b, &child);
  }
  return BsonPtr(b);
}

// Written in the "<code>: <message>" form that UpdateOne and ReplaceOne return. kResultDepth below
// instead carries the "error: " prefix with which the client helper's Find and Aggregate report a
// failure as their single result string.
const char kStorageDepth[] = "15: Document exceeds maximum nesting depth of 180";
const char kResultDepth[] =
    "error: cannot convert document to BSON because it exceeds the limit of 200 levels of "
    "nesting";

// Two limits are told apart here: 180 levels for a document to be stored, and 200 for one being
// converted to BSON. The refused writes come before the accepted one and must each leave document
// 1 in place, as every case updates it again.
TEST_F(Limits, DeepPathsAndDocumentsAreRefusedWithMongoDbsError) {
  mongoc_collection_t* c = Fresh("deep");
  client_.Insert(c, {R"({"_id": 1, "arr": []})"});
  struct Case {
    const char* name;
    BsonPtr update;
    std::string want;
  };
  // Some cases sit between the limits. A path of 150 with a value of 60 levels passes 180 only
  // when the two are added up. A pipeline path of 190 stays below the conversion limit of 200 and
  // so reaches the storage check, while 20,000 components already fail the conversion.
  const Case cases[] = {
      {"$set along 20,000 components", J(R"({"$set": {")" + DottedPath(20000) + R"(": 1}})"),
       kStorageDepth},
      {"$set along 1,000 components", J(R"({"$set": {")" + DottedPath(1000) + R"(": 1}})"),
       kStorageDepth},
      {"$push along 20,000 components", J(R"({"$push": {")" + DottedPath(20000) + R"(": 1}})"),
       kStorageDepth},
      {"$rename to 20,000 components", J(R"({"$rename": {"arr": ")" + DottedPath(20000) + R"("}})"),
       kStorageDepth},
      {"deep value under a long path", NestedDoc("$set", DottedPath(150), 60), kStorageDepth},
      {"pipeline $set along 20,000 components",
       J(R"({"p": [{"$set": {")" + DottedPath(20000) + R"(": 1}}]})"),
       "15: cannot convert document to BSON because it exceeds the limit of 200 levels of "
       "nesting"},
      {"pipeline $set past the storage depth",
       J(R"({"p": [{"$set": {")" + DottedPath(190) + R"(": 1}}]})"), kStorageDepth},
      {"within the storage depth", J(R"({"$set": {")" + DottedPath(170) + R"(": 1}})"), "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    bson_iter_t it;
    // The key "p" only marks a pipeline case in the table and is not sent. It is there because the
    // table holds documents, so the array needs a field to live in.
    if (bson_iter_init_find(&it, tc.update.get(), "p")) {
      // A pipeline: the driver takes it as an array document.
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_array(&it, &len, &data);
      bson_t pipeline;
      // The static bson borrows the bytes of tc.update without copying them, so it needs no
      // destroy but must not outlive the table entry.
      ASSERT_TRUE(bson_init_static(&pipeline, data, len));
      EXPECT_EQ(UpdateOne(c, R"({"_id": 1})", &pipeline), tc.want);
      continue;
    }
    EXPECT_EQ(UpdateOne(c, R"({"_id": 1})", tc.update.get()), tc.want);
  }
  EXPECT_EQ(ReplaceOne(c, R"({"_id": 1})", NestedDoc("", "x", 185).get()), kStorageDepth);

  bson_error_t err;
  // The root counts as a level too: 190 nested documents are refused, while the 179 in the next
  // insert make 180 with the root and are just accepted.
  EXPECT_FALSE(mongoc_collection_insert_one(c, NestedDoc("", "x", 190, R"({"_id": 2})").get(),
                                            nullptr, nullptr, &err));
  EXPECT_EQ(std::to_string(err.code) + ": " + err.message, kStorageDepth);
  EXPECT_TRUE(mongoc_collection_insert_one(c, NestedDoc("", "x", 179, R"({"_id": 3})").get(),
                                           nullptr, nullptr, &err))
      << err.message;

  EXPECT_EQ(client_.Aggregate(c, R"([{"$addFields": {")" + DottedPath(20000) + R"(": 1}}])"),
            std::vector<std::string>{kResultDepth});
  // Each stage within the limit, together past it.
  std::string nest_root = R"({"$addFields": {")" + DottedPath(120) + R"(": "$$ROOT"}})";
  EXPECT_EQ(client_.Aggregate(c, "[" + nest_root + ", " + nest_root + "]"),
            std::vector<std::string>{kResultDepth});
  EXPECT_EQ(client_.Aggregate(c, R"([{"$project": {")" + DottedPath(20000) + R"(": 1}}])"),
            std::vector<std::string>{kResultDepth});
  EXPECT_EQ(
      client_.Find(c, R"({"_id": 1})", R"({"projection": {")" + DottedPath(20000) + R"(": 1}})"),
      std::vector<std::string>{kResultDepth});
  // The ping shows that the server survived all of the above, and the read shows that the
  // collection still answers. Projecting to _id keeps the deeply nested document 1 out of the
  // compared text.
  EXPECT_TRUE(client_.Run(R"({"ping": 1})").ok);
  EXPECT_EQ(client_.Find(c, R"({"_id": 1})", R"({"projection": {"_id": 1}})"),
            std::vector<std::string>{R"({ "_id" : 1 })"});
}

TEST_F(Limits, Int64EdgesAnswerAsMongoDb) {
  mongoc_collection_t* c = Fresh("int64_edges");
  // The fields hold the extremes that the tables below refer to: n and i are the smallest int64
  // and int32, t and u the earliest and latest dates in milliseconds, and d is a double far
  // outside the int64 range.
  client_.Insert(c, {R"({"_id": 1, "n": {"$numberLong": "-9223372036854775808"},
                        "i": {"$numberInt": "-2147483648"}, "d": 1e300,
                        "t": {"$date": {"$numberLong": "-9223372036854775808"}},
                        "u": {"$date": {"$numberLong": "9223372036854775807"}}, "arr": [1, 2, 3]})"});
  struct Case {
    const char* name;
    // In the second table this holds an aggregation expression instead of a filter, and want is
    // then the whole result document or the error.
    std::string filter;
    std::string want;  // "1" when the document matches, "-" when not, else the error
  };
  // INT64_MIN % -1 is undefined in C++ and traps on common processors, so the first case could end
  // the server. In the second, 2^63 - 1 is a multiple of 7 but -2^63 is not, so a value clamped to
  // the upper end matches and one clamped to the lower end does not. A divisor of 1.5 becomes 1,
  // which leaves remainder 0 for any integer.
  const Case finds[] = {
      {"$mod by -1 at INT64_MIN", R"({"n": {"$mod": [-1, 0]}})", "1"},
      {"$mod of a huge double", R"({"d": {"$mod": [7, 0]}})", "1"},
      {"$mod by a fraction truncates", R"({"n": {"$mod": [1.5, 0]}})", "1"},
      {"$mod by NaN", R"({"n": {"$mod": [{"$numberDouble": "NaN"}, 0]}})",
       "error: malformed mod, divisor value is invalid :: caused by :: Unable to coerce NaN/Inf "
       "to integral type"},
      {"$mod by a huge double", R"({"n": {"$mod": [1e300, 0]}})",
       "error: malformed mod, divisor value is invalid :: caused by :: Out of bounds coercing to "
       "integral value"},
      {"$mod by zero", R"({"n": {"$mod": [0, 0]}})", "error: divisor cannot be 0"},
      {"$mod of one argument", R"({"n": {"$mod": [3]}})",
       "error: malformed mod, not enough elements"},
  };
  for (const auto& tc : finds) {
    SCOPED_TRACE(tc.name);
    auto got = client_.Find(c, tc.filter, R"({"projection": {"_id": 1}})");
    // Shortens the result to the table's notation. Anything other than an empty result or document
    // 1 is passed on as it is, so an error text can be compared with want directly.
    std::string one = got.empty() ? "-" : got[0] == R"({ "_id" : 1 })" ? "1" : got[0];
    EXPECT_EQ(one, tc.want);
  }
  // Results that do not fit are widened or refused. The absolute value of INT32_MIN becomes the
  // long 2147483648, and 0 - INT64_MIN is 2^63, one past the largest int64, so it becomes a
  // double. Dates have no wider type: u - t would be 2^64 - 1 milliseconds, so it is an error.
  const Case exprs[] = {
      {"$mod by -1", R"({"$mod": ["$n", -1]})", R"({ "r" : 0 })"},
      {"$abs of INT64_MIN", R"({"$abs": "$n"})", "error: can't take $abs of long long min"},
      {"$abs of INT32_MIN", R"({"$abs": "$i"})", R"({ "r" : 2147483648 })"},
      {"$subtract past INT64_MIN", R"({"$subtract": ["$n", 1]})",
       R"({ "r" : -9223372036854775808.0 })"},
      {"$subtract INT64_MIN from 0", R"({"$subtract": [0, "$n"]})",
       R"({ "r" : 9223372036854775808.0 })"},
      {"dates too far apart", R"({"$subtract": ["$u", "$t"]})",
       "error: date overflow in $subtract"},
      {"date minus a huge double", R"({"$subtract": ["$u", -1e300]})",
       "error: date overflow in $subtract"},
      {"date plus a huge double", R"({"$add": ["$u", 1e300]})", "error: date overflow in $add"},
      {"date plus a long past the end", R"({"$add": ["$u", 1]})", "error: date overflow in $add"},
  };
  for (const auto& tc : exprs) {
    SCOPED_TRACE(tc.name);
    auto got = client_.Aggregate(c, R"([{"$project": {"_id": 0, "r": )" + tc.filter + "}}]");
    // The collection holds one document, so there is one entry whether the expression succeeds or
    // fails. The assertion guards the access to got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tc.want);
  }
  // A negative $slice keeps that many elements from the end, but INT64_MIN has no positive
  // counterpart in int64. The expected result is that all four elements stay: [1, 2, 3] plus the
  // pushed 4.
  EXPECT_EQ(
      UpdateOne(
          c, R"({"_id": 1})",
          J(R"({"$push": {"arr": {"$each": [4], "$slice": {"$numberLong": "-9223372036854775808"}}}})")
              .get()),
      "ok");
  EXPECT_EQ(client_.Find(c, "{}", R"({"projection": {"_id": 0, "arr": 1}})"),
            std::vector<std::string>{R"({ "arr" : [ 1, 2, 3, 4 ] })"});
  // The same edge for a limit, whose absolute value does not fit in an int64 either. The command
  // is run raw so that the value reaches the server as written.
  auto r = client_.Run(
      R"({"find": "int64_edges", "filter": {}, "projection": {"_id": 1}, "limit": {"$numberLong": "-9223372036854775808"}})");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_NE(Relaxed(r.reply.get()).find(R"("firstBatch" : [ { "_id" : 1 } ])"), std::string::npos)
      << Relaxed(r.reply.get());
  EXPECT_TRUE(client_.Run(R"({"ping": 1})").ok);
}

// A bare TCP connection to devdb that sends nothing.
class Idle {
 public:
  // A failed connect is only recorded, so that the tests decide whether it matters. Success means
  // just that the TCP handshake finished, which the kernel can do before the server accepts; a
  // refusal by the server therefore shows up later, as a close.
  explicit Idle(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Idle() { Close(); }
  // The destructor closes the descriptor, so a copy would close it twice, possibly hitting a
  // descriptor reused in the meantime. The tests hold these objects through unique_ptr when they
  // need several.
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  bool connected() const { return connected_; }
  bool Send(const char* data, size_t len) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the whole test program. A partial send counts as a failure.
    return send(fd_, data, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting the descriptor makes a second call, such as the one from the destructor, do
    // nothing.
    fd_ = -1;
  }
  // True when the server closes the connection within the deadline.
  bool ClosedByServer(std::chrono::milliseconds deadline) {
    // A close makes the socket readable, so poll wakes for it as well as for data. Running out of
    // time, or a failing poll, counts as not closed. A deadline of 0 looks at the present state
    // without waiting.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char c;
    // recv gives 0 on an orderly close and -1 on a reset, and both count as closed. A byte of data
    // means that the connection is still open; that byte is consumed.
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A ping through the driver, tried again until the deadline (a closed connection is reaped
// by the server a moment after the client goes).
bool PingWithin(const std::string& uri, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    // Each round builds a new Client, so a connection that was refused is not carried into the
    // next attempt. The deadline is checked only between attempts, so a slow last one can run past
    // it.
    Client c(uri);
    if (c.Run(R"({"ping": 1})").ok) return true;
  }
  return false;
}

TEST(DevdbConnections, OverTheCapAConnectionIsClosedAndServingGoesOn) {
  testsupport::DevdbOptions o;
  o.extra_args = {"--max-connections", "3"};
  // A process of its own, since the small cap would disturb the tests on the shared server.
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  std::vector<std::unique_ptr<Idle>> held;
  // These three are opened first and fill the cap of 3, which makes the next connection the one
  // over it.
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Idle>((*proc)->port()));
  Idle extra((*proc)->port());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.ClosedByServer(std::chrono::seconds(10)));
  // The refusal must hit only the newcomer. The zero deadline is enough, because the extra
  // connection has already been dealt with by now.
  for (auto& h : held) EXPECT_FALSE(h->ClosedByServer(std::chrono::milliseconds(0)));
  // Closes the held connections to free their places; with the cap still full the ping below would
  // be turned away until its deadline.
  held.clear();
  EXPECT_TRUE(PingWithin((*proc)->uri(), std::chrono::seconds(20)));
}

// Idle clients that fill the cap are closed after the idle time-out, and a new client is then
// served; a client that stops in the middle of a message is closed the same way.
TEST(DevdbConnections, IdleConnectionsAreClosedAfterTheTimeOut) {
  testsupport::DevdbOptions o;
  // The cap equals the number of clients opened below, so the final ping can succeed only once a
  // place has been freed by the time-out.
  o.extra_args = {"--max-connections", "2", "--idle-timeout", "1"};
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  Idle silent((*proc)->port());
  Idle half((*proc)->port());
  ASSERT_TRUE(silent.connected() && half.connected());
  // A message header is 16 bytes long, so the server is left waiting for the rest of it. The
  // length is passed explicitly because the data contains a zero byte.
  ASSERT_TRUE(half.Send("\x20\x00", 2));  // the first bytes of a header, nothing more
  // The deadline is far above the one-second time-out, so a slow machine does not fail the test.
  EXPECT_TRUE(silent.ClosedByServer(std::chrono::seconds(20)));
  EXPECT_TRUE(half.ClosedByServer(std::chrono::seconds(20)));
  EXPECT_TRUE(PingWithin((*proc)->uri(), std::chrono::seconds(20)));
}

TEST(DevdbConnections, ADeclaredLengthIsNotAllocatedBeforeItsBytesArrive) {
  testsupport::DevdbOptions o;
  // 40 declared messages of 47 MB would need 1.9 GB.
  o.address_space_limit = 1ull << 30;
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  {
    std::vector<std::unique_ptr<Idle>> held;
    for (int i = 0; i < 40; ++i) {
      held.push_back(std::make_unique<Idle>((*proc)->port()));
      ASSERT_TRUE(held.back()->connected());
      // The message is a 16-byte header and 100 zero bytes. The length goes at offset 0 and the
      // opcode at offset 12, with the two ids between them left at zero. The declared 47,000,000
      // is below MongoDB's message maximum of 48,000,000, so it cannot be refused for its size
      // alone.
      char msg[116] = {};
      int32_t len = 47000000, opcode = 2013;
      std::memcpy(msg, &len, 4);
      std::memcpy(msg + 12, &opcode, 4);
      ASSERT_TRUE(held.back()->Send(msg, sizeof msg));
    }
  }
  // The server read every header (and what followed) before it saw the connections close.
  EXPECT_TRUE(PingWithin((*proc)->uri(), std::chrono::seconds(20)));
  // The ping shows that requests are answered; this shows that the process started above has not
  // ended.
  EXPECT_FALSE((*proc)->Exited());
}

TEST(DevdbConnections, NoThreadForAConnectionRefusesItNotTheServer) {
  testsupport::DevdbOptions o;
  // Room for the server and a few dozen connection stacks, far fewer than are opened.
  o.address_space_limit = 512ull << 20;
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  {
    std::vector<std::unique_ptr<Idle>> held;
    // The connections are not checked for success here, as being turned away is the expected fate
    // of the later ones. They are all held open together so that their threads add up.
    for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<Idle>((*proc)->port()));
    // The last ones found no thread: closed, while the server lives on.
    EXPECT_TRUE(held.back()->ClosedByServer(std::chrono::seconds(10)));
    EXPECT_FALSE((*proc)->Exited());
  }
  // The block above has closed all the connections by now. The retries give the server time to end
  // their threads and get the address space back for a new one.
  EXPECT_TRUE(PingWithin((*proc)->uri(), std::chrono::seconds(20)));
  EXPECT_FALSE((*proc)->Exited());
}

// The store adds a device with one conditional update: the filter asks for fewer devices than
// the subscriber's limit.
TEST_F(Limits, ExprInFiltersAsMongoDb) {
  mongoc_collection_t* c = Fresh("expr");
  // Document 1 has two devices of three allowed, document 2 none of none, and document 3 one of
  // four.
  client_.Insert(
      c,
      {R"({"_id": 1, "devices": [{"id": 1}, {"id": 2}], "max_devices_count": 3, "a": 5, "b": 2})",
       R"({"_id": 2, "devices": [], "max_devices_count": 0, "a": 1, "b": 2})",
       R"({"_id": 3, "devices": [{"id": 7}], "max_devices_count": 4, "a": 2, "b": 2})"});
  // The first update sees 2 < 3 and pushes a device. The second sees 3 < 3 and does not match, so
  // the check and the push act as one step without a separate read.
  const std::string add_device =
      R"({"_id": 1, "$expr": {"$lt": [{"$size": "$devices"}, "$max_devices_count"]}})";
  const std::string push = R"({"$push": {"devices": {"id": 9}}})";
  // The driver initialises reply on each call, so it may start out uninitialised but has to be
  // destroyed before it is used again.
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(
      mongoc_collection_update_one(c, J(add_device).get(), J(push).get(), nullptr, &reply, &err))
      << err.message;
  EXPECT_EQ(Relaxed(&reply),
            RelaxedOf(R"({"modifiedCount": 1, "matchedCount": 1, "upsertedCount": 0})"));
  bson_destroy(&reply);
  // Full now: the same update matches nothing.
  ASSERT_TRUE(
      mongoc_collection_update_one(c, J(add_device).get(), J(push).get(), nullptr, &reply, &err));
  // An update that matches nothing is no error: the call succeeds, and only the counts tell that
  // the limit was reached.
  EXPECT_EQ(Relaxed(&reply),
            RelaxedOf(R"({"modifiedCount": 0, "matchedCount": 0, "upsertedCount": 0})"));
  bson_destroy(&reply);

  struct Case {
    const char* name;
    std::string filter;
    std::vector<std::string> want;  // _id values, or the error
  };
  // These run after the push, so the device counts are now 3, 0 and 1. Inside $or, document 1
  // matches because 3 >= 3. As a bare value, a maximum of 0 is false, which leaves out document 2.
  const Case cases[] = {
      {"$size against a number", R"({"$expr": {"$lt": [{"$size": "$devices"}, 2]}})", {"2", "3"}},
      {"two fields", R"({"$expr": {"$gt": ["$a", "$b"]}})", {"1"}},
      {"with other conditions", R"({"a": {"$gte": 2}, "$expr": {"$eq": ["$a", "$b"]}})", {"3"}},
      {"inside $or",
       R"({"$or": [{"_id": 2}, {"$expr": {"$gte": [{"$size": "$devices"}, "$max_devices_count"]}}]})",
       {"1", "2"}},
      {"a truthy value", R"({"$expr": "$max_devices_count"})", {"1", "3"}},
      {"$size of a missing field",
       R"({"$expr": {"$lt": [{"$size": "$nothing"}, 2]}})",
       {"error: The argument to $size must be an array. Type of argument is: missing"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> ids;
    for (const auto& g : client_.Find(c, tc.filter, R"({"projection": {"_id": 1}})")) {
      // Cuts the value out of the printed document: { "_id" : 1 } has 10 characters before the
      // value and 2 after it, so 13 - 12 leaves one character. Errors are kept whole for the
      // comparison.
      ids.push_back(g.starts_with("error: ") ? g : g.substr(10, g.size() - 12));
    }
    EXPECT_EQ(ids, tc.want);
  }
  // findAndModify and delete take it too.
  auto fam = client_.Run(
      R"({"findAndModify": "expr", "query": {"$expr": {"$eq": [{"$size": "$devices"}, 0]}}, "update": {"$set": {"seen": true}}, "new": true, "fields": {"_id": 1, "seen": 1}})");
  ASSERT_TRUE(fam.ok) << fam.message;
  // Only document 2 has an empty device list. With "new" set, the reply shows the document after
  // the update, hence the seen field.
  EXPECT_NE(Relaxed(fam.reply.get()).find(R"("value" : { "_id" : 2, "seen" : true })"),
            std::string::npos)
      << Relaxed(fam.reply.get());
  // Only document 2 has a below b (1 < 2); document 3 has them equal and stays.
  ASSERT_TRUE(mongoc_collection_delete_many(c, J(R"({"$expr": {"$lt": ["$a", "$b"]}})").get(),
                                            nullptr, &reply, &err));
  EXPECT_EQ(Relaxed(&reply), RelaxedOf(R"({"deletedCount": 1})"));
  bson_destroy(&reply);
  // A failing $expr in an update is that statement's write error.
  EXPECT_EQ(UpdateOne(c, R"({"$expr": {"$size": "$nothing"}})", J(push).get()),
            "17124: The argument to $size must be an array. Type of argument is: missing");
}

// The segment shape: tens of thousands of ids in one document, some removed by one update.
TEST_F(Limits, LargeSetsAndUnwindsStayNearLinear) {
  mongoc_collection_t* c = Fresh("large_sets");
  bson_t* doc = bson_new();
  BSON_APPEND_INT32(doc, "_id", 1);
  // ids writes into the buffer of doc, so doc is left alone until the array is ended.
  bson_t ids;
  BSON_APPEND_ARRAY_BEGIN(doc, "ids", &ids);
  char key[16];
  const char* k;
  for (uint32_t i = 0; i < 61000; ++i) {
    // The keys have to be read through k, as the function may point it at a built-in string for
    // small numbers and leave the key buffer untouched. Sixteen bytes hold the ten digits of the
    // largest uint32 and the terminator.
    bson_uint32_to_string(i, &k, key, sizeof key);
    BSON_APPEND_INT32(&ids, k, static_cast<int32_t>(i));
  }
  bson_append_array_end(doc, &ids);
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(c, doc, nullptr, nullptr, &err)) << err.message;
  bson_destroy(doc);
  // Remove every even id below 50,000 (25,000 of them).
  bson_t* pipeline = bson_new();
  bson_t stage, set, diff, args, remove;
  // The numeric key "0" makes this document an array of stages, which is how the driver tells a
  // pipeline from an ordinary update document. The nested parts are ended below in the reverse
  // order of their opening.
  BSON_APPEND_DOCUMENT_BEGIN(pipeline, "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$set", &set);
  BSON_APPEND_DOCUMENT_BEGIN(&set, "ids", &diff);
  BSON_APPEND_ARRAY_BEGIN(&diff, "$setDifference", &args);
  BSON_APPEND_UTF8(&args, "0", "$ids");
  BSON_APPEND_ARRAY_BEGIN(&args, "1", &remove);
  for (uint32_t i = 0; i < 25000; ++i) {
    bson_uint32_to_string(i, &k, key, sizeof key);
    // The values run from 0 to 49,998. Comparing each of them with each stored id would take
    // 61,000 × 25,000 steps, about 1.5 billion.
    BSON_APPEND_INT32(&remove, k, static_cast<int32_t>(2 * i));
  }
  bson_append_array_end(&args, &remove);
  bson_append_array_end(&diff, &args);
  bson_append_document_end(&set, &diff);
  bson_append_document_end(&stage, &set);
  bson_append_document_end(pipeline, &stage);
  ASSERT_TRUE(
      mongoc_collection_update_one(c, J(R"({"_id": 1})").get(), pipeline, nullptr, nullptr, &err))
      << err.message;
  bson_destroy(pipeline);
  // 61,000 - 25,000 leaves 36,000 ids. The 25,000 odd ids below 50,000 take the indexes 0 to
  // 24,999, so index 25,000 holds 50,000, the first id of the untouched part.
  EXPECT_EQ(
      client_.Aggregate(
          c,
          R"([{"$project": {"_id": 0, "n": {"$size": "$ids"}, "first": {"$arrayElemAt": ["$ids", 0]}, "kept": {"$arrayElemAt": ["$ids", 25000]}}}])"),
      std::vector<std::string>{R"({ "n" : 36000, "first" : 1, "kept" : 50000 })"});
  // Of the five values, 2 was removed above and 70000 was never stored, which leaves 1, 3 and
  // 60999.
  EXPECT_EQ(
      client_.Aggregate(
          c,
          R"([{"$project": {"_id": 0, "n": {"$size": {"$setIntersection": ["$ids", [1, 2, 3, 60999, 70000]]}}}}])"),
      std::vector<std::string>{R"({ "n" : 3 })"});
  // One output document per element, each with the rest of the document and its index.
  EXPECT_EQ(
      client_.Aggregate(
          c,
          R"([{"$set": {"tag": "x"}}, {"$unwind": {"path": "$ids", "includeArrayIndex": "i"}}, {"$match": {"i": 35999}}])"),
      std::vector<std::string>{R"({ "_id" : 1, "ids" : 60999, "tag" : "x", "i" : 35999 })"});
  EXPECT_EQ(client_.Aggregate(c, R"([{"$unwind": "$ids"}, {"$count": "n"}])"),
            std::vector<std::string>{R"({ "n" : 36000 })"});
}

// Gives 0 both when the reply has no cursor id and when the server reports the cursor as finished.
// The callers therefore assert a non-zero id before they use it.
int64_t CursorId(const CommandResult& r) {
  bson_iter_t it;
  if (!bson_iter_init(&it, r.reply.get()) || !bson_iter_find_descendant(&it, "cursor.id", &it))
    return 0;
  return bson_iter_int64(&it);
}

TEST_F(Limits, CursorsHoldPositionsAndStayWithTheirNamespaceAndConnection) {
  mongoc_collection_t* c = Fresh("cursors");
  client_.Insert(
      c, {R"({"_id": 1})", R"({"_id": 2})", R"({"_id": 3})", R"({"_id": 4})", R"({"_id": 5})"});
  // Two of the five documents are sent in the first batch, so the cursor stays open with 3, 4 and
  // 5 still to come.
  auto find = client_.Run(R"({"find": "cursors", "filter": {}, "batchSize": 2})");
  ASSERT_TRUE(find.ok) << find.message;
  int64_t id = CursorId(find);
  ASSERT_NE(id, 0);
  // Another namespace: refused as MongoDB does, and the cursor stays usable.
  auto other = client_.Run(R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                           R"("}, "collection": "elsewhere"})");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.code, 13u);
  EXPECT_EQ(other.message,
            "Requested getMore on namespace 'ott.elsewhere', but cursor belongs to a different "
            "namespace ott.cursors");
  // The cursor reads the documents when asked: one removed meanwhile is not sent.
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_delete_one(c, J(R"({"_id": 4})").get(), nullptr, nullptr, &err));
  auto more = client_.Run(R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                          R"("}, "collection": "cursors"})");
  ASSERT_TRUE(more.ok) << more.message;
  // The refused request must not have moved the cursor: the batch starts at 3, skips the deleted
  // 4, and ends with id 0 because nothing is left.
  EXPECT_NE(
      Relaxed(more.reply.get()).find(R"("nextBatch" : [ { "_id" : 3 }, { "_id" : 5 } ], "id" : 0)"),
      std::string::npos)
      << Relaxed(more.reply.get());

  // A cursor dies with the connection that opened it.
  int64_t orphan = 0;
  {
    // The inner scope destroys this client, and with it the connection, while the cursor still has
    // documents to send.
    Client gone(DevdbEnv::Get().uri());
    auto r = gone.Run(R"({"find": "cursors", "filter": {}, "batchSize": 1})");
    ASSERT_TRUE(r.ok) << r.message;
    orphan = CursorId(r);
    ASSERT_NE(orphan, 0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  CommandResult r;
  do {
    // The server may notice the closed connection only after a moment, so the request is repeated
    // while it still succeeds. If the deadline passes first, r is still ok and the check after the
    // loop fails.
    r = client_.Run(R"({"getMore": {"$numberLong": ")" + std::to_string(orphan) +
                    R"("}, "collection": "cursors", "batchSize": 1})");
  } while (r.ok && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 43u) << r.message;
}

TEST_F(Limits, AReplyOverTheMaximumIsAnError) {
  mongoc_collection_t* c = Fresh("huge_reply");
  // Each document holds 3 MiB and can be stored, but seven of them make 21 MiB, more than one 16
  // MiB document may hold.
  std::string blob(3 << 20, 'z');
  for (int i = 0; i < 7; ++i) {
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_INT32(&doc, "_id", i);
    BSON_APPEND_UTF8(&doc, "blob", blob.c_str());
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_one(c, &doc, nullptr, nullptr, &err)) << err.message;
    bson_destroy(&doc);
  }
  // Grouping on null gathers all the documents into one result document, which cannot be split
  // over several batches.
  auto got = client_.Aggregate(c, R"([{"$group": {"_id": null, "all": {"$push": "$$ROOT"}}}])");
  ASSERT_EQ(got.size(), 1u);
  // Only the text around the reported size is compared, so the exact number of bytes does not
  // matter. The failure output is cut to 200 characters because a wrong result could be megabytes
  // long.
  EXPECT_TRUE(got[0].starts_with("error: BSONObj size: ")) << got[0].substr(0, 200);
  EXPECT_NE(got[0].find("is invalid. Size must be between 0 and 16793600(16MB)"), std::string::npos)
      << got[0].substr(0, 200);
  // Batches of stored documents still split under the limit.
  EXPECT_EQ(client_.Find(c, "{}", R"({"projection": {"blob": 0}})").size(), 7u);
  // The full documents exceed a single reply, so all seven arrive only if the server splits them
  // and the cursor is followed to its end.
  EXPECT_EQ(client_.Find(c, "{}").size(), 7u);
}

}  // namespace
}  // namespace devdbtest
