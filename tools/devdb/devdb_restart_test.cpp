// devdb with --data: what was acknowledged survives a restart, a torn last record, and the
// compaction of a log that grew far past its live data; damage before the end of a log stops
// the start instead of losing what follows; a failed write leaves nothing visible.
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/devdb/mongo_test_helper.h"

namespace devdbtest {
namespace {

// A fresh folder for one test, removed with everything in it when the object goes. Tests declare
// it before the process handle, so reverse destruction order stops the server first and the folder
// outlives it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "devdb-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the writable buffer of
    // a local string and not a literal.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Names come back in the order the server lists them, and callers compare the whole list, so
// "_id_" has to be first. Each name is copied out, because the document belongs to the cursor and
// goes stale at the next step.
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
  // Kept to check that Restart comes back on the same port.
  int port = (*proc)->port();
  {
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("subscribers");
    auto idx = client.Run(
        R"({"createIndexes": "subscribers", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})");
    ASSERT_TRUE(idx.ok) << idx.message;
    // n is stored as a 64-bit 1 on purpose: the 32-bit $inc below must leave a 64-bit 2, which the
    // canonical comparison after the restart can tell from a 32-bit one.
    client.Insert(c, {R"({"_id": 1, "email": "a", "n": {"$numberLong": "1"}})",
                      R"({"_id": 2, "email": "b"})", R"({"_id": 3, "email": "c"})"});
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(),
                                             J(R"({"$inc": {"n": 1}, "$set": {"x": 1.5}})").get(),
                                             nullptr, nullptr, &err));
    ASSERT_TRUE(mongoc_collection_delete_one(c, J(R"({"_id": 2})").get(), nullptr, nullptr, &err));
    // A collection that is created, filled and dropped leaves all three steps to be replayed; it
    // must still be empty after the restart.
    mongoc_collection_t* gone = client.Coll("gone");
    client.Insert(gone, {R"({"_id": 1})"});
    ASSERT_TRUE(mongoc_collection_drop(gone, &err));
  }
  ASSERT_TRUE((*proc)->Restart());
  EXPECT_EQ((*proc)->port(), port);
  {
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("subscribers");
    // Relaxed JSON prints a 32-bit and a 64-bit 2 alike, so this checks values and order, and the
    // types are checked further down.
    EXPECT_EQ(client.Find(c, "{}"),
              (std::vector<std::string>{RelaxedOf(R"({"_id": 1, "email": "a", "n": 2, "x": 1.5})"),
                                        RelaxedOf(R"({"_id": 3, "email": "c"})")}));
    EXPECT_EQ(IndexNames(c), (std::vector<std::string>{"_id_", "email_1"}));
    bson_error_t err;
    // Shows that the unique index is enforced again and not merely listed: "c" is still held by
    // _id 3. The document has no _id of its own, so the email is what collides.
    EXPECT_FALSE(
        mongoc_collection_insert_one(c, J(R"({"email": "c"})").get(), nullptr, nullptr, &err));
    EXPECT_EQ(err.code, 11000u);
    EXPECT_TRUE(client.Find(client.Coll("gone"), "{}").empty());
    // Types survive exactly.
    mongoc_cursor_t* cur =
        mongoc_collection_find_with_opts(c, J(R"({"_id": 1})").get(), nullptr, nullptr);
    const bson_t* stored;
    ASSERT_TRUE(mongoc_cursor_next(cur, &stored));
    // Canonical JSON writes the 64-bit number as $numberLong, so a narrowed type would fail here.
    // The comparison comes before the cursor is destroyed because the cursor owns the document.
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
    // The length is passed explicitly because the bytes contain zeros, where a C string would end.
    // Read as BSON, the first four bytes announce 64 bytes, and only 7 are there.
    log.write("\x40\x00\x00\x00\x02op", 7);
  }
  ASSERT_TRUE((*proc)->Restart());
  Client client((*proc)->uri());
  mongoc_collection_t* c = client.Coll("c");
  EXPECT_EQ(client.Find(c, "{}"), std::vector<std::string>{R"({ "_id" : 1 })"});
  // Writing after the cut and restarting once more shows that new records follow the last whole
  // one. Had the torn bytes stayed in the file, this record would sit behind them and the next
  // start would meet damage in the middle of the log.
  client.Insert(c, {R"({"_id": 2})"});
  ASSERT_TRUE((*proc)->Restart());
  Client again((*proc)->uri());
  EXPECT_EQ(again.Find(again.Coll("c"), "{}").size(), 2u);
}

TEST(DevdbRestart, CompactedLogKeepsTheLatestState) {
  TempDir dir;
  auto proc = testsupport::DevdbProcess::Start(dir.path());
  ASSERT_TRUE(proc) << proc.error().message();
  // 1 << 20 is 1,048,576 bytes, so 80 writes of the document log at least 80 MiB while the live
  // data stays near 1 MiB.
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
      // The first round inserts and the other 79 replace the same _id, so one document is live
      // throughout and the rest of the log is dead weight.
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
  // Measured while the server still runs, so it is not a compaction at start that shrank the file.
  // Without any compaction it would hold over 80 MiB, twice this limit.
  EXPECT_LT(std::filesystem::file_size(dir.path() + "/ott.log"), 40u << 20);
  ASSERT_TRUE((*proc)->Restart());
  Client client((*proc)->uri());
  mongoc_collection_t* c = client.Coll("big");
  // 79 is the last value of the loop, so finding it proves that the newest version won. The blob
  // is projected away to keep the compared text short.
  auto got = client.Find(c, R"({"k": 79})", R"({"projection": {"blob": 0}})");
  EXPECT_EQ(got, std::vector<std::string>{R"({ "_id" : 1, "k" : 79 })"});
  EXPECT_EQ(IndexNames(c), (std::vector<std::string>{"_id_", "k_1"}));
}

// Reads the whole file as raw bytes, zeros included. A file that can't be opened reads as an empty
// string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The stream is closed on return, so a server started next sees all of
// the bytes.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// key: {"a": ... {"a": 1}} with n documents below the top one (built with libbson: its JSON
// parser stops at 100 levels).
void AppendDeep(bson_t* out, int n) {
  // The innermost level: n = 2 gives {"a": {"a": {"a": 1}}}, which is two documents below the top
  // one.
  if (n == 0) {
    BSON_APPEND_INT32(out, "a", 1);
    return;
  }
  bson_t child;
  // The child writes straight into the parent's buffer, so the parent can take no other field
  // until the matching end call; the recursion therefore sits between the two.
  bson_append_document_begin(out, "a", 1, &child);
  AppendDeep(&child, n - 1);
  bson_append_document_end(out, &child);
}

// The result has n + 1 levels of documents, counting the top one that carries _id. The returned
// pointer owns it.
BsonPtr Deep(int id, int n) {
  bson_t* b = bson_new();
  BSON_APPEND_INT32(b, "_id", id);
  AppendDeep(b, n);
  return BsonPtr(b);
}

TEST(DevdbRestart, WhatIsAcceptedIsReadBack) {
  TempDir dir;
  auto proc = testsupport::DevdbProcess::Start(dir.path());
  ASSERT_TRUE(proc) << proc.error().message();
  {
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("deep");
    bson_error_t err;
    // Past the storage depth: refused, not taken and then lost at the next start.
    EXPECT_FALSE(mongoc_collection_insert_one(c, Deep(0, 200).get(), nullptr, nullptr, &err));
    // 15 is kOverflow in error.h.
    EXPECT_EQ(err.code, 15u);
    ASSERT_TRUE(mongoc_collection_insert_one(c, Deep(1, 180).get(), nullptr, nullptr, &err))
        << err.message;
    // An update that builds the deepest document accepted.
    ASSERT_TRUE(mongoc_collection_insert_one(c, J(R"({"_id": 2})").get(), nullptr, nullptr, &err));
    std::string path = "a";
    // 179 rounds after the first "a" make a path of 180 parts. $set has to create a document for
    // each part but the last.
    for (int i = 1; i < 180; ++i) path += ".a";
    ASSERT_TRUE(mongoc_collection_update_one(c, J(R"({"_id": 2})").get(),
                                             J(R"({"$set": {")" + path + R"(": 1}})").get(),
                                             nullptr, nullptr, &err))
        << err.message;
    // A hundred small documents, _id 3 to 102, are written after the deep ones. If the next start
    // could not read a deep record, these would be lost behind it and the count below would show
    // it.
    for (int i = 3; i < 103; ++i) {
      ASSERT_TRUE(mongoc_collection_insert_one(c, J(R"({"_id": )" + std::to_string(i) + "}").get(),
                                               nullptr, nullptr, &err));
    }
  }
  ASSERT_TRUE((*proc)->Restart());
  Client client((*proc)->uri());
  // 102 is the two deep documents plus the hundred small ones; the refused _id 0 is not among
  // them. The projection keeps the nested values out of the reply.
  EXPECT_EQ(client.Find(client.Coll("deep"), "{}", R"({"projection": {"a": 0}})").size(), 102u);
  auto two = client.Find(client.Coll("deep"), R"({"_id": 2})");
  ASSERT_EQ(two.size(), 1u);
  // The top document plus the 179 created for the path give 180 opening braces, so no level was
  // lost on the way through the log.
  EXPECT_EQ(std::count(two[0].begin(), two[0].end(), '{'), 180);
}

// Gives each test its own folder with the log of a stopped server that held 200 documents, plus
// the bytes of that log in good_. Tests cut or alter a copy of good_, write it to log_ and watch
// how a new server starts on it.
class DamagedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto proc = testsupport::DevdbProcess::Start(dir_.path());
    ASSERT_TRUE(proc) << proc.error().message();
    Client client((*proc)->uri());
    mongoc_collection_t* c = client.Coll("subscribers");
    for (int i = 0; i < 200; ++i) {
      bson_error_t err;
      ASSERT_TRUE(
          mongoc_collection_insert_one(c,
                                       J(R"({"_id": )" + std::to_string(i) + R"(, "email": "user)" +
                                         std::to_string(i) + R"(@example.com"})")
                                           .get(),
                                       nullptr, nullptr, &err))
          << err.message;
    }
    // Stopped cleanly; the log is whole.
    proc->reset();
    log_ = dir_.path() + "/ott.log";
    // Read after the server has ended, so no later write can make the copy differ from the file.
    good_ = ReadFile(log_);
  }

  // Starts devdb on the data dir; the text of its stderr goes to *err.
  platform::Result<std::unique_ptr<testsupport::DevdbProcess>> StartOn(std::string* err) {
    testsupport::DevdbOptions o;
    o.data_dir = dir_.path();
    o.stderr_path = dir_.path() + "/stderr.txt";
    auto r = testsupport::DevdbProcess::StartWith(o);
    *err = ReadFile(o.stderr_path);
    // Removed so that the next start begins without the text of this one. It has been read into
    // *err by now, whether or not the start succeeded.
    std::filesystem::remove(o.stderr_path);
    return r;
  }

  size_t Count(testsupport::DevdbProcess& p) {
    Client client(p.uri());
    return client.Find(client.Coll("subscribers"), "{}").size();
  }

  // Being a member, the folder outlives the process handles local to a test body.
  TempDir dir_;
  std::string log_;
  std::string good_;
};

TEST_F(DamagedLog, DamageBeforeTheEndStopsTheStartAndChangesNothing) {
  struct Case {
    const char* name;
    // Checked against the size of good_ before it is used as an index.
    size_t at;  // offset of the damaged byte
    char xor_with;
  };
  // good_ holds a header, collection record and 200 put records; a quarter in lies inside one.
  size_t quarter = good_.size() / 4;
  size_t email = good_.find("user100@");
  ASSERT_NE(email, std::string::npos);
  // The marker is four bytes long, so + 4 is the first byte after it. In "user100@", + 4 is the
  // digit 1, and flipping its lowest bit makes "user000@": still readable text in a record of the
  // same length, so nothing but a check of the content can notice.
  const Case cases[] = {
      {"a record's length field", good_.find("\xd5ReC", quarter) + 4, 0x40},
      {"a byte inside a value", email + 4, 0x01},
      {"a record's checksum", good_.find("\xd5ReC", quarter) + 9, 0x10},
      {"the file header", 3, 0x40},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_LT(tc.at, good_.size());
    // Each case starts from the good bytes, so damages don't add up and each is judged alone.
    std::string bad = good_;
    bad[tc.at] = static_cast<char>(bad[tc.at] ^ tc.xor_with);
    WriteFile(log_, bad);
    std::string err;
    auto proc = StartOn(&err);
    EXPECT_FALSE(proc);
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_NE(err.find("changed nothing"), std::string::npos) << err;
    // A byte for byte comparison: the failed start neither cut the file nor rewrote it.
    EXPECT_EQ(ReadFile(log_), bad);
  }
  // The operator puts the good file back: everything is there.
  WriteFile(log_, good_);
  std::string err;
  auto proc = StartOn(&err);
  ASSERT_TRUE(proc) << proc.error().message() << err;
  EXPECT_EQ(Count(**proc), 200u);
}

// Two servers appending to one folder's logs would each acknowledge writes the other's log
// never sees: the second one does not start, and the first one's data stays whole.
TEST_F(DamagedLog, ASecondServerOnTheSameFolderDoesNotStart) {
  std::string err;
  auto first = StartOn(&err);
  ASSERT_TRUE(first) << first.error().message() << err;
  // StartOn replaces err, so the text checked below is that of the second server and not of the
  // first, which keeps running.
  auto second = StartOn(&err);
  EXPECT_FALSE(second);
  EXPECT_NE(err.find("data folder " + dir_.path() + " is in use by another devdb"),
            std::string::npos)
      << err;
  EXPECT_EQ(Count(**first), 200u);
  // Released when the first one ends.
  first->reset();
  auto again = StartOn(&err);
  ASSERT_TRUE(again) << again.error().message() << err;
  EXPECT_EQ(Count(**again), 200u);
}

TEST_F(DamagedLog, OnlyATornEndIsCutOff) {
  // The last record written halfway: cut, everything before it kept.
  size_t last = good_.rfind("\xd5ReC");
  ASSERT_NE(last, std::string::npos);
  // Keeps the first half of the last record: if it took 80 bytes, 40 would stay after offset last.
  WriteFile(log_, good_.substr(0, last + (good_.size() - last) / 2));
  std::string err;
  auto proc = StartOn(&err);
  ASSERT_TRUE(proc) << proc.error().message() << err;
  EXPECT_NE(err.find("torn last record at byte " + std::to_string(last)), std::string::npos) << err;
  EXPECT_EQ(Count(**proc), 199u);
  // The file ends exactly where the torn record began, so the next append follows a whole record.
  EXPECT_EQ(std::filesystem::file_size(log_), last);
}

TEST(DevdbRestart, AnOldFormatLogIsConvertedAndKept) {
  TempDir dir;
  // The first format: bare BSON records.
  std::string legacy;
  // Replayed in order, these create the collection, put _id 1 and 2 and remove _id 1, which leaves
  // just _id 2.
  for (const char* rec :
       {R"({"op": "c", "c": "old"})", R"({"op": "p", "c": "old", "d": {"_id": 1, "v": "a"}})",
        R"({"op": "p", "c": "old", "d": {"_id": 2, "v": "b"}})",
        R"({"op": "r", "c": "old", "id": 1})"}) {
    BsonPtr b = J(rec);
    // BSON opens with its own length, so the records stand back to back with nothing between them.
    legacy.append(reinterpret_cast<const char*>(bson_get_data(b.get())), b.get()->len);
  }
  WriteFile(dir.path() + "/ott.log", legacy);
  auto proc = testsupport::DevdbProcess::Start(dir.path());
  ASSERT_TRUE(proc) << proc.error().message();
  {
    Client client((*proc)->uri());
    EXPECT_EQ(client.Find(client.Coll("old"), "{}"),
              std::vector<std::string>{R"({ "_id" : 2, "v" : "b" })"});
    client.Insert(client.Coll("old"), {R"({"_id": 3})"});
  }
  // The old file is kept byte for byte under a second name, beside the converted one.
  EXPECT_EQ(ReadFile(dir.path() + "/ott.log.v1"), legacy);
  EXPECT_EQ(ReadFile(dir.path() + "/ott.log").substr(0, 8), "devdbLG2");
  // The first start read the old format; this one has to read the converted log, with the document
  // inserted after the conversion.
  ASSERT_TRUE((*proc)->Restart());
  Client client((*proc)->uri());
  EXPECT_EQ(client.Find(client.Coll("old"), "{}").size(), 2u);
}

TEST(DevdbRestart, AFailedWriteLeavesNothingVisible) {
  TempDir dir;
  testsupport::DevdbOptions o;
  o.data_dir = dir.path();
  // Writes past 256 KiB of log fail (EFBIG), as on a full disk.
  o.file_size_limit = 256 << 10;
  auto proc = testsupport::DevdbProcess::StartWith(o);
  ASSERT_TRUE(proc) << proc.error().message();
  Client client((*proc)->uri());
  mongoc_collection_t* c = client.Coll("c");
  client.Insert(c, {R"({"_id": 1, "n": 1})"});
  // One blob of 204,800 bytes fits under the limit of 262,144, and two need 409,600, so the second
  // large insert has to fail.
  std::string big(200 << 10, 'x');
  bson_error_t err;
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_INT32(&doc, "_id", 2);
  BSON_APPEND_UTF8(&doc, "blob", big.c_str());
  ASSERT_TRUE(mongoc_collection_insert_one(c, &doc, nullptr, nullptr, &err)) << err.message;
  bson_destroy(&doc);
  // This one does not fit: an error, and neither the insert nor the update is visible.
  bson_t second = BSON_INITIALIZER;
  BSON_APPEND_INT32(&second, "_id", 3);
  BSON_APPEND_UTF8(&second, "blob", big.c_str());
  EXPECT_FALSE(mongoc_collection_insert_one(c, &second, nullptr, nullptr, &err));
  // This is the system's own text for EFBIG, which shows that the insert failed on the write and
  // not for another reason.
  EXPECT_NE(std::string(err.message).find("File too large"), std::string::npos) << err.message;
  bson_destroy(&second);
  std::string update = R"({"$set": {"blob": ")" + big + R"("}})";
  EXPECT_FALSE(mongoc_collection_update_one(c, J(R"({"_id": 1})").get(), J(update).get(), nullptr,
                                            nullptr, &err));
  EXPECT_EQ(client.Find(c, "{}", R"({"projection": {"blob": 0}})"),
            (std::vector<std::string>{R"({ "_id" : 1, "n" : 1 })", R"({ "_id" : 2 })"}));
  // Small writes still fit and are kept.
  ASSERT_TRUE(mongoc_collection_update_one(
      c, J(R"({"_id": 1})").get(), J(R"({"$inc": {"n": 1}})").get(), nullptr, nullptr, &err))
      << err.message;
  // Reading the log again shows that the failed writes left nothing that stops a start, and that
  // the small update made after them was kept.
  ASSERT_TRUE((*proc)->Restart());
  Client again((*proc)->uri());
  EXPECT_EQ(again.Find(again.Coll("c"), "{}", R"({"projection": {"blob": 0}})"),
            (std::vector<std::string>{R"({ "_id" : 1, "n" : 2 })", R"({ "_id" : 2 })"}));
}

}  // namespace
}  // namespace devdbtest
