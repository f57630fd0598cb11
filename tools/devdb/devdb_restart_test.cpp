// devdb with --data: what was acknowledged survives a restart, a torn last record, and the
// compaction of a log that grew far past its live data.
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tools/devdb/mongo_test_helper.h"

namespace devdbtest {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devdb-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> IndexNames(mongoc_collection_t* c) {
  std::vector<std::string> names;
  mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(c, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name")) names.push_back(bson_iter_utf8(&it, nullptr));
  }
  mongoc_cursor_destroy(cur);
  return names;
}

TEST(DevdbRestart, AcknowledgedWritesSurvive) {
  TempDir dir;
  auto proc = testsupport::DevdbProcess::Start(dir.path());
  ASSERT_TRUE(proc) << proc.error().message();
  int port = (*proc)->port();
  {
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("subscribers");
    auto idx = client.Run(
        R"({"createIndexes": "subscribers", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})");
    ASSERT_TRUE(idx.ok) << idx.message;
    client.Insert(c, {R"({"_id": 1, "email": "a", "n": {"$numberLong": "1"}})",
                      R"({"_id": 2, "email": "b"})", R"({"_id": 3, "email": "c"})"});
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(),
                                             J(R"({"$inc": {"n": 1}, "$set": {"x": 1.5}})").get(),
                                             nullptr, nullptr, &err));
    ASSERT_TRUE(mongoc_collection_delete_one(c, J(R"({"_id": 2})").get(), nullptr, nullptr, &err));
    mongoc_collection_t* gone = client.Coll("gone");
    client.Insert(gone, {R"({"_id": 1})"});
    ASSERT_TRUE(mongoc_collection_drop(gone, &err));
  }
  ASSERT_TRUE((*proc)->Restart());
  EXPECT_EQ((*proc)->port(), port);
  {
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("subscribers");
    EXPECT_EQ(client.Find(c, "{}"),
              (std::vector<std::string>{RelaxedOf(R"({"_id": 1, "email": "a", "n": 2, "x": 1.5})"),
                                        RelaxedOf(R"({"_id": 3, "email": "c"})")}));
    EXPECT_EQ(IndexNames(c), (std::vector<std::string>{"_id_", "email_1"}));
    bson_error_t err;
    EXPECT_FALSE(
        mongoc_collection_insert_one(c, J(R"({"email": "c"})").get(), nullptr, nullptr, &err));
    EXPECT_EQ(err.code, 11000u);
    EXPECT_TRUE(client.Find(client.Coll("gone"), "{}").empty());
    // Types survive exactly.
    mongoc_cursor_t* cur =
        mongoc_collection_find_with_opts(c, J(R"({"_id": 1})").get(), nullptr, nullptr);
    const bson_t* stored;
    ASSERT_TRUE(mongoc_cursor_next(cur, &stored));
    EXPECT_EQ(Canonical(stored),
              CanonicalOf(R"({"_id": 1, "email": "a", "n": {"$numberLong": "2"}, "x": 1.5})"));
    mongoc_cursor_destroy(cur);
  }
}

TEST(DevdbRestart, TornLastRecordIsDropped) {
  TempDir dir;
  auto proc = testsupport::DevdbProcess::Start(dir.path());
  ASSERT_TRUE(proc) << proc.error().message();
  {
    Client client((*proc)->uri());
    client.Insert(client.Coll("c"), {R"({"_id": 1})"});
  }
  ASSERT_TRUE((*proc)->Restart());
  // A crash in the middle of a write leaves a partial record at the end of the log.
  {
    std::ofstream log(dir.path() + "/ott.log", std::ios::app | std::ios::binary);
    log.write("\x40\x00\x00\x00\x02op", 7);
  }
  ASSERT_TRUE((*proc)->Restart());
  Client client((*proc)->uri());
  mongoc_collection_t* c = client.Coll("c");
  EXPECT_EQ(client.Find(c, "{}"), std::vector<std::string>{R"({ "_id" : 1 })"});
  client.Insert(c, {R"({"_id": 2})"});
  ASSERT_TRUE((*proc)->Restart());
  Client again((*proc)->uri());
  EXPECT_EQ(again.Find(again.Coll("c"), "{}").size(), 2u);
}

TEST(DevdbRestart, CompactedLogKeepsTheLatestState) {
  TempDir dir;
  auto proc = testsupport::DevdbProcess::Start(dir.path());
  ASSERT_TRUE(proc) << proc.error().message();
  std::string blob(1 << 20, 'b');
  {
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("big");
    auto idx =
        client.Run(R"({"createIndexes": "big", "indexes": [{"key": {"k": 1}, "name": "k_1"}]})");
    ASSERT_TRUE(idx.ok) << idx.message;
    // Each update logs the whole 1 MiB document again: the log outgrows its threshold.
    for (int i = 0; i < 80; ++i) {
      bson_t doc = BSON_INITIALIZER;
      BSON_APPEND_INT32(&doc, "_id", 1);
      BSON_APPEND_INT32(&doc, "k", i);
      BSON_APPEND_UTF8(&doc, "blob", blob.c_str());
      bson_error_t err;
      if (i == 0) {
        ASSERT_TRUE(mongoc_collection_insert_one(c, &doc, nullptr, nullptr, &err)) << err.message;
      } else {
        ASSERT_TRUE(mongoc_collection_replace_one(c, J(R"({"_id": 1})").get(), &doc, nullptr,
                                                  nullptr, &err))
            << err.message;
      }
      bson_destroy(&doc);
    }
  }
  EXPECT_LT(std::filesystem::file_size(dir.path() + "/ott.log"), 40u << 20);
  ASSERT_TRUE((*proc)->Restart());
  Client client((*proc)->uri());
  mongoc_collection_t* c = client.Coll("big");
  auto got = client.Find(c, R"({"k": 79})", R"({"projection": {"blob": 0}})");
  EXPECT_EQ(got, std::vector<std::string>{R"({ "_id" : 1, "k" : 79 })"});
  EXPECT_EQ(IndexNames(c), (std::vector<std::string>{"_id_", "k_1"}));
}

}  // namespace
}  // namespace devdbtest
