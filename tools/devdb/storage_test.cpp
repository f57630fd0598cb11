#include "tools/devdb/storage.h"

#include <gtest/gtest.h>

namespace devdb {
namespace {

Value Spec(const char* field, bool unique) {
  Value key = Value::Document();
  key.doc.push_back(Field{field, Value::Int32(1)});
  Value spec = Value::Document();
  spec.doc.push_back(Field{"v", Value::Int32(2)});
  spec.doc.push_back(Field{"key", key});
  spec.doc.push_back(Field{"name", Value::String(std::string(field) + "_1")});
  if (unique) spec.doc.push_back(Field{"unique", Value::Bool(true)});
  return spec;
}

// Entries are ordered by key, then document: one document's entry goes without disturbing the
// others that share its key, and a unique index tells a document from another with its key.
TEST(Index, EntriesSharingAKeyAreErasedOneByOne) {
  Index idx(Spec("vods.id", false));
  Value empty = Value::Document();
  empty.doc.push_back(Field{"vods", Value::Array()});
  auto keys = idx.KeysOf(empty);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0][0].IsNullish());
  for (uint64_t seq = 1; seq <= 1000; ++seq) idx.Add(keys, seq);
  idx.Erase(keys, 500);
  idx.Erase(keys, 500);  // already gone: nothing happens
  std::vector<uint64_t> found;
  idx.Lookup(Value::Null(), found);
  ASSERT_EQ(found.size(), 999u);
  EXPECT_EQ(found.front(), 1u);
  EXPECT_EQ(found[498], 499u);
  EXPECT_EQ(found[499], 501u);
}

TEST(Index, UniqueConflictSkipsTheDocumentItself) {
  Index idx(Spec("email", true));
  Value a = Value::Document();
  a.doc.push_back(Field{"email", Value::String("a@example.com")});
  auto keys = idx.KeysOf(a);
  idx.Add(keys, 7);
  EXPECT_FALSE(idx.Conflict(keys, 7));
  EXPECT_TRUE(idx.Conflict(keys, 8));
  EXPECT_TRUE(idx.Conflict(keys, 0));
  // Two holders (as while a document moves between keys): another is found whichever asks.
  idx.Add(keys, 3);
  EXPECT_TRUE(idx.Conflict(keys, 3));
  EXPECT_TRUE(idx.Conflict(keys, 7));
  idx.Erase(keys, 3);
  EXPECT_FALSE(idx.Conflict(keys, 7));
}

}  // namespace
}  // namespace devdb
