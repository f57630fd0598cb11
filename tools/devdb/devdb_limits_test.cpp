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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/devdb/mongo_test_helper.h"

namespace devdbtest {
namespace {

class Limits : public ::testing::Test {
 protected:
  Limits() : client_(DevdbEnv::Get().uri()) {}
  mongoc_collection_t* Fresh(const std::string& name) {
    mongoc_collection_t* c = client_.Coll(name);
    mongoc_collection_drop(c, nullptr);
    return c;
  }
  // The outcome of update_one: "ok" or "<code>: <message>".
  std::string UpdateOne(mongoc_collection_t* c, const std::string& filter, const bson_t* update) {
    bson_error_t err;
    bool ok = mongoc_collection_update_one(c, J(filter).get(), update, nullptr, nullptr, &err);
    return ok ? "ok" : std::to_string(err.code) + ": " + err.message;
  }
  std::string ReplaceOne(mongoc_collection_t* c, const std::string& filter, const bson_t* doc) {
    bson_error_t err;
    bool ok = mongoc_collection_replace_one(c, J(filter).get(), doc, nullptr, nullptr, &err);
    return ok ? "ok" : std::to_string(err.code) + ": " + err.message;
  }
  Client client_;
};

// "a.a.a..." with n components.
std::string DottedPath(int n) {
  std::string p = "a";
  for (int i = 1; i < n; ++i) p += ".a";
  return p;
}

// key: {"a": {"a": ... {"a": 1}}} with n documents (the JSON parser stops at 100 levels).
void AppendNested(bson_t* out, const std::string& key, int n) {
  if (n == 0) {
    bson_append_int32(out, key.c_str(), -1, 1);
    return;
  }
  bson_t child;
  bson_append_document_begin(out, key.c_str(), -1, &child);
  AppendNested(&child, "a", n - 1);
  bson_append_document_end(out, &child);
}

// {top: {key: nested(n)}} or, with top empty, {key: nested(n)} plus the extra fields.
BsonPtr NestedDoc(const std::string& top, const std::string& key, int n,
                  const std::string& extra = "{}") {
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

const char kStorageDepth[] = "15: Document exceeds maximum nesting depth of 180";
const char kResultDepth[] =
    "error: cannot convert document to BSON because it exceeds the limit of 200 levels of "
    "nesting";

TEST_F(Limits, DeepPathsAndDocumentsAreRefusedWithMongoDbsError) {
  mongoc_collection_t* c = Fresh("deep");
  client_.Insert(c, {R"({"_id": 1, "arr": []})"});
  struct Case {
    const char* name;
    BsonPtr update;
    std::string want;
  };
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
    if (bson_iter_init_find(&it, tc.update.get(), "p")) {
      // A pipeline: the driver takes it as an array document.
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_array(&it, &len, &data);
      bson_t pipeline;
      ASSERT_TRUE(bson_init_static(&pipeline, data, len));
      EXPECT_EQ(UpdateOne(c, R"({"_id": 1})", &pipeline), tc.want);
      continue;
    }
    EXPECT_EQ(UpdateOne(c, R"({"_id": 1})", tc.update.get()), tc.want);
  }
  EXPECT_EQ(ReplaceOne(c, R"({"_id": 1})", NestedDoc("", "x", 185).get()), kStorageDepth);

  bson_error_t err;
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
  EXPECT_TRUE(client_.Run(R"({"ping": 1})").ok);
  EXPECT_EQ(client_.Find(c, R"({"_id": 1})", R"({"projection": {"_id": 1}})"),
            std::vector<std::string>{R"({ "_id" : 1 })"});
}

TEST_F(Limits, Int64EdgesAnswerAsMongoDb) {
  mongoc_collection_t* c = Fresh("int64_edges");
  client_.Insert(c, {R"({"_id": 1, "n": {"$numberLong": "-9223372036854775808"},
                        "i": {"$numberInt": "-2147483648"}, "d": 1e300,
                        "t": {"$date": {"$numberLong": "-9223372036854775808"}},
                        "u": {"$date": {"$numberLong": "9223372036854775807"}}, "arr": [1, 2, 3]})"});
  struct Case {
    const char* name;
    std::string filter;
    std::string want;  // "1" when the document matches, "-" when not, else the error
  };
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
    std::string one = got.empty() ? "-" : got[0] == R"({ "_id" : 1 })" ? "1" : got[0];
    EXPECT_EQ(one, tc.want);
  }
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
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tc.want);
  }
  EXPECT_EQ(
      UpdateOne(
          c, R"({"_id": 1})",
          J(R"({"$push": {"arr": {"$each": [4], "$slice": {"$numberLong": "-9223372036854775808"}}}})")
              .get()),
      "ok");
  EXPECT_EQ(client_.Find(c, "{}", R"({"projection": {"_id": 0, "arr": 1}})"),
            std::vector<std::string>{R"({ "arr" : [ 1, 2, 3, 4 ] })"});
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
  explicit Idle(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Idle() { Close(); }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // True when the server closes the connection within the deadline.
  bool ClosedByServer(std::chrono::milliseconds deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char c;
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
    Client c(uri);
    if (c.Run(R"({"ping": 1})").ok) return true;
  }
  return false;
}

TEST(DevdbConnections, OverTheCapAConnectionIsClosedAndServingGoesOn) {
  testsupport::DevdbOptions o;
  o.extra_args = {"--max-connections", "3"};
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  std::vector<std::unique_ptr<Idle>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Idle>((*proc)->port()));
  Idle extra((*proc)->port());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.ClosedByServer(std::chrono::seconds(10)));
  for (auto& h : held) EXPECT_FALSE(h->ClosedByServer(std::chrono::milliseconds(0)));
  held.clear();
  EXPECT_TRUE(PingWithin((*proc)->uri(), std::chrono::seconds(20)));
}

TEST(DevdbConnections, NoThreadForAConnectionRefusesItNotTheServer) {
  testsupport::DevdbOptions o;
  // Room for the server and a few dozen connection stacks, far fewer than are opened.
  o.address_space_limit = 512ull << 20;
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  {
    std::vector<std::unique_ptr<Idle>> held;
    for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<Idle>((*proc)->port()));
    // The last ones found no thread: closed, while the server lives on.
    EXPECT_TRUE(held.back()->ClosedByServer(std::chrono::seconds(10)));
    EXPECT_FALSE((*proc)->Exited());
  }
  EXPECT_TRUE(PingWithin((*proc)->uri(), std::chrono::seconds(20)));
  EXPECT_FALSE((*proc)->Exited());
}

}  // namespace
}  // namespace devdbtest
