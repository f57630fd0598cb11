/*
 * Exercises the BSON layer from end to end: builders produce documents, the reader types take them
 * apart, and extended JSON serves both as the way to write inputs and as the text to compare
 * against. Canonical JSON is used where number widths matter, because it spells them out, and
 * relaxed JSON where only shape and values do. Views and elements point into the document they
 * came from, so the tests keep that document in a local variable while they read. Failures are
 * checked by kind and mostly by message text, so rewording an error in the library breaks these
 * tests.
 */
#include "lib/platform/bson/bson.h"

#include <gtest/gtest.h>

#include <functional>

namespace platform::bson {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Parses a fixture. A parse failure is recorded without stopping the test, and the empty document
// returned then keeps the caller from unwrapping an error.
Document Json(std::string_view json) {
  auto d = Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json;
  return d ? std::move(*d) : Document();
}

// Finishes a builder that is expected to hold no failure. The error text after << is evaluated
// only when the expectation fails, so error() is not called on a good result.
Document Built(Builder& b) {
  auto d = b.Build();
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d ? std::move(*d) : Document();
}

TEST(Builder, KeepsEveryTypeExactly) {
  auto id = *ObjectId::FromHex("5f1d7a2b3c4d5e6f708192a3");
  const std::uint8_t raw[] = {0, 1, 2, 255};
  Builder b;
  // The chain covers the builder's keyed appends. The array is passed as a document with the key
  // "0", which works because BSON stores an array as a document keyed by index.
  b.AppendString("s", "text")
      .AppendInt32("i32", 7)
      .AppendInt64("i64", 7)  // small, still int64
      .AppendDouble("d", 7.0)
      .AppendBool("b", true)
      .AppendNull("n")
      .AppendObjectId("id", id)
      .AppendDateTime("t", DateTime(milliseconds(1577836800123)))
      .AppendBinary("bin", raw, 0)
      .AppendDocument("doc", Json(R"({"x": 1})"))
      .AppendArray("arr", Json(R"({"0": "a"})"));
  // The two sevens differ only in canonical form, $numberInt against $numberLong, so a builder
  // that narrowed small int64 values would fail here. The bytes 0, 1, 2, 255 become AAEC/w== in
  // base64.
  EXPECT_EQ(Built(b).ToCanonicalJson(),
            R"({ "s" : "text", "i32" : { "$numberInt" : "7" }, "i64" : { "$numberLong" : "7" }, )"
            R"("d" : { "$numberDouble" : "7.0" }, "b" : true, "n" : null, )"
            R"("id" : { "$oid" : "5f1d7a2b3c4d5e6f708192a3" }, )"
            R"("t" : { "$date" : { "$numberLong" : "1577836800123" } }, )"
            R"("bin" : { "$binary" : { "base64" : "AAEC/w==", "subType" : "00" } }, )"
            R"("doc" : { "x" : { "$numberInt" : "1" } }, "arr" : [ "a" ] })");
}

TEST(Builder, NestsDocumentsAndArraysWithGeneratedIndexes) {
  Builder b;
  // The first End closes the object at index 0, so the number 2 takes index 1. The second closes
  // $each, which puts $slice beside it inside streams, and the last two close streams and $push.
  b.BeginDocument("$push")
      .BeginDocument("streams")
      .BeginArray("$each")
      .BeginDocument()
      .AppendString("id", "a")
      .End()
      .AppendInt32(2)
      .End()
      .AppendInt32("$slice", -50)
      .End()
      .End();
  Document d = Built(b);
  EXPECT_EQ(d.ToRelaxedJson(),
            R"({ "$push" : { "streams" : { "$each" : [ { "id" : "a" }, 2 ], "$slice" : -50 } } })");
  auto second = d.view().FindPath("$push.streams.$each.1");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->key(), "1");
}

TEST(Builder, CopiesElementsAndValuesWithTheirTypes) {
  Document src = Json(R"({"n": {"$numberLong": "3"}, "sub": {"a": [1, "x"]}})");
  Builder b;
  // The value is stored under the key given here, not under its source key "n". The temporary
  // Value owns the bytes its element points into and lives until the whole chained statement ends,
  // so the append reads live memory.
  b.AppendElement("count", *src.view().Find("n"))
      .BeginArray("list")
      .AppendElement(*src.view().FindPath("sub.a.1"))
      .AppendElement(Value::Of(*src.view().Find("sub")).element())
      .End();
  EXPECT_EQ(Built(b).ToCanonicalJson(),
            R"({ "count" : { "$numberLong" : "3" }, "list" : [ "x", { "a" : [ )"
            R"({ "$numberInt" : "1" }, "x" ] } ] })");
  EXPECT_EQ(Value().type(), Type::kNull);
}

TEST(Builder, TopLevelArrayForPipelines) {
  Builder p = Builder::Array();
  p.BeginDocument().BeginDocument("$match").AppendInt32("a", 1).End().End();
  p.BeginDocument().BeginDocument("$count").End().End();
  Document d = Built(p);
  std::vector<std::string> keys;
  // The elements were appended without keys, so the names seen here are the indexes the builder
  // generated for the top-level array.
  for (Element e : d.view()) keys.emplace_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1"}));
}

TEST(Builder, ReportsTheFirstMisuseAtBuild) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> steps;
    const char* error;
  };
  // The NUL case passes an explicit length of 3, since a plain literal would end at the NUL and
  // give the valid key "a". In the last case the calls after the failure must leave the first
  // error in place.
  const Case cases[] = {
      {"nul in key", [](Builder& b) { b.AppendInt32(std::string_view("a\0b", 3), 1); },
       "bson: a key holds a NUL byte"},
      {"key inside array", [](Builder& b) { b.BeginArray("a").AppendInt32("k", 1).End(); },
       "bson: key \"k\" given inside an array"},
      {"value without key", [](Builder& b) { b.AppendInt32(1); },
       "bson: a value without a key outside an array"},
      {"end without begin", [](Builder& b) { b.End(); }, "bson: End without Begin"},
      {"unclosed", [](Builder& b) { b.BeginDocument("a").BeginArray("b"); },
       "bson: 2 unclosed document(s)"},
      {"first failure wins", [](Builder& b) { b.AppendInt32(1).BeginDocument("x").End().End(); },
       "bson: a value without a key outside an array"},
  };
  for (const Case& c : cases) {
    Builder b;
    c.steps(b);
    auto d = b.Build();
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().message(), c.error) << c.name;
    EXPECT_TRUE(d.error().Is(ErrorKind::kInvalidInput)) << c.name;
    // The builder starts over after a failed Build.
    b.AppendInt32("ok", 1);
    // After the unclosed case this also shows that the open levels are dropped: "ok" lands at the
    // root, not inside "a" or "b".
    auto again = b.Build();
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(again->ToRelaxedJson(), R"({ "ok" : 1 })") << c.name;
  }
}

TEST(Element, ExactGettersRefuseOtherTypes) {
  // A plain 5 parses as int32, so the int64 field has to be written with $numberLong.
  Document d = Json(R"({"i32": 5, "i64": {"$numberLong": "5"}, "d": 5.5, "s": "x",
                        "oid": {"$oid": "5f1d7a2b3c4d5e6f708192a3"}, "n": null})");
  View v = d.view();
  EXPECT_EQ(*v.Get("i32")->AsInt32(), 5);
  EXPECT_EQ(*v.Get("i64")->AsInt64(), 5);
  EXPECT_EQ(*v.Get("d")->AsDouble(), 5.5);
  EXPECT_EQ(*v.Get("s")->AsString(), "x");
  EXPECT_EQ(v.Get("oid")->AsObjectId()->Hex(), "5f1d7a2b3c4d5e6f708192a3");
  EXPECT_TRUE(v.Get("n")->IsNull());

  struct Case {
    const char* key;
    std::function<Error(const Element&)> get;
    const char* error;
  };
  // Even a lossless widening, int32 read as int64, is refused by the exact getters. The message
  // gives the key, the stored type and then the wanted type.
  const Case cases[] = {
      {"i32", [](const Element& e) { return e.AsInt64().error(); },
       "bson: \"i32\" is int32, not int64"},
      {"i64", [](const Element& e) { return e.AsInt32().error(); },
       "bson: \"i64\" is int64, not int32"},
      {"d", [](const Element& e) { return e.AsInt64().error(); },
       "bson: \"d\" is double, not int64"},
      {"n", [](const Element& e) { return e.AsString().error(); },
       "bson: \"n\" is null, not string"},
      {"s", [](const Element& e) { return e.AsObjectId().error(); },
       "bson: \"s\" is string, not objectId"},
      {"oid", [](const Element& e) { return e.AsDocument().error(); },
       "bson: \"oid\" is objectId, not document"},
      {"s", [](const Element& e) { return e.AsDateTime().error(); },
       "bson: \"s\" is string, not dateTime"},
  };
  for (const Case& c : cases) {
    Error e = c.get(*v.Get(c.key));
    EXPECT_EQ(e.message(), c.error);
    EXPECT_TRUE(e.Is(ErrorKind::kInvalidInput)) << c.error;
  }
}

TEST(Element, ConvertingNumberGetters) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so converting an int64 by way of
  // double would return a value one lower. 1e19 is a whole number but exceeds the int64 maximum of
  // about 9.22e18.
  Document d = Json(R"({"i32": -3, "i64": {"$numberLong": "9007199254740993"}, "whole": 4.0,
                        "frac": 4.5, "huge": 1e19, "nan": {"$numberDouble": "NaN"}, "s": "4"})");
  View v = d.view();
  EXPECT_EQ(*v.Get("i32")->ToInt64(), -3);
  EXPECT_EQ(*v.Get("i64")->ToInt64(), 9007199254740993);
  EXPECT_EQ(*v.Get("whole")->ToInt64(), 4);
  EXPECT_EQ(v.Get("frac")->ToInt64().error().message(), "bson: \"frac\" holds 4.5, not an integer");
  EXPECT_FALSE(v.Get("huge")->ToInt64().has_value());
  EXPECT_FALSE(v.Get("nan")->ToInt64().has_value());
  // Text is not parsed as a number, even when it reads "4".
  EXPECT_EQ(v.Get("s")->ToInt64().error().message(), "bson: \"s\" is string, not an integer");
  EXPECT_EQ(*v.Get("i32")->ToDouble(), -3.0);
  EXPECT_EQ(*v.Get("frac")->ToDouble(), 4.5);
  EXPECT_EQ(v.Get("s")->ToDouble().error().message(), "bson: \"s\" is string, not a number");
}

TEST(View, FindsKeysAndDottedPathsThroughArrays) {
  Document d = Json(R"({"email": "a@b", "devices": [{"id": "d1"}, {"id": "d2", "os": {"v": 1}}]})");
  View v = d.view();
  EXPECT_EQ(*v.Find("email")->AsString(), "a@b");
  EXPECT_EQ(*v.FindPath("devices.1.id")->AsString(), "d2");
  EXPECT_EQ(*v.FindPath("devices.1.os.v")->AsInt32(), 1);
  EXPECT_FALSE(v.Find("Email").has_value());  // keys are case-sensitive
  EXPECT_FALSE(v.FindPath("devices.2.id").has_value());
  // A path that still has parts left after reaching a string finds nothing, just like an index
  // past the end of the array.
  EXPECT_FALSE(v.FindPath("email.x").has_value());
  auto missing = v.GetPath("devices.5");
  ASSERT_FALSE(missing.has_value());
  // The error names the whole dotted path, not just the part that was missing.
  EXPECT_EQ(missing.error().message(), "bson: no key \"devices.5\"");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  auto sub = v.Get("devices")->AsArray();
  ASSERT_TRUE(sub.has_value());
  int n = 0;
  for (Element e : *sub) {
    EXPECT_EQ(e.type(), Type::kDocument);
    ++n;
  }
  EXPECT_EQ(n, 2);
  int empty = 0;
  // The added 1 makes an element with an empty key count too, so a sum of 0 means the loop body
  // never ran.
  for (Element e : View()) empty += e.key().size() + 1;
  EXPECT_EQ(empty, 0);
}

TEST(DateTime, StoredAsMillisecondsFlooredAndReadBack) {
  struct Case {
    DateTime in;
    std::int64_t stored_ms;
  };
  // 1577836800123999 µs loses its last 999 µs. -1500 µs is -1.5 ms, which floors to -2, where
  // truncation toward zero would give -1.
  const Case cases[] = {
      {DateTime(microseconds(1577836800123999)), 1577836800123},
      {DateTime(microseconds(-1500)), -2},  // before 1970: floor, not truncation
      {DateTime(milliseconds(0)), 0},
  };
  for (const Case& c : cases) {
    Builder b;
    b.AppendDateTime("t", c.in);
    Document d = Built(b);
    auto back = d.view().Get("t")->AsDateTime();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(back->time_since_epoch()).count(),
              c.stored_ms);
  }
  // The largest int64 count of milliseconds overflows once scaled to the clock's finer ticks, so
  // the getter must report an error instead of a wrapped time.
  Document far = Json(R"({"t": {"$date": {"$numberLong": "9223372036854775807"}}})");
  auto out = far.view().Get("t")->AsDateTime();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "bson: \"t\" date-time 9223372036854775807 ms is out of range");
}

TEST(ObjectIdBson, MatchesTheDriversIds) {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  ObjectId id = FromBsonOid(oid);
  // Room for 24 hex digits and the terminating NUL that libbson writes.
  char hex[25];
  bson_oid_to_string(&oid, hex);
  EXPECT_EQ(id.Hex(), hex);
  EXPECT_EQ(id.TimestampSeconds(), static_cast<std::uint32_t>(bson_oid_get_time_t(&oid)));
  bson_oid_t back = ToBsonOid(id);
  EXPECT_TRUE(bson_oid_equal(&oid, &back));

  ObjectId fresh = ObjectId::Generate();
  Builder b;
  b.AppendObjectId("_id", fresh);
  Document d = Built(b);
  EXPECT_EQ(d.ToRelaxedJson(), "{ \"_id\" : { \"$oid\" : \"" + fresh.Hex() + "\" } }");
  EXPECT_EQ(*d.view().Get("_id")->AsObjectId(), fresh);
  EXPECT_EQ(Value::Of(fresh).type(), Type::kObjectId);
}

TEST(Json, CanonicalRoundTripKeepsNumberTypes) {
  Builder b;
  b.AppendInt32("a", 1)
      .AppendInt64("b", 1)
      .AppendDouble("c", 1)
      .BeginArray("l")
      .AppendInt64(2)
      .End();
  Document d = Built(b);
  // The type of "b" is checked separately below, so keeping int64 is proved without relying on
  // what document equality compares.
  auto back = Document::FromJson(d.ToCanonicalJson());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->view().Get("b")->type(), Type::kInt64);
  // Relaxed JSON reads back as the narrowest fitting type: fine for tests, not for storage.
  EXPECT_EQ(d.ToRelaxedJson(), R"({ "a" : 1, "b" : 1, "c" : 1.0, "l" : [ 2 ] })");
  auto relaxed = Document::FromJson(d.ToRelaxedJson());
  EXPECT_EQ(relaxed->view().Get("b")->type(), Type::kInt32);
}

TEST(Json, RejectsMalformedText) {
  for (std::string_view bad :
       {"", "{", R"({"a": })", "[1, 2]x", R"({"a": {"$numberLong": "x"}})"}) {
    auto d = Document::FromJson(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_TRUE(d.error().Is(ErrorKind::kInvalidInput)) << bad;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // parser's own wording open.
    EXPECT_EQ(d.error().message().rfind("bson: invalid JSON: ", 0), 0u) << d.error().message();
  }
}

TEST(Document, CopiesAreDeepAndMovedFromIsEmpty) {
  Document a = Json(R"({"x": 1})");
  Document b = a;
  // Appending in place to the copy would also show up in a if the two shared one buffer.
  BSON_APPEND_INT32(b.mutable_bson(), "y", 2);
  EXPECT_EQ(a.ToRelaxedJson(), R"({ "x" : 1 })");
  EXPECT_EQ(b.ToRelaxedJson(), R"({ "x" : 1, "y" : 2 })");

  Document c = std::move(b);
  // empty() reads through the owned bson_t, so a moved-from document still needs a valid one
  // behind it.
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from must stay usable
  EXPECT_EQ(b.ToRelaxedJson(), "{ }");
  EXPECT_EQ(c.ToRelaxedJson(), R"({ "x" : 1, "y" : 2 })");
  a = c;
  EXPECT_EQ(a, c);
}

TEST(Document, FromBytesValidates) {
  Document good = Json(R"({"a": {"b": "c"}})");
  auto copy = Document::FromBytes(good.view().data(), good.view().size());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, good);

  std::vector<std::uint8_t> bytes(good.view().data(), good.view().data() + good.view().size());
  // BSON opens with its own total length, 22 here, so passing 21 bytes contradicts the prefix and
  // must be refused.
  auto truncated = Document::FromBytes(bytes.data(), bytes.size() - 1);
  EXPECT_FALSE(truncated.has_value());
  std::vector<std::uint8_t> corrupt = bytes;
  // Bytes 0 to 3 hold the length, so offset 4 is the type byte of "a", 0x03 for a sub-document
  // before this write. The length stays correct, so the failure comes from the element itself.
  corrupt[4] = 0x42;  // an unknown element type
  auto bad = Document::FromBytes(corrupt.data(), corrupt.size());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidInput));
}

}  // namespace
}  // namespace platform::bson
