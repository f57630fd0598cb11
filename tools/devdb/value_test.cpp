/*
 * Exercises the ordering, shell-style printing and BSON coding of Value. Ordering and printing
 * cases sit in tables, while the codec cases build raw BSON with libbson or byte by byte and pass
 * it to DecodeDocument. No state is shared between tests.
 */
#include "tools/devdb/value.h"

#include <gtest/gtest.h>

namespace devdb {
namespace {

Value Oid(uint8_t last) {
  bson_oid_t oid{};
  oid.bytes[11] = last;
  return Value::Oid(oid);
}

// MongoDB's order across types, and within numbers regardless of their BSON type.
TEST(ValueCompare, CanonicalOrder) {
  Value minkey;
  minkey.type = BSON_TYPE_MINKEY;
  Value maxkey;
  maxkey.type = BSON_TYPE_MAXKEY;
  Value doc = Value::Document();
  doc.doc.push_back(Field{"a", Value::Int32(1)});
  // Only neighbours are compared, so a new value has to go exactly where it sorts, strictly above
  // the entry before it.
  const Value ascending[] = {
      minkey,
      Value::Null(),
      Value::Double(-1.5),
      Value::Int32(1),
      Value::Double(1.5),
      Value::Int64(2),
      Value::Int64(
          9007199254740993LL),  // not representable as a double: must still sort above 2^53
      Value::String(""),
      Value::String("B"),
      Value::String("a"),
      doc,
      Value::Array({Value::Int32(1)}),
      Oid(1),
      Oid(2),
      Value::Bool(false),
      Value::Bool(true),
      Value::Date(-1),
      Value::Date(5),
      maxkey,
  };
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(Compare(ascending[i], ascending[i + 1]), 0)
        << i << ": " << ToShell(ascending[i]) << " vs " << ToShell(ascending[i + 1]);
    // The swapped call catches a Compare that answers "less" in both directions.
    EXPECT_GT(Compare(ascending[i + 1], ascending[i]), 0) << i;
  }
  EXPECT_EQ(Compare(Value::Int32(2), Value::Double(2.0)), 0);
  EXPECT_EQ(Compare(Value::Int64(2), Value::Int32(2)), 0);
  // As doubles both integers become 2^53 and would compare equal, so this fails if Compare
  // converts Int64 operands to double.
  EXPECT_LT(Compare(Value::Int64(9007199254740992LL), Value::Int64(9007199254740993LL)), 0);
  EXPECT_GT(Compare(Value::Int64(9007199254740993LL), Value::Double(9007199254740992.0)), 0);
}

TEST(ValueShell, ErrorTextForms) {
  struct Case {
    Value v;
    const char* want;
  };
  Value d = Value::Document();
  d.doc.push_back(Field{"email", Value::String("a\"b")});
  d.doc.push_back(Field{"n", Value::Double(5)});
  const Case cases[] = {
      {d, R"({ email: "a\"b", n: 5.0 })"},
      {Value::Oid(bson_oid_t{{0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}}),
       "ObjectId('65000000000000000000000a')"},
      {Value::Null(), "null"},
      {Value::Int64(-3), "-3"},
      {Value::Double(2.25), "2.25"},
      {Value::Date(1000), "new Date(1000)"},
      {Value::Array({Value::Bool(true)}), "[ true ]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ToShell(tc.v), tc.want);
}

TEST(ValueCodec, RoundTripKeepsTypesAndOrder) {
  bson_t b = BSON_INITIALIZER;
  // The keys are deliberately not alphabetical, so any sorting on the way through changes the
  // bytes.
  BSON_APPEND_INT32(&b, "z", 1);
  BSON_APPEND_INT64(&b, "a", 2);
  BSON_APPEND_DOUBLE(&b, "m", 3);
  bson_append_binary(&b, "bin", -1, BSON_SUBTYPE_UUID,
                     reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  BSON_APPEND_REGEX(&b, "re", "^a", "i");
  BSON_APPEND_TIMESTAMP(&b, "ts", 5, 6);
  auto v = DecodeDocument(&b);
  ASSERT_TRUE(v);
  std::string raw = EncodeToString(*v);
  // Must stop the test on a mismatch, because memcmp below reads b.len bytes from raw.
  ASSERT_EQ(raw.size(), b.len);
  EXPECT_EQ(0, memcmp(raw.data(), bson_get_data(&b), b.len));
  bson_destroy(&b);
}

TEST(ValueCodec, CorruptInputIsRejected) {
  // The length (12) and the final zero are right, so the elements must cause the rejection: 0x7f
  // takes no value bytes, then type 1, a double, has its name but no room for eight value bytes.
  const uint8_t bad[] = {12, 0, 0, 0, 0x7f, 'a', 0, 1, 2, 3, 4, 0};
  EXPECT_FALSE(DecodeDocument(bad, sizeof bad));
  const uint8_t short_len[] = {40, 0, 0, 0, 0};
  EXPECT_FALSE(DecodeDocument(short_len, sizeof short_len));
}

TEST(ValueCodec, NestingDeeperThanMongoDBAllowsIsRejected) {
  auto nested = [](int depth) {
    std::string inner = std::string("\x05\0\0\0\0", 5);
    for (int i = 0; i < depth; ++i) {
      // Each level adds 8 bytes around the 5-byte empty document: nested(150) is 1205 bytes and
      // nested(5000) is 40005. The lengths are all consistent, so depth is what separates the two
      // results.
      int32_t len = static_cast<int32_t>(4 + 1 + 2 + inner.size() + 1);
      std::string d(reinterpret_cast<const char*>(&len), 4);
      d += '\x03';
      d += std::string("a\0", 2);
      d += inner;
      d += '\0';
      inner = d;
    }
    return inner;
  };
  std::string ok = nested(150), deep = nested(5000);
  EXPECT_TRUE(DecodeDocument(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
  EXPECT_FALSE(DecodeDocument(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
}

}  // namespace
}  // namespace devdb
