// devdb against the real driver: one table per command family, including every query,
// update and aggregation form the system's repositories send.
#include <mongoc/mongoc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tools/devdb/mongo_test_helper.h"

namespace devdbtest {
namespace {

// Sends commands and driver calls to a running devdb through the MongoDB C driver and compares the
// replies with expected text, codes and counts. The common pattern is to clear a collection with
// Fresh, insert known documents, then walk a table of cases and read the state back through
// client_. Some tables give each case a new collection; others run their cases one after another
// on the same data, so their order matters. Wire-level tests bypass the driver, build messages by
// hand and send them over a plain loopback socket.
class Conformance : public ::testing::Test {
 protected:
  // gtest constructs a new fixture object for each test, so client_ is not shared between tests.
  // Stored data is not tied to the fixture, which is why tests clear the collections they use.
  Conformance() : client_(DevdbEnv::Get().uri()) {}
  // A fresh collection per test.
  mongoc_collection_t* Fresh(const std::string& name) {
    // The tests use the returned handle without destroying it. Asking for the same name again, as
    // the loops over cases do, simply starts that collection over.
    mongoc_collection_t* c = client_.Coll(name);
    // The result is ignored on purpose: a collection that does not exist yet makes the drop fail
    // with "ns not found", and that is as good a starting point as a successful drop. Dropping,
    // rather than deleting the documents, also gets rid of unique indexes that would reject the
    // next test's inserts.
    mongoc_collection_drop(c, nullptr);
    return c;
  }
  Client client_;
};

TEST_F(Conformance, HelloPingAndBuildInfo) {
  auto ping = client_.Run(R"({"ping": 1})");
  ASSERT_TRUE(ping.ok) << ping.message;
  auto info = client_.Run(R"({"buildInfo": 1})");
  ASSERT_TRUE(info.ok) << info.message;
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, info.reply.get(), "version"));
  // The string points into info.reply, so it may be read only while info is alive. Passing nullptr
  // for the length is enough because BSON strings end in a zero byte.
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "5.0.0");
  auto hello = client_.Run(R"({"hello": 1})", "admin");
  ASSERT_TRUE(hello.ok);
  for (const char* key :
       {"maxBsonObjectSize", "maxMessageSizeBytes", "maxWriteBatchSize", "maxWireVersion"}) {
    // bson_iter_init_find starts from the top of the reply for each key, so the test does not
    // depend on the order in which hello lists its fields.
    EXPECT_TRUE(bson_iter_init_find(&it, hello.reply.get(), key)) << key;
  }
  // Drivers take this field as the sign that a server supports sessions. Its absence keeps the
  // driver from attaching session ids to commands, so adding it to hello would change what the
  // driver sends in the other tests.
  EXPECT_FALSE(bson_iter_init_find(&it, hello.reply.get(), "logicalSessionTimeoutMinutes"));
}

// The error text repeats the command name as it was sent, and the code is compared as well because
// callers can branch on it without parsing text.
TEST_F(Conformance, UnknownCommandIsCode59) {
  auto r = client_.Run(R"({"frobnicate": 1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 59u);
  EXPECT_EQ(r.message, "no such command: 'frobnicate'");
}

// ---- queries ----

struct QueryCase {
  const char* name;
  // Extended JSON, so a value can carry its BSON type: {"$numberLong": "7"} is an int64 while a
  // bare 7 is an int32.
  const char* filter;
  std::vector<int> ids;  // expected _id values in natural order
};

TEST_F(Conformance, QueryForms) {
  mongoc_collection_t* c = Fresh("query_forms");
  // The gaps are part of the data: document 3 has ilinks set to null and document 4 has no ilinks
  // at all, which separates a null match (3 and 4) from $exists true (1, 2 and 3). The address
  // with an x where document 1 has a dot tells an escaped dot from an unescaped one.
  client_.Insert(
      c,
      {
          R"({"_id": 1, "email": "Ann.Lee@example.com", "n": 5, "subscriptions": [{"$oid": "650000000000000000000001"}],
          "devices": [{"id": 10, "name": "tv"}, {"id": 11, "name": "phone"}],
          "ilinks": [{"type": 1, "iid": "cus_1"}, {"type": 2, "iid": "cus_2"}], "tags": ["a", "b"], "sid": "A"})",
          R"({"_id": 2, "email": "bob@example.com", "n": {"$numberLong": "7"}, "subscriptions": [],
          "devices": [{"id": 12, "name": "tv"}], "ilinks": [{"type": 1, "iid": "cus_2"}], "tags": ["b"], "sid": ""})",
          R"({"_id": 3, "email": "annxlee@example.com", "n": 6.5, "devices": [], "ilinks": null, "tags": [], "sid": "C"})",
          R"({"_id": 4, "email": "dan@example.com", "n": "5", "nested": {"a": {"b": 1}}, "tags": ["a", "c", "d"]})",
      });
  // Several rows work as pairs. In document 1 type 1 goes with cus_1 and type 2 with cus_2, so
  // $elemMatch on type 1 and cus_2 finds just document 2, while the plain path ilinks.iid finds 1
  // and 2. Likewise $not over $gt 5 returns 1, whose value equals 5, and 4, whose value is a
  // string that $gt never matched.
  const QueryCase cases[] = {
      {"empty", R"({})", {1, 2, 3, 4}},
      {"equality", R"({"email": "bob@example.com"})", {2}},
      {"equality is case-sensitive", R"({"email": "BOB@example.com"})", {}},
      {"_id", R"({"_id": 3})", {3}},
      {"numbers across types", R"({"n": 7})", {2}},
      {"string is not a number", R"({"n": 5})", {1}},
      {"$gt across int/long/double", R"({"n": {"$gt": 5}})", {2, 3}},
      {"$gte $lt range", R"({"n": {"$gte": 5, "$lt": 7}})", {1, 3}},
      {"$lte on strings only meets strings", R"({"n": {"$lte": "9"}})", {4}},
      {"$ne includes missing", R"({"sid": {"$ne": "A"}})", {2, 3, 4}},
      {"$in", R"({"_id": {"$in": [2, 4, 9]}})", {2, 4}},
      {"$nin", R"({"_id": {"$nin": [2, 4]}})", {1, 3}},
      {"equality on array element", R"({"tags": "b"})", {1, 2}},
      {"equality on whole array", R"({"tags": ["a", "b"]})", {1}},
      {"dotted path through array", R"({"devices.id": 12})", {2}},
      {"dotted path through array, name", R"({"devices.name": "tv"})", {1, 2}},
      {"numeric component exists", R"({"subscriptions.0": {"$exists": true}})", {1}},
      {"numeric component missing", R"({"subscriptions.0": {"$exists": false}})", {2, 3, 4}},
      {"$exists false", R"({"nested": {"$exists": false}})", {1, 2, 3}},
      {"nested dotted", R"({"nested.a.b": 1})", {4}},
      {"$elemMatch needs one member for both",
       R"({"ilinks": {"$elemMatch": {"type": 1, "iid": "cus_2"}}})",
       {2}},
      {"$elemMatch miss across members",
       R"({"ilinks": {"$elemMatch": {"type": 2, "iid": "cus_1"}}})",
       {}},
      {"any member by dotted path", R"({"ilinks.iid": "cus_2"})", {1, 2}},
      {"case-insensitive escaped regex",
       R"({"email": {"$regex": "ann\\.lee", "$options": "i"}})",
       {1}},
      {"escaped dot is literal", R"({"email": {"$regex": "n\\.l", "$options": "i"}})", {1}},
      {"unescaped dot matches any", R"({"email": {"$regex": "n.l", "$options": "i"}})", {1, 3}},
      {"regex literal",
       R"({"email": {"$regularExpression": {"pattern": "^bob", "options": ""}}})",
       {2}},
      {"$and", R"({"$and": [{"tags": "a"}, {"tags": "c"}]})", {4}},
      {"$or", R"({"$or": [{"_id": 1}, {"sid": "C"}]})", {1, 3}},
      {"$nor", R"({"$nor": [{"_id": 1}, {"sid": "C"}]})", {2, 4}},
      {"$not", R"({"n": {"$not": {"$gt": 5}}})", {1, 4}},
      {"$not over $elemMatch: no member has both, or no array",
       R"({"ilinks": {"$not": {"$elemMatch": {"type": 1, "iid": "cus_2"}}}})",
       {1, 3, 4}},
      {"$size", R"({"tags": {"$size": 1}})", {2}},
      {"$size 0", R"({"devices": {"$size": 0}})", {3}},
      {"$all", R"({"tags": {"$all": ["a", "c"]}})", {4}},
      {"null matches missing and null", R"({"ilinks": null})", {3, 4}},
      {"$exists true on null", R"({"ilinks": {"$exists": true}})", {1, 2, 3}},
      {"search and paid together",
       R"({"email": {"$regex": "EXAMPLE", "$options": "i"}, "subscriptions.0": {"$exists": true}})",
       {1}},
      {"$type", R"({"n": {"$type": "long"}})", {2}},
      {"ObjectId in array", R"({"subscriptions": {"$oid": "650000000000000000000001"}})", {1}},
      {"$in over array members", R"({"tags": {"$in": ["c", "z"]}})", {4}},
  };
  for (const auto& tc : cases) {
    // Ids are turned into strings so that they share a vector type with result text that has no
    // _id. Such text then shows up in the mismatch instead of being lost.
    std::vector<std::string> want;
    for (int id : tc.ids) want.push_back(std::to_string(id));
    std::vector<std::string> got;
    // Projecting to _id keeps a failure message short. No sort is given, so the comparison also
    // checks that matches come back in insertion order.
    for (const auto& doc : client_.Find(c, tc.filter, R"({"projection": {"_id": 1}})")) {
      auto b = J(doc);
      bson_iter_t it;
      if (bson_iter_init_find(&it, b.get(), "_id")) {
        got.push_back(std::to_string(bson_iter_as_int64(&it)));
      } else {
        // An entry without an _id is kept as it came, so it differs from the expected ids and the
        // failure shows what was returned.
        got.push_back(doc);
      }
    }
    // Not fatal, so one wrong operator does not hide the results of the cases after it.
    EXPECT_EQ(got, want) << tc.name << ": " << tc.filter;
  }
}

TEST_F(Conformance, BadFilterIsAnError) {
  mongoc_collection_t* c = Fresh("bad_filter");
  client_.Insert(c, {R"({"_id": 1})"});
  auto got = client_.Find(c, R"({"a": {"$frob": 1}})");
  // Find reports a failed query as a single entry starting with "error: " rather than as an empty
  // list. The size is asserted first because the next line reads got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "error: unknown operator: $frob");
}

// Patterns and subjects that exhaust a backtracking engine's stack or time: RE2 answers each
// at once, and what it cannot express is refused with MongoDB's bad-pattern error.
TEST_F(Conformance, HostileRegexesAnswerAtOnce) {
  mongoc_collection_t* c = Fresh("hostile_regex");
  // Each subject has its own role. Document 1 is the one with a b, behind 100000 letters; 2 is a
  // long run without a match; 3 is short but costly for nested stars; 4 is upper case, for the
  // case-insensitive pattern.
  client_.Insert(c, {"{\"_id\": 1, \"s\": \"" + std::string(100000, 'a') + "b\"}",
                     "{\"_id\": 2, \"s\": \"" + std::string(16000, 'a') + "\"}",
                     "{\"_id\": 3, \"s\": \"" + std::string(31, 'a') + "\"}",
                     "{\"_id\": 4, \"s\": \"" + std::string(30000, 'Q') + "\"}"});
  // The pattern is pasted into a JSON string, so a backslash has to arrive already escaped for
  // JSON. The backreference is written with four backslashes in C++, becomes two in the JSON text
  // and one in the regex that the server reads.
  auto regex = [](const std::string& pattern, const std::string& options = "") {
    return R"({"s": {"$regex": ")" + pattern + R"(", "$options": ")" + options + R"("}})";
  };
  struct Case {
    std::string name, filter;
    // Holds the expected ids as text, or one full error message. The entry "error 51091" is a
    // marker, not a message: it sends the case to the separate check of code and prefix below.
    std::vector<std::string> want;
  };
  // The first five patterns must be answered and the others refused. For example "(a*)*b" finds
  // document 1 because nothing else contains a b, and 3000 letters q with option i find document
  // 4, whose 30000 letters Q are long enough. The same letter repeated 100000 times is refused for
  // its length before it can be matched.
  const Case cases[] = {
      {"greedy over 100k characters", regex("a.*b"), {"1"}},
      {"group star over 16k characters", regex("(a)*x"), {}},
      {"nested stars on 31 characters", regex("(a*)*b"), {"1"}},
      {"nested stars, no match", regex("^(a*)*c"), {}},
      {"case-insensitive letters", regex(std::string(3000, 'q'), "i"), {"4"}},
      {"100k letters: too long",
       regex(std::string(100000, 'q'), "i"),
       {"error: Regular expression is too long"}},
      {"30k open parentheses", regex(std::string(30000, '(')), {"error 51091"}},
      {"backreference",
       regex("(a)\\\\1"),
       {"error: Regular expression is invalid: invalid escape sequence: \\1"}},
      {"lookahead",
       regex("a(?=b)"),
       {"error: Regular expression is invalid: invalid perl operator: (?="}},
      {"negative lookbehind",
       regex("(?<!b)a"),
       {"error: Regular expression is invalid: invalid perl operator: (?<"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Leaving s out keeps replies small, as the strings run to 100000 characters. It also reduces
    // each document to its _id, a shape that the slicing below depends on.
    auto got = client_.Find(c, tc.filter, R"({"projection": {"s": 0}})");
    std::vector<std::string> ids;
    for (auto& g : got) {
      if (g.starts_with("error: ")) {
        // The marker case pushes an empty string because its ids are never compared; the block
        // after the loop checks it instead. Other errors are kept whole and compared word for
        // word.
        ids.push_back(tc.want.size() == 1 && tc.want[0] == "error 51091" ? "" : g);
        continue;
      }
      // Cuts the number out of text such as { "_id" : 1 }. There the colon is at 8 and the closing
      // brace at 12, so the cut starts at 10 and takes 12 - 8 - 3 = 1 character. It works only
      // while _id is the single field returned.
      ids.push_back(g.substr(g.find(':') + 2, g.rfind('}') - g.find(':') - 3));
    }
    if (!tc.want.empty() && tc.want[0] == "error 51091") {
      // Find yields text without a code, so this case is sent again as a raw command. Just the
      // start of the message is compared; what follows is the engine's own reason for refusing the
      // pattern.
      auto r = client_.Run(R"({"find": "hostile_regex", "filter": )" + tc.filter + "}");
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, 51091u) << r.message;
      EXPECT_TRUE(r.message.starts_with("Regular expression is invalid: ")) << r.message;
      continue;
    }
    EXPECT_EQ(ids, tc.want);
  }
  // A reply here shows that the server is still up after the whole table, including the patterns
  // it refused.
  EXPECT_TRUE(client_.Run(R"({"ping": 1})").ok);
}

TEST_F(Conformance, FindOptions) {
  mongoc_collection_t* c = Fresh("find_options");
  // Documents 3 and 4 share a created_at value so that the ascending sort has a tie to settle: it
  // must give 1, 3, 4, 2, with 3 before 4 as inserted.
  client_.Insert(
      c,
      {
          R"({"_id": 1, "provider_id": 1, "created_at": {"$date": "2024-01-01T00:00:00Z"}, "name": "a", "x": {"y": 1, "z": 2}})",
          R"({"_id": 2, "provider_id": 1, "created_at": {"$date": "2024-03-01T00:00:00Z"}, "name": "b", "x": {"y": 3, "z": 4}})",
          R"({"_id": 3, "provider_id": 2, "created_at": {"$date": "2024-02-01T00:00:00Z"}, "name": "c"})",
          R"({"_id": 4, "provider_id": 1, "created_at": {"$date": "2024-02-01T00:00:00Z"}, "name": "d"})",
      });
  struct Case {
    const char* name;
    const char* filter;
    const char* opts;
    // Exact text in the driver's relaxed JSON layout, spaces included. Field order counts too,
    // which is how the inclusion case proves that _id comes first.
    std::vector<std::string> want;
  };
  // In the first case provider 1 owns documents 1, 2 and 4, dated January, March and February.
  // Descending order is 2, 4, 1, and skip 1 with limit 1 leaves document 4, named d. Applying skip
  // or limit before the sort would give another document.
  const Case cases[] = {
      {"sort desc, skip, limit",
       R"({"provider_id": 1})",
       R"({"sort": {"created_at": -1}, "skip": 1, "limit": 1, "projection": {"name": 1, "_id": 0}})",
       {R"({ "name" : "d" })"}},
      {"sort is stable on ties",
       R"({})",
       R"({"sort": {"created_at": 1}, "projection": {"_id": 1}})",
       {R"({ "_id" : 1 })", R"({ "_id" : 3 })", R"({ "_id" : 4 })", R"({ "_id" : 2 })"}},
      {"inclusion keeps _id first",
       R"({"_id": 2})",
       R"({"projection": {"name": 1}})",
       {R"({ "_id" : 2, "name" : "b" })"}},
      {"exclusion",
       R"({"_id": 2})",
       R"({"projection": {"x": 0, "created_at": 0, "provider_id": 0}})",
       {R"({ "_id" : 2, "name" : "b" })"}},
      {"dotted inclusion",
       R"({"_id": 2})",
       R"({"projection": {"x.z": 1, "_id": 0}})",
       {R"({ "x" : { "z" : 4 } })"}},
      {"skip beyond the end", R"({})", R"({"skip": 10})", {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(client_.Find(c, tc.filter, tc.opts), tc.want) << tc.name;
  }
}

// Checks that a result spread over many getMore calls arrives complete, in order and without
// repeats. 250 is 35 times 7 plus 5, so the last batch is a short one and the cursor's end does
// not fall on a batch boundary.
TEST_F(Conformance, CursorBatchesWithGetMore) {
  mongoc_collection_t* c = Fresh("cursor_batches");
  std::vector<std::string> docs;
  for (int i = 0; i < 250; ++i) docs.push_back("{\"_id\": " + std::to_string(i) + "}");
  client_.Insert(c, docs);
  // Natural order is insertion order, across batches of 7.
  auto got = client_.Find(c, "{}", R"({"batchSize": 7})");
  // Fatal, because the loop below indexes 250 entries and would run past the end of a shorter
  // result.
  ASSERT_EQ(got.size(), 250u);
  for (int i = 0; i < 250; ++i)
    EXPECT_EQ(got[static_cast<size_t>(i)], "{ \"_id\" : " + std::to_string(i) + " }");
  // A limit below the batch size and a limit above it.
  EXPECT_EQ(client_.Find(c, "{}", R"({"limit": 3})").size(), 3u);
  // The limit counts across batches: 50, 50 and then 20 documents. If it were applied to each
  // batch separately, the result would be too long.
  EXPECT_EQ(client_.Find(c, "{}", R"({"limit": 120, "batchSize": 50})").size(), 120u);
}

// ---- updates ----

struct UpdateCase {
  // More than a label: the loop compares it with "upsert is refused" to decide whether to send the
  // upsert option. Renaming that row without changing the comparison would turn it into an
  // ordinary update that matches nothing.
  const char* name;
  const char* doc;  // the stored document, _id 1
  const char* filter;
  const char* update;  // operator document or pipeline array
  // Chooses between the driver's update_many and update_one helpers.
  bool many;
  int matched;
  // Differs from matched when an update leaves the document as it was. $set of a to its stored
  // value 1 must report 1 matched and 0 modified.
  int modified;
  // Null skips the read-back. Among the successful cases that is the one where no array member
  // matched the positional filter.
  const char* want;  // the document afterwards (canonical comparison)
  uint32_t code;     // for failures: the write error's code and text
  // Non-null marks the case as an expected failure. The loop then compares code and text and does
  // not look at matched, modified or want.
  const char* message;
};

TEST_F(Conformance, UpdateForms) {
  // Shared by several positional cases. The table keeps only the pointer from c_str(), so this
  // string and the two stream strings must stay alive and unchanged until the loop has ended.
  const std::string dev =
      R"({"_id": 1, "devices": [{"id": {"$oid": "650000000000000000000010"}, "name": "tv", "balance": 1.5, "logins": []},
                                                   {"id": {"$oid": "650000000000000000000011"}, "name": "phone", "balance": 0.0, "logins": []}]})";
  // Fifty members with ids 0 to 49, exactly the number that the $slice of -50 keeps, so that one
  // more push has to push one out.
  std::string streams = R"({"_id": 1, "streams": [)";
  for (int i = 0; i < 50; ++i)
    streams += (i ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + "}";
  streams += "]}";
  std::string streams_after = R"({"_id": 1, "streams": [)";
  // Starts at 1 because the push of id 99 makes 51 members and the slice keeps the last 50: ids 1
  // to 49, then 99.
  for (int i = 1; i < 50; ++i)
    streams_after += (i > 1 ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + "}";
  streams_after += R"(, {"id": 99}]})";
  // Expected documents pin number types as well as values. int32 2147483647 plus 1 must become
  // int64 2147483648, and balance 1.5 minus 2.5 must stay the double -1.0. In pipelines each stage
  // sees the result of the one before: the union of [3, 1, 3] and [2, 1] is [1, 2, 3], and the
  // next stage counts that new list, so an int64 count is replaced by the int32 3.
  const UpdateCase cases[] = {
      {"positional $set of two fields", dev.c_str(),
       R"({"_id": 1, "devices.id": {"$oid": "650000000000000000000011"}})",
       R"({"$set": {"devices.$.name": "tablet", "devices.$.status": 2}})", false, 1, 1,
       R"({"_id": 1, "devices": [{"id": {"$oid": "650000000000000000000010"}, "name": "tv", "balance": 1.5, "logins": []},
                                 {"id": {"$oid": "650000000000000000000011"}, "name": "tablet", "balance": 0.0, "logins": [], "status": 2}]})",
       0, nullptr},
      {"$inc and $set on one positional member", dev.c_str(),
       R"({"_id": 1, "devices.id": {"$oid": "650000000000000000000010"}})",
       R"({"$inc": {"devices.$.active_duration": {"$numberLong": "1000"}, "devices.$.balance": -2.5}, "$set": {"devices.$.last_active": {"$date": "2024-05-01T00:00:00Z"}}})",
       false, 1, 1,
       R"({"_id": 1, "devices": [{"id": {"$oid": "650000000000000000000010"}, "name": "tv", "balance": -1.0, "logins": [], "active_duration": {"$numberLong": "1000"}, "last_active": {"$date": "2024-05-01T00:00:00Z"}},
                                 {"id": {"$oid": "650000000000000000000011"}, "name": "phone", "balance": 0.0, "logins": []}]})",
       0, nullptr},
      {"$push into a positional member's list", dev.c_str(),
       R"({"_id": 1, "devices.id": {"$oid": "650000000000000000000011"}})",
       R"({"$push": {"devices.$.logins": {"ip": "1.2.3.4"}}})", false, 1, 1,
       R"({"_id": 1, "devices": [{"id": {"$oid": "650000000000000000000010"}, "name": "tv", "balance": 1.5, "logins": []},
                                 {"id": {"$oid": "650000000000000000000011"}, "name": "phone", "balance": 0.0, "logins": [{"ip": "1.2.3.4"}]}]})",
       0, nullptr},
      {"positional without a matching member is no match", dev.c_str(),
       R"({"_id": 1, "devices.id": {"$oid": "650000000000000000000099"}})",
       R"({"$set": {"devices.$.name": "x"}})", false, 0, 0, nullptr, 0, nullptr},
      {"$pull by condition removes every match",
       R"({"_id": 1, "devices": [{"id": 1, "n": "a"}, {"id": 2}, {"id": 1, "n": "b"}]})",
       R"({"_id": 1})", R"({"$pull": {"devices": {"id": 1}}})", false, 1, 1,
       R"({"_id": 1, "devices": [{"id": 2}]})", 0, nullptr},
      {"$pull of an absent member changes nothing", R"({"_id": 1, "devices": [{"id": 2}]})",
       R"({"_id": 1})", R"({"$pull": {"devices": {"id": 1}}})", false, 1, 0,
       R"({"_id": 1, "devices": [{"id": 2}]})", 0, nullptr},
      {"$pull by value removes every equal id",
       R"({"_id": 1, "subscriptions": [{"$oid": "650000000000000000000001"}, {"$oid": "650000000000000000000002"}, {"$oid": "650000000000000000000001"}]})",
       R"({"_id": 1})", R"({"$pull": {"subscriptions": {"$oid": "650000000000000000000001"}}})",
       false, 1, 1, R"({"_id": 1, "subscriptions": [{"$oid": "650000000000000000000002"}]})", 0,
       nullptr},
      {"$pull with an operator condition", R"({"_id": 1, "v": [1, 5, 9]})", R"({"_id": 1})",
       R"({"$pull": {"v": {"$gte": 5}}})", false, 1, 1, R"({"_id": 1, "v": [1]})", 0, nullptr},
      {"$pull of a whole check point",
       R"({"_id": 1, "checkpoints": [{"route": "/a", "ip": "1"}, {"route": "/a", "ip": "2"}]})",
       R"({"_id": 1})", R"({"$pull": {"checkpoints": {"route": "/a", "ip": "2"}}})", false, 1, 1,
       R"({"_id": 1, "checkpoints": [{"route": "/a", "ip": "1"}]})", 0, nullptr},
      {"$push $each $slice -50 drops the oldest", streams.c_str(), R"({"_id": 1})",
       R"({"$push": {"streams": {"$each": [{"id": 99}], "$slice": -50}}})", false, 1, 1,
       streams_after.c_str(), 0, nullptr},
      {"$push $each $position", R"({"_id": 1, "v": [1, 2]})", R"({"_id": 1})",
       R"({"$push": {"v": {"$each": [7, 8], "$position": 1}}})", false, 1, 1,
       R"({"_id": 1, "v": [1, 7, 8, 2]})", 0, nullptr},
      {"$push creates a missing list", R"({"_id": 1})", R"({"_id": 1})", R"({"$push": {"v": 1}})",
       false, 1, 1, R"({"_id": 1, "v": [1]})", 0, nullptr},
      {"$push on null fails", R"({"_id": 1, "v": null})", R"({"_id": 1})", R"({"$push": {"v": 1}})",
       false, 0, 0, nullptr, 2,
       "The field 'v' must be an array but is of type null in document {_id: 1}"},
      {"$pull on a non-array fails", R"({"_id": 1, "v": 3})", R"({"_id": 1})",
       R"({"$pull": {"v": 3}})", false, 0, 0, nullptr, 2,
       "Cannot apply $pull to a non-array value"},
      {"$inc on a string fails", R"({"_id": 1, "n": "x"})", R"({"_id": 1})",
       R"({"$inc": {"n": 1}})", false, 0, 0, nullptr, 14,
       "Cannot apply $inc to a value of non-numeric type. {_id: 1} has the field 'n' of "
       "non-numeric type string"},
      {"$inc keeps int64", R"({"_id": 1, "n": {"$numberLong": "5"}})", R"({"_id": 1})",
       R"({"$inc": {"n": 1}})", false, 1, 1, R"({"_id": 1, "n": {"$numberLong": "6"}})", 0,
       nullptr},
      {"$inc int32 overflow widens to int64", R"({"_id": 1, "n": 2147483647})", R"({"_id": 1})",
       R"({"$inc": {"n": 1}})", false, 1, 1, R"({"_id": 1, "n": {"$numberLong": "2147483648"}})", 0,
       nullptr},
      {"$inc int32 by double gives double", R"({"_id": 1, "n": 1})", R"({"_id": 1})",
       R"({"$inc": {"n": 0.5}})", false, 1, 1, R"({"_id": 1, "n": 1.5})", 0, nullptr},
      {"$inc of a missing field starts from the argument", R"({"_id": 1})", R"({"_id": 1})",
       R"({"$inc": {"open_count": {"$numberLong": "1"}}})", false, 1, 1,
       R"({"_id": 1, "open_count": {"$numberLong": "1"}})", 0, nullptr},
      {"$min sets a missing date", R"({"_id": 1, "open_count": 0})", R"({"_id": 1})",
       R"({"$inc": {"open_count": 1}, "$min": {"opened_at": {"$date": "2024-01-02T00:00:00Z"}}})",
       false, 1, 1,
       R"({"_id": 1, "open_count": 1, "opened_at": {"$date": "2024-01-02T00:00:00Z"}})", 0,
       nullptr},
      {"$min keeps an earlier date",
       R"({"_id": 1, "opened_at": {"$date": "2024-01-01T00:00:00Z"}})", R"({"_id": 1})",
       R"({"$min": {"opened_at": {"$date": "2024-01-02T00:00:00Z"}}})", false, 1, 0,
       R"({"_id": 1, "opened_at": {"$date": "2024-01-01T00:00:00Z"}})", 0, nullptr},
      {"$max", R"({"_id": 1, "n": 3})", R"({"_id": 1})", R"({"$max": {"n": 9}})", false, 1, 1,
       R"({"_id": 1, "n": 9})", 0, nullptr},
      {"new keys are appended, existing keep their place", R"({"_id": 1, "a": 1, "z": 2})",
       R"({"_id": 1})", R"({"$set": {"z": 3, "m": null, "a": {"$numberLong": "4"}}})", false, 1, 1,
       R"({"_id": 1, "a": {"$numberLong": "4"}, "z": 3, "m": null})", 0, nullptr},
      {"$set with the stored values is matched, not modified", R"({"_id": 1, "a": 1})",
       R"({"_id": 1})", R"({"$set": {"a": 1}})", false, 1, 0, R"({"_id": 1, "a": 1})", 0, nullptr},
      {"$set of a nested path creates documents", R"({"_id": 1})", R"({"_id": 1})",
       R"({"$set": {"a.b.c": 1}})", false, 1, 1, R"({"_id": 1, "a": {"b": {"c": 1}}})", 0, nullptr},
      {"$unset, $rename, $pop, $addToSet",
       R"({"_id": 1, "a": 1, "b": 2, "l": [1, 2, 3], "s": [1]})", R"({"_id": 1})",
       R"({"$unset": {"a": ""}, "$rename": {"b": "c"}, "$pop": {"l": -1}, "$addToSet": {"s": {"$each": [1, 2]}}})",
       false, 1, 1, R"({"_id": 1, "l": [2, 3], "s": [1, 2], "c": 2})", 0, nullptr},
      {"conflicting paths", R"({"_id": 1})", R"({"_id": 1})",
       R"({"$set": {"a": 1}, "$inc": {"a": 1}})", false, 0, 0, nullptr, 40,
       "Updating the path 'a' would create a conflict at 'a'"},
      {"_id is immutable", R"({"_id": 1})", R"({"_id": 1})", R"({"$set": {"_id": 2}})", false, 0, 0,
       nullptr, 66,
       "Performing an update on the path '_id' would modify the immutable field '_id'"},
      {"unknown modifier", R"({"_id": 1})", R"({"_id": 1})", R"({"$frob": {"a": 1}})", false, 0, 0,
       nullptr, 9,
       "Unknown modifier: $frob. Expected a valid update modifier or pipeline-style update "
       "specified as an array"},
      {"segment pipeline adds members as a set",
       R"({"_id": 1, "subscriber_ids": [3, 1, 3], "subscriber_count": {"$numberLong": "3"}})",
       R"({"_id": 1})",
       R"([{"$set": {"subscriber_ids": {"$setUnion": [{"$ifNull": ["$subscriber_ids", []]}, [2, 1]]}}}, {"$set": {"subscriber_count": {"$size": "$subscriber_ids"}}}])",
       false, 1, 1, R"({"_id": 1, "subscriber_ids": [1, 2, 3], "subscriber_count": 3})", 0,
       nullptr},
      {"segment pipeline over a null list", R"({"_id": 1, "subscriber_ids": null})",
       R"({"_id": 1})",
       R"([{"$set": {"subscriber_ids": {"$setUnion": [{"$ifNull": ["$subscriber_ids", []]}, [2]]}}}, {"$set": {"subscriber_count": {"$size": "$subscriber_ids"}}}])",
       false, 1, 1, R"({"_id": 1, "subscriber_ids": [2], "subscriber_count": 1})", 0, nullptr},
      {"segment pipeline removes members", R"({"_id": 1, "subscriber_ids": [3, 1, 2]})",
       R"({"_id": 1})",
       R"([{"$set": {"subscriber_ids": {"$setDifference": [{"$ifNull": ["$subscriber_ids", []]}, [2, 9]]}}}, {"$set": {"subscriber_count": {"$size": "$subscriber_ids"}}}])",
       false, 1, 1, R"({"_id": 1, "subscriber_ids": [1, 3], "subscriber_count": 2})", 0, nullptr},
      {"pipeline $unset and $project", R"({"_id": 1, "a": 1, "b": 2, "c": 3})", R"({"_id": 1})",
       R"([{"$unset": "a"}, {"$project": {"c": 1}}])", false, 1, 1, R"({"_id": 1, "c": 3})", 0,
       nullptr},
      {"pipeline $cond and arithmetic", R"({"_id": 1, "n": 4})", R"({"_id": 1})",
       R"([{"$set": {"big": {"$cond": [{"$gt": ["$n", 3]}, "yes", "no"]}, "twice": {"$multiply": ["$n", 2]}, "sum": {"$sum": ["$n", 1, 0.5]}}}])",
       false, 1, 1, R"({"_id": 1, "n": 4, "big": "yes", "twice": 8, "sum": 5.5})", 0, nullptr},
      {"update of many documents", R"({"_id": 1, "servers": [5, 6]})",
       R"({"_id": {"$in": [1, 2]}})", R"({"$pull": {"servers": 5}})", true, 1, 1,
       R"({"_id": 1, "servers": [6]})", 0, nullptr},
      {"positional after $elemMatch",
       R"({"_id": 1, "ilinks": [{"type": 1, "iid": "a"}, {"type": 2, "iid": "a"}]})",
       R"({"_id": 1, "ilinks": {"$elemMatch": {"type": 2, "iid": "a"}}})",
       R"({"$set": {"ilinks.$.iid": "b"}})", false, 1, 1,
       R"({"_id": 1, "ilinks": [{"type": 1, "iid": "a"}, {"type": 2, "iid": "b"}]})", 0, nullptr},
      {"positional on a list of values", R"({"_id": 1, "servers": [5, 6, 7]})",
       R"({"_id": 1, "servers": 6})", R"({"$set": {"servers.$": 9}})", false, 1, 1,
       R"({"_id": 1, "servers": [5, 9, 7]})", 0, nullptr},
      {"field of an array is not viable", R"({"_id": 1, "devices": [{"id": 1}]})", R"({"_id": 1})",
       R"({"$set": {"devices.name": "x"}})", false, 0, 0, nullptr, 28,
       "Cannot create field 'name' in element {devices: [ { id: 1 } ]}"},
      {"upsert is refused", R"({"_id": 1})", R"({"_id": 7})", R"({"$set": {"a": 1}})", false, 0, 0,
       nullptr, 238, "devdb does not support upsert"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Cleared for each case, so a case starts from just its own document and cannot be helped or
    // blocked by what an earlier one left.
    mongoc_collection_t* c = Fresh("update_forms");
    client_.Insert(c, {tc.doc});
    // The driver sets up reply even when the call fails, so both the failure path and the success
    // path have to destroy it.
    bson_t reply;
    bson_error_t err;
    // The table has no column for options; the one case that needs upsert is picked by its name.
    std::string opts = std::string(tc.name) == "upsert is refused" ? R"({"upsert": true})" : "{}";
    auto filter = J(tc.filter);
    auto update = J(tc.update);
    // The option document is a temporary that lives until the end of the whole expression, and so
    // until the driver call has returned. Keeping only its raw pointer in a variable would leave
    // that pointer dangling.
    bool ok = tc.many ? mongoc_collection_update_many(c, filter.get(), update.get(), J(opts).get(),
                                                      &reply, &err)
                      : mongoc_collection_update_one(c, filter.get(), update.get(), J(opts).get(),
                                                     &reply, &err);
    // Failures are compared in code and full text, since the text carries values from the case,
    // such as the document's _id and the field at fault.
    if (tc.message) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.code, tc.code);
      EXPECT_EQ(std::string(err.message), tc.message);
      bson_destroy(&reply);
      continue;
    }
    // Fatal for the whole test, not just this case: a call that failed unexpectedly leaves no
    // counts worth reading.
    ASSERT_TRUE(ok) << err.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "matchedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), tc.matched);
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "modifiedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), tc.modified);
    bson_destroy(&reply);
    if (tc.want) {
      mongoc_cursor_t* cur =
          mongoc_collection_find_with_opts(c, J(R"({"_id": 1})").get(), nullptr, nullptr);
      const bson_t* doc;
      ASSERT_TRUE(mongoc_cursor_next(cur, &doc));
      // Canonical JSON spells out number types, so int32 3, int64 3 and double 3.0 all differ
      // here, where a relaxed comparison would let an int32 pass for an int64. The order of fields
      // counts as well. The document belongs to the cursor, so it is compared before the cursor is
      // destroyed.
      EXPECT_EQ(Canonical(doc), CanonicalOf(tc.want));
      mongoc_cursor_destroy(cur);
    }
  }
}

// Covers the two ways to ask for the server's time: $$NOW inside a pipeline update and the
// $currentDate operator. Both must store a BSON date, not text or a plain number.
TEST_F(Conformance, NowAndCurrentDateUseTheServerClock) {
  mongoc_collection_t* c = Fresh("now");
  client_.Insert(c, {R"({"_id": 1})"});
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(),
                                           J(R"([{"$set": {"updated_at": "$$NOW"}}])").get(),
                                           nullptr, nullptr, &err))
      << err.message;
  ASSERT_TRUE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(),
                                           J(R"({"$currentDate": {"touched": true}})").get(),
                                           nullptr, nullptr, &err))
      << err.message;
  auto got = client_.Find(c, "{}");
  ASSERT_EQ(got.size(), 1u);
  auto doc = J(got[0]);
  bson_iter_t it;
  // time() counts whole seconds, so this value can lag the real time by almost a second. The
  // one-minute window below absorbs that and a slow run, yet still catches a value in the wrong
  // unit.
  int64_t now_ms = static_cast<int64_t>(time(nullptr)) * 1000;
  for (const char* key : {"updated_at", "touched"}) {
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), key)) << key;
    // The type is checked before the value is read, because a date accessor on another type gives
    // no meaningful time.
    ASSERT_TRUE(BSON_ITER_HOLDS_DATE_TIME(&it)) << key;
    EXPECT_LT(std::llabs(bson_iter_date_time(&it) - now_ms), 60000) << key;
  }
}

// ---- findAndModify ----

TEST_F(Conformance, FindAndModifyForms) {
  struct Case {
    const char* name;
    const char* query;
    // Null leaves the option unset, and the same holds for fields below. A null sort does not mean
    // an empty sort document is sent.
    const char* sort;
    const char* update;  // nullptr: remove
    // Used only when there is an update; a remove returns the document as it was before it went.
    bool want_new;
    const char* fields;
    const char* value;  // the returned document, "null" for none
  };
  // The sort case shows two rules at once. Descending _id selects document 2 although document 1
  // was inserted first, and since that document has no n, $inc starts it at 1, giving {"_id": 2,
  // "n": 1}.
  const Case cases[] = {
      {"returns the document after the update, projected to devices",
       R"({"_id": 1, "devices.id": 11})", nullptr, R"({"$set": {"devices.$.name": "x"}})", true,
       R"({"devices": 1})",
       R"({"_id": 1, "devices": [{"id": 10, "name": "tv"}, {"id": 11, "name": "x"}]})"},
      {"returns the document before the update", R"({"_id": 1})", nullptr,
       R"({"$set": {"email": "z"}})", false, R"({"playlists": 1, "_id": 0})",
       R"({"playlists": [{"id": 1, "name": "p"}]})"},
      {"nothing matches gives null", R"({"_id": 1, "devices.id": 99})", nullptr,
       R"({"$set": {"devices.$.name": "x"}})", true, nullptr, "null"},
      {"sort picks the document", R"({})", R"({"_id": -1})", R"({"$inc": {"n": 1}})", true,
       R"({"n": 1})", R"({"_id": 2, "n": 1})"},
      {"remove returns the removed document", R"({"_id": 2})", nullptr, nullptr, false, nullptr,
       R"({"_id": 2})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both documents are put back for each case, because earlier cases modify document 1 or 2 and
    // the last one removes a document.
    mongoc_collection_t* c = Fresh("fam");
    client_.Insert(
        c,
        {R"({"_id": 1, "email": "a", "devices": [{"id": 10, "name": "tv"}, {"id": 11, "name": "phone"}], "playlists": [{"id": 1, "name": "p"}]})",
         R"({"_id": 2})"});
    mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
    // The driver's setter copies the document it is given, so the temporary from J may go away at
    // the end of the statement. The same is true of the update and fields setters.
    if (tc.sort) mongoc_find_and_modify_opts_set_sort(opts, J(tc.sort).get());
    if (tc.update) {
      mongoc_find_and_modify_opts_set_update(opts, J(tc.update).get());
      mongoc_find_and_modify_opts_set_flags(
          opts, tc.want_new ? MONGOC_FIND_AND_MODIFY_RETURN_NEW : MONGOC_FIND_AND_MODIFY_NONE);
    } else {
      mongoc_find_and_modify_opts_set_flags(opts, MONGOC_FIND_AND_MODIFY_REMOVE);
    }
    if (tc.fields) mongoc_find_and_modify_opts_set_fields(opts, J(tc.fields).get());
    bson_t reply;
    bson_error_t err;
    ASSERT_TRUE(
        mongoc_collection_find_and_modify_with_opts(c, J(tc.query).get(), opts, &reply, &err))
        << err.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "value"));
    if (std::string(tc.value) == "null") {
      // No match is a successful command whose value field is present and null, not an error and
      // not a missing field. The positional case relies on this when no device has id 99.
      EXPECT_TRUE(BSON_ITER_HOLDS_NULL(&it));
    } else {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&it, &len, &data);
      bson_t v;
      // v is only a view of bytes inside reply and owns nothing. It needs no destroy of its own,
      // and reply has to stay alive until the comparison is done.
      bson_init_static(&v, data, len);
      // Relaxed JSON writes int32 and int64 alike, so this test checks values and field order and
      // leaves number widths to the update table.
      EXPECT_EQ(Relaxed(&v), RelaxedOf(tc.value));
    }
    bson_destroy(&reply);
    mongoc_find_and_modify_opts_destroy(opts);
  }
}

// ---- aggregation and counts ----

TEST_F(Conformance, BroadcastStatisticsAggregation) {
  mongoc_collection_t* c = Fresh("broadcast_tracking");
  // Three documents belong to broadcast 7: one opened, one clicked, one neither. The document of
  // broadcast 8 has high counts, so a $match that failed to filter would change each of the
  // totals.
  client_.Insert(
      c,
      {
          R"({"broadcast_id": 7, "open_count": {"$numberLong": "2"}, "click_count": {"$numberLong": "0"}})",
          R"({"broadcast_id": 7, "open_count": {"$numberLong": "0"}, "click_count": {"$numberLong": "1"}})",
          R"({"broadcast_id": 7, "open_count": {"$numberLong": "0"}, "click_count": {"$numberLong": "0"}})",
          R"({"broadcast_id": 8, "open_count": {"$numberLong": "5"}, "click_count": {"$numberLong": "5"}})",
      });
  // A printf format with one %d for the broadcast id. Any other percent sign added to the pipeline
  // would be read as a conversion and has to be doubled.
  const char* pipeline = R"([{"$match": {"broadcast_id": %d}},
      {"$group": {"_id": null, "total_sent": {"$sum": 1},
                  "total_opened": {"$sum": {"$cond": [{"$gt": ["$open_count", 0]}, 1, 0]}},
                  "total_clicked": {"$sum": {"$cond": [{"$gt": ["$click_count", 0]}, 1, 0]}}}}])";
  char buf[1024];
  snprintf(buf, sizeof buf, pipeline, 7);
  // total_opened counts documents, not opens: the first one has open_count 2 and still adds 1
  // through $cond. That gives 3 sent, 1 opened and 1 clicked.
  EXPECT_EQ(client_.Aggregate(c, buf),
            std::vector<std::string>{RelaxedOf(
                R"({"_id": null, "total_sent": 3, "total_opened": 1, "total_clicked": 1})")});
  snprintf(buf, sizeof buf, pipeline, 9);
  // Grouping by null over no input yields no document at all, not one with zero totals, so a
  // caller has to treat an empty result as zero.
  EXPECT_TRUE(client_.Aggregate(c, buf).empty());
}

TEST_F(Conformance, AggregationStages) {
  mongoc_collection_t* c = Fresh("agg_stages");
  // Value 2.5 sits between 1 and 3 so that sums and averages mix int and double, and document 2
  // has an empty tags array for the two $unwind cases.
  client_.Insert(c, {
                        R"({"_id": 1, "k": "a", "v": 1, "tags": ["x", "y"]})",
                        R"({"_id": 2, "k": "b", "v": 2.5, "tags": []})",
                        R"({"_id": 3, "k": "a", "v": 3, "tags": ["y"]})",
                    });
  struct Case {
    const char* name;
    const char* pipeline;
    std::vector<std::string> want;
  };
  // Group a holds 1 and 3, hence sum 4 and average 2.0. The $sort after $group fixes the order of
  // the groups. $unwind gives 2 + 0 + 1 = 3 documents, and with preserveNullAndEmptyArrays
  // document 2 survives but loses its tags field. In the fourth case the values sort as 3, 2.5, 1,
  // so skip 1 and limit 1 leave 2.5, doubled to 5.0.
  const Case cases[] = {
      {"group accumulators",
       R"([{"$group": {"_id": "$k", "sum": {"$sum": "$v"}, "avg": {"$avg": "$v"}, "min": {"$min": "$v"}, "max": {"$max": "$v"},
                                  "first": {"$first": "$_id"}, "last": {"$last": "$_id"}, "all": {"$push": "$_id"}, "set": {"$addToSet": "$k"}}}, {"$sort": {"_id": 1}}])",
       {RelaxedOf(
            R"({"_id": "a", "sum": 4, "avg": 2.0, "min": 1, "max": 3, "first": 1, "last": 3, "all": [1, 3], "set": ["a"]})"),
        RelaxedOf(
            R"({"_id": "b", "sum": 2.5, "avg": 2.5, "min": 2.5, "max": 2.5, "first": 2, "last": 2, "all": [2], "set": ["b"]})")}},
      {"unwind, count", R"([{"$unwind": "$tags"}, {"$count": "n"}])", {RelaxedOf(R"({"n": 3})")}},
      {"unwind keeping empties",
       R"([{"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true}}, {"$match": {"_id": 2}}, {"$project": {"tags": 1}}])",
       {RelaxedOf(R"({"_id": 2})")}},
      {"sort skip limit project",
       R"([{"$sort": {"v": -1}}, {"$skip": 1}, {"$limit": 1}, {"$project": {"_id": 0, "k": 1, "double": {"$multiply": ["$v", 2]}}}])",
       {RelaxedOf(R"({"k": "b", "double": 5.0})")}},
      {"group by a constant",
       R"([{"$group": {"_id": 1, "n": {"$sum": 1}}}])",
       {RelaxedOf(R"({"_id": 1, "n": 3})")}},
      {"unknown stage", R"([{"$frob": {}}])", {"error: Unrecognized pipeline stage name: '$frob'"}},
  };
  // The error case goes through the same comparison, because Aggregate also reports a failure as
  // one entry starting with "error: ".
  for (const auto& tc : cases) EXPECT_EQ(client_.Aggregate(c, tc.pipeline), tc.want) << tc.name;
}

TEST_F(Conformance, DriverCountHelpers) {
  mongoc_collection_t* c = Fresh("counts");
  client_.Insert(c, {R"({"a": 1})", R"({"a": 2})", R"({"a": 2})"});
  bson_error_t err;
  // The helper builds an aggregation out of the filter instead of sending a count command, so this
  // exercises $match and $group. It returns -1 on failure, which keeps an error apart from a count
  // of 0.
  EXPECT_EQ(
      mongoc_collection_count_documents(c, J(R"({"a": 2})").get(), nullptr, nullptr, nullptr, &err),
      2)
      << err.message;
  // Skipping 1 of 3 documents leaves 2, and the limit of 5 is larger than what is left, so it must
  // not change the result.
  EXPECT_EQ(mongoc_collection_count_documents(
                c, J("{}").get(), J(R"({"skip": 1, "limit": 5})").get(), nullptr, nullptr, &err),
            2)
      << err.message;
  // Nothing matches, so the aggregation returns no document, and the driver has to be able to read
  // that reply as a count of 0.
  EXPECT_EQ(
      mongoc_collection_count_documents(c, J(R"({"a": 9})").get(), nullptr, nullptr, nullptr, &err),
      0)
      << err.message;
  EXPECT_EQ(mongoc_collection_estimated_document_count(c, nullptr, nullptr, nullptr, &err), 3)
      << err.message;
  mongoc_collection_t* none = Fresh("counts_none");
  // Fresh has dropped this collection and nothing was inserted, so it does not exist. Counting it
  // must give 0 and not the -1 of an error.
  EXPECT_EQ(mongoc_collection_estimated_document_count(none, nullptr, nullptr, nullptr, &err), 0)
      << err.message;
}

// ---- indexes ----

TEST_F(Conformance, IndexesCreateListDrop) {
  mongoc_collection_t* c = Fresh("idx_subscribers");
  // Names come from the driver's own key-to-name function, as the store's wrapper does it.
  bson_error_t err;
  std::string indexes;
  for (const char* key :
       {R"({"email": 1})", R"({"provider_id": 1, "created_at": -1})", R"({"playlists.id": 1})"}) {
    // The driver derives the name from keys and directions: provider_id 1 with created_at -1 gives
    // provider_id_1_created_at_-1. The string is allocated for the caller and must be released
    // with bson_free once it has been copied into the command.
    char* name = mongoc_collection_keys_to_index_string(J(key).get());
    // Only the e-mail index is made unique, so one command mixes plain and unique indexes.
    indexes += std::string(indexes.empty() ? "" : ",") + "{\"key\": " + key + ", \"name\": \"" +
               name + "\"" + (std::string(name) == "email_1" ? ", \"unique\": true" : "") + "}";
    bson_free(name);
  }
  const std::string cmd = R"({"createIndexes": "idx_subscribers", "indexes": [)" + indexes + "]}";
  auto first = client_.Run(cmd);
  ASSERT_TRUE(first.ok) << first.message;
  // Creating the same ones again changes nothing.
  auto again = client_.Run(cmd);
  ASSERT_TRUE(again.ok) << again.message;
  // Success alone would not show that the second run was recognised as a repeat; the note in the
  // reply does. An application can therefore send its index list at each start.
  EXPECT_NE(Relaxed(again.reply.get()).find("all indexes already exist"), std::string::npos);

  std::vector<std::string> names;
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(c, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc, "name"));
    names.push_back(bson_iter_utf8(&it, nullptr));
  }
  mongoc_cursor_destroy(cur);
  // The _id_ index is listed first though nobody asked for it, and the rest follow in the order of
  // creation. This list also shows that the repeated command added no duplicates.
  EXPECT_EQ(names, (std::vector<std::string>{"_id_", "email_1", "provider_id_1_created_at_-1",
                                             "playlists.id_1"}));

  ASSERT_TRUE(mongoc_collection_drop_index_with_opts(c, "playlists.id_1", nullptr, &err))
      << err.message;
  // The same drop as just before now has nothing to remove, so it must fail with the name in the
  // message instead of passing silently.
  EXPECT_FALSE(mongoc_collection_drop_index_with_opts(c, "playlists.id_1", nullptr, &err));
  EXPECT_EQ(err.code, 27u);
  EXPECT_STREQ(err.message, "index not found with name [playlists.id_1]");
  // The _id_ index cannot be dropped, and the refusal has its own code, so it is not mistaken for
  // an unknown index name.
  EXPECT_FALSE(mongoc_collection_drop_index_with_opts(c, "_id_", nullptr, &err));
  EXPECT_EQ(err.code, 72u);
}

TEST_F(Conformance, UniqueIndexFailures) {
  mongoc_collection_t* c = Fresh("subscribers");
  // Both indexes are built while the collection is empty, so each violation below comes from a
  // write and not from index creation.
  auto r = client_.Run(
      R"({"createIndexes": "subscribers", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true},
                                                                     {"key": {"sid": 1}, "name": "sid_1", "unique": true}]})");
  ASSERT_TRUE(r.ok) << r.message;
  client_.Insert(c, {R"({"_id": 1, "email": "a@b.c", "sid": "s1"})"});
  struct Case {
    const char* name;
    const char* doc;
    // Null means the insert must succeed.
    const char* message;
  };
  // The order matters. The third row stores document 3 without a sid, which takes the null key in
  // the sid index. The fourth row, also without a sid, is then a duplicate of null. Swap them and
  // the expected results no longer fit. Each of the other rows repeats one key and keeps the rest
  // distinct, so the message names one particular index.
  const Case inserts[] = {
      {"same e-mail", R"({"_id": 2, "email": "a@b.c", "sid": "s2"})",
       R"(E11000 duplicate key error collection: ott.subscribers index: email_1 dup key: { email: "a@b.c" })"},
      {"same _id", R"({"_id": 1, "email": "x", "sid": "s3"})",
       R"(E11000 duplicate key error collection: ott.subscribers index: _id_ dup key: { _id: 1 })"},
      {"missing key counts as null", R"({"_id": 3, "email": "n1"})", nullptr},
      {"second missing key is a duplicate null", R"({"_id": 4, "email": "n2"})",
       R"(E11000 duplicate key error collection: ott.subscribers index: sid_1 dup key: { sid: null })"},
  };
  for (const auto& tc : inserts) {
    bson_error_t err;
    bool ok = mongoc_collection_insert_one(c, J(tc.doc).get(), nullptr, nullptr, &err);
    if (!tc.message) {
      EXPECT_TRUE(ok) << tc.name << ": " << err.message;
      continue;
    }
    EXPECT_FALSE(ok) << tc.name;
    EXPECT_EQ(err.code, 11000u) << tc.name;
    EXPECT_EQ(std::string(err.message), tc.message) << tc.name;
  }
  // Update and findAndModify are held to the index too, and change nothing.
  bson_error_t err;
  // Document 3 came from the insert table. Its new e-mail is held by document 1, so the update has
  // to be refused before anything is stored.
  EXPECT_FALSE(mongoc_collection_update_one(c, J(R"({"_id": 3})").get(),
                                            J(R"({"$set": {"email": "a@b.c"}})").get(), nullptr,
                                            nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  mongoc_find_and_modify_opts_t* fam = mongoc_find_and_modify_opts_new();
  mongoc_find_and_modify_opts_set_update(fam, J(R"({"$set": {"sid": "s1"}})").get());
  bson_t reply;
  EXPECT_FALSE(
      mongoc_collection_find_and_modify_with_opts(c, J(R"({"_id": 3})").get(), fam, &reply, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_STREQ(
      err.message,
      R"(E11000 duplicate key error collection: ott.subscribers index: sid_1 dup key: { sid: "s1" })");
  bson_destroy(&reply);
  mongoc_find_and_modify_opts_destroy(fam);
  // Reads document 3 after both refused writes. It must have neither the other e-mail nor a sid,
  // which shows that a failed write leaves no partial change.
  EXPECT_EQ(client_.Find(c, R"({"_id": 3})"),
            std::vector<std::string>{RelaxedOf(R"({"_id": 3, "email": "n1"})")});

  // An ordered multi-document insert keeps what came before the failing document.
  mongoc_collection_t* links = Fresh("links_ordered");
  BsonPtr keep[] = {J(R"({"_id": 1})"), J(R"({"_id": 1})"), J(R"({"_id": 2})")};
  // The driver wants an array of plain pointers. They borrow from keep, which goes on owning the
  // documents until the end of the test.
  const bson_t* many[] = {keep[0].get(), keep[1].get(), keep[2].get()};
  // Without options the insert is ordered and stops at the first failure. The second document
  // repeats _id 1, so the third, though valid, is never stored, and the read below finds one
  // document.
  EXPECT_FALSE(mongoc_collection_insert_many(links, many, 3, nullptr, &reply, &err));
  EXPECT_EQ(err.code, 11000u);
  bson_destroy(&reply);
  EXPECT_EQ(client_.Find(links, "{}"), std::vector<std::string>{R"({ "_id" : 1 })"});
}

TEST_F(Conformance, IndexCreationFailures) {
  mongoc_collection_t* c = Fresh("idx_fail");
  // Two documents with the same e-mail make the first unique index impossible to build.
  client_.Insert(c, {R"({"email": "same"})", R"({"email": "same"})"});
  struct Case {
    const char* name;
    const char* indexes;
    // Zero means that the command must succeed.
    uint32_t code;
    std::string message;
  };
  // The rows build on each other. The failed unique index in the first row must leave nothing
  // behind, or the plain index of the same name in the second could not be created. The last three
  // rows then clash with that plain index: 85 for equal keys with another option or another name,
  // 86 for a taken name with different keys.
  const Case cases[] = {
      {"unique over duplicated data",
       R"([{"key": {"email": 1}, "name": "email_1", "unique": true}])", 11000,
       R"(E11000 duplicate key error collection: ott.idx_fail index: email_1 dup key: { email: "same" })"},
      {"plain index first", R"([{"key": {"email": 1}, "name": "email_1"}])", 0, ""},
      {"same keys, other options", R"([{"key": {"email": 1}, "name": "email_1", "unique": true}])",
       85,
       R"(An equivalent index already exists with the same name but different options. Requested index: { v: 2, key: { email: 1 }, name: "email_1", unique: true }, existing index: { v: 2, key: { email: 1 }, name: "email_1" })"},
      {"same name, other keys", R"([{"key": {"sid": 1}, "name": "email_1"}])", 86,
       R"(An existing index has the same name as the requested index. When index names are not specified, they are auto generated and can cause conflicts. Please refer to our documentation. Requested index: { v: 2, key: { sid: 1 }, name: "email_1" }, existing index: { v: 2, key: { email: 1 }, name: "email_1" })"},
      {"same keys, other name", R"([{"key": {"email": 1}, "name": "by_email"}])", 85,
       "Index already exists with a different name: email_1"},
  };
  for (const auto& tc : cases) {
    auto r =
        client_.Run(std::string(R"({"createIndexes": "idx_fail", "indexes": )") + tc.indexes + "}");
    if (tc.code == 0) {
      EXPECT_TRUE(r.ok) << tc.name << ": " << r.message;
      continue;
    }
    EXPECT_FALSE(r.ok) << tc.name;
    EXPECT_EQ(r.code, tc.code) << tc.name;
    EXPECT_EQ(r.message, tc.message) << tc.name;
  }
}

// A unique index with a partialFilterExpression holds only the documents the filter matches:
// duplicates outside it are allowed, and a find sees every document: through the index for a
// value the filter admits ("pi_1"), by a scan for one it does not ("", 7).
TEST_F(Conformance, PartialUniqueIndex) {
  mongoc_collection_t* c = Fresh("partial_subs");
  // Data that the filter leaves out may repeat before the index is built.
  client_.Insert(c, {R"({"_id": 1, "payment": ""})", R"({"_id": 2, "payment": ""})"});
  // The index build itself has to apply the filter: the two documents already stored share a
  // payment value that the filter leaves out, so creation must succeed.
  auto r = client_.Run(
      R"({"createIndexes": "partial_subs", "indexes": [{"key": {"payment": 1}, "name": "payment_1",
          "unique": true, "partialFilterExpression": {"payment": {"$gt": ""}}}]})");
  ASSERT_TRUE(r.ok) << r.message;
  // All five must be accepted. Documents 3 and 4 have no payment, and 6 and 7 share the number 7,
  // which a $gt against a string does not match. Document 5 is the one of these that enters the
  // index.
  client_.Insert(c, {R"({"_id": 3})", R"({"_id": 4})", R"({"_id": 5, "payment": "pi_1"})",
                     R"({"_id": 6, "payment": 7})", R"({"_id": 7, "payment": 7})"});

  bson_error_t err;
  // Document 5 already holds pi_1 inside the filter, so this insert is a true duplicate.
  EXPECT_FALSE(mongoc_collection_insert_one(c, J(R"({"_id": 8, "payment": "pi_1"})").get(), nullptr,
                                            nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  EXPECT_STREQ(
      err.message,
      R"(E11000 duplicate key error collection: ott.partial_subs index: payment_1 dup key: { payment: "pi_1" })");
  // An update into the filter is held to the index; one that stays outside is not.
  EXPECT_FALSE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(),
                                            J(R"({"$set": {"payment": "pi_1"}})").get(), nullptr,
                                            nullptr, &err));
  EXPECT_EQ(err.code, 11000u);
  // Document 1 now moves from outside the filter into the index under a key nobody holds. The
  // refused update just before must not have reserved anything for it.
  EXPECT_TRUE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(),
                                           J(R"({"$set": {"payment": "pi_2"}})").get(), nullptr,
                                           nullptr, &err))
      << err.message;
  // Leaving the filter frees the key.
  EXPECT_TRUE(mongoc_collection_update_one(
      c, J(R"({"_id": 5})").get(), J(R"({"$set": {"payment": ""}})").get(), nullptr, nullptr, &err))
      << err.message;
  // Works only if the index entry of document 5 was removed when its payment changed; a stale
  // entry would make this a duplicate of pi_1.
  client_.Insert(c, {R"({"_id": 9, "payment": "pi_1"})"});

  // The index does not hold these documents, so looking only there would wrongly return nothing.
  // Document 5 was updated but not moved, so it still follows document 2.
  EXPECT_EQ(client_.Find(c, R"({"payment": ""})"),
            (std::vector<std::string>{RelaxedOf(R"({"_id": 2, "payment": ""})"),
                                      RelaxedOf(R"({"_id": 5, "payment": ""})")}));
  EXPECT_EQ(client_.Find(c, R"({"payment": "pi_1"})"),
            std::vector<std::string>{RelaxedOf(R"({"_id": 9, "payment": "pi_1"})")});
  // One query needs values from both sides of the filter: 7 matches documents 6 and 7, which the
  // index leaves out, and pi_2 matches document 1, which it holds.
  EXPECT_EQ(client_.Find(c, R"({"payment": {"$in": [7, "pi_2"]}})").size(), 3u);

  // The same name with another filter is another index.
  auto other = client_.Run(
      R"({"createIndexes": "partial_subs", "indexes": [{"key": {"payment": 1}, "name": "payment_1",
          "unique": true, "partialFilterExpression": {"payment": {"$exists": true}}}]})");
  EXPECT_EQ(other.code, 85u) << other.message;

  struct Case {
    const char* name;
    const char* filter;
    uint32_t code;
  };
  // Checks three levels of refusal: a filter that is not a document (14), operators that are valid
  // in queries but not allowed in an index filter (67), and an operator that does not exist (2).
  const Case refused[] = {
      {"not a document", R"("payment")", 14},
      {"$ne", R"({"payment": {"$ne": ""}})", 67},
      {"$or", R"({"$or": [{"payment": "a"}, {"payment": "b"}]})", 67},
      {"$exists: false", R"({"payment": {"$exists": false}})", 67},
      {"unknown operator", R"({"payment": {"$frob": 1}})", 2},
  };
  for (const auto& tc : refused) {
    // The filter text is pasted in unquoted, which lets the first row supply a JSON string where a
    // document belongs.
    auto res = client_.Run(
        std::string(R"({"createIndexes": "partial_bad", "indexes": [{"key": {"payment": 1},
            "name": "payment_1", "partialFilterExpression": )") +
        tc.filter + "}]}");
    EXPECT_FALSE(res.ok) << tc.name;
    EXPECT_EQ(res.code, tc.code) << tc.name << ": " << res.message;
  }
}

TEST_F(Conformance, CollectionsAndDatabases) {
  // Must succeed even when the database does not exist yet. Starting empty is what allows the
  // checks below to expect exactly one collection.
  auto drop = client_.Run(R"({"dropDatabase": 1})", "scratch");
  ASSERT_TRUE(drop.ok) << drop.message;
  auto created = client_.Run(R"({"create": "c1"})", "scratch");
  ASSERT_TRUE(created.ok) << created.message;
  auto again = client_.Run(R"({"create": "c1"})", "scratch");
  EXPECT_EQ(again.code, 48u);
  EXPECT_EQ(again.message, "Collection already exists. NS: scratch.c1");
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "scratch");
  bson_error_t err;
  // Returns an array ended by a null pointer, or null on failure. bson_strfreev releases the array
  // and its strings together, which has to happen before names is used again further down.
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &err);
  ASSERT_NE(names, nullptr) << err.message;
  ASSERT_NE(names[0], nullptr);
  EXPECT_STREQ(names[0], "c1");
  // The terminator directly after the first name proves that c1 is the only collection.
  EXPECT_EQ(names[1], nullptr);
  bson_strfreev(names);
  EXPECT_TRUE(mongoc_database_has_collection(db, "c1", &err));
  EXPECT_FALSE(mongoc_database_has_collection(db, "c2", &err));
  mongoc_database_destroy(db);
  names = mongoc_client_get_database_names_with_opts(client_.get(), nullptr, &err);
  ASSERT_NE(names, nullptr) << err.message;
  bool found = false;
  // Other databases may exist next to this one, so the list is searched and not compared as a
  // whole.
  for (char** n = names; *n; ++n) found = found || std::string(*n) == "scratch";
  EXPECT_TRUE(found);
  bson_strfreev(names);
  auto dropped = client_.Run(R"({"drop": "c1"})", "scratch");
  EXPECT_TRUE(dropped.ok) << dropped.message;
  // The second drop gives the error that Fresh ignores when a collection is not there yet.
  auto missing = client_.Run(R"({"drop": "c1"})", "scratch");
  EXPECT_EQ(missing.code, 26u);
  EXPECT_EQ(missing.message, "ns not found");
}

// ---- GridFS, binary data, big documents ----

TEST_F(Conformance, GridFsRoundTripNewestFirst) {
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "ott");
  for (const char* coll : {"fs.files", "fs.chunks"})
    mongoc_collection_drop(client_.Coll(coll), nullptr);
  bson_error_t err;
  // Without options the bucket uses the prefix fs, which is why those two collections are cleared
  // first. The bucket works through db, so it is destroyed before db at the end.
  mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(db, nullptr, nullptr, &err);
  ASSERT_NE(bucket, nullptr) << err.message;
  // Bigger than one 255 KiB chunk, and with every byte value.
  auto upload = [&](const std::string& body) {
    // Each upload makes a new file with its own _id under the same filename; the earlier one is
    // not replaced.
    mongoc_stream_t* up =
        mongoc_gridfs_bucket_open_upload_stream(bucket, "snap", nullptr, nullptr, &err);
    // Inside a lambda a fatal assertion leaves only the lambda, so the test body carries on after
    // a failed upload.
    ASSERT_NE(up, nullptr) << err.message;
    ASSERT_EQ(mongoc_stream_write(up, const_cast<char*>(body.data()), body.size(), 0),
              static_cast<ssize_t>(body.size()));
    // Closing the stream writes out the last partial chunk and the document in fs.files. Without
    // it the file would not show up in a search.
    ASSERT_EQ(mongoc_stream_close(up), 0);
    mongoc_stream_destroy(up);
  };
  std::string first(600000, '\0');
  // 7 has no factor in common with 256, so each run of 256 bytes goes through all byte values. At
  // 600000 bytes the body takes three chunks of 261120 bytes, the last one partly filled.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i * 7);
  upload(first);
  // Five bytes longer than the first, so the length alone, 600005 against 600000, tells which
  // upload was found.
  std::string second = first + "newer";
  upload(second);

  bson_value_t id;
  mongoc_cursor_t* files =
      mongoc_gridfs_bucket_find(bucket, J(R"({"filename": "snap"})").get(),
                                J(R"({"sort": {"uploadDate": -1}, "limit": 1})").get());
  const bson_t* file;
  ASSERT_TRUE(mongoc_cursor_next(files, &file));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, file, "_id"));
  // The iterator points into a document owned by the cursor. The id is needed after the cursor is
  // gone, so it is copied, and the copy is released later with bson_value_destroy.
  bson_value_copy(bson_iter_value(&it), &id);
  ASSERT_TRUE(bson_iter_init_find(&it, file, "length"));
  EXPECT_EQ(bson_iter_as_int64(&it), static_cast<int64_t>(second.size()));
  mongoc_cursor_destroy(files);

  mongoc_stream_t* s = mongoc_gridfs_bucket_open_download_stream(bucket, &id, &err);
  ASSERT_NE(s, nullptr) << err.message;
  // Ten bytes more room than the file needs, so surplus data would show up in the returned count
  // instead of being cut off unseen.
  std::string got(second.size() + 10, 'x');
  ssize_t n = mongoc_stream_read(s, got.data(), got.size(), static_cast<size_t>(-1), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(second.size()));
  got.resize(static_cast<size_t>(n));
  // Compared as a plain condition so that a mismatch does not print two strings of 600000 bytes.
  EXPECT_TRUE(got == second);
  mongoc_stream_destroy(s);
  bson_value_destroy(&id);

  // The bucket made its own indexes on both collections.
  for (const char* coll : {"fs.files", "fs.chunks"}) {
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(client_.Coll(coll), nullptr);
    int count = 0;
    const bson_t* doc;
    while (mongoc_cursor_next(cur, &doc)) ++count;
    mongoc_cursor_destroy(cur);
    // Two each: the _id_ index and the one the bucket created on its first upload.
    EXPECT_EQ(count, 2) << coll;
  }
  mongoc_gridfs_bucket_destroy(bucket);
  mongoc_database_destroy(db);
}

TEST_F(Conformance, BinaryAndLargeDocumentsRoundTrip) {
  mongoc_collection_t* c = Fresh("binary");
  std::string bytes(256, '\0');
  // Holds each byte value once, including zero, which would cut the data short if it were handled
  // as a C string.
  for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_INT32(&doc, "_id", 1);
  bson_append_binary(&doc, "b", 1, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(bytes.data()), 256);
  // Reuses the first 16 bytes under another subtype, since the subtype must survive the round trip
  // as well as the data.
  bson_append_binary(&doc, "u", 1, BSON_SUBTYPE_UUID,
                     reinterpret_cast<const uint8_t*>(bytes.data()), 16);
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_one(c, &doc, nullptr, nullptr, &err)) << err.message;
  auto got = client_.Find(c, R"({"_id": 1})");
  ASSERT_EQ(got.size(), 1u);
  // Find returns text, so the text is parsed and written again in canonical form. Both sides then
  // have the same layout and explicit types.
  EXPECT_EQ(CanonicalOf(got[0]), Canonical(&doc));
  bson_destroy(&doc);

  // A document just under 16 MiB is stored and read back whole.
  std::string big(16 * 1024 * 1024 - 100, 'z');
  // The fields around the data add 25 bytes: 4 for the length, 9 for _id, 11 for the header of the
  // binary field and 1 for the end. The whole document is thus 16777216 - 100 + 25 = 16777141
  // bytes, 75 below the limit.
  bson_t large = BSON_INITIALIZER;
  BSON_APPEND_INT32(&large, "_id", 2);
  bson_append_binary(&large, "data", 4, BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(big.data()),
                     static_cast<uint32_t>(big.size()));
  ASSERT_TRUE(mongoc_collection_insert_one(c, &large, nullptr, nullptr, &err)) << err.message;
  mongoc_cursor_t* cur =
      mongoc_collection_find_with_opts(c, J(R"({"_id": 2})").get(), nullptr, nullptr);
  const bson_t* read;
  ASSERT_TRUE(mongoc_cursor_next(cur, &read));
  // Compares the encoded bytes directly, which avoids turning 16 MiB into JSON text.
  EXPECT_TRUE(bson_equal(read, &large));
  mongoc_cursor_destroy(cur);
  bson_destroy(&large);
}

TEST_F(Conformance, ConcurrentClientsEachCommandAtomic) {
  mongoc_collection_t* c = Fresh("concurrent");
  client_.Insert(c, {R"({"_id": 1, "n": 0, "log": []})"});
  mongoc_uri_t* uri = mongoc_uri_new(DevdbEnv::Get().uri().c_str());
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
  // 8 threads with 50 updates each make 400, the number written out in the final filter. Change
  // one and the other must follow.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A driver client must not be used by two threads at once, so each thread takes its own from
      // the pool. The collection handle depends on that client and is destroyed before the client
      // goes back.
      mongoc_client_t* cl = mongoc_client_pool_pop(pool);
      mongoc_collection_t* coll = mongoc_client_get_collection(cl, "ott", "concurrent");
      for (int i = 0; i < kEach; ++i) {
        bson_error_t err;
        // Each update changes two fields in one command. If two commands could interleave between
        // reading and storing the document, one increment or one push would be lost.
        EXPECT_TRUE(mongoc_collection_update_one(
            coll, J(R"({"_id": 1})").get(), J(R"({"$inc": {"n": 1}, "$push": {"log": 1}})").get(),
            nullptr, nullptr, &err))
            << err.message;
      }
      mongoc_collection_destroy(coll);
      mongoc_client_pool_push(pool, cl);
    });
  }
  // All threads must be done before the pool is destroyed, as they still hold clients from it.
  for (auto& t : threads) t.join();
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  bson_error_t err;
  // One filter requires both n and the length of log to be 400, so the count is 1 only if no
  // update was lost and the two fields stayed in step.
  EXPECT_EQ(mongoc_collection_count_documents(c, J(R"({"n": 400, "log": {"$size": 400}})").get(),
                                              nullptr, nullptr, nullptr, &err),
            1);
}

// ---- deletes, unordered inserts, cursors, count ----

TEST_F(Conformance, DeleteOneAndMany) {
  mongoc_collection_t* c = Fresh("deletes");
  client_.Insert(c, {R"({"_id": 1, "k": 1})", R"({"_id": 2, "k": 1})", R"({"_id": 3, "k": 2})",
                     R"({"_id": 4, "k": 1})"});
  struct Case {
    const char* name;
    // True goes through delete_many, which sends limit 0, and false through delete_one, which
    // sends limit 1.
    bool many;
    const char* filter;
    int64_t deleted;
    // The whole collection after the case, in natural order, so that deleting the wrong document
    // is noticed even when the count is right.
    std::vector<std::string> left;
  };
  // The cases share one collection and run in sequence, so the documents left by one are the start
  // of the next. Four documents become three, stay three when nothing matches, and the last case
  // removes 2 and 4, leaving document 3.
  const Case cases[] = {
      {"limit 1 takes the first in natural order",
       false,
       R"({"k": 1})",
       1,
       {R"({ "_id" : 2, "k" : 1 })", R"({ "_id" : 3, "k" : 2 })", R"({ "_id" : 4, "k" : 1 })"}},
      {"nothing matches",
       false,
       R"({"k": 9})",
       0,
       {R"({ "_id" : 2, "k" : 1 })", R"({ "_id" : 3, "k" : 2 })", R"({ "_id" : 4, "k" : 1 })"}},
      {"limit 0 takes every match", true, R"({"k": 1})", 2, {R"({ "_id" : 3, "k" : 2 })"}},
  };
  for (const auto& tc : cases) {
    bson_t reply;
    bson_error_t err;
    bool ok = tc.many ? mongoc_collection_delete_many(c, J(tc.filter).get(), nullptr, &reply, &err)
                      : mongoc_collection_delete_one(c, J(tc.filter).get(), nullptr, &reply, &err);
    ASSERT_TRUE(ok) << tc.name << ": " << err.message;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &reply, "deletedCount"));
    EXPECT_EQ(bson_iter_as_int64(&it), tc.deleted) << tc.name;
    bson_destroy(&reply);
    EXPECT_EQ(client_.Find(c, "{}"), tc.left) << tc.name;
  }
}

TEST_F(Conformance, UnorderedInsertReportsEachFailureByIndex) {
  Fresh("unordered");
  // Sent as a raw command so that the server's own reply can be checked, without the driver's
  // reshaping of write errors.
  auto r = client_.Run(R"({"insert": "unordered", "ordered": false,
                           "documents": [{"_id": 1}, {"_id": 1}, {"_id": 2}, {"_id": 2}]})");
  ASSERT_TRUE(r.ok) << r.message;
  // Failures of single documents are listed in writeErrors while the command itself still reports
  // ok. Positions 1 and 3 repeat an _id, and because the insert is unordered, position 2 is stored
  // in spite of the failure before it, giving n = 2.
  EXPECT_EQ(Relaxed(r.reply.get()), RelaxedOf(R"({"n": 2, "writeErrors": [
      {"index": 1, "code": 11000, "keyPattern": {"_id": 1}, "keyValue": {"_id": 1},
       "errmsg": "E11000 duplicate key error collection: ott.unordered index: _id_ dup key: { _id: 1 }"},
      {"index": 3, "code": 11000, "keyPattern": {"_id": 1}, "keyValue": {"_id": 2},
       "errmsg": "E11000 duplicate key error collection: ott.unordered index: _id_ dup key: { _id: 2 }"}], "ok": 1.0})"));
}

TEST_F(Conformance, CursorsAreKilledAndCounted) {
  mongoc_collection_t* c = Fresh("kill_cursors");
  std::vector<std::string> docs;
  for (int i = 0; i < 10; ++i) docs.push_back("{\"k\": " + std::to_string(i % 2) + "}");
  client_.Insert(c, docs);
  // As a raw command the find leaves its cursor open on the server: two documents are returned and
  // eight remain. A driver cursor would fetch the rest itself and hide the id.
  auto first = client_.Run(R"({"find": "kill_cursors", "batchSize": 2})");
  ASSERT_TRUE(first.ok);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, first.reply.get()) &&
              bson_iter_find_descendant(&it, "cursor.id", &it));
  int64_t id = bson_iter_int64(&it);
  // An id of 0 would mean that the result was complete in the first batch, leaving no cursor to
  // kill.
  ASSERT_NE(id, 0);
  // The id is written as $numberLong so that it reaches the server as an int64 whatever its size.
  std::string kill = R"({"killCursors": "kill_cursors", "cursors": [{"$numberLong": ")" +
                     std::to_string(id) + R"("}]})";
  auto killed = client_.Run(kill);
  ASSERT_TRUE(killed.ok) << killed.message;
  auto more = client_.Run(R"({"getMore": {"$numberLong": ")" + std::to_string(id) +
                          R"("}, "collection": "kill_cursors"})");
  // A killed cursor is answered just like one that never existed, with the id in the message.
  EXPECT_EQ(more.code, 43u);
  EXPECT_EQ(more.message, "cursor id " + std::to_string(id) + " not found");
  // Values of k alternate, so 5 of the 10 documents have k = 1, and skip 1 lowers the count to 4.
  auto count = client_.Run(R"({"count": "kill_cursors", "query": {"k": 1}, "skip": 1})");
  ASSERT_TRUE(count.ok) << count.message;
  EXPECT_EQ(Relaxed(count.reply.get()), RelaxedOf(R"({"n": 4, "ok": 1.0})"));
}

// ---- bad input over a real socket ----

class RawConnection {
 public:
  // Connects to the server on the loopback address, with port and address converted to network
  // byte order. A failed connect is only recorded, as gtest's fatal assertions cannot be used in a
  // constructor; later calls on the socket then fail too.
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Tests rely on this close: leaving the scope with a half-sent message is how the vanished
  // client is simulated.
  ~RawConnection() { close(fd_); }
  void Send(const std::string& bytes) {
    // The server may close while bytes are still being sent. MSG_NOSIGNAL turns that into a return
    // value; otherwise SIGPIPE could end the whole test program.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Waits (with a deadline) until the server closes the connection.
  bool ClosedByServer() {
    char buf[256];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The deadline of 10 seconds applies to each wait, so a server that keeps the connection
      // open and silent gives false and does not hang the test.
      if (poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close. A negative result counts as closed as well, because closing a
      // socket with unread input can reach the peer as a reset. Data that arrives before the close
      // is read and thrown away.
      if (n <= 0) return true;
    }
  }
  // Reads one whole reply message.
  std::string ReadReply() {
    // The first four bytes of a message give its total length, themselves included, so the rest is
    // that length minus 4. The result keeps the header, and an empty string means a time-out or a
    // closed connection.
    std::string out(4, '\0');
    if (!ReadFull(out.data(), 4)) return {};
    int32_t len;
    std::memcpy(&len, out.data(), 4);
    out.resize(static_cast<size_t>(len));
    if (!ReadFull(out.data() + 4, out.size() - 4)) return {};
    return out;
  }

 private:
  // TCP may deliver a message in pieces, so this keeps reading until n bytes are in. On a
  // time-out, an error or an early close it returns false, with the buffer perhaps partly filled.
  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 10000) <= 0) return false;
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

// Builds the 16-byte header: total length at offset 0, opcode at offset 12, and zeros for the two
// ids between them. The numbers are copied in host byte order, which fits the little-endian wire
// format on a little-endian machine. len is sent as given, even when it is wrong, because some
// cases need that.
std::string Header(int32_t len, int32_t opcode) {
  std::string h(16, '\0');
  std::memcpy(h.data(), &len, 4);
  std::memcpy(h.data() + 12, &opcode, 4);
  return h;
}

TEST_F(Conformance, BadInputNeverStopsTheServer) {
  int port = DevdbEnv::Get().port();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each message has one fault. Length 5 is less than the 16-byte header, and 48000001 is one
  // above the limit. The other two are complete, 16 + 4 = 20 and 16 + 9 = 25 bytes, so the opcode
  // is the reason for the refusal and not a missing rest.
  const Case closing[] = {
      {"length below a header", Header(5, 2013)},
      {"length above maxMessageSizeBytes", Header(48000001, 2013)},
      {"unknown opcode", Header(20, 9999) + "abcd"},
      {"compressed message", Header(25, 2012) + "abcdefghi"},
  };
  for (const auto& tc : closing) {
    // A new connection for each case, since the server is expected to close the one it was sent
    // on.
    RawConnection raw(port);
    raw.Send(tc.bytes);
    EXPECT_TRUE(raw.ClosedByServer()) << tc.name;
  }
  {
    // A client that goes away in the middle of a message.
    RawConnection raw(port);
    // The header announces 1000 bytes but only 23 are sent. The connection closes at the end of
    // this block, while the server is still waiting for the rest.
    raw.Send(Header(1000, 2013) + "partial");
  }
  // Uses the fixture's own connection, so it shows that other clients are still served after the
  // bad ones were cut off.
  auto ping = client_.Run(R"({"ping": 1})");
  EXPECT_TRUE(ping.ok) << ping.message;
}

TEST_F(Conformance, OversizedDocumentIsAWriteError) {
  Fresh("oversized");
  // Built by hand: the driver itself refuses documents over 16 MiB before sending them.
  bson_t cmd = BSON_INITIALIZER;
  // The command name has to be the first field of the body, so it is appended before $db.
  BSON_APPEND_UTF8(&cmd, "insert", "oversized");
  BSON_APPEND_UTF8(&cmd, "$db", "ott");
  bson_t doc = BSON_INITIALIZER;
  // Ten bytes above the limit before any overhead. With 4 for the length, 9 for _id, 10 around the
  // string and 1 for the end, the document has 16777226 + 24 = 16777250 bytes, the size named in
  // the expected error.
  std::string big(16 * 1024 * 1024 + 10, 'q');
  BSON_APPEND_INT32(&doc, "_id", 1);
  BSON_APPEND_UTF8(&doc, "big", big.c_str());
  // An OP_MSG body starts with four bytes of flags, all zero here. The zero byte added next marks
  // a section that holds a single document, the command.
  std::string body(4, '\0');
  body += '\0';
  body.append(reinterpret_cast<const char*>(bson_get_data(&cmd)), cmd.len);
  // The documents travel in a second section: its size, the name of the field they belong to with
  // a closing zero, then the encoded documents. The server merges them into the command under that
  // name.
  std::string seq = std::string("documents") + '\0';
  seq.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  // The size counts its own four bytes but not the section's kind byte, which is why that byte is
  // appended separately.
  int32_t seq_len = static_cast<int32_t>(seq.size() + 4);
  body += '\1';
  body.append(reinterpret_cast<const char*>(&seq_len), 4);
  body += seq;
  RawConnection raw(DevdbEnv::Get().port());
  raw.Send(Header(static_cast<int32_t>(16 + body.size()), 2013) + body);
  std::string reply = raw.ReadReply();
  // 16 bytes of header, 4 of flags and 1 for the section kind come before the reply document,
  // which therefore starts at offset 21. A failed read gives an empty string and stops here.
  ASSERT_GT(reply.size(), 21u);
  bson_t r;
  // r refers to the bytes in reply without copying them, so reply has to outlive it and r itself
  // needs no destroy.
  ASSERT_TRUE(
      bson_init_static(&r, reinterpret_cast<const uint8_t*>(reply.data() + 21), reply.size() - 21));
  // The command as a whole succeeds with n = 0, and the refusal is reported against index 0. A
  // client can thus tell one bad document from a failed command, and the connection is not cut as
  // it is for an oversized message.
  EXPECT_EQ(
      Relaxed(&r),
      RelaxedOf(
          R"({"n": 0, "writeErrors": [{"index": 0, "code": 2, "errmsg": "object to insert too large. size in bytes: 16777250, max size: 16777216"}], "ok": 1.0})"));
  bson_destroy(&cmd);
  bson_destroy(&doc);
}

TEST_F(Conformance, CredentialsAreRefusedNotCrashing) {
  std::string uri = DevdbEnv::Get().uri();
  // The login goes between the scheme and the host. The rest of the address is unchanged, so the
  // two clients differ only in having credentials.
  uri.insert(std::string("mongodb://").size(), "user:secret@");
  Client with_creds(uri);
  auto ping = with_creds.Run(R"({"ping": 1})");
  // The driver authenticates before it sends the command, so even a plain ping fails for this
  // client.
  EXPECT_FALSE(ping.ok);
  EXPECT_EQ(ping.message, "Authentication failed.");
  // The client without credentials must still work, which shows that the refusal affects just the
  // connection that tried to log in.
  EXPECT_TRUE(client_.Run(R"({"ping": 1})").ok);
}

}  // namespace
}  // namespace devdbtest
